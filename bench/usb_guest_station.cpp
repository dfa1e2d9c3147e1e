// The flashing station's pace through the kernel's real USB serial driver, in
// the test guest (tests/guest), under Debian's systemd-udevd, which it starts:
// a production line of four sockets (gadgets 0-3, USB paths 1-1 to 4-1),
// each with an operator who plugs a unit in, takes it out once its run has
// ended and the unit is back from its closing restart, and plugs in the next
// after a fixed swap. scripts/bench-real-driver --station runs it there;
// docs/performance.md says what the figures mean.
//
//   usb_guest_station [--rounds=N] [--units=N] [--swap-ms=N]
//   usb_guest_station --cycle [--by-hand] [--rounds=N] [--units=N] [--program=PATH]
//
// Each round runs the line twice, in an order that turns from round to
// round: once with one station (`--watch`) doing every update, once with
// the operators starting a run by hand (`--usb-path`) the moment each unit
// is listed. Per mode: units an hour (units over the time from the first
// plug to the last run's end), and for the station its own CPU time a unit
// (from /proc/<pid>/schedstat: the station alone, not its runs). Then an
// idle station's wake-ups (context switches) over 30 s. Every run must
// update its unit (the unit's bytes those of one complete update); a failed
// run is counted and told.
//
// --cycle, instead: one socket's cycle time (gadget 0, USB path 1-1), under
// a station with its default options (its runs verify). Its operator plugs
// a unit in, pulls it out 1 s after its run's `updated` line and plugs in
// the next (another serial number) 1 s after that; a unit told `not free
// yet` is pulled out, and plugged in again once its socket has been empty
// for the 3 s the line names. Per unit: plug to the next unit's plug (its
// cycle), the run's own wall time (its `updated` line's), plug to the port
// listed on the host and to the run's first byte at the device. `--rounds`
// (3) stations of `--units` (5) units each; `--program` the station's
// program (this build's by default; another build's, to compare). With
// --by-hand, no station: the operator starts a verifying run on the socket
// the moment the unit's port is listed (no reaction time), and pulls the
// unit 1 s after the run's end: what a station's cycle is set against.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/station_events.h"
#include "support/usb_gadget.h"

namespace fwu::bench {
namespace {

using namespace std::chrono_literals;

const FirmWare& carried() {
    static const FirmWare fw = test::carried_firmware();
    return fw;
}

Bytes complete_update() {
    Bytes wire = test::wire_bytes(test::main_app_visit(carried()));
    const Bytes updater = test::wire_bytes(test::updater_visit(carried()));
    wire.insert(wire.end(), updater.begin(), updater.end());
    return wire;
}

// The process's own CPU time so far, in seconds.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

long context_switches(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

std::unique_ptr<test::SimDevice> plug(int g) {
    test::SimConfig config;
    config.program = test::Program::main_app;
    config.expected = carried();
    config.restart_time = 1000ms;
    return std::make_unique<test::SimDevice>(std::make_unique<test::GadgetPort>(g),
                                             std::move(config));
}

struct Line {
    double units_per_hour = 0;
    double station_cpu_per_unit = 0;  // seconds; station mode only
    int failed = 0;
};

// One socket's operator: `units` units, one after the other. `run_of` does
// what it takes to get the plugged unit's run done, and says whether it
// updated the unit.
template <typename RunOf>
int operate(int g, int units, std::chrono::milliseconds swap, RunOf run_of) {
    int failed = 0;
    for (int k = 0; k < units; ++k) {
        auto unit = plug(g);
        if (!test::wait_until([&] { return !test::plugged_names(*unit).empty(); }, 20s)) {
            std::fprintf(stderr, "socket %d: unit %d not listed\n", g, k);
        }
        const bool updated = run_of(k);
        (void)unit->wait_for_event("back main", 20s);
        if (!updated || unit->received() != complete_update() || unit->violated()) {
            ++failed;
        }
        unit->stop();
        (void)test::gadget::host_port_gone(g, 10s);
        std::this_thread::sleep_for(swap);
    }
    return failed;
}

// The station's lines as they come, read by one thread every 10 ms: how
// many runs have ended on each socket, and how many of them updated their
// unit. (The operators polling the output themselves would take the guest's
// one CPU from the runs.)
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
                    ++ended_[f[1]];
                    updated_[f[1]] += f[3] == "updated" ? 1 : 0;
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
    bool stop_ = false;
    std::thread thread_;
};

Line run_line(bool station_mode, int units, std::chrono::milliseconds swap) {
    Line line;
    test::OutputPipe out;
    std::unique_ptr<test::Process> station;
    std::unique_ptr<Ends> ends;
    if (station_mode) {
        station = std::make_unique<test::Process>(std::vector<std::string>{FWU_PROGRAM, "--watch"},
                                                  std::vector<std::string>{}, test::Output::capture,
                                                  &out);
        ends = std::make_unique<Ends>(out);
        std::this_thread::sleep_for(1s);
    }
    const double cpu_before = station ? cpu_seconds(station->pid()) : 0;
    const auto start = Clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> operators;
    for (int g = 0; g < test::gadget::count; ++g) {
        operators.emplace_back([&, g] {
            const std::string path = test::gadget::usb_path(g);
            failed += operate(g, units, swap, [&](int k) {
                if (!station_mode) {
                    test::Process run({FWU_PROGRAM, "--usb-path", path});
                    return run.wait(10min).exit_status == 0;
                }
                return ends->wait_for(path, static_cast<std::size_t>(k) + 1);
            });
        });
    }
    for (auto& t : operators) {
        t.join();
    }
    // The swaps after each socket's last unit are not production.
    const double elapsed = since(start) - std::chrono::duration<double>(swap).count();
    line.failed = failed;
    const int total = units * test::gadget::count;
    line.units_per_hour = (total - line.failed) / elapsed * 3600;
    if (station) {
        line.station_cpu_per_unit = (cpu_seconds(station->pid()) - cpu_before) / total;
        kill(station->pid(), SIGTERM);
        (void)station->wait(60min);
    }
    return line;
}

// One socket's figures, a unit each (cycles: all but each station's last).
struct Cycles {
    std::vector<double> cycle, wall, listed, first_byte, line_after;  // seconds
    std::vector<double> overhead;  // a cycle less its run's wall time and the operator's 2 s
    int replugs = 0;               // units told not free yet
    int failed = 0;
};

// The moments a unit's device side saw: its port listed on the host, the
// run's first byte and its last (the switch to the main application, or
// the verifying probe after it). Set on the device's thread.
struct Moments {
    std::atomic<Clock::rep> listed{0}, first_byte{0}, last_byte{0};
};

std::unique_ptr<test::SimDevice> plug_watched(int g, Moments& moments) {
    test::SimConfig config;
    config.program = test::Program::main_app;
    config.expected = carried();
    config.restart_time = 1000ms;
    config.on_event = [&moments](const std::string& event) {
        const Clock::rep now = Clock::now().time_since_epoch().count();
        Clock::rep none = 0;
        if (event.rfind("plugged ", 0) == 0) {
            moments.listed.compare_exchange_strong(none, now);
        } else if (event.rfind("prompt ", 0) == 0) {
            // A prompt request: the probe's first byte, the run's first.
            moments.first_byte.compare_exchange_strong(none, now);
            moments.last_byte = now;
        } else if (event == "switch") {
            moments.last_byte = now;
        }
    };
    return std::make_unique<test::SimDevice>(std::make_unique<test::GadgetPort>(g),
                                             std::move(config));
}

double seconds_from(Clock::time_point from, Clock::rep to) {
    return to == 0 ? NAN : Seconds(Clock::time_point(Clock::duration(to)) - from).count();
}

// One station's life on gadget 0: `units` units in a row. By hand, instead:
// the operator starts `program --usb-path 1-1 --verify` the moment each
// unit's port is listed, and its exit stands for the updated line.
void run_cycles(const std::string& program, bool by_hand, int round, int units, Cycles& cycles) {
    constexpr int g = 0;
    const std::string path = test::gadget::usb_path(g);
    test::OutputPipe out;
    std::unique_ptr<test::Process> station;
    if (!by_hand) {
        station = std::make_unique<test::Process>(std::vector<std::string>{program, "--watch"},
                                                  std::vector<std::string>{}, test::Output::capture,
                                                  &out);
        std::this_thread::sleep_for(1s);
    }
    double hand_wall = NAN;
    const auto run_by_hand = [&](const Moments& moments) -> std::string {
        (void)test::wait_until([&] { return moments.listed != 0; }, 20s);
        const auto start = Clock::now();
        test::Process run({program, "--usb-path", path, "--verify"});
        const bool updated = run.wait(10min).exit_status == 0;
        hand_wall = since(start);
        return updated ? "updated" : "failed";
    };
    // How many lines of each kind the socket has had so far.
    std::map<std::string, std::size_t> seen;
    const auto next_end = [&]() -> std::string {
        const auto deadline = Clock::now() + 10min;
        while (Clock::now() < deadline) {
            const std::string text = out.so_far();
            for (const char* event : {"updated", "failed", "not free yet"}) {
                if (test::events_of(text, event, path).size() > seen[event]) {
                    ++seen[event];
                    return event;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return "";
    };
    Bytes verified = complete_update();
    const Bytes probe = test::wire_bytes(test::verify_visit());
    verified.insert(verified.end(), probe.begin(), probe.end());
    std::optional<Clock::time_point> last_plug;
    double last_wall = NAN;
    for (int k = 0; k < units; ++k) {
        (void)test::gadget::set_serial(
            g, "CYCLE-" + std::to_string(round) + "-" + std::to_string(k + 1));
        const auto plugged = Clock::now();
        if (last_plug) {
            cycles.cycle.push_back(Seconds(plugged - *last_plug).count());
            cycles.overhead.push_back(cycles.cycle.back() - last_wall - 2.0);
        }
        last_plug = plugged;
        Moments moments;
        auto unit = plug_watched(g, moments);
        std::string end = by_hand ? run_by_hand(moments) : next_end();
        while (end == "not free yet") {
            ++cycles.replugs;
            unit->stop();
            (void)test::gadget::host_port_gone(g, 10s);
            std::this_thread::sleep_for(3s);
            moments.first_byte = 0;  // no run met it
            unit = plug_watched(g, moments);
            end = next_end();
        }
        const auto ended = Clock::now();
        cycles.listed.push_back(seconds_from(plugged, moments.listed));
        cycles.first_byte.push_back(seconds_from(plugged, moments.first_byte));
        cycles.line_after.push_back(-seconds_from(ended, moments.last_byte));
        const auto line = test::events_of(out.so_far(), end, path);
        last_wall = NAN;
        if (by_hand && end == "updated") {
            last_wall = hand_wall;
            cycles.wall.push_back(last_wall);
        } else if (end == "updated" && !line.empty() && line.back().size() > 4) {
            last_wall = std::stod(line.back()[4]);  // "12.3 s"
            cycles.wall.push_back(last_wall);
        }
        // The operator's second.
        std::this_thread::sleep_until(ended + 1s);
        const Bytes got = unit->received();
        if (end != "updated" || unit->violated() || (got != complete_update() && got != verified)) {
            ++cycles.failed;
            std::fprintf(stderr, "round %d unit %d: %s, %zu bytes%s\n", round, k + 1,
                         end.empty() ? "no end" : end.c_str(), got.size(),
                         unit->violated() ? ", violations" : "");
        }
        const auto pulled = Clock::now();
        unit->stop();
        (void)test::gadget::host_port_gone(g, 10s);
        std::this_thread::sleep_until(pulled + 1s);
    }
    if (station) {
        kill(station->pid(), SIGTERM);
        (void)station->wait(60min);
    }
    (void)test::gadget::set_serial(g, test::gadget::boot_serial(g));
}

int cycle_mode(const std::string& program, bool by_hand, int rounds, int units) {
    Cycles cycles;
    for (int r = 1; r <= rounds; ++r) {
        const std::size_t from = cycles.cycle.size();
        run_cycles(program, by_hand, r, units, cycles);
        const std::vector<double> round(cycles.cycle.begin() + static_cast<long>(from),
                                        cycles.cycle.end());
        std::printf("round %d: cycle %s s [%s]\n", r, format("%.2f", median(round)).c_str(),
                    range_text(round, "%.2f").c_str());
    }
    std::printf("\n%s%s, %d rounds of %d units on 1-1, unit restart 1000 ms\n", program.c_str(),
                by_hand ? " by hand (--usb-path 1-1 --verify)" : " --watch", rounds, units);
    const auto figure = [](const char* name, const std::vector<double>& v) {
        std::printf("%-40s %s [%s] (%zu)\n", name, format("%.3f", median(v)).c_str(),
                    range_text(v, "%.3f").c_str(), v.size());
    };
    figure("cycle, plug to next plug, s:", cycles.cycle);
    figure("the run's wall time, s:", cycles.wall);
    figure("cycle - wall - 2 s (goal <= 0.3), s:", cycles.overhead);
    figure("plug to port listed, s:", cycles.listed);
    figure("plug to first byte (goal < 0.5), s:", cycles.first_byte);
    figure("last byte to updated line seen, s:", cycles.line_after);
    std::printf("told not free yet, plugged again:        %d\n", cycles.replugs);
    std::printf("failed runs:                             %d\n", cycles.failed);
    return cycles.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
    using namespace fwu::bench;
    int rounds = 0, units = 0, swap_ms = 4000;
    bool cycle = false, by_hand = false;
    std::string program = FWU_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cycle") {
            cycle = true;
        } else if (arg == "--by-hand") {
            by_hand = true;
        } else if (arg.rfind("--program=", 0) == 0 && arg.size() > 10) {
            program = arg.substr(10);
        } else if (!take_option(argv[i], "rounds", rounds) &&
                   !take_option(argv[i], "units", units) &&
                   !take_option(argv[i], "swap-ms", swap_ms)) {
            std::fprintf(stderr,
                         "usage: usb_guest_station [--rounds=N] [--units=N] [--swap-ms=N]\n"
                         "       usb_guest_station --cycle [--by-hand] [--rounds=N] [--units=N] "
                         "[--program=PATH]\n");
            return 2;
        }
    }
    mkdir("/run", 0755);
    if (fwu::test::run_process({"/lib/systemd/systemd-udevd", "--daemon"}, 10s).exit_status != 0) {
        std::fprintf(stderr, "usb_guest_station: cannot start systemd-udevd\n");
        return 1;
    }
    fwu::test::run_process({"/bin/udevadm", "settle", "--timeout=20"}, 30s);
    if (cycle) {
        const int status =
            cycle_mode(program, by_hand, rounds > 0 ? rounds : 3, units > 0 ? units : 5);
        fwu::test::run_process({"/bin/udevadm", "control", "--exit"}, 10s);
        return status;
    }
    rounds = rounds > 0 ? rounds : 2;
    units = units > 0 ? units : 3;

    std::vector<double> station_rate, hand_rate, ratio, cpu;
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
        Line station, hand;
        if (r % 2 == 0) {
            station = run_line(true, units, std::chrono::milliseconds(swap_ms));
            hand = run_line(false, units, std::chrono::milliseconds(swap_ms));
        } else {
            hand = run_line(false, units, std::chrono::milliseconds(swap_ms));
            station = run_line(true, units, std::chrono::milliseconds(swap_ms));
        }
        failed += station.failed + hand.failed;
        station_rate.push_back(station.units_per_hour);
        hand_rate.push_back(hand.units_per_hour);
        ratio.push_back(station.units_per_hour / hand.units_per_hour);
        cpu.push_back(station.station_cpu_per_unit * 1000);
        std::printf(
            "round %d: station %.0f units/h, by hand %.0f units/h, ratio %.3f, station "
            "CPU %.1f ms a unit, failed runs %d + %d\n",
            r + 1, station.units_per_hour, hand.units_per_hour, ratio.back(), cpu.back(),
            station.failed, hand.failed);
    }

    // An idle station: no unit, nothing running.
    fwu::test::OutputPipe out;
    fwu::test::Process idle({FWU_PROGRAM, "--watch"}, {}, fwu::test::Output::capture, &out);
    std::this_thread::sleep_for(2s);
    const long before = context_switches(idle.pid());
    std::this_thread::sleep_for(30s);
    const double wakeups = (context_switches(idle.pid()) - before) / 30.0;
    kill(idle.pid(), SIGTERM);
    (void)idle.wait(60min);
    fwu::test::run_process({"/bin/udevadm", "control", "--exit"}, 10s);

    std::printf("\n%d rounds, %d units a socket, 4 sockets, swap %d ms, unit restart 1000 ms\n",
                rounds, units, swap_ms);
    const auto figure = [](const char* name, const std::vector<double>& v, const char* fmt) {
        std::printf("%-24s %s [%s]\n", name, format(fmt, median(v)).c_str(),
                    range_text(v, fmt).c_str());
    };
    figure("units an hour, station:", station_rate, "%.0f");
    figure("units an hour, by hand:", hand_rate, "%.0f");
    figure("station / by hand:", ratio, "%.3f");
    figure("station CPU a unit, ms:", cpu, "%.1f");
    std::printf("idle station wake-ups:  %.2f a second over 30 s\n", wakeups);
    std::printf("failed runs:            %d\n", failed);
    return failed == 0 ? 0 : 1;
}
