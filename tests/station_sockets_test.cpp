// The station's free-socket rule on its own, on a clock of the test's: which
// socket gets a run, which device is told it came too early, and when a
// socket is free again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/sockets.h"

namespace fwu {
namespace {

using namespace std::chrono_literals;
using V = Sockets::Verdict;

// One thing that happens on socket 1-1 at `at` ms: a port comes (+node) or
// goes (-node), the run starts or ends, or only time passes (tick); with the
// verdict a port's coming must get, and whether the socket is free after.
struct Step {
    int at;
    std::string what;  // "+ttyACM0", "-ttyACM0", "start", "updated", "failed", "tick"
    std::string serial = "U1";
    V verdict = V::own_device;
    bool free_after = false;
};

struct Day {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Day& d, std::ostream* os) {
    *os << d.name;
}

class FreeSocketRule : public ::testing::TestWithParam<Day> {};

TEST_P(FreeSocketRule, Holds) {
    Sockets sockets;
    const auto t0 = Sockets::Clock::time_point{};
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE(std::to_string(s.at) + " ms: " + s.what);
        const auto now = t0 + std::chrono::milliseconds(s.at);
        sockets.expire(now);
        if (s.what[0] == '+') {
            EXPECT_EQ(sockets.device_added("1-1", s.what.substr(1), s.serial, now), s.verdict);
        } else if (s.what[0] == '-') {
            sockets.device_removed(s.what.substr(1), now);
        } else if (s.what == "start") {
            sockets.run_started("1-1");
        } else if (s.what != "tick") {
            sockets.run_ended("1-1", s.what == "updated", s.serial, now);
        }
        sockets.expire(now);
        EXPECT_EQ(sockets.is_free("1-1"), s.free_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Station, FreeSocketRule,
                         ::testing::Values(
                             // The unit's own restarts during its run, and its closing restart
                             // after it, are its own; it stays plugged: never free.
                             Day{"UpdatedUnitLeftPluggedIn",
                                 {{0, "+ttyACM0", "U1", V::start},
                                  {0, "start"},
                                  {2000, "-ttyACM0"},
                                  {3500, "+ttyACM0", "U1", V::own_device},
                                  {9000, "updated"},
                                  {9500, "-ttyACM0"},
                                  {11000, "+ttyACM0", "U1", V::own_device},
                                  {60000, "tick"}}},
                             // Free 3 s after the socket was left empty, not before.
                             Day{"FreeThreeSecondsAfterTheUnplug",
                                 {{0, "+ttyACM0", "U1", V::start},
                                  {0, "start"},
                                  {9000, "failed"},
                                  {20000, "-ttyACM0"},
                                  {22999, "tick"},
                                  {23000, "tick", "", V::own_device, true},
                                  {24000, "+ttyACM1", "U2", V::start}}},
                             // Left during the run: counted from the run's end.
                             Day{"LeftDuringTheRun",
                                 {{0, "+ttyACM0", "U1", V::start},
                                  {0, "start"},
                                  {5000, "-ttyACM0"},
                                  {9000, "failed"},
                                  {11999, "tick"},
                                  {12000, "tick", "", V::own_device, true}}},
                             // Another unit 1 s after the unplug is told, and holds the socket
                             // until it has gone for 3 s too.
                             Day{"AnotherUnitTooEarly",
                                 {{0, "+ttyACM0", "U1", V::start},
                                  {0, "start"},
                                  {9000, "updated"},
                                  {10000, "-ttyACM0"},
                                  {11000, "+ttyACM1", "U2", V::not_free},
                                  {15000, "-ttyACM1"},
                                  {17999, "tick"},
                                  {18000, "tick", "", V::own_device, true}}},
                             // The updated unit back with no serial number read (an enumeration
                             // under load may fail to read it) is taken for itself; the next
                             // device there is told.
                             Day{"UpdatedUnitBackWithoutItsSerial",
                                 {{0, "+ttyACM0", "U1", V::start},
                                  {0, "start"},
                                  {9000, "updated"},
                                  {9500, "-ttyACM0"},
                                  {11000, "+ttyACM0", "", V::own_device},
                                  {12000, "-ttyACM0"},
                                  {13000, "+ttyACM1", "", V::not_free}}},
                             // The failed unit itself plugged in again is told too: no retry loop.
                             Day{"FailedUnitReplugged",
                                 {{0, "+ttyACM0", "U1", V::start},
                                  {0, "start"},
                                  {4000, "failed"},
                                  {5000, "-ttyACM0"},
                                  {6000, "+ttyACM0", "U1", V::not_free}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu
