// The tool's performance figures, each set against the limit it is held to,
// with the limit taken in the same round on the same machine; then the
// counted figures (system calls and context switches, which noise cannot
// move) and the whole run's own share taken apart. Each figure is measured
// in a file of its own (fwu_bench.h lists them); this one runs them in
// rounds and prints them. docs/performance.md says what each figure means;
// scripts/bench runs this program.
//
// Options:
//   --rounds=N            rounds; each timed figure is reported as the median
//                         of its rounds with their min-max (default 5)
//   --exchange_rounds=N   packet exchanges per round, tool and minimal loop
//                         alternating (default 30)
//   --paced_runs=N        transfers over the paced line per round, tool and minimal
//                         loop each (default 1, 8 s each)
//   --whole_runs=N        complete runs of the program per round (default 3, ~3 s each)
//   --timeout_samples=N   timed-out reads per round (default 20, 0.6 s each)
//   --parts_repeats=N     repetitions of each part timed apart (default 20)
//   --cpus=T,D            the CPU of the tool's side and of the device's side
//                         (default 0,1; "none" leaves placement to the scheduler)
// and Google Benchmark's own flags for the image check, the one figure it
// times.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "fwu_bench.h"

namespace fwu::bench {
namespace {

void print_floors(const std::vector<double>& floor_us, const std::vector<double>& mocked_us) {
    std::printf(
        "\nFloor (raw round trip of a 512-byte packet and its acknowledgement over a pty,\n"
        "minimal loop): median %.1f us, rounds %s us\n\n",
        median(floor_us), range_text(floor_us, "%.1f").c_str());
    std::printf(
        "Floor on the mocked machine (the same minimal loop as a process of its own\n"
        "under umockdev's preload, as the program runs in the whole run): median\n"
        "%.1f us, rounds %s us\n\n",
        median(mocked_us), range_text(mocked_us, "%.1f").c_str());
}

// Every figure, then the counts and the whole run taken apart. False when a
// target was missed.
bool run() {
    const Figure load = image_load();
    PacketExchange exchange;
    PacedLine paced;
    WholeRuns whole;
    TimeOuts timeouts;
    std::vector<double> mocked_us;
    for (int r = 0; r < options.rounds; ++r) {
        std::fprintf(stderr, "round %d of %d\n", r + 1, options.rounds);
        exchange.round();
        const double mocked_round_trip = mocked_round_trip_s();
        mocked_us.push_back(mocked_round_trip * 1e6);
        paced.round(r);
        whole.round(mocked_round_trip);
        timeouts.round();
    }
    std::fprintf(stderr, "parts\n");
    Parts parts;
    parts.measure();

    std::vector<double> floor_us;
    for (double s : exchange.floor_round_trips()) {
        floor_us.push_back(s * 1e6);
    }
    print_floors(floor_us, mocked_us);
    std::vector<Figure> figures;
    for (auto more : {exchange.figures(), paced.figures(), whole.figures(parts.preload_cpu_s()),
                      timeouts.figures()}) {
        figures.insert(figures.end(), more.begin(), more.end());
    }
    figures.push_back(load);
    print_figures(figures);

    count_exchange();
    count_whole_run(median(exchange.floor_round_trips()));
    parts.print();
    whole.print_timeline();
    return std::all_of(figures.begin(), figures.end(), [](const Figure& f) { return f.met(); });
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
    using namespace fwu::bench;
    std::vector<char*> rest{argv[0]};
    std::string cpus = std::thread::hardware_concurrency() >= 2 ? "0,1" : "none";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
            cpus = argv[i] + 7;
            continue;
        }
        if (!take_option(argv[i], "rounds", options.rounds) &&
            !take_option(argv[i], "exchange_rounds", options.exchange_rounds) &&
            !take_option(argv[i], "paced_runs", options.paced_runs) &&
            !take_option(argv[i], "whole_runs", options.whole_runs) &&
            !take_option(argv[i], "timeout_samples", options.timeout_samples) &&
            !take_option(argv[i], "parts_repeats", options.parts_repeats)) {
            rest.push_back(argv[i]);
        }
    }
    if (cpus != "none" && std::sscanf(cpus.c_str(), "%d,%d", &tool_cpu, &device_cpu) != 2) {
        std::fprintf(stderr, "--cpus takes TOOL,DEVICE (CPU numbers) or none\n");
        return 2;
    }
    pin_to(tool_cpu);
    // The connections opened here wait as the program's do (see its main()).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) {
        return 2;
    }
    bool all_met = false;
    try {
        all_met = run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return all_met ? 0 : 1;
}
