#include "board/board_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/board_json.h"
#include "board/board_page.h"
#include "owned_fd.h"

namespace fwu {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The library's thread pool, each connection counted while a worker serves
// it. More workers than clients allowed, so that the one over the limit is
// still read and answered 503 at once.
class CountingPool final : public httplib::TaskQueue {
  public:
    CountingPool(std::size_t threads, std::atomic<int>& open) : pool_(threads), open_(open) {}
    void enqueue(std::function<void()> fn) override {
        pool_.enqueue([this, fn = std::move(fn)] {
            struct Count {
                std::atomic<int>& open;
                explicit Count(std::atomic<int>& o) : open(o) { ++open; }
                ~Count() { --open; }
            } count(open_);
            fn();
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    std::atomic<int>& open_;
};

// Every signal blocked on the calling thread for as long as it lives, so that
// the threads it starts meanwhile inherit the mask.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t old_{};
};

// Headers of every answer: nothing cached, nothing sniffed, nothing framed,
// and the page may load nothing from elsewhere.
const httplib::Headers common_headers = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
     "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
     "frame-ancestors 'none'"},
};

// The file, up to `limit` bytes; none when it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
    const OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    while (text.size() < limit) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, std::min(static_cast<std::size_t>(n), limit - text.size()));
    }
    return text;
}

// One Server-Sent Event of the board.
std::string sockets_event(const BoardView& view) {
    return "event: sockets\ndata: " + board_json(view) + "\n\n";
}

// What an event stream has sent so far.
struct Stream {
    bool started = false;
    BoardState::Stamp sent;
    SteadyClock::time_point sent_at;
};

}  // namespace

BoardServer::BoardServer(BoardState& state, const Limits& limits)
    : state_(state), limits_(limits), server_(std::make_unique<httplib::Server>()) {}

std::unique_ptr<BoardServer> BoardServer::start(BoardState& state, const HttpAddress& address,
                                                Error& error, const Limits& limits) {
    std::unique_ptr<BoardServer> board(new BoardServer(state, limits));
    httplib::Server& server = *board->server_;
    const std::size_t workers = static_cast<std::size_t>(limits.max_clients) + 8;
    std::atomic<int>& open = board->open_;
    server.new_task_queue = [workers, &open] { return new CountingPool(workers, open); };
    // Only this process on the port (the library's default lets another
    // share it); a restart may take it again at once.
    // The connections it accepts inherit the send time-out: no write to a
    // client waits longer, whatever the library does around it.
    const timeval send_timeout{static_cast<time_t>(limits.write_timeout.count()), 0};
    server.set_socket_options([send_timeout](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    server.set_read_timeout(limits.read_timeout);
    server.set_write_timeout(limits.write_timeout);
    server.set_keep_alive_timeout(limits.keep_alive.count());
    server.set_idle_interval(0, 0);  // no wake-ups of the listening thread
    server.set_payload_max_length(64 * 1024);
    board->routes();

    errno = 0;
    const int port = address.port == 0
                         ? server.bind_to_any_port(address.host)
                         : (server.bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        const int code = errno;
        error = Error::failure("cannot listen on " + host_and_port(address.host, address.port) +
                               (code != 0 ? std::string(": ") + std::strerror(code) : ""));
        return nullptr;
    }
    board->host_ = address.host;
    board->port_ = port;
    {
        const SignalsBlocked blocked;
        board->thread_ = std::thread([&server] { server.listen_after_bind(); });
    }
    // stop() is only heard once the loop runs.
    while (!server.is_running()) {
        std::this_thread::sleep_for(1ms);
    }
    return board;
}

BoardServer::~BoardServer() {
    state_.close();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

BoardServer::SharedEvent BoardServer::event_now() {
    const BoardState::Stamp stamp = state_.stamp();
    std::lock_guard guard(event_mutex_);
    if (!event_.text || !(event_.stamp == stamp)) {
        const BoardView view = state_.view();
        event_.stamp = {view.generation, view.totals.last_hour};
        event_.text = std::make_shared<const std::string>(sockets_event(view));
    }
    return event_;
}

std::string BoardServer::url() const {
    return "http://" + host_and_port(host_, port_) + "/";
}

void BoardServer::routes() {
    httplib::Server& server = *server_;
    server.set_default_headers(common_headers);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_header("Connection", "close");
            res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (open_.load() > limits_.max_clients) {
            res.status = 503;
            res.set_header("Connection", "close");
            res.set_header("Retry-After", "5");
            res.set_content("too many clients\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        }
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        const std::string_view page = board_page();
        res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    });
    server.Get("/api/sockets", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(board_json(state_.view()), "application/json");
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(state_.metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get(R"(/logs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::optional<std::string> path = state_.log_of(req.matches[1].str());
        std::optional<std::string> text;
        if (path) {
            text = read_file(*path, 16 << 20);
        }
        if (!text) {
            res.status = 404;
            return;
        }
        res.set_content(*text, "text/plain; charset=utf-8");
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Accel-Buffering", "no");  // a reverse proxy passes each event at once
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
                const auto send = [&](const SharedEvent& event) {
                    stream->started = true;
                    stream->sent = event.stamp;
                    stream->sent_at = SteadyClock::now();
                    return sink.write(event.text->data(), event.text->size());
                };
                if (!stream->started) {
                    return send(event_now());
                }
                // Changes that come close together go out as one.
                if (state_.wait_closed(stream->sent_at + 250ms)) {
                    sink.done();
                    return true;
                }
                const auto quiet_until = SteadyClock::now() + limits_.keep_alive_comment;
                (void)state_.wait_change(stream->sent.generation, quiet_until);
                if (state_.closed()) {
                    sink.done();
                    return true;
                }
                // A change, or units aged out of the last hour with no
                // event of their own.
                const SharedEvent event = event_now();
                if (!(event.stamp == stream->sent)) {
                    return send(event);
                }
                static const std::string comment = ": keep-alive\n\n";
                return sink.write(comment.data(), comment.size());
            });
    });
}

}  // namespace fwu
