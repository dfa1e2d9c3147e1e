#include "board/board_connections.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string_view>

namespace fwu {

BoardConnections::BoardConnections(const Limits& limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)) {}

BoardConnections::~BoardConnections() {
    std::map<std::thread::id, std::thread> workers;
    std::vector<std::thread> ended;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        for (const int socket : open_) {
            ::shutdown(socket, SHUT_RDWR);
        }
        for (const int socket : queue_) {
            open_.erase(socket);
            close(socket);
        }
        queue_.clear();
    }
    queued_.notify_all();
    // Workers that end now move themselves to ended_; join the rest first.
    for (;;) {
        std::thread worker;
        {
            std::lock_guard guard(mutex_);
            if (!workers_.empty()) {
                worker = std::move(workers_.begin()->second);
                workers_.erase(workers_.begin());
            } else {
                ended.swap(ended_);
                break;
            }
        }
        worker.join();
    }
    for (std::thread& worker : ended) {
        worker.join();
    }
}

void BoardConnections::admit(int socket) {
    fcntl(socket, F_SETFD, FD_CLOEXEC);
    std::vector<std::thread> ended;
    {
        std::lock_guard guard(mutex_);
        ended.swap(ended_);
        if (stopping_ || open_.size() >= static_cast<std::size_t>(limits_.most)) {
            reject(socket);
            return;
        }
        // No write to this client waits longer than the time-out, whatever
        // is written and however; with a small buffer, one that takes
        // nothing is found out after little has been queued for it.
        const timeval timeout{static_cast<time_t>(limits_.send_timeout.count()), 0};
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer, sizeof limits_.send_buffer);
        open_.insert(socket);
        queue_.push_back(socket);
        if (idle_ < queue_.size()) {
            std::thread worker([this] { work(); });  // inherits this thread's signal mask
            const std::thread::id id = worker.get_id();
            workers_.emplace(id, std::move(worker));
        }
    }
    queued_.notify_one();
    for (std::thread& worker : ended) {
        worker.join();
    }
}

void BoardConnections::reject(int socket) const {
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 17\r\n"
        "Retry-After: 5\r\n"
        "Cache-Control: no-store\r\n"
        "Connection: close\r\n"
        "\r\n"
        "too many clients\n";
    // What the client sent already is read first, so that the close that
    // follows is no reset that would take the answer with it.
    char discard[4096];
    while (recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    (void)send(socket, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
    close(socket);
}

void BoardConnections::end(int socket) {
    std::lock_guard guard(mutex_);
    // Closed under the lock: the destructor never shuts down a number that
    // another descriptor has taken meanwhile.
    ::shutdown(socket, SHUT_RDWR);
    close(socket);
    open_.erase(socket);
}

void BoardConnections::work() {
    // Named, so that a look at the process's threads (top -H, /proc) tells
    // the board's workers, which come and go with the clients, from the rest.
    (void)pthread_setname_np(pthread_self(), worker_name);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const auto ready = [&] { return stopping_ || !queue_.empty(); };
        bool woken = true;
        if (workers_.size() > limits_.kept) {
            woken = queued_.wait_for(lock, limits_.idle_life, ready);
        } else {
            queued_.wait(lock, ready);
        }
        --idle_;
        if (stopping_ || (!woken && queue_.empty())) {
            if (!stopping_) {
                const auto self = workers_.find(std::this_thread::get_id());
                if (self != workers_.end()) {
                    ended_.push_back(std::move(self->second));
                    workers_.erase(self);
                }
            }
            return;
        }
        const int socket = queue_.front();
        queue_.pop_front();
        lock.unlock();
        serve_(socket);
        end(socket);
        lock.lock();
    }
}

int BoardConnections::open() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(open_.size());
}

int BoardConnections::threads() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(workers_.size());
}

}  // namespace fwu
