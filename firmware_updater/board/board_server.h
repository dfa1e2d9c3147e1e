#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "board/board_state.h"
#include "command_line.h"
#include "error.h"

namespace fwu {

class BoardConnections;
class BoardHttp;

// The board's HTTP server (cpp-httplib), read-only, on threads of its own:
//
//   GET /             the board page (board/board_page.h)
//   GET /api/sockets  the board as JSON (board/board_json.h)
//   GET /events       Server-Sent Events: "event: sockets" with the same JSON
//                     on connect and on each change, at most about four a
//                     second; ": keep-alive" after 15 s without one
//   GET /metrics      Prometheus's text exposition (board/board_metrics.h)
//   GET /logs/P       the log of socket P's last failed run, as the station
//                     named it in the board's state; nothing of the URL
//                     becomes a path. 404 for anything else.
//
// GET and HEAD only (405 otherwise); a request the library cannot read gets
// its own 400. At most `max_connections` connections are open at once, each
// counted from its accept (board/board_connections.h): the one over is
// answered 503 and closed at once, never read. Of them, at most
// `max_streams` are event streams (the next stream gets 503), so that
// /api/sockets and /metrics are answered however many streams are open.
// A connection that sends no request for `read_timeout` (the next one for
// `keep_alive`) is closed; a write that waits `write_timeout` for a client
// that takes nothing drops it. Nothing a client does reaches the station:
// the server reads the board's copies (BoardState), which the station's
// feed never waits on.
//
// Threads: the listening thread, and one worker per connection being served,
// started as clients come (one idle for `idle_life` ends, all but one).
// With no client connected, no thread of it wakes: the listening thread
// sleeps in accept(), the workers on their queue. Its threads run with every
// signal blocked, so that the station's signals reach the station's thread
// alone. Its sockets are close-on-exec.
class BoardServer {
  public:
    struct Limits {
        int max_connections = 64;
        int max_streams = 32;  // of them
        std::chrono::seconds write_timeout{5};
        std::chrono::seconds read_timeout{5};
        std::chrono::seconds keep_alive{2};
        int keep_alive_requests = 100;  // on one connection
        std::chrono::seconds keep_alive_comment{15};
        std::chrono::seconds idle_life{60};  // of a worker with no connection
    };

    // Listens on `address` (a port of 0: one the system picks) and serves
    // `state`, which must outlive the server. Null, with `error`, when the
    // address cannot be had; `state` is left as it was, for another try.
    // Only `address.host` is listened on (HttpAddress::loopbacks is the
    // board's, board_plugin.h).
    static std::unique_ptr<BoardServer> start(BoardState& state, const HttpAddress& address,
                                              Error& error, const Limits& limits);
    static std::unique_ptr<BoardServer> start(BoardState& state, const HttpAddress& address,
                                              Error& error) {
        return start(state, address, error, Limits());
    }
    // Closes the state's waiters, stops listening, ends every connection at
    // once (shut down) and joins the threads. Another server of the same
    // state is to be deleted with it.
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:9480/"
    std::string url() const;
    // Its workers alive now (the listening thread besides), and the
    // connections open now.
    int threads() const;
    int connections() const;

  private:
    BoardServer(BoardState& state, const Limits& limits);
    void routes();
    void serve(int socket);  // one connection, on its worker

    // The board's latest "sockets" event, made once for all the streams
    // that send it.
    struct SharedEvent {
        BoardState::Stamp stamp;
        std::shared_ptr<const std::string> text;
    };
    SharedEvent event_now();

    BoardState& state_;
    const Limits limits_;
    std::unique_ptr<BoardHttp> server_;
    std::unique_ptr<BoardConnections> connections_;
    BoardConnections* connections_raw_ = nullptr;  // what the listening thread admits to
    std::atomic<int> streams_{0};                  // event streams open
    std::mutex event_mutex_;
    SharedEvent event_;  // under event_mutex_
    std::string host_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace fwu
