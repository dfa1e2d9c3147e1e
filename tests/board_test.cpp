// The station's board served in this process: its event stream, and its
// limits against clients that ask too much, never read, or ask for what is
// not theirs. One row also runs the station here, with a run a script stands
// in for, to show that a stalled client never holds it up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board_json.h"
#include "board/board_server.h"
#include "board/board_state.h"
#include "link/socket_locks.h"
#include "owned_fd.h"
#include "station/station.h"
#include "support/fixed_ports.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A board and its server on a port of the system's choosing.
struct Board {
    explicit Board(const BoardServer::Limits& limits = {}) {
        Error error;
        state = BoardState::make("00112233445566778899aabbccddeeff", "9.9.9", error);
        EXPECT_TRUE(state) << error.text();
        server = BoardServer::start(*state, {"127.0.0.1", 0}, error, limits);
        EXPECT_TRUE(server) << error.text();
    }
    std::unique_ptr<BoardState> state;
    std::unique_ptr<BoardServer> server;
};

// A connection that says exactly what the test writes and reads only when
// told: for what a well-behaved client never does.
class Raw {
  public:
    // `receive_buffer` > 0: the socket's receive buffer, set before it
    // connects (the window the server may fill).
    explicit Raw(int port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (receive_buffer > 0) {
            setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }
    bool send(const std::string& text) {
        return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Reads until `text` has come or the server closed the connection;
    // false past `limit`.
    bool read_until(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (got_.find(text) == std::string::npos) {
            if (!read_some(deadline)) {
                return got_.find(text) != std::string::npos;
            }
        }
        return true;
    }
    // The status of the answer; 0 when none came within `limit`.
    int status(std::chrono::milliseconds limit = 5s) {
        if (!read_until("\r\n", limit) || !got_.starts_with("HTTP/1.1 ")) {
            return 0;
        }
        return std::stoi(got_.substr(9, 3));
    }
    // Whether the server closes the connection within `limit`, everything it
    // sent read and dropped meanwhile.
    bool closed_by_server(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (read_some(deadline)) {
            got_.clear();
        }
        return eof_;
    }

  private:
    // One read; false at the end of the stream or past the deadline.
    bool read_some(Clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        got_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    OwnedFd fd_;
    bool connected_ = false;
    bool eof_ = false;
    std::string got_;
};

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: board\r\n\r\n";
}

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The station's runs end with SIGCHLD, which only its signalfd may
        // take: blocked here, before any thread starts, and in every thread
        // after. A client gone mid-write is an error, not a signal.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
};

// A client of the board's event stream, reading on a thread of its own
// until the server ends the stream: what it has read so far, and waits on
// that. end() (or the destructor) joins it, so the server must be gone first.
class EventStream {
  public:
    explicit EventStream(int port)
        : client_([this, port] {
              httplib::Client events("127.0.0.1", port);
              events.set_read_timeout(30s);
              events.Get("/events", [this](const char* data, std::size_t size) {
                  std::lock_guard guard(mutex_);
                  text_.append(data, size);
                  arrived_.notify_all();
                  return true;
              });
          }) {}
    ~EventStream() { end(); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Waits until `condition` holds of the text read so far; false once
    // `deadline` has come.
    bool wait_until(Clock::time_point deadline,
                    const std::function<bool(const std::string&)>& condition) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_until(lock, deadline, [&] { return condition(text_); });
    }
    bool wait_for(Clock::duration limit, const std::function<bool(const std::string&)>& condition) {
        return wait_until(Clock::now() + limit, condition);
    }
    std::string text() const {
        std::lock_guard guard(mutex_);
        return text_;
    }
    void end() {
        if (client_.joinable()) {
            client_.join();
        }
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::string text_;
    std::thread client_;  // last: it uses the members above
};

// The data of each event in `stream`.
std::vector<std::string> event_data(const std::string& stream) {
    std::vector<std::string> data;
    for (const Fields& line : event_lines(stream)) {
        if (!line.empty() && line[0].starts_with("data: ")) {
            data.push_back(line[0].substr(6));
        }
    }
    return data;
}

// The data of the last event in `stream`, with its "data: ".
std::string last_event(const std::string& stream) {
    const std::size_t at = stream.rfind("data: ");
    return at == std::string::npos ? std::string() : stream.substr(at);
}

// The event stream: the board on connect, then each change, a burst of
// changes coalesced into few events that end with the last; a comment when
// nothing changes for a while.
TEST_F(BoardTest, EventsCarryTheBoardOnConnectAndOnChange) {
    BoardServer::Limits limits;
    limits.keep_alive_comment = 1s;
    Board board(limits);
    EventStream stream(board.server->port());
    const auto events = [&](std::size_t n) {
        return [n](const std::string& text) { return event_data(text).size() == n; };
    };

    EXPECT_TRUE(stream.wait_for(10s, events(1))) << stream.text();
    EXPECT_TRUE(stream.text().starts_with("event: sockets\ndata: {")) << stream.text();
    EXPECT_NE(stream.text().find(R"("sockets":[])"), std::string::npos) << stream.text();

    board.state->seen("1-1", "S1");
    EXPECT_TRUE(stream.wait_for(10s, events(2))) << stream.text();
    EXPECT_NE(stream.text().find(R"("usb_path":"1-1")"), std::string::npos) << stream.text();

    for (int i = 0; i < 40; ++i) {
        board.state->seen("1-" + std::to_string(i + 2), "");
    }
    EXPECT_TRUE(stream.wait_for(10s, [](const std::string& text) {
        const auto data = event_data(text);
        return !data.empty() && data.back().find(R"("1-41")") != std::string::npos;
    })) << stream.text();
    EXPECT_LE(event_data(stream.text()).size(), 4u) << "40 changes at once, one event each";

    EXPECT_TRUE(stream.wait_for(10s, [](const std::string& text) {
        return text.ends_with(": keep-alive\n\n");
    })) << stream.text();
    board.server.reset();  // ends the stream
    stream.end();
}

// Context switches of this process's threads other than the calling one:
// the times they slept (`voluntary`), or those and the times they were
// preempted.
long other_threads_switches(bool voluntary = false) {
    long total = 0;
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                (!voluntary && line.starts_with("nonvoluntary_ctxt_switches:"))) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// With no client, the board's threads sleep: an idle station stays asleep.
TEST_F(BoardTest, AnIdleBoardWakesNoThread) {
    Board board;
    {
        Raw visit(board.server->port());  // one client come and gone
        ASSERT_TRUE(visit.send(get("/api/sockets")));
        ASSERT_EQ(visit.status(), 200);
    }
    std::this_thread::sleep_for(3s);  // its connection's keep-alive over
    const long before = other_threads_switches();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(other_threads_switches(), before);
}

// The threads of this process now.
int threads_here() {
    int count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The server's threads follow its clients: few at its start, one more for
// each event stream held open, and few again once the clients have gone
// and the workers have been idle for their idle life (a second here). A
// client gone is noticed at the next thing sent to it: changes are sent
// meanwhile.
TEST_F(BoardTest, ItsThreadsFollowItsClients) {
    BoardServer::Limits limits;
    limits.idle_life = 1s;
    const int before = threads_here();
    Board board(limits);
    EXPECT_LE(threads_here() - before, 2) << "threads of a server with no client";

    constexpr int streams_open = 20;
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < streams_open; ++i) {
        streams.push_back(std::make_unique<Raw>(board.server->port()));
        ASSERT_TRUE(streams.back()->send(get("/events")));
        ASSERT_TRUE(streams.back()->read_until("event: sockets", 10s)) << "stream " << i;
    }
    EXPECT_GE(threads_here() - before, streams_open + 1) << "a worker for each stream";

    streams.clear();
    bool few = false;
    for (const auto until = Clock::now() + 30s; !few && Clock::now() < until;) {
        board.state->seen("1-1", std::to_string(Clock::now().time_since_epoch().count()));
        std::this_thread::sleep_for(100ms);
        few = threads_here() - before <= 2;
    }
    EXPECT_TRUE(few) << threads_here() - before << " threads left to a server with no client";
}

// The gauge of sockets by state, read from the metrics: state -> count.
std::map<std::string, int> gauges(const BoardState& state) {
    std::map<std::string, int> counts;
    std::istringstream text(state.metrics_text());
    const std::string prefix = "firmware_updater_sockets{state=\"";
    for (std::string line; std::getline(text, line);) {
        if (line.starts_with(prefix)) {
            const auto close = line.find('"', prefix.size());
            counts[line.substr(prefix.size(), close - prefix.size())] =
                std::stoi(line.substr(line.rfind(' ') + 1));
        }
    }
    return counts;
}

// The sockets of a view counted by state, every state named.
std::map<std::string, int> counted(const BoardView& view) {
    std::map<std::string, int> counts;
    for (int i = 0; i < socket_state_count; ++i) {
        counts[name(static_cast<SocketState>(i))] = 0;
    }
    for (const BoardSocket& socket : view.sockets) {
        ++counts[name(socket.state)];
    }
    return counts;
}

// The gauges follow the sockets' states through every kind of feed call,
// including the ones that leave a state as it is or enter it anew.
TEST(BoardState, GaugesCountTheSocketsByStateAtEveryStep) {
    Error error;
    const auto state = BoardState::make("00112233445566778899aabbccddeeff", "9.9.9", error);
    ASSERT_TRUE(state) << error.text();
    using Held = StationFeed::Held;
    using Ended = StationFeed::Ended;
    RunStatus progress;
    progress.device_met = true;
    progress.serial = "A2";
    progress.stage = Stage::main_code_fpga_core;
    progress.sent = 512;
    progress.bytes = 4096;
    const std::vector<std::pair<const char*, std::function<void(BoardState&)>>> steps = {
        {"seen 1-1", [](BoardState& b) { b.seen("1-1", "A1"); }},
        {"seen 1-1 again", [](BoardState& b) { b.seen("1-1", "A1"); }},
        {"seen 1-2 without serial", [](BoardState& b) { b.seen("1-2", ""); }},
        {"run on 1-1", [](BoardState& b) { b.run_started("1-1", "A1", {}); }},
        {"run on 1-3, never seen", [](BoardState& b) { b.run_started("1-3", "A3", {}); }},
        {"progress on 1-1", [&](BoardState& b) { b.run_status("1-1", progress); }},
        {"progress on 1-2, no run", [&](BoardState& b) { b.run_status("1-2", progress); }},
        {"1-1 updated",
         [](BoardState& b) {
             b.run_ended("1-1", {Ended::updated, "A2", "", "", true, 9s, {}, "", {}});
         }},
        {"1-3 failed",
         [](BoardState& b) {
             b.run_ended("1-3", {Ended::failed, "A3", "no answer", "", true, 4s, {}, "", {}});
         }},
        {"another unit on 1-1", [](BoardState& b) { b.seen("1-1", "B1"); }},
        {"1-1 not free",
         [](BoardState& b) { b.held("1-1", "B1", Held::not_free, "not free yet"); }},
        {"1-2 busy", [](BoardState& b) { b.held("1-2", "", Held::busy, "held by 77"); }},
        {"1-4 already updated",
         [](BoardState& b) { b.held("1-4", "A2", Held::already_updated, "not started again"); }},
        {"1-5 not started",
         [](BoardState& b) { b.held("1-5", "C5", Held::not_started, "stopping"); }},
        {"1-1 freed", [](BoardState& b) { b.freed("1-1"); }},
        {"1-3 freed, a result stays", [](BoardState& b) { b.freed("1-3"); }},
        {"unknown socket freed", [](BoardState& b) { b.freed("9-9"); }},
        {"run on 1-3 again", [](BoardState& b) { b.run_started("1-3", "A3", {}); }},
        {"run on 1-3 anew", [](BoardState& b) { b.run_started("1-3", "A3", {}); }},
        {"1-3 interrupted",
         [](BoardState& b) {
             b.run_ended("1-3", {Ended::interrupted, "A3", "stop", "", true, 2s, {}, "", {}});
         }},
        {"run on 1-2", [](BoardState& b) { b.run_started("1-2", "", {}); }},
        {"1-2 busy after all",
         [](BoardState& b) {
             b.run_ended("1-2", {Ended::busy, "", "held", "", false, 0s, {}, "", {}});
         }},
    };
    for (const auto& [what, step] : steps) {
        step(*state);
        EXPECT_EQ(gauges(*state), counted(state->view())) << "after " << what;
    }
}

// What the station's unit table adds to a tile and the totals: each case a
// few feed calls, then what the board shows of socket 1-1 and in its totals.
TEST(BoardState, UnitTableFactsShowUntilTheSocketsNextEvent) {
    using Ended = StationFeed::Ended;
    using Label = BoardSocket::Label;
    using Clock = std::chrono::system_clock;
    const Clock::time_point before = Clock::now() - 2h;
    const StationFeed::Labels again{StationFeed::Previous{before, "1-7"}, false};
    const StationFeed::Labels retry{std::nullopt, true};
    const auto updated = [](std::string record_error = "",
                            std::optional<std::chrono::duration<double>> back = {}) {
        return StationFeed::RunEnd{Ended::updated, "A1", "", "", true, 9s, {}, record_error, back};
    };
    const struct {
        const char* name;
        std::function<void(BoardState&)> steps;
        SocketState state;
        Label label;
        std::string record_error;
        std::optional<double> returned_after;
        BoardTotals totals;  // running left out
    } cases[] = {
        {"again, while it runs",
         [&](BoardState& b) { b.run_started("1-1", "A1", again); },
         SocketState::updating,
         Label::again,
         "",
         {},
         {}},
        {"again, through its result",
         [&](BoardState& b) {
             b.run_started("1-1", "A1", again);
             b.run_ended("1-1", updated());
         },
         SocketState::updated,
         Label::again,
         "",
         {},
         {1, 0, 1, 0, 0}},
        {"retry, through a failure",
         [&](BoardState& b) {
             b.run_started("1-1", "A1", retry);
             b.run_ended("1-1", {Ended::failed, "A1", "gone", "", true, 3s, retry, "", {}});
         },
         SocketState::failed,
         Label::retry,
         "",
         {},
         {0, 1, 0, 0, 0}},
        {"a label gone with the next run",
         [&](BoardState& b) {
             b.run_started("1-1", "A1", again);
             b.run_ended("1-1", updated());
             b.run_started("1-1", "A1", {});
         },
         SocketState::updating,
         Label::none,
         "",
         {},
         {1, 0, 1, 0, 0}},
        {"a label gone when another unit comes",
         [&](BoardState& b) {
             b.run_started("1-1", "A1", retry);
             b.run_ended("1-1", updated("disk full", 1.5s));
             b.seen("1-1", "B1");
         },
         SocketState::idle,
         Label::none,
         "",
         {},
         {1, 0, 1, 0, 1}},
        {"a record not written: updated, counted",
         [&](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", updated("No space left on device", 1.5s));
         },
         SocketState::updated,
         Label::none,
         "No space left on device",
         1.5,
         {1, 0, 1, 0, 1}},
        {"totals carried over a restart",
         [&](BoardState& b) {
             StationFeed::Totals before;
             before.updated = 5;
             before.failed = 2;
             before.record_failures = 1;
             before.updated_last_hour = {Clock::now() - 2h, Clock::now() - 10min};
             b.restored(before);
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", updated());
         },
         SocketState::updated,
         Label::none,
         "",
         {},
         {6, 2, 2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const auto state = BoardState::make("00112233445566778899aabbccddeeff", "9.9.9", error);
        ASSERT_TRUE(state) << error.text();
        c.steps(*state);
        const BoardView view = state->view();
        ASSERT_EQ(view.sockets.size(), 1u);
        const BoardSocket& s = view.sockets[0];
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(s.again.has_value(), c.label == Label::again);
        EXPECT_EQ(s.record_error, c.record_error);
        EXPECT_EQ(s.returned_after, c.returned_after);
        EXPECT_EQ(view.totals.updated, c.totals.updated);
        EXPECT_EQ(view.totals.failed, c.totals.failed);
        EXPECT_EQ(view.totals.last_hour, c.totals.last_hour);
        EXPECT_EQ(view.totals.record_failures, c.totals.record_failures);
        const std::string metrics = state->metrics_text();
        EXPECT_NE(
            metrics.find("firmware_updater_record_failures_total " +
                         std::to_string(c.totals.record_failures - (c.totals.updated > 1 ? 1 : 0))),
            std::string::npos)
            << "the counter counts this process's alone";
    }
}

// A unit remembered from before the station's restart shows updated since
// then, with its image; serial numbers found on several units are warned of
// board-wide, the last 16 kept, until the end.
TEST(BoardState, RememberedUnitsAndSerialsNotUnique) {
    Error error;
    const auto state = BoardState::make("00112233445566778899aabbccddeeff", "9.9.9", error);
    ASSERT_TRUE(state) << error.text();
    const auto at = std::chrono::system_clock::now() - 30min;
    state->remembered("1-2", {"R2", at, "ffeeddccbbaa99887766554433221100"});
    for (int i = 0; i < 20; ++i) {
        state->not_unique(std::string("S").append(std::to_string(i)),
                          {"1-1", std::string("1-").append(std::to_string(i + 3))});
    }
    state->seen("1-1", "S19");
    const BoardView view = state->view();
    ASSERT_EQ(view.sockets.size(), 2u);
    const BoardSocket& remembered = view.sockets[1];
    EXPECT_EQ(remembered.usb_path, "1-2");
    EXPECT_EQ(remembered.state, SocketState::updated);
    EXPECT_EQ(remembered.since, at);
    EXPECT_EQ(remembered.image_md5, "ffeeddccbbaa99887766554433221100");
    ASSERT_EQ(view.warnings.size(), board_warnings_kept);
    EXPECT_EQ(view.warnings.front().serial, "S4");
    EXPECT_EQ(view.warnings.back().serial, "S19");
    EXPECT_EQ(view.warnings.back().usb_paths, (std::vector<std::string>{"1-1", "1-22"}));
}

// A change that comes while a stream waits out its quiet time after an event
// wakes none of the server's threads: 100 changes in 0.2 s cost a client
// one or two events, not 100 wake-ups.
TEST_F(BoardTest, ChangesInAStreamsQuietTimeWakeNoThreadEach) {
    Board board;
    Raw stream(board.server->port());
    ASSERT_TRUE(stream.send(get("/events")));
    ASSERT_TRUE(stream.read_until("event: sockets", 10s));
    const long before = other_threads_switches(true);
    for (int i = 0; i < 100; ++i) {
        board.state->seen("1-" + std::to_string(i + 1), "");
        std::this_thread::sleep_for(2ms);
    }
    const long woken = other_threads_switches(true) - before;
    EXPECT_LT(woken, 30) << "the server's threads slept " << woken << " times over 100 changes";
    EXPECT_TRUE(stream.read_until(R"("1-100")", 10s)) << "the last change never came";
}

struct Limit {
    const char* name;
    enum Setup {
        none,
        full,     // as many clients as allowed hold event streams open
        idle,     // as many connections as allowed are open, and send nothing
        stalled,  // a client that never reads holds one, while the station runs
    } setup;
    std::string request;
    int status;
};

void PrintTo(const Limit& c, std::ostream* os) {
    *os << c.name;
}

class BoardLimits : public BoardTest, public ::testing::WithParamInterface<Limit> {};

// The station, in this process, with one run that reports its way through a
// stage in about a second and is updated; the board fed. Returns the time
// run_station took.
Clock::duration run_a_station(BoardState& board, const std::filesystem::path& dir) {
    StationOptions options;
    options.program = (dir / "run").string();
    std::ofstream(options.program)
        << "#!/bin/sh\n"
           R"(echo '{"event":"device","usb_path":"1-1","serial":"S1","node":"/dev/ttyACM0",)"
           R"("program":"main application"}' >&3)"
           "\n"
           R"(echo '{"event":"stage","stage":"firmware_updater","program":"main application",)"
           R"("bytes":4000,"passes":1}' >&3)"
           "\n"
           "for sent in 1000 2000 3000 4000; do\n"
           "  sleep 0.25\n"
           R"(  echo "{\"event\":\"progress\",\"stage\":\"firmware_updater\",)"
           R"(\"sent\":$sent,\"bytes\":4000}" >&3)"
           "\n"
           "done\n"
           R"(echo '{"event":"end","result":"updated","message":"","stage":null,)"
           R"("other_serial":null,"passes":1,"recorded":false,"record_error":null}' >&3)"
           "\n"
           "exit 0\n";
    chmod(options.program.c_str(), 0755);
    options.feed = &board;
    const FixedPorts ports({device_port("/dev/ttyACM0", "1-1")});
    const SocketLocks locks(dir.string());
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const int status = run_station(options, ports, locks, nullptr);
    const auto took = Clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(events_of(out, "updated", "1-1").size(), 1u) << out;
    return took;
}

// The station in this process over socket 1-1, its port the unit of
// `serial`, the board fed; its run a script that reports the device and
// then does `body`. `state`: its --state file, or none. Returns its output.
std::string station_over(BoardState& board, const std::filesystem::path& dir,
                         const std::string& serial, const std::string& body,
                         const std::string& state = "") {
    StationOptions options;
    options.program = (dir / "run").string();
    std::ofstream(options.program)
        << "#!/bin/sh\n"
        << R"(echo '{"event":"device","usb_path":"1-1","serial":")" << serial
        << R"(","node":"/dev/ttyACM0","program":"main application"}' >&3)"
        << "\n"
        << body << "\n";
    chmod(options.program.c_str(), 0755);
    options.feed = &board;
    options.state = state;
    PortInfo port = device_port("/dev/ttyACM0", "1-1");
    port.serial = serial;
    const FixedPorts ports({port});
    const SocketLocks locks(dir.string());
    testing::internal::CaptureStdout();
    (void)run_station(options, ports, locks, nullptr);
    return testing::internal::GetCapturedStdout();
}

const char* const stage_report =
    R"(echo '{"event":"stage","stage":"firmware_updater","program":"main application",)"
    R"("bytes":4000,"passes":1}' >&3)";
std::string end_report(const char* result) {
    return std::string(R"(echo '{"event":"end","result":")")
        .append(result)
        .append(R"(","message":"","stage":null,"other_serial":null,"passes":1,)")
        .append(R"("recorded":false,"record_error":null}' >&3)");
}

// A run stopped (SIGSTOP) mid-section reports nothing more: the board's
// event stream shows it stalled within 15 s of its last report, with no
// other change to carry it; let go, it goes on to its end.
TEST_F(BoardTest, AStoppedRunShowsStalledOnTheEventsWithin15s) {
    Board board;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-board-" + std::to_string(getpid()) + "-stopped");
    std::filesystem::create_directories(dir);
    const std::filesystem::path pid_file = dir / "pid";
    EventStream stream(board.server->port());
    std::string out;
    std::thread station([&] {
        out = station_over(*board.state, dir, "S1",
                           std::string(stage_report)
                               .append("\necho $$ > ")
                               .append(pid_file.string())
                               .append("\nkill -STOP $$\n")
                               .append(end_report("updated"))
                               .append("\nexit 0"));
    });
    // The stage's report is the run's last: the stall is due 10 s later.
    EXPECT_TRUE(stream.wait_for(20s, [](const std::string& text) {
        return last_event(text).find(R"("stage":"firmware updater")") != std::string::npos;
    })) << stream.text();
    const auto last_report = Clock::now();
    EXPECT_EQ(last_event(stream.text()).find(R"("stalled":true)"), std::string::npos)
        << last_event(stream.text());
    EXPECT_TRUE(stream.wait_until(last_report + 15s, [](const std::string& text) {
        return last_event(text).find(R"("stalled":true)") != std::string::npos;
    })) << stream.text();
    EXPECT_NE(last_event(stream.text()).find(R"("now":{"failed":0,"idle":0,"stalled":1,)"),
              std::string::npos)
        << last_event(stream.text());

    // Let go (or, should it have gone by another way, already gone).
    int pid = 0;
    for (const auto until = Clock::now() + 10s; pid == 0 && Clock::now() < until;) {
        std::ifstream(pid_file) >> pid;
        std::this_thread::sleep_for(20ms);
    }
    if (pid > 0) {
        kill(pid, SIGCONT);
    }
    station.join();
    EXPECT_EQ(events_of(out, "updated", "1-1").size(), 1u) << out;
    board.server.reset();  // ends the stream
    stream.end();
    std::filesystem::remove_all(dir);
}

// The shift's start and counts, and a socket's failures in a row, come back
// with a station started again on the same --state file.
TEST_F(BoardTest, TheShiftSurvivesAStationsRestartThroughItsState) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-board-" + std::to_string(getpid()) + "-shift");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string state = (dir / "state.json").string();
    const std::string failing =
        std::string(stage_report).append("\n").append(end_report("failed")).append("\nexit 1");

    std::string first_start;
    {
        Board first;
        const std::string out = station_over(*first.state, dir, "S1", failing, state);
        EXPECT_EQ(events_of(out, "failed", "1-1").size(), 1u) << out;
        const auto shift = nlohmann::json::parse(board_json(first.state->view()))["shift"];
        EXPECT_EQ(shift["units"], 1) << shift;
        EXPECT_EQ(shift["failed"], 1) << shift;
        first_start = shift["started_at"];
    }
    Board second;
    const std::string out = station_over(*second.state, dir, "S2", failing, state);
    EXPECT_EQ(events_of(out, "failed", "1-1").size(), 1u) << out;
    const auto board = nlohmann::json::parse(board_json(second.state->view()));
    EXPECT_EQ(board["shift"]["started_at"], first_start) << board["shift"];
    EXPECT_EQ(board["shift"]["units"], 2) << board["shift"];
    EXPECT_EQ(board["shift"]["failed"], 2) << board["shift"];
    EXPECT_EQ(board["shift"]["first_pass_yield"], 0.0) << board["shift"];
    ASSERT_EQ(board["sockets"].size(), 1u);
    EXPECT_EQ(board["sockets"][0]["failures_in_a_row"], 2) << board["sockets"][0];
    EXPECT_EQ(board["sockets"][0]["last_failure"], nullptr)
        << "its own failure is the tile's: " << board["sockets"][0];
    std::filesystem::remove_all(dir);
}

TEST_P(BoardLimits, AreKept) {
    const Limit& c = GetParam();
    Board board;
    const int port = board.server->port();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-board-" + std::to_string(getpid()) + "-" + c.name);
    std::filesystem::create_directories(dir);
    // A socket whose last run failed with a log, whose link works.
    std::ofstream(dir / "1-1.log") << "the run's own words\n";
    board.state->run_started("1-1", "S1", {});
    board.state->run_ended("1-1", {StationFeed::Ended::failed,
                                   "S1",
                                   "no answer",
                                   (dir / "1-1.log").string(),
                                   true,
                                   3s,
                                   {},
                                   "",
                                   {}});

    std::vector<std::unique_ptr<Raw>> streams;
    std::unique_ptr<Raw> stalled;
    if (c.setup == Limit::idle) {
        for (int i = 0; i < BoardServer::Limits().max_connections; ++i) {
            streams.push_back(std::make_unique<Raw>(port));
            ASSERT_TRUE(streams.back()->connected()) << "connection " << i;
        }
        // All accepted (the listening socket's backlog is short).
        const auto deadline = Clock::now() + 3s;
        while (board.server->connections() < static_cast<int>(streams.size()) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(board.server->connections(), static_cast<int>(streams.size()));
    }
    if (c.setup == Limit::full) {
        for (int i = 0; i < BoardServer::Limits().max_streams; ++i) {
            streams.push_back(std::make_unique<Raw>(port));
            ASSERT_TRUE(streams.back()->send(get("/events")));
            ASSERT_TRUE(streams.back()->read_until("event: sockets", 10s)) << "stream " << i;
        }
    }
    if (c.setup == Limit::stalled) {
        // Events far larger than what the socket's buffers hold.
        for (int i = 0; i < 300; ++i) {
            board.state->seen("2-" + std::to_string(i + 1), std::string(300, 'S'));
        }
        stalled = std::make_unique<Raw>(port, 1024);
        ASSERT_TRUE(stalled->send(get("/events")));
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(run_a_station(*board.state, dir), 4500ms)
            << "a run of about a second, held up by the board's client";
    }

    Raw client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.status(), c.status);

    if (c.setup == Limit::full && c.status == 503) {
        // A client gone is noticed at the next thing sent to it (a change,
        // or the comment every 15 s); its place is then the next client's.
        streams.pop_back();
        const auto deadline = Clock::now() + 10s;
        int status = 0;
        for (int i = 0; status != 200 && Clock::now() < deadline; ++i) {
            board.state->seen("1-1", "S" + std::to_string(i));
            std::this_thread::sleep_for(100ms);
            Raw next(port);
            status = next.send(get("/events")) ? next.status() : 0;
        }
        EXPECT_EQ(status, 200);
    }
    if (c.setup == Limit::stalled) {
        // Changes to send, until well past the 5 s the server waits for a
        // stalled client to take something.
        for (const auto until = Clock::now() + 8s; Clock::now() < until;) {
            board.state->seen("3-1", std::to_string(Clock::now().time_since_epoch().count()));
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_TRUE(stalled->closed_by_server(5s)) << "the stalled client is still served";
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardLimits,
    ::testing::Values(
        Limit{"TheStreamOverTheLimit", Limit::full, get("/events"), 503},
        Limit{"AScrapeWhileTheStreamsAreFull", Limit::full, get("/metrics"), 200},
        Limit{"TheBoardWhileTheStreamsAreFull", Limit::full, get("/api/sockets"), 200},
        Limit{"AConnectionOverTheLimit", Limit::idle, get("/api/sockets"), 503},
        Limit{"AClientThatNeverReads", Limit::stalled, get("/api/sockets"), 200},
        Limit{"TheLogOfAFailedRun", Limit::none, get("/logs/1-1"), 200},
        Limit{"DotsOutOfTheLogs", Limit::none, get("/logs/../../etc/passwd"), 404},
        Limit{"EncodedDotsOutOfTheLogs", Limit::none, get("/logs/%2e%2e%2fetc%2fpasswd"), 404},
        Limit{"AnUnknownSocket", Limit::none, get("/logs/9-9"), 404},
        Limit{"ABadRequestLine", Limit::none, "NONSENSE\r\n\r\n", 400},
        Limit{"APost", Limit::none, "POST / HTTP/1.1\r\nHost: board\r\nContent-Length: 2\r\n\r\n{}",
              405}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
