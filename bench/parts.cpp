// The parts of a whole run that can be run alone, each timed in a process
// of its own (fwu_parts) under umockdev's preload, as in the whole run, and
// without it on a plain pty, so that the mocked machine's cost and the
// tool's own show apart. The same parts give what the preload adds to a
// whole run's CPU time, which the whole run's CPU figure leaves out.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "fwu_bench.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/syscall_count.h"

namespace fwu::bench {

namespace {

using namespace std::chrono_literals;

}  // namespace

Parts::PartFigure Parts::run_part(const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
    std::vector<std::string> argv{FWU_PARTS};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full_env = env;
    full_env.push_back(std::string(test::tracepoint_id_variable) + "=" +
                       test::syscall_tracepoint_id());
    test::Process child(argv, full_env);
    const test::ProcessResult result = child.wait(std::chrono::minutes(2));
    PartFigure p;
    std::istringstream in(result.out);
    if (result.exit_status != 0 ||
        !(in >> p.median_us >> p.min_us >> p.max_us >> p.calls >> p.switches >> p.cpu_us)) {
        fail("fwu_parts " + args.front() + " failed: " + result.err);
    }
    return p;
}

// A packet train in a process of its own ("train": send_blob; "loop": the
// minimal loop) against a peer in this process that acknowledges each
// packet on `master`. Figures are per packet.
Parts::PartFigure Parts::train_apart(const std::string& what, const std::string& path, int master,
                                     const std::vector<std::string>& env, int repeats) {
    std::thread peer = device_thread([master, repeats] {
        // Until the child has opened the slave, the master reports a hang-up.
        for (int waited = 0; waited < 20000; ++waited) {
            pollfd fds{master, POLLIN, 0};
            if (poll(&fds, 1, 0) >= 0 && (fds.revents & POLLHUP) == 0) {
                break;
            }
            std::this_thread::sleep_for(500us);
        }
        try {
            for (int i = 0; i < repeats + 2; ++i) {
                test::serve_packets(master, section().size());
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "peer: %s\n", e.what());  // the child's failure follows
        }
    });
    PartFigure p;
    try {
        p = run_part({what, path, std::to_string(repeats)}, env);
    } catch (...) {
        peer.detach();
        throw;
    }
    peer.join();
    const auto packets = static_cast<double>(packets_of(section().size()));
    p.median_us /= packets;
    p.min_us /= packets;
    p.max_us /= packets;
    p.calls /= packets;
    p.switches /= packets;
    p.cpu_us /= packets;
    return p;
}

// Process start: fork to exit of the program answering --version, which
// touches no port, timed from outside; the first run is counted, not timed.
Parts::PartFigure Parts::start_cost(const std::vector<std::string>& env) {
    std::vector<double> us, cpu_us;
    PartFigure p;
    for (int i = 0; i < options.parts_repeats; ++i) {
        const test::MeasuredRun run = run_measured({FWU_PROGRAM, "--version"}, env, i == 0);
        if (i == 0) {
            p.calls = run.calls.empty() ? -1 : static_cast<double>(run.calls.at("total"));
            p.switches = static_cast<double>(run.voluntary + run.involuntary);
        } else {
            us.push_back(run.wall * 1e6);
            cpu_us.push_back(run.cpu * 1e6);
        }
    }
    const Spread s = spread_of(us);
    p.median_us = s.median;
    p.min_us = s.low;
    p.max_us = s.high;
    p.cpu_us = median(cpu_us);
    return p;
}

double mocked_round_trip_s() {
    std::optional<OnDeviceCpu> device_side(std::in_place);
    test::MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    device_side.reset();
    return Parts::train_apart("loop", path, machine.master_fd(path), machine.child_env(), 10)
               .median_us *
           1e-6;
}

void Parts::measure() {
    std::optional<OnDeviceCpu> device_side(std::in_place);
    test::MockedMachine machine;
    const std::string mocked_path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    device_side.reset();
    test::Pty plain;
    const std::string n = std::to_string(options.parts_repeats);
    const std::string drains = std::to_string(std::max(3, options.parts_repeats / 4));
    const auto env = machine.child_env();
    // How often a whole run does each part whose CPU time under the preload,
    // less without it, is taken out of the run's: the start; each of the two
    // visits opens the port (Open), drains it twice (each drain closing and
    // reopening it) and closes it (Close). Opens alone are inside those, and
    // the port lists cannot be had without the mock: 0. The packets are
    // shown but left with the tool (a negative count): the preload's share
    // of one, a microsecond or so, is below what the CPU time of a train in
    // a process of its own repeats to from one run of the benchmark to the
    // next (several microseconds a packet), so that 415 of them could take
    // off milliseconds that were never the preload's.
    rows_ = {
        {"process start, image check, exit (firmware_updater --version)", start_cost(env),
         start_cost({}), 1},
        {"port list (udev enumeration)", run_part({"list", n}, env), PartFigure{}, 0},
        {"open with configuration, then close (Line)", run_part({"open", mocked_path, n}, env),
         run_part({"open", plain.slave_path(), n}, {}), 0},
        {"SerialPort Open then Close (first open, watchdog start, stop, join)",
         run_part({"session", mocked_path, n}, env),
         run_part({"session", plain.slave_path(), n}, {}), 2},
        {"drain on a silent line beyond its 0.2 s (firing, close, reopen)",
         run_part({"drain", mocked_path, drains}, env),
         run_part({"drain", plain.slave_path(), drains}, {}), 4},
        {"packet train, per packet: minimal loop, a process of its own",
         train_apart("loop", mocked_path, machine.master_fd(mocked_path), env,
                     options.parts_repeats),
         train_apart("loop", plain.slave_path(), plain.master(), {}, options.parts_repeats), 0},
        {"packet train, per packet: send_blob, a process of its own",
         train_apart("train", mocked_path, machine.master_fd(mocked_path), env,
                     options.parts_repeats),
         train_apart("train", plain.slave_path(), plain.master(), {}, options.parts_repeats),
         -static_cast<int>(run_packets())},
    };
    preload_cpu_s_ = 0;
    for (const Row& r : rows_) {
        if (r.per_run > 0) {
            // A difference that noise makes negative takes nothing off the tool.
            preload_cpu_s_ += std::max(0.0, r.mocked.cpu_us - r.own.cpu_us) * r.per_run * 1e-6;
        }
    }
}

void Parts::print() const {
    std::printf(
        "Parts timed alone (%d repetitions each; median [min - max] us beyond the\n"
        "mandated waits; system calls and switches of one repetition), under\n"
        "umockdev's preload as in the whole run, and without it on a plain pty:\n\n",
        options.parts_repeats);
    const auto show = [](const PartFigure& p) {
        if (std::isnan(p.median_us)) {
            return std::string("-");
        }
        return format("%.2f", p.median_us) + " [" + format("%.2f", p.min_us) + " - " +
               format("%.2f", p.max_us) + "]";
    };
    const auto count_text = [](const PartFigure& p) {
        const char* fmt = p.calls < 100 ? "%.2f" : "%.0f";
        return p.calls < 0 ? std::string("-")
                           : format(fmt, p.calls) + " / " + format("%.2f", p.switches);
    };
    std::vector<std::vector<std::string>> cells{
        {"part", "under the mock, us", "calls / switches", "without, us", "calls / switches"}};
    for (const Row& r : rows_) {
        cells.push_back(
            {r.name, show(r.mocked), count_text(r.mocked), show(r.own), count_text(r.own)});
    }
    print_table(cells);

    std::printf(
        "umockdev's preload in a whole run's CPU time: the CPU time of one part under\n"
        "the mock less without it, times how often a run does it; the packets, whose\n"
        "share is below the noise of a train's CPU time, the port lists and the other\n"
        "replies are left with the tool:\n\n");
    std::vector<std::vector<std::string>> cpu{{"part", "CPU under the mock, us", "without, us",
                                               "the preload's, us", "a run", "in a run, ms"}};
    for (const Row& r : rows_) {
        if (r.per_run != 0) {
            const double preload = r.mocked.cpu_us - r.own.cpu_us;
            cpu.push_back({r.name, format("%.2f", r.mocked.cpu_us), format("%.2f", r.own.cpu_us),
                           format("%.2f", preload), std::to_string(std::abs(r.per_run)),
                           r.per_run > 0 ? format("%.2f", std::max(0.0, preload) * r.per_run * 1e-3)
                                         : "left with the tool"});
        }
    }
    cpu.push_back({"all", "", "", "", "", format("%.2f", preload_cpu_s_ * 1e3)});
    print_table(cpu);
}

}  // namespace fwu::bench
