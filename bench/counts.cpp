// The counted figures, which noise cannot move: the system calls and context
// switches of one exchange of the section, tool against minimal loop, call
// by call; and those of a whole run of the program with all its threads,
// with its page faults. Counted runs are kept apart from timed ones, since
// each counter adds a filter test to every system call.
// tests/counted_figures_test.cpp holds the exchange's counts, and a whole
// run's system calls and page faults, as a check.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "fwu_bench.h"
#include "support/syscall_count.h"

namespace fwu::bench {

namespace {

using test::SyscallCount;

std::string per(long long n, double of) {
    return format("%.2f", static_cast<double>(n) / of);
}

struct Count {
    std::vector<std::pair<std::string, long long>> calls;
    long long total = 0;
    long voluntary = 0, involuntary = 0;
};

// One train against a peer on `master`, counted on this thread alone.
Count count_train(int master, const std::function<void()>& transfer) {
    Count c;
    SyscallCount calls(SyscallCount::Scope::calling_thread, test::exchange_calls());
    if (!calls.problem().empty()) {
        return c;
    }
    std::thread peer = device_thread([master] { test::serve_packets(master, section().size()); });
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    calls.start();
    transfer();
    calls.stop();
    getrusage(RUSAGE_THREAD, &after);
    peer.join();
    c.calls = calls.by_call();
    c.total = calls.total();
    c.voluntary = after.ru_nvcsw - before.ru_nvcsw;
    c.involuntary = after.ru_nivcsw - before.ru_nivcsw;
    return c;
}

}  // namespace

void count_exchange() {
    std::printf(
        "Counted: one exchange of the main-code section (180 packets), the sending\n"
        "thread alone (perf counters on raw_syscalls:sys_enter; switches from\n"
        "getrusage(RUSAGE_THREAD)):\n\n");
    test::RawPty floor_pty;
    test::Pty tool_pty;
    SerialPort sp;
    open_port(sp, tool_pty.slave_path());
    const auto packets = static_cast<double>(packets_of(section().size()));
    // Once to warm up, then counted.
    (void)count_train(tool_pty.master(), [&] { send_section(sp); });
    const Count tool = count_train(tool_pty.master(), [&] { send_section(sp); });
    const Count floor =
        count_train(floor_pty.master(), [&] { test::minimal_loop(floor_pty.fd(), section()); });
    if (tool.calls.empty()) {
        std::printf("  not counted: %s\n\n",
                    SyscallCount(SyscallCount::Scope::calling_thread, {}).problem().c_str());
        return;
    }
    std::vector<std::vector<std::string>> cells{
        {"per packet", "send_blob", "minimal loop (floor)", "difference"}};
    cells.push_back({"system calls", per(tool.total, packets), per(floor.total, packets),
                     per(tool.total - floor.total, packets)});
    for (std::size_t i = 0; i < tool.calls.size(); ++i) {
        const long long t = tool.calls[i].second, f = floor.calls[i].second;
        if (t == 0 && f == 0) {
            continue;
        }
        cells.push_back(
            {"  " + tool.calls[i].first, per(t, packets), per(f, packets), per(t - f, packets)});
    }
    cells.push_back({"voluntary context switches", per(tool.voluntary, packets),
                     per(floor.voluntary, packets),
                     per(tool.voluntary - floor.voluntary, packets)});
    cells.push_back({"involuntary context switches", per(tool.involuntary, packets),
                     per(floor.involuntary, packets),
                     per(tool.involuntary - floor.involuntary, packets)});
    print_table(cells);
}

void count_whole_run(double round_trip_s) {
    const WholeRun counted = whole_run(round_trip_s, true);
    const auto& calls = counted.run.calls;
    const double passes = 2;
    std::printf(
        "Counted: one whole run (2 passes, 415 packets), the program and all its\n"
        "threads (perf counters inherited through measured_run; wake-ups are the\n"
        "voluntary context switches, page faults the minor ones, from wait4's\n"
        "rusage):\n\n");
    if (calls.empty()) {
        std::printf("  not counted: problem=%s\n\n", counted.run.count_problem.c_str());
        return;
    }
    std::vector<std::vector<std::string>> cells{{"whole run", "count", "per pass", "per packet"}};
    const auto row = [&](const std::string& name, long long n) {
        cells.push_back(
            {name, std::to_string(n), per(n, passes), per(n, static_cast<double>(run_packets()))});
    };
    row("system calls", calls.at("total"));
    std::vector<std::pair<long long, std::string>> sorted;
    for (const auto& [name, n] : calls) {
        if (name != "total" && n > 0) {
            sorted.emplace_back(n, name);
        }
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [n, name] : sorted) {
        row("  " + name, n);
    }
    row("wake-ups (voluntary switches)", counted.run.voluntary);
    row("preemptions (involuntary switches)", counted.run.involuntary);
    row("minor page faults", counted.run.minor_faults);
    print_table(cells);
}

}  // namespace fwu::bench
