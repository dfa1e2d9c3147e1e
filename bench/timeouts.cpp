// Time-out precision: SerialPort::Read(1) on a silent pty with a read
// time-out of 0.5 s returns after the time-out and the 100 ms pause of the
// reopen; the overshoot is what it took beyond those 0.6 s. The figure is
// the p99 over all rounds' samples together, so that one stall of the
// machine does not decide it.
#include "fwu_bench.h"

namespace fwu::bench {

TimeOuts::TimeOuts() {
    if (Error err = sp_.Open(pty_.slave_path(), 115200, 0.5)) {
        fail("cannot open the pty: " + err.text());
    }
}

void TimeOuts::round() {
    constexpr double expected = 0.5 + 0.1;  // the time-out, then the pause before reopening
    std::vector<double> overshoot;
    for (int i = 0; i < options.timeout_samples; ++i) {
        const auto start = Clock::now();
        const auto res = sp_.Read(1);
        const double t = since(start);
        if (res.err || !res.data.empty()) {
            fail("the silent line gave something");
        }
        overshoot.push_back(t - expected);
    }
    all_.insert(all_.end(), overshoot.begin(), overshoot.end());
    p99_ms_.push_back(percentile(overshoot, 99) * 1e3);
    median_ms_.push_back(median(overshoot) * 1e3);
}

std::vector<Figure> TimeOuts::figures() const {
    return {
        {.name = "time-out: Read(1), readto 0.5, overshoot p99",
         .unit = "ms",
         .target = "<= 15 ms",
         .limit = "600 ms",
         .worst = true,
         .bound = 15,
         .rounds = p99_ms_,
         .pooled = percentile(all_, 99) * 1e3},
        {.name = "time-out: Read(1), readto 0.5, overshoot median",
         .unit = "ms",
         .target = "(info)",
         .limit = "600 ms",
         .rounds = median_ms_},
    };
}

}  // namespace fwu::bench
