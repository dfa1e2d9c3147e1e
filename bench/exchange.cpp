// The packet exchange: send_blob of the main-code section (180 packets)
// over a SerialPort on a pty, against the minimal loop on a second pty, both
// against a peer that reads each packet whole and acknowledges it at once.
//
// The figure is the time the tool adds to each packet beyond the loop, in
// microseconds, against a budget that means something for the device: 1 %
// of a USB full-speed frame (1 ms) a packet. Not the ratio of the two, which
// is printed beside it: the tool's extra calls a packet cost a fixed few
// microseconds, so the faster the machine's round trip, the larger the ratio,
// and the ratio measured the machine as much as the tool.
#include "fwu_bench.h"

namespace fwu::bench {

namespace {

constexpr double budget_us = 10;

}  // namespace

PacketExchange::PacketExchange() {
    open_port(sp_, tool_pty_.slave_path());
}

// Tool and minimal loop alternate, so that drifts of the machine hit both
// alike; the round's figures come from the medians of each.
void PacketExchange::round() {
    std::vector<double> floor, tool;
    for (int i = 0; i < options.exchange_rounds; ++i) {
        const auto run_tool = [&] {
            tool.push_back(against_peer(tool_pty_.master(), [&] { send_section(sp_); }));
        };
        if (i % 2 == 0) {
            run_tool();
        }
        floor.push_back(against_peer(floor_pty_.master(),
                                     [&] { test::minimal_loop(floor_pty_.fd(), section()); }));
        if (i % 2 == 1) {
            run_tool();
        }
    }
    const auto packets = static_cast<double>(packets_of(section().size()));
    added_us_.push_back((median(tool) - median(floor)) / packets * 1e6);
    ratio_.push_back(median(tool) / median(floor));
    floor_s_.push_back(median(floor) / packets);
}

std::vector<Figure> PacketExchange::figures() const {
    return {
        {.name = "packet exchange: time send_blob adds a packet beyond the minimal loop",
         .unit = "us",
         .target = "<= 10 us",
         .limit = "1 % of a USB full-speed frame",
         .bound = budget_us,
         .rounds = added_us_},
        {.name = "packet exchange: send_blob / minimal loop, 180 packets",
         .unit = "ratio",
         .target = "(info)",
         .limit = "minimal loop, same round",
         .rounds = ratio_},
    };
}

}  // namespace fwu::bench
