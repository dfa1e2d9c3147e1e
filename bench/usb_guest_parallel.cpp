// Runs side by side on several devices through the kernel's real USB serial
// driver, in the test guest (tests/guest): for batches of 1, 2 and 4 devices,
// one run of the real program per device, each given its device's USB path,
// all started together. scripts/bench-real-driver --parallel runs it there;
// docs/performance.md says what the figures mean.
//
//   usb_guest_parallel [--rounds=N]
//
// In the guest (root, the gadgets of tests/guest/init unbound). Each round
// takes one batch of each size, in an order that turns from round to round
// so that a drift of the guest does not always hit the same size. Per batch
// size it prints:
//   - the batch's wall time (first run's start to last run's end) against
//     the single run of the same round, as a ratio;
//   - each run's CPU time (user + system, from wait4 in fwu_measured_run);
//   - how busy the guest's CPUs were while the batch ran, and the CPU time
//     the simulated devices (this process) took meanwhile: what the tool's
//     runs competed with in the guest;
//   - the bytes a run moves each way, counted from what the devices received
//     and the replies the protocol gives to it.
// Every run must complete its device (exit status 0, two visits, the device's
// bytes those of one complete update, no violation), or the program fails.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "image/firmware.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::bench {
namespace {

using namespace std::chrono_literals;

const FirmWare& carried() {
    static const FirmWare fw = test::carried_firmware();
    return fw;
}

// A complete update from the main application, as the device must receive it.
std::vector<test::WireStep> complete_update() {
    std::vector<test::WireStep> steps = test::main_app_visit(carried());
    const auto updater = test::updater_visit(carried());
    steps.insert(steps.end(), updater.begin(), updater.end());
    return steps;
}

// What the device sends back in `steps`: a prompt for each prompt request
// (the probe drains the first), and each awaited reply.
std::size_t reply_bytes(const std::vector<test::WireStep>& steps) {
    std::size_t total = 0;
    for (const auto& s : steps) {
        if (s.sent == Bytes{0x0A}) {
            total += 8;
        } else if (s.awaits == test::Await::self_update_echo) {
            total += 16;
        } else if (s.awaits == test::Await::updater_hello_reply) {
            total += 4;
        } else if (s.awaits) {
            total += 1;  // start, packet, MAC and finish acknowledgements
        }
    }
    return total;
}

struct Run {
    double start = 0, wall = 0, cpu = 0;  // seconds; start on CLOCK_MONOTONIC
};

struct Batch {
    std::vector<Run> runs;
    double busy = 0;         // share of the guest's CPU time not idle
    double devices_cpu = 0;  // seconds, this process
};

// The guest's CPU time so far, all CPUs: {not idle, all}, in clock ticks.
std::pair<double, double> cpu_ticks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double all = 0, idle = 0, v = 0;
    for (int i = 0; i < 8 && in >> v; ++i) {
        all += v;
        idle += (i == 3 || i == 4) ? v : 0;  // idle, iowait
    }
    return {all - idle, all};
}

double own_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// One batch: `n` devices on gadgets 0 .. n-1, from their main application,
// back at once after each restart; one run each, all started together.
Batch batch(int n) {
    std::vector<std::unique_ptr<test::SimDevice>> devices;
    for (int i = 0; i < n; ++i) {
        test::SimConfig c;
        c.program = test::Program::main_app;
        c.expected = carried();
        c.restart_time = 0ms;
        devices.push_back(
            std::make_unique<test::SimDevice>(std::make_unique<test::GadgetPort>(i), c));
        const std::string name = test::gadget::host_port(i, 20s);
        if (name.empty() || !devices.back()->wait_for_event("plugged " + name, 20s)) {
            fail("gadget " + std::to_string(i) + " is not listed");
        }
    }

    std::vector<std::string> stats;
    std::vector<std::unique_ptr<test::Process>> runs;
    for (int i = 0; i < n; ++i) {
        char path[] = "/tmp/fwu-parallel-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            fail("mkstemp");
        }
        close(fd);
        stats.push_back(path);
    }
    const auto ticks = cpu_ticks();
    const double devices_cpu = own_cpu();
    for (int i = 0; i < n; ++i) {
        runs.push_back(std::make_unique<test::Process>(
            std::vector<std::string>{FWU_MEASURED_RUN, stats[i], "--", FWU_PROGRAM, "--usb-path",
                                     test::gadget::usb_path(i)}));
    }

    const Bytes wire = test::wire_bytes(complete_update());
    Batch measured;
    for (int i = 0; i < n; ++i) {
        const test::ProcessResult result = runs[i]->wait(300s);
        if (i == n - 1) {
            const auto now = cpu_ticks();
            measured.busy = (now.first - ticks.first) / (now.second - ticks.second);
            measured.devices_cpu = own_cpu() - devices_cpu;
        }
        std::ifstream in(stats[i]);
        long long wall_ns = 0, user_us = 0, sys_us = 0, rss = 0, start_ns = 0;
        int status = -1;
        in >> wall_ns >> user_us >> sys_us >> rss >> status >> start_ns;
        unlink(stats[i].c_str());
        if (result.timed_out || status != 0) {
            fail("run " + std::to_string(i) + " of " + std::to_string(n) +
                 " did not complete its device:\n" + result.out);
        }
        std::istringstream out(result.out);
        int visits = 0;
        for (std::string line; std::getline(out, line);) {
            visits += line.rfind("port: ", 0) == 0 ? 1 : 0;
        }
        if (visits != 2) {
            fail("a run took another path than two visits:\n" + result.out);
        }
        measured.runs.push_back({static_cast<double>(start_ns) * 1e-9,
                                 static_cast<double>(wall_ns) * 1e-9,
                                 static_cast<double>(user_us + sys_us) * 1e-6});
    }
    for (int i = 0; i < n; ++i) {
        auto& d = *devices[i];
        for (int k = 0; k < 2000 && (d.restarts() < 2 || d.program() != test::Program::main_app);
             ++k) {
            std::this_thread::sleep_for(10ms);
        }
        d.stop();
        if (d.violated() || d.restarts() != 2 || d.received() != wire) {
            fail("device " + std::to_string(i) + " did not see one clean update");
        }
        test::gadget::host_port_gone(i, 10s);
    }
    return measured;
}

double batch_wall(const std::vector<Run>& runs) {
    double first = runs[0].start, last = runs[0].start + runs[0].wall;
    for (const auto& r : runs) {
        first = std::min(first, r.start);
        last = std::max(last, r.start + r.wall);
    }
    return last - first;
}

int run(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (take_option(argv[i], "rounds", rounds)) {
        } else {
            fail("unknown argument " + a);
        }
    }
    const int sizes[] = {1, 2, 4};
    constexpr int kinds = 3;
    std::vector<double> walls[kinds], ratios[kinds], cpus[kinds], busy[kinds], devices[kinds];
    for (int round = 0; round < rounds; ++round) {
        double wall_of[kinds] = {};
        for (int k = 0; k < kinds; ++k) {
            const int kind = (k + round) % kinds;
            const Batch b = batch(sizes[kind]);
            wall_of[kind] = batch_wall(b.runs);
            for (const auto& r : b.runs) {
                cpus[kind].push_back(r.cpu);
            }
            busy[kind].push_back(b.busy);
            devices[kind].push_back(b.devices_cpu / sizes[kind]);
            std::fprintf(stderr, "round %d: %d device(s), %.2f s\n", round + 1, sizes[kind],
                         wall_of[kind]);
        }
        for (int kind = 0; kind < kinds; ++kind) {
            walls[kind].push_back(wall_of[kind]);
            ratios[kind].push_back(wall_of[kind] / wall_of[0]);
        }
    }

    const auto steps = complete_update();
    std::printf("a run moves %zu bytes to the device and %zu back (image %zu bytes)\n",
                test::wire_bytes(steps).size(), reply_bytes(steps),
                static_cast<std::size_t>(embedded_image().size()));
    std::printf("%d rounds; median (min-max)\n", rounds);
    std::printf(
        "| devices | batch wall, s | batch / one device alone | CPU per run, ms | guest CPUs "
        "busy, %% | device side CPU per device, ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int kind = 0; kind < kinds; ++kind) {
        const Spread w = spread_of(walls[kind]), r = spread_of(ratios[kind]),
                     c = spread_of(cpus[kind]), u = spread_of(busy[kind]),
                     d = spread_of(devices[kind]);
        std::printf(
            "| %d | %.2f (%.2f-%.2f) | %.3f (%.3f-%.3f) | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | "
            "%.0f (%.0f-%.0f) |\n",
            sizes[kind], w.median, w.low, w.high, r.median, r.low, r.high, c.median * 1e3,
            c.low * 1e3, c.high * 1e3, u.median * 1e2, u.low * 1e2, u.high * 1e2, d.median * 1e3,
            d.low * 1e3, d.high * 1e3);
    }
    return 0;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
    try {
        return fwu::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb_guest_parallel: %s\n", e.what());
        return 1;
    }
}
