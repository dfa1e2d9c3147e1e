// The paced line: the same transfer against a peer that models the wire at
// 115200 baud 8N1, against the minimal loop over the same kind of line in
// the same round. Both are also shown against the wire time of the bytes:
// the loop itself needs a little more than that, since every packet waits
// for two wake-ups of an idle CPU.
#include <time.h>

#include <algorithm>

#include "fwu_bench.h"
#include "protocol/catalogue.h"

namespace fwu::bench {

namespace {

constexpr double bytes_per_second = 11520;

// The wire, one direction at a time as the exchange is stop-and-wait. The
// line is busy from the moment the first byte of a packet shows up (or from
// the end of the previous transmission, whichever is later) for the bytes'
// wire time; idle time the tool leaves between packets is thus charged to
// the run.
class Wire {
  public:
    // `n` bytes whose first one arrived at `seen`.
    void carry(Clock::time_point seen, std::size_t n) {
        busy_until_ = std::max(busy_until_, seen) + byte_time(n);
    }
    // Sleeps until the line has carried everything so far.
    void wait() const {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(busy_until_.time_since_epoch())
                .count();
        timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    // The peer's pacing: the packet, then its acknowledgement, which follows
    // straight on.
    test::PacketHook hook() {
        return [this](Clock::time_point first_byte, std::size_t bytes) {
            carry(first_byte, bytes);
            carry(first_byte, 1);
            wait();
        };
    }

  private:
    static Clock::duration byte_time(std::size_t n) {
        return std::chrono::duration_cast<Clock::duration>(
            Seconds(static_cast<double>(n) / bytes_per_second));
    }
    Clock::time_point busy_until_{};
};

// Code, count byte and payload of each packet, and its acknowledgement:
// (91,672 + 3 x 180) / 11,520 = 8.0045 s.
double wire_time_s() {
    const std::size_t size = section().size();
    return static_cast<double>(size + 3 * packets_of(size)) / bytes_per_second;
}

}  // namespace

PacedLine::PacedLine() {
    open_port(sp_, tool_pty_.slave_path());
}

// The tool and the loop alternate, which one goes first changing from round
// to round; the round's figures come from the worst of each.
void PacedLine::round(int round) {
    double tool = 0, floor = 0;
    for (int i = 0; i < options.paced_runs; ++i) {
        const auto run_tool = [&] {
            Wire wire;
            tool = std::max(tool, against_peer(
                                      tool_pty_.master(), [&] { send_section(sp_); }, wire.hook()));
        };
        if ((round + i) % 2 == 0) {
            run_tool();
        }
        Wire wire;
        floor = std::max(
            floor, against_peer(
                       floor_pty_.master(), [&] { test::minimal_loop(floor_pty_.fd(), section()); },
                       wire.hook()));
        if ((round + i) % 2 == 1) {
            run_tool();
        }
    }
    tool_floor_.push_back(tool / floor);
    tool_wire_.push_back(tool / wire_time_s());
    floor_wire_.push_back(floor / wire_time_s());
}

std::vector<Figure> PacedLine::figures() const {
    const std::string wire = format("%.4f s wire time", wire_time_s());
    return {
        {.name = "paced line at 115200 8N1: send_blob / minimal loop",
         .unit = "ratio",
         .target = "<= 1.01",
         .limit = "minimal loop, same paced line, same round",
         .worst = true,
         .bound = 1.01,
         .rounds = tool_floor_},
        {.name = "paced line: send_blob / wire time",
         .unit = "ratio",
         .target = "(info)",
         .limit = wire,
         .worst = true,
         .rounds = tool_wire_},
        {.name = "paced line: minimal loop / wire time (its floor)",
         .unit = "ratio",
         .target = "(info)",
         .limit = wire,
         .worst = true,
         .rounds = floor_wire_},
    };
}

}  // namespace fwu::bench
