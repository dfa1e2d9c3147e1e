#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fwu {

// The board server's connections, from the moment each is accepted to its
// close: counted, bounded, and each served on a worker thread of its own.
//
// admit() takes an accepted socket on the listening thread and returns at
// once, never waiting on a client: while `most` connections are open (being
// served or waiting for a worker) the socket is answered 503 if that can be
// written without blocking, and closed; otherwise it gets its send time-out
// and a small send buffer (so that a client that takes nothing is dropped
// once a write has waited `send_timeout`), and is handed to a worker that
// runs `serve` on it and then closes it.
//
// Workers are started as connections need them, never more than `most`; one
// idle for `idle_life` ends (all but `kept`), so the threads follow the
// clients and an idle server holds few. An idle worker sleeps on its queue
// and wakes for nothing else.
//
// Thread-safe. The destructor shuts every open connection down (a worker
// blocked reading or writing returns at once), then joins the workers:
// `serve` must return once its socket fails. Every socket is close-on-exec.
class BoardConnections {
  public:
    // The workers' thread name, as /proc/PID/task/TID/comm shows it.
    static constexpr const char* worker_name = "board-worker";

    struct Limits {
        int most = 64;
        std::chrono::seconds send_timeout{5};
        int send_buffer = 16 * 1024;  // bytes asked of SO_SNDBUF
        std::chrono::seconds idle_life{60};
        std::size_t kept = 1;
    };
    using Serve = std::function<void(int socket)>;

    BoardConnections(const Limits& limits, Serve serve);
    ~BoardConnections();
    BoardConnections(const BoardConnections&) = delete;
    BoardConnections& operator=(const BoardConnections&) = delete;

    // Takes ownership of `socket`, just accepted.
    void admit(int socket);
    int open() const;     // connections open now
    int threads() const;  // workers alive now

  private:
    void work();
    void reject(int socket) const;
    void end(int socket);  // closes a served socket

    const Limits limits_;
    const Serve serve_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::set<int> open_;     // every socket admitted and not yet closed
    std::deque<int> queue_;  // admitted, waiting for a worker
    std::size_t idle_ = 0;   // workers waiting on the queue
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> ended_;  // workers gone, to be joined
    bool stopping_ = false;
};

}  // namespace fwu
