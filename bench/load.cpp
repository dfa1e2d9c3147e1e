// The image check: parse_firmware of the carried image (length check, MD5 of
// 211,240 bytes, section split), timed by Google Benchmark's own loop.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "fwu_bench.h"
#include "image/embedded.h"

namespace fwu::bench {

namespace {

void load_image(benchmark::State& state) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        auto fw = parse_firmware(embedded_image(), quiet);
        benchmark::DoNotOptimize(fw);
    }
    std::fclose(quiet);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(embedded_image().size()));
}

// Prints what Google Benchmark prints, and keeps the time per iteration.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                ms = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1
                                                  : run.time_unit == benchmark::kMicrosecond ? 1e-3
                                                  : run.time_unit == benchmark::kNanosecond  ? 1e-6
                                                                                             : 1e3);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ms = NAN;
};

}  // namespace

Figure image_load() {
    benchmark::RegisterBenchmark("load_image", load_image)->Unit(benchmark::kMicrosecond);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return {.name = "load: parse_firmware of the carried image",
            .unit = "ms",
            .target = "< 2 ms",
            .limit = "2 ms",
            .bound = 2,
            .rounds = {reporter.ms}};
}

}  // namespace fwu::bench
