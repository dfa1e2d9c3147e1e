// What the board (--http) costs the flashing station, on the pty rig: the
// station and its runs under umockdev's preload, the units simulated.
// docs/performance.md says what the figures mean.
//
//   fwu_board_cost [--rounds=N] [--units=N] [--swap-ms=N] [--clients=N]
//                  [--bursts-only=1]
//
// 1. A line of four sockets, each with an operator who plugs a unit in,
//    takes it out once its run has ended and the unit is back from its
//    closing restart, and plugs in the next after a fixed swap (longer than
//    the station's 3 s free-socket time); `--units` units a socket. Each
//    round runs the line twice, in an order that turns from round to round:
//    once with `--watch` alone, once with `--watch --http` and `--clients`
//    clients reading /events all along. Per mode: units an hour (the units
//    over the time from the first plug to the last run's end), and their
//    ratio, board over none. Left out with --bursts-only.
// 2. 8 and then 64 units plugged in at once into a station with the board
//    and its clients, then the same into a station without the board: the
//    station's CPU time a unit (the time all its threads ran, from
//    /proc/<pid>/task/*/schedstat; not its runs'), of it the station's own thread,
//    and the ratio of 64 to 8. The units take their data packets at the
//    pace of a 115200 baud line, so that a run lasts as long with 64 as
//    with 8, as on a line where the devices, not the host, set the pace;
//    unpaced, two cores carrying 64 runs stretch every run, and a station's
//    cost that follows the runs' time (their progress reports, the board's
//    four events a second) grows with it. Plugged 200 ms apart (see
//    run_burst). A burst with failed runs is run again (whole_burst).
//
// Every run must update its unit whole; a failed run that stands is counted
// and told, and makes the exit status 1.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/station_bench.h"

namespace fwu::bench {
namespace {

using namespace std::chrono_literals;

// `prefix` and the number `n`: "ttyACM" 7 gives "ttyACM7".
std::string numbered(const char* prefix, int n) {
    std::string name = prefix;
    name += std::to_string(n);
    return name;
}

// The time the process `pid` has run so far, all its threads (not its
// children), or its thread `tid` alone: the scheduler's own count, in
// nanoseconds (/proc/.../schedstat), not the 10 ms ticks of /proc/.../stat.
// A thread that has ended is no longer counted; the station's threads live
// as long as it does.
double cpu_seconds(int pid, int tid = 0) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    const auto one = [&](const std::string& task) {
        std::ifstream in(dir + task + "/schedstat");
        double ns = 0;
        in >> ns;
        return ns / 1e9;
    };
    if (tid != 0) {
        return one(std::to_string(tid));
    }
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        total += one(task.path().filename().string());
    }
    return total;
}

// `count` clients of the board's /events, each on a thread of its own,
// reading everything the station sends until destruction.
class EventClients {
  public:
    EventClients(const std::string& url, int count) {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<httplib::Client>(url));
        }
        for (auto& client : clients_) {
            threads_.emplace_back([this, c = client.get()] {
                c->set_read_timeout(60s);
                c->Get("/events", [this](const char*, std::size_t size) {
                    bytes_ += size;
                    return !stop_;
                });
            });
        }
    }
    ~EventClients() {
        stop_ = true;
        for (auto& client : clients_) {
            client->stop();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    EventClients(const EventClients&) = delete;
    EventClients& operator=(const EventClients&) = delete;

    long bytes() const { return bytes_; }

  private:
    std::vector<std::unique_ptr<httplib::Client>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
};

// The station's event lines as they come, read by one thread every 10 ms:
// how many runs have ended on each socket, and how many updated their unit.
class Ends {
  public:
    explicit Ends(test::OutputPipe& out) : out_(out), thread_([this] { read(); }) {}
    ~Ends() {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;

    // Waits for the k-th end (from 1) on `path`; whether that run updated.
    bool wait_for(const std::string& path, std::size_t k) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, 10min, [&] { return stop_ || ended_[path] >= k; });
        return updated_[path] >= k;
    }
    // Waits until `n` runs have ended in all; how many of them updated.
    std::size_t wait_for_all(std::size_t n) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, 20min, [&] { return stop_ || total_ended_ >= n; });
        return total_updated_;
    }

  private:
    void read() {
        std::size_t seen = 0;
        std::unique_lock guard(mutex_);
        while (!stop_) {
            guard.unlock();
            const std::string text = out_.so_far();
            guard.lock();
            for (std::size_t end; (end = text.find('\n', seen)) != std::string::npos;
                 seen = end + 1) {
                const auto fields = test::event_lines(text.substr(seen, end - seen + 1));
                if (fields.empty() || fields[0].size() < 4) {
                    continue;
                }
                const auto& f = fields[0];
                if (f[3] == "updated" || f[3] == "failed") {
                    const int updated = f[3] == "updated" ? 1 : 0;
                    ++ended_[f[1]];
                    updated_[f[1]] += updated;
                    ++total_ended_;
                    total_updated_ += updated;
                    changed_.notify_all();
                }
            }
            changed_.wait_for(guard, 10ms, [&] { return stop_; });
        }
    }

    test::OutputPipe& out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::size_t> ended_, updated_;
    std::size_t total_ended_ = 0, total_updated_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

struct Options {
    int rounds = 3, units = 3, swap_ms = 3500, clients = 10;
    int bursts_only = 0;  // 1: no line
};

// The station on `bench` with the board and its clients when `board`.
struct Station {
    Station(test::Bench& bench, bool board, const Options& o) {
        if (!board) {
            bench.start({"--watch"});
            return;
        }
        bench.start({"--watch", "--http", "127.0.0.1:0"});
        const auto url = bench.board_url();
        if (!url) {
            std::string what = "no board line from the station: ";
            what += bench.station->err_so_far();
            fail(what);
        }
        events = std::make_unique<EventClients>(url->substr(0, url->size() - 1), o.clients);
    }
    std::unique_ptr<EventClients> events;
};

struct Line {
    double units_per_hour = 0;
    int failed = 0;
};

Line run_line(bool board, const Options& o) {
    constexpr int sockets = 4;
    test::Bench bench;
    std::mutex bench_lock;  // the operators share the bench
    Station station(bench, board, o);
    Ends ends(bench.out);
    std::this_thread::sleep_for(1s);  // listening
    const auto swap = std::chrono::milliseconds(o.swap_ms);
    const auto start = Clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> operators;
    for (int s = 0; s < sockets; ++s) {
        operators.emplace_back([&, s] {
            const std::string path = numbered("1-", s + 1);
            for (int k = 0; k < o.units; ++k) {
                const std::string tty = numbered("ttyACM", s * 100 + k);
                const std::string serial = numbered("L", s * 100 + k);
                test::SimDevice* unit = nullptr;
                {
                    std::lock_guard guard(bench_lock);
                    if (k == 0) {
                        unit = &bench.attach(tty, serial, test::Program::main_app);
                        bench.machine.uevent(tty, "add");
                    } else {
                        unit = &bench.plug_on(path, tty, serial);
                    }
                }
                const bool updated = ends.wait_for(path, static_cast<std::size_t>(k) + 1);
                (void)unit->wait_for_event("back main", 20s);
                if (!updated || unit->received() != test::whole_update(bench.fw) ||
                    unit->violated()) {
                    ++failed;
                }
                {
                    std::lock_guard guard(bench_lock);
                    bench.unplug(tty);
                }
                std::this_thread::sleep_for(swap);
            }
        });
    }
    for (auto& t : operators) {
        t.join();
    }
    // The swaps after each socket's last unit are not production.
    const double elapsed = since(start) - std::chrono::duration<double>(swap).count();
    Line line;
    line.failed = failed;
    line.units_per_hour = (sockets * o.units - line.failed) / elapsed * 3600;
    if (board && station.events->bytes() == 0) {
        fail("the board's clients received nothing");
    }
    bench.signal(SIGTERM);
    (void)bench.station->wait(60min);
    return line;
}

// A byte's time on a line of 115200 baud 8N1: ten bits.
constexpr std::chrono::nanoseconds line_byte_time{1000000000LL * 10 / 115200};

struct Burst {
    double cpu_per_unit = 0;   // seconds
    double main_per_unit = 0;  // of it, the station's own thread
    double seconds = 0;        // from the first plug to the last end
    int failed = 0;
};

// `units` units plugged in at once into a station, with the board and its
// clients when `board`.
Burst run_burst(int units, bool board, const Options& o) {
    test::Bench bench;
    bench.payload_byte_time = line_byte_time;
    Station station(bench, board, o);
    Ends ends(bench.out);
    std::this_thread::sleep_for(1s);
    const int pid = bench.station->pid();
    const double before = cpu_seconds(pid);
    const double main_before = cpu_seconds(pid, pid);
    std::vector<std::string> ttys;
    for (int i = 0; i < units; ++i) {
        ttys.push_back(numbered("ttyACM", i));
        bench.attach(ttys.back(), numbered("B", i), test::Program::main_app);
    }
    const auto start = Clock::now();
    // 200 ms apart: 64 in 12.8 s, all of them in their runs together for
    // some 10 s of a run's 23 s. Plugged faster, their runs probe in step
    // and some fail with "received wrong answer": the failed units' logs
    // show their ports opened in the same millisecond, seconds after the
    // units were back, and both prompt requests of a probe served at once,
    // the first answer left over where the next reply is due. umockdev also
    // aborts on uevents that come faster than the station reads them.
    for (const std::string& tty : ttys) {
        bench.machine.uevent(tty, "add");
        std::this_thread::sleep_for(200ms);
    }
    const std::size_t updated = ends.wait_for_all(static_cast<std::size_t>(units));
    Burst burst;
    burst.cpu_per_unit = (cpu_seconds(pid) - before) / units;
    burst.main_per_unit = (cpu_seconds(pid, pid) - main_before) / units;
    burst.seconds = since(start);
    burst.failed = units - static_cast<int>(updated);
    std::printf("  %d at once%s: %.1f s, station CPU a unit %.1f ms, its own thread %.1f ms\n",
                units, board ? " with the board" : "", burst.seconds, burst.cpu_per_unit * 1000,
                burst.main_per_unit * 1000);
    const auto failures = test::events_of(bench.out.so_far(), "failed");
    if (!failures.empty() && failures[0].size() > 4) {
        std::printf("  %d at once%s: %d failed, the first with \"%s\"\n", units,
                    board ? " with the board" : "", burst.failed, failures[0][4].c_str());
    }
    bench.signal(SIGTERM);
    (void)bench.station->wait(60min);
    return burst;
}

// A burst whose runs all updated their units: one with failed runs measures
// shortened runs, so it is run again, twice at most; `retried` counts the
// bursts run again. The last try's failures stand.
Burst whole_burst(int units, bool board, const Options& o, int& retried) {
    Burst burst = run_burst(units, board, o);
    for (int again = 0; burst.failed > 0 && again < 2; ++again) {
        ++retried;
        burst = run_burst(units, board, o);
    }
    return burst;
}

int run(const Options& o) {
    std::vector<double> plain_rate, board_rate, ratio;
    // Station CPU a unit in ms, and of it the station's own thread: with the
    // board and its clients, and without, at 8 and at 64.
    std::vector<double> cpu8, cpu64, own8, own64, bare8, bare64, cpu_ratio, bare_ratio;
    int failed = 0, retried = 0;
    for (int r = 0; r < o.rounds; ++r) {
        Line plain, board;
        if (o.bursts_only != 0) {
            // the bursts alone
        } else if (r % 2 == 0) {
            plain = run_line(false, o);
            board = run_line(true, o);
        } else {
            board = run_line(true, o);
            plain = run_line(false, o);
        }
        const Burst eight = whole_burst(8, true, o, retried);
        const Burst sixty_four = whole_burst(64, true, o, retried);
        const Burst eight_bare = whole_burst(8, false, o, retried);
        const Burst sixty_four_bare = whole_burst(64, false, o, retried);
        failed += plain.failed + board.failed + eight.failed + sixty_four.failed +
                  eight_bare.failed + sixty_four_bare.failed;
        cpu8.push_back(eight.cpu_per_unit * 1000);
        cpu64.push_back(sixty_four.cpu_per_unit * 1000);
        own8.push_back(eight.main_per_unit * 1000);
        own64.push_back(sixty_four.main_per_unit * 1000);
        bare8.push_back(eight_bare.cpu_per_unit * 1000);
        bare64.push_back(sixty_four_bare.cpu_per_unit * 1000);
        cpu_ratio.push_back(sixty_four.cpu_per_unit / eight.cpu_per_unit);
        bare_ratio.push_back(sixty_four_bare.cpu_per_unit / eight_bare.cpu_per_unit);
        std::printf("round %d:", r + 1);
        if (o.bursts_only == 0) {
            plain_rate.push_back(plain.units_per_hour);
            board_rate.push_back(board.units_per_hour);
            ratio.push_back(board.units_per_hour / plain.units_per_hour);
            std::printf(
                " %.0f units/h without the board, %.0f with it and %d clients (ratio %.3f);",
                plain.units_per_hour, board.units_per_hour, o.clients, ratio.back());
        }
        std::printf(
            " station CPU a unit %.1f ms at 8, %.1f ms at 64 (ratio %.2f), without the board "
            "%.1f and %.1f ms (ratio %.2f); failed runs %d\n",
            cpu8.back(), cpu64.back(), cpu_ratio.back(), bare8.back(), bare64.back(),
            bare_ratio.back(),
            plain.failed + board.failed + eight.failed + sixty_four.failed + eight_bare.failed +
                sixty_four_bare.failed);
        std::fflush(stdout);
    }
    const auto figure = [](const char* name, const std::vector<double>& v, const char* fmt) {
        std::printf("%-44s %s [%s]\n", name, format(fmt, median(v)).c_str(),
                    range_text(v, fmt).c_str());
    };
    std::printf("\n%d rounds; %d clients on /events\n", o.rounds, o.clients);
    if (o.bursts_only == 0) {
        std::printf("the line: 4 sockets, %d units a socket, swap %d ms, unit restart 1200 ms\n",
                    o.units, o.swap_ms);
        figure("units an hour, no board:", plain_rate, "%.0f");
        figure("units an hour, board and clients:", board_rate, "%.0f");
        figure("board / no board (target >= 0.97):", ratio, "%.3f");
    }
    std::printf("the bursts: paced at 115200 baud, plugged 200 ms apart; repeated: %d\n", retried);
    figure("station CPU a unit, 8, board, ms:", cpu8, "%.1f");
    figure("  of it its own thread, ms:", own8, "%.1f");
    figure("station CPU a unit, 64, board, ms:", cpu64, "%.1f");
    figure("  of it its own thread, ms:", own64, "%.1f");
    figure("64 / 8 with the board (target <= 1.2):", cpu_ratio, "%.2f");
    figure("station CPU a unit, 8, no board, ms:", bare8, "%.1f");
    figure("station CPU a unit, 64, no board, ms:", bare64, "%.1f");
    figure("64 / 8 without the board:", bare_ratio, "%.2f");
    std::printf("failed runs: %d\n", failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace fwu::bench

// The uevents need umockdev's preload in this process: start again under it.
int main(int argc, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        execv("/proc/self/exe", argv);
        std::perror("fwu_board_cost: cannot start again under umockdev's preload");
        return 1;
    }
    using namespace fwu::bench;
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!take_option(argv[i], "rounds", o.rounds) && !take_option(argv[i], "units", o.units) &&
            !take_option(argv[i], "swap-ms", o.swap_ms) &&
            !take_option(argv[i], "clients", o.clients) &&
            !take_option(argv[i], "bursts-only", o.bursts_only)) {
            std::fprintf(stderr,
                         "usage: fwu_board_cost [--rounds=N] [--units=N] [--swap-ms=N] "
                         "[--clients=N]\n");
            return 2;
        }
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fwu_board_cost: %s\n", e.what());
        return 1;
    }
}
