#include "board/board_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sha2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/board_connections.h"
#include "board/board_json.h"
#include "board/board_page.h"
#include "owned_fd.h"

namespace fwu {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The library's queue of accepted sockets, which hands each on at once, on
// the listening thread, to BoardHttp::process_and_close_socket: there the
// board's connections take it (BoardConnections::admit).
class HandOn final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// An accepted socket as the library reads and writes a connection. A read
// waits `read_timeout` at most for its first byte; a write is bounded by the
// socket's own send time-out (BoardConnections), nothing else: one not taken
// whole within it fails, and the connection with it.
class SocketStream final : public httplib::Stream {
  public:
    SocketStream(int socket, std::chrono::seconds read_timeout)
        : socket_(socket), read_timeout_(read_timeout) {}

    // Whether a byte comes within `limit` (or one is buffered already).
    bool wait_readable(std::chrono::milliseconds limit) const {
        if (begin_ < end_) {
            return true;
        }
        pollfd p{socket_, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, static_cast<int>(limit.count()));
        } while (n < 0 && errno == EINTR);
        return n > 0;
    }
    bool is_readable() const override { return wait_readable(read_timeout_); }
    bool is_writable() const override {
        pollfd p{socket_, POLLOUT, 0};
        return !failed_ && (poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLNVAL)) == 0);
    }
    ssize_t read(char* ptr, std::size_t size) override {
        if (begin_ == end_) {
            if (!is_readable()) {
                return -1;
            }
            ssize_t n;
            do {
                n = recv(socket_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                return n;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t taken = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }
    // A blocking send returns short only when the socket's send time-out
    // struck (the server's threads take no signal): the client did not take
    // what it was sent within that time, and is dropped.
    ssize_t write(const char* ptr, std::size_t size) override {
        if (failed_) {
            return -1;
        }
        ssize_t n;
        do {
            n = send(socket_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 || static_cast<std::size_t>(n) < size) {
            failed_ = true;
            ::shutdown(socket_, SHUT_RDWR);
            return -1;
        }
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(getsockname, ip, port);
    }
    socket_t socket() const override { return socket_; }

  private:
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        char host[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (get(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, service,
                        sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    const int socket_;
    const std::chrono::seconds read_timeout_;
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
    bool failed_ = false;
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

// `data` in base64.
std::string base64(const unsigned char* data, std::size_t size) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        const unsigned long group =
            (static_cast<unsigned long>(data[i]) << 16) |
            (i + 1 < size ? static_cast<unsigned long>(data[i + 1]) << 8 : 0) |
            (i + 2 < size ? data[i + 2] : 0);
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += i + 1 < size ? digits[(group >> 6) & 63] : '=';
        text += i + 2 < size ? digits[group & 63] : '=';
    }
    return text;
}

// The CSP sources of every element `tag` of `page`: 'sha256-...' of each
// one's text, as a browser hashes it.
std::string hashes_of(std::string_view page, std::string_view tag) {
    std::string open = "<", close = "</";
    open.append(tag).append(">");
    close.append(tag).append(">");
    std::string sources;
    for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
        at += open.size();
        const std::size_t end = page.find(close, at);
        if (end == std::string_view::npos) {
            break;
        }
        SHA2_CTX context;
        SHA256Init(&context);
        SHA256Update(&context, reinterpret_cast<const std::uint8_t*>(page.data() + at), end - at);
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256Final(digest, &context);
        sources += " 'sha256-" + base64(digest, sizeof digest) + "'";
        at = end;
    }
    return sources;
}

// Headers of every answer: nothing cached, nothing sniffed, nothing framed,
// and the page may load nothing from elsewhere nor run any script or style
// but its own (by their hashes).
httplib::Headers common_headers() {
    const std::string_view page = board_page();
    return {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src" + hashes_of(page, "script") + "; style-src" +
             hashes_of(page, "style") +
             "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
             "frame-ancestors 'none'"},
    };
}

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

// The library's server with its connections handed to the board's own
// (BoardConnections) as they are accepted, and served there request by
// request through the library's own parsing and routing.
class BoardHttp final : public httplib::Server {
  public:
    explicit BoardHttp(BoardConnections* const& connections) : connections_(connections) {}
    // One request on `stream`; false when the connection is to end.
    bool request(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
        return process_request(stream, close_connection, connection_closed, nullptr);
    }

    // The listening socket's backlog made the system's longest: the
    // library's few would leave clients beyond it half-connected, to be
    // accepted only seconds later.
    void lengthen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  private:
    // On the listening thread, for each socket accepted.
    bool process_and_close_socket(socket_t socket) override {
        connections_->admit(socket);
        return true;
    }

    BoardConnections* const& connections_;
};

BoardServer::BoardServer(BoardState& state, const Limits& limits)
    : state_(state), limits_(limits), server_(std::make_unique<BoardHttp>(connections_raw_)) {}

void BoardServer::serve(int socket) {
    SocketStream stream(socket, limits_.read_timeout);
    // The first request within the read time-out, each next one within the
    // keep-alive time.
    std::chrono::milliseconds wait = limits_.read_timeout;
    for (int left = limits_.keep_alive_requests; left > 0; --left) {
        if (!stream.wait_readable(wait)) {
            return;
        }
        bool closed = false;
        if (!server_->request(stream, left == 1, closed) || closed) {
            return;
        }
        wait = limits_.keep_alive;
    }
}

std::unique_ptr<BoardServer> BoardServer::start(BoardState& state, const HttpAddress& address,
                                                Error& error, const Limits& limits) {
    std::unique_ptr<BoardServer> board(new BoardServer(state, limits));
    BoardConnections::Limits connections;
    connections.most = limits.max_connections;
    connections.send_timeout = limits.write_timeout;
    connections.idle_life = limits.idle_life;
    board->connections_ = std::make_unique<BoardConnections>(
        connections, [raw = board.get()](int socket) { raw->serve(socket); });
    board->connections_raw_ = board->connections_.get();
    BoardHttp& server = *board->server_;
    server.new_task_queue = [] { return new HandOn(); };
    // Only this process on the port (the library's default lets another
    // share it); a restart may take it again at once. The listening socket
    // is close-on-exec; the accepted ones are made so as they are admitted.
    server.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // The connections bound their own reads and writes (SocketStream,
    // BoardConnections); the library's socket time-outs would only hide a
    // missing one.
    server.set_read_timeout(0);
    server.set_write_timeout(0);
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
    server.lengthen_backlog();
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
    // A server that never listened leaves the state open, for the one that
    // takes the address later.
    if (thread_.joinable()) {
        state_.close();
        server_->stop();
        thread_.join();
    }
    connections_raw_ = nullptr;
    connections_.reset();  // every connection ended, its worker joined
}

int BoardServer::threads() const {
    return connections_->threads();
}

int BoardServer::connections() const {
    return connections_->open();
}

BoardServer::SharedEvent BoardServer::event_now() {
    const BoardState::Stamp stamp = state_.stamp();
    std::lock_guard guard(event_mutex_);
    if (!event_.text || !(event_.stamp == stamp)) {
        const BoardView view = state_.view();
        event_.stamp = BoardState::stamp_of(view);
        event_.text = std::make_shared<const std::string>(sockets_event(view));
    }
    return event_;
}

std::string BoardServer::url() const {
    return "http://" + host_and_port(host_, port_) + "/";
}

void BoardServer::routes() {
    BoardHttp& server = *server_;
    server.set_default_headers(common_headers());
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_header("Connection", "close");
            res.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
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
        // The streams leave the rest of the connections to the scrapes and
        // the page.
        if (streams_.fetch_add(1) >= limits_.max_streams) {
            --streams_;
            res.status = 503;
            res.set_header("Connection", "close");
            res.set_header("Retry-After", "5");
            res.set_content("too many event streams\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("X-Accel-Buffering", "no");  // a reverse proxy passes each event at once
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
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
            },
            [this](bool) { --streams_; });
    });
}

}  // namespace fwu
