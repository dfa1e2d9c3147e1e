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

namespace httplib {
class Server;
}

namespace fwu {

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
// its own 400. At most `max_clients` connections are served at once: the
// one over gets 503 (an event stream counts for as long as it is open).
// A client that takes nothing for `write_timeout` is dropped, and nothing a
// client does reaches the station: the server reads the board's copies
// (BoardState), which the station's feed never waits on.
//
// With no client connected, no thread of it wakes: the listening thread
// sleeps in accept(), the workers on their queue. Its threads run with every
// signal blocked, so that the station's signals reach the station's thread
// alone. Its sockets are close-on-exec.
class BoardServer {
  public:
    struct Limits {
        int max_clients = 32;
        std::chrono::seconds write_timeout{5};
        std::chrono::seconds read_timeout{5};
        std::chrono::seconds keep_alive{2};
        std::chrono::seconds keep_alive_comment{15};
    };

    // Listens on `address` (a port of 0: one the system picks) and serves
    // `state`, which must outlive the server. Null, with `error`, when the
    // address cannot be had.
    static std::unique_ptr<BoardServer> start(BoardState& state, const HttpAddress& address,
                                              Error& error, const Limits& limits);
    static std::unique_ptr<BoardServer> start(BoardState& state, const HttpAddress& address,
                                              Error& error) {
        return start(state, address, error, Limits());
    }
    // Closes the state's waiters, stops listening, ends every connection and
    // joins the threads (a connection mid-read ends within read_timeout).
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:9480/"
    std::string url() const;

  private:
    BoardServer(BoardState& state, const Limits& limits);
    void routes();

    // The board's latest "sockets" event, made once for all the streams
    // that send it.
    struct SharedEvent {
        BoardState::Stamp stamp;
        std::shared_ptr<const std::string> text;
    };
    SharedEvent event_now();

    BoardState& state_;
    const Limits limits_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<int> open_{0};  // connections being served
    std::mutex event_mutex_;
    SharedEvent event_;  // under event_mutex_
    std::string host_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace fwu
