// The station's unit table on its own, on clocks of the test's: which device
// gets a run, labelled how, which gets none and why, when a socket is free
// again, and what is remembered over a restart.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "station/unit_policy.h"

namespace fwu {
namespace {

using P = UnitPolicy;
using O = UnitPolicy::Outcome;

// One thing that happens at `at` ms, written as the station would say it:
//   "+1-1 ttyACM0 S1"          a port comes on a socket (serial "-" for none)
//   "-ttyACM0"                 a port goes
//   "run 1-1 S1 [retry]"       a run starts there
//   "end 1-1 S1 updated|failed|lost|other|busy [verified]"
//   "tick"                     only time passes
// and what the policy must answer: for a port or a run's end, its decision
// ("start", "start again@1-1", "start retry", "hold not_free", "hold
// already_updated", "none", with " warn" when it warns of the serial
// number); for a tick, the retries it starts and the sockets it frees
// ("start retry 1-1; free 1-2"), or "" for nothing.
struct Step {
    int at;
    std::string what;
    std::string expect = "";
};

struct Day {
    const char* name;
    std::vector<Step> steps;
    P::Memory before = {};  // remembered from before a restart
};

void PrintTo(const Day& d, std::ostream* os) {
    *os << d.name;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

std::string said(const P::Decision& d) {
    std::string text;
    switch (d.action) {
        case P::Action::none:
            text = "none";
            break;
        case P::Action::start:
            text = "start";
            if (d.labels.again) {
                text.append(" again@").append(d.labels.again->usb_path);
            }
            if (d.labels.retry) {
                text += " retry";
            }
            break;
        case P::Action::hold:
            text = d.why == P::Why::not_free ? "hold not_free" : "hold already_updated";
            break;
    }
    if (d.not_unique) {
        text += " warn";
    }
    return text;
}

class UnitTable : public ::testing::TestWithParam<Day> {};

TEST_P(UnitTable, Decides) {
    UnitPolicy policy;
    const auto t0 = P::Clock::time_point{} + std::chrono::hours(1);
    const auto w0 = P::WallTime{} + std::chrono::hours(500000);
    policy.restore(GetParam().before);
    bool started = false;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE(std::to_string(s.at) + " ms: " + s.what);
        const P::Now now{t0 + std::chrono::milliseconds(s.at),
                         w0 + std::chrono::milliseconds(s.at)};
        const std::vector<std::string> w = words(s.what);
        if (w[0][0] != '+' && !started) {
            policy.started();  // the start's list has been offered
            started = true;
        }
        std::string got;
        if (w[0][0] == '+') {
            got = said(policy.device_added(w[0].substr(1), w[1], w[2] == "-" ? "" : w[2], now));
        } else if (w[0][0] == '-') {
            policy.device_removed(w[0].substr(1), now);
        } else if (w[0] == "run") {
            StationFeed::Labels labels;
            labels.retry = w.size() > 3 && w[3] == "retry";
            policy.run_started(w[1], w[2] == "-" ? "" : w[2], labels, now);
        } else if (w[0] == "end") {
            const std::string& how = w[3];
            P::RunEnd end;
            end.serial = w[2] == "-" ? "" : w[2];
            end.outcome = how == "updated" ? O::updated
                          : how == "lost"  ? O::port_lost
                          : how == "other" ? O::other_unit
                          : how == "busy"  ? O::busy
                                           : O::failed;
            end.image_md5 = "md5";
            end.verified = w.size() > 4 && w[4] == "verified";
            got = said(policy.run_ended(w[1], end, now));
        }
        std::vector<std::string> freed;
        std::vector<std::string> happened;
        for (const P::Decision& d : policy.expire(now, &freed)) {
            happened.push_back(said(d).append(" ").append(d.usb_path));
        }
        for (const std::string& f : freed) {
            happened.push_back(std::string("free ").append(f));
        }
        std::string ticked;
        for (const std::string& h : happened) {
            ticked.append(ticked.empty() ? "" : "; ").append(h);
        }
        if (w[0] == "tick") {
            EXPECT_EQ(ticked, s.expect);
        } else {
            if (!s.expect.empty() || w[0][0] == '+') {
                EXPECT_EQ(got, s.expect.empty() ? "none" : s.expect);
            }
            EXPECT_EQ(ticked, "") << "only ticks are expected to free or start";
        }
        // The next wake-up is never in the past.
        if (const auto next = policy.next_due()) {
            EXPECT_GT(*next, now.steady);
        }
    }
}

// A remembered socket: the unit updated there before the restart, on it since.
P::Memory remembering(const std::string& usb_path, const std::string& serial, bool present) {
    P::Memory m;
    P::SocketMemory s;
    s.serial = serial;
    s.last = P::SocketMemory::Last::updated;
    s.image_md5 = "oldmd5";
    s.present = present;
    m.sockets[usb_path] = s;
    m.updated[serial] = {P::WallTime{}, usb_path};
    return m;
}

INSTANTIATE_TEST_SUITE_P(Station, UnitTable,
                         ::testing::Values(
                             // The unit's own restarts during its run, and its closing restart
                             // after it, are its own; left plugged in, it is never started again.
                             Day{"UpdatedUnitLeftPluggedIn",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {2000, "-ttyACM0"},
                                  {3500, "+1-1 ttyACM0 U1", "none"},
                                  {9000, "end 1-1 U1 updated"},
                                  {9500, "-ttyACM0"},
                                  {11000, "+1-1 ttyACM0 U1", "none"},
                                  {60000, "tick"}}},
                             // Back with no serial number read (an enumeration under load may
                             // fail to read it): taken for itself.
                             Day{"UpdatedUnitBackWithoutItsSerial",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {9000, "end 1-1 U1 updated"},
                                  {9500, "-ttyACM0"},
                                  {11000, "+1-1 ttyACM0 -", "none"},
                                  {12000, "-ttyACM0"},
                                  {13000, "+1-1 ttyACM1 -", "hold not_free"}}},
                             // With --verify the run saw it back; the station heard it first.
                             // Pulled and plugged in again later, it is updated again, and said so.
                             Day{"VerifiedUnitPluggedInAgain",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {8000, "-ttyACM0"},
                                  {9000, "+1-1 ttyACM0 U1"},
                                  {10000, "end 1-1 U1 updated verified"},
                                  {11000, "-ttyACM0"},
                                  {12000, "+1-1 ttyACM0 U1", "start again@1-1"}}},
                             // Verified, but the station had not yet heard of its return: that
                             // return, when heard, is no new unit.
                             Day{"VerifiedReturnHeardAfterTheRunsEnd",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {8000, "-ttyACM0"},
                                  {10000, "end 1-1 U1 updated verified"},
                                  {10010, "+1-1 ttyACM0 U1", "none"}}},
                             // Without --verify, the return after the 30 s window is a new plug.
                             Day{"ReturnWindowEnds",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {9000, "end 1-1 U1 updated"},
                                  {9500, "-ttyACM0"},
                                  {38999, "+1-1 ttyACM0 U1", "none"},
                                  {40000, "-ttyACM0"},
                                  {41000, "+1-1 ttyACM0 U1", "start again@1-1"}}},
                             // A swap 1 s after the last unit left: another serial number is
                             // another unit, started at once, whatever the socket's rule.
                             Day{"QuickSwap",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {9000, "end 1-1 U1 updated verified"},
                                  {10000, "-ttyACM0"},
                                  {10500, "+1-1 ttyACM1 U2", "start"},
                                  {10500, "run 1-1 U2"},
                                  {20000, "end 1-1 U2 failed"},
                                  {20500, "-ttyACM1"},
                                  {21000, "+1-1 ttyACM2 U3", "start"}}},
                             // A failed unit itself plugged in again is told until its socket
                             // was empty 3 s: no retry loop.
                             Day{"FailedUnitReplugged",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {4000, "end 1-1 U1 failed"},
                                  {5000, "-ttyACM0"},
                                  {6000, "+1-1 ttyACM0 U1", "hold not_free"},
                                  {7000, "-ttyACM0"},
                                  {9999, "tick"},
                                  {10000, "tick", "free 1-1"},
                                  {11000, "+1-1 ttyACM0 U1", "start"}}},
                             // Units without a serial number: the free-socket rule alone.
                             Day{"NoSerialNumbers",
                                 {{0, "+1-1 ttyACM0 -", "start"},
                                  {0, "run 1-1 -"},
                                  {9000, "end 1-1 - updated"},
                                  {40000, "-ttyACM0"},
                                  {41000, "+1-1 ttyACM1 -", "hold not_free"},
                                  {41500, "-ttyACM1"},
                                  {44499, "tick"},
                                  {44500, "tick", "free 1-1"},
                                  {45000, "+1-1 ttyACM1 -", "start"}}},
                             // ... and the next one without, once the socket was empty 3 s, is
                             // updated, however soon after the last run.
                             Day{"NoSerialNumberSoonAfter",
                                 {{0, "+1-1 ttyACM0 -", "start"},
                                  {0, "run 1-1 -"},
                                  {1000, "end 1-1 - updated"},
                                  {1500, "-ttyACM0"},
                                  {4500, "tick", "free 1-1"},
                                  {5000, "+1-1 ttyACM1 -", "start"}}},
                             // Left during the run: the socket is free 3 s after the run's end.
                             Day{"LeftDuringTheRun",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {5000, "-ttyACM0"},
                                  {9000, "end 1-1 U1 failed"},
                                  {11999, "tick"},
                                  {12000, "tick", "free 1-1"}}},
                             // Twins: one serial number on two sockets, one after the other and
                             // at once: each is updated, again names the first, one warning.
                             Day{"TwinsOnTwoSockets",
                                 {{0, "+1-1 ttyACM0 DUP", "start"},
                                  {0, "run 1-1 DUP"},
                                  {9000, "end 1-1 DUP updated verified"},
                                  {10000, "+1-2 ttyACM1 DUP", "start again@1-1 warn"},
                                  {10000, "run 1-2 DUP"},
                                  {11000, "+1-3 ttyACM2 DUP", "start again@1-1"}}},
                             Day{"TwinsAtOnce",
                                 {{0, "+1-1 ttyACM0 DUP", "start"},
                                  {0, "+1-2 ttyACM1 DUP", "start warn"}}},
                             // A twin on the same socket after the first left: updated, again.
                             Day{"TwinOnTheSameSocket",
                                 {{0, "+1-1 ttyACM0 DUP", "start"},
                                  {0, "run 1-1 DUP"},
                                  {9000, "end 1-1 DUP updated verified"},
                                  {10000, "-ttyACM0"},
                                  {11000, "+1-1 ttyACM0 DUP", "start again@1-1"}}},
                             // The device went away mid-update and came back within 30 s: one
                             // retry, labelled; a second loss is final.
                             Day{"LostPortRetriedOnce",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {3000, "-ttyACM0"},
                                  {3010, "end 1-1 U1 lost"},
                                  {4000, "+1-1 ttyACM0 U1", "start retry"},
                                  {4000, "run 1-1 U1 retry"},
                                  {5000, "-ttyACM0"},
                                  {5010, "end 1-1 U1 lost"},
                                  {6000, "+1-1 ttyACM0 U1", "hold not_free"}}},
                             // Back too late: the ordinary rule.
                             Day{"LostPortBackTooLate",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {3000, "-ttyACM0"},
                                  {3010, "end 1-1 U1 lost"},
                                  {6010, "tick", "free 1-1"},
                                  {33010, "tick"},
                                  {34000, "+1-1 ttyACM0 U1", "start"}}},
                             // The run lost its port before the station heard the device go: if
                             // it never goes, the retry starts after a grace; if it goes, its
                             // return is awaited.
                             Day{"LostPortDeviceStillSeen",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {3000, "end 1-1 U1 lost"},
                                  {3999, "tick"},
                                  {4000, "tick", "start retry 1-1"}}},
                             Day{"LostPortRemovalHeardLate",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {3000, "end 1-1 U1 lost"},
                                  {3100, "-ttyACM0"},
                                  {4500, "tick"},
                                  {5000, "+1-1 ttyACM0 U1", "start retry"}}},
                             // A run that failed otherwise is not retried, its device there or not.
                             Day{"FailedOtherwiseNotRetried",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {3000, "-ttyACM0"},
                                  {3010, "end 1-1 U1 failed"},
                                  {4000, "+1-1 ttyACM0 U1", "hold not_free"}}},
                             // Another unit in the device's place ends the run; the newcomer,
                             // already on the socket, gets a run of its own at once.
                             Day{"OtherUnitTakesTheSocket",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {3000, "-ttyACM0"},
                                  {3500, "+1-1 ttyACM1 U2", "none"},
                                  {4000, "end 1-1 U1 other", "start"}}},
                             // The station restarted with an updated unit still on its socket:
                             // no run, already updated; once it leaves, the next is a new unit.
                             Day{"RestartWithTheUnitInItsSocket",
                                 {{0, "+1-1 ttyACM0 U1", "hold already_updated"},
                                  {1000, "-ttyACM0"},
                                  {1500, "+1-1 ttyACM1 U2", "start"}},
                                 remembering("1-1", "U1", true)},
                             // ... but a unit that left before the restart, plugged in again, is
                             // updated again; and another serial number in its place too.
                             Day{"RestartAfterTheUnitLeft",
                                 {{0, "+1-1 ttyACM0 U1", "start again@1-1"}},
                                 remembering("1-1", "U1", false)},
                             Day{"RestartWithAnotherUnitInTheSocket",
                                 {{0, "+1-1 ttyACM0 U2", "start"}},
                                 remembering("1-1", "U1", true)},
                             // No serial number read at the restart: not certain, so updated.
                             Day{"RestartWithoutASerialNumber",
                                 {{0, "+1-1 ttyACM0 -", "start"}},
                                 remembering("1-1", "U1", true)},
                             // The remembered unit is not there at the start: nothing waits.
                             Day{"RestartWithTheSocketEmpty",
                                 {{0, "tick"}, {500, "+1-1 ttyACM0 U1", "start again@1-1"}},
                                 remembering("1-1", "U1", true)},
                             // Another process had the socket: its device's restarts are held.
                             Day{"BusyRunsEnd",
                                 {{0, "+1-1 ttyACM0 U1", "start"},
                                  {0, "run 1-1 U1"},
                                  {100, "end 1-1 U1 busy"},
                                  {2000, "-ttyACM0"},
                                  {3000, "+1-1 ttyACM0 U1", "hold not_free"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// However many units pass, what is remembered stays bounded, and the
// latest are kept.
// When a socket that is not free will be: unknown while a device or a run
// is on it, socket_free_after from the moment it is left empty, none once
// it is free. The socket of a port is known while the port is.
TEST(UnitPolicy, TellsWhenASocketWillBeFree) {
    UnitPolicy policy;
    const auto t0 = P::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](int ms) {
        return P::Now{t0 + std::chrono::milliseconds(ms),
                      P::WallTime{} + std::chrono::milliseconds(ms)};
    };
    policy.started();
    EXPECT_EQ(said(policy.device_added("1-1", "ttyACM0", "S1", at(0))), "start");
    EXPECT_EQ(policy.socket_of("ttyACM0"), "1-1");
    policy.run_started("1-1", "S1", {}, at(0));
    EXPECT_EQ(policy.free_at("1-1"), std::nullopt) << "running";
    (void)policy.run_ended("1-1", {O::failed, "S1", "", false}, at(4000));
    EXPECT_EQ(policy.free_at("1-1"), std::nullopt) << "its device still on it";
    policy.device_removed("ttyACM0", at(5000));
    EXPECT_EQ(policy.socket_of("ttyACM0"), std::nullopt);
    EXPECT_EQ(policy.free_at("1-1"), t0 + std::chrono::milliseconds(5000) + socket_free_after);
    EXPECT_EQ(said(policy.device_added("1-1", "ttyACM0", "S1", at(6000))), "hold not_free");
    EXPECT_EQ(policy.free_at("1-1"), std::nullopt) << "back before it was free";
    policy.device_removed("ttyACM0", at(7000));
    EXPECT_EQ(policy.free_at("1-1"), t0 + std::chrono::milliseconds(7000) + socket_free_after);
    std::vector<std::string> freed;
    (void)policy.expire(at(10000), &freed);
    EXPECT_EQ(freed, std::vector<std::string>{"1-1"});
    EXPECT_EQ(policy.free_at("1-1"), std::nullopt) << "free";
}

TEST(UnitPolicy, MemoryIsBounded) {
    UnitPolicy policy;
    const auto t0 = P::Clock::time_point{};
    for (std::size_t i = 0; i < remembered_units + 50; ++i) {
        const P::Now now{t0 + std::chrono::seconds(i), P::WallTime{} + std::chrono::seconds(i)};
        const std::string n = std::to_string(i);
        const std::string path = std::string("1-").append(std::to_string(i % 2000 + 1));
        const std::string serial = std::string("S").append(n);
        const std::string node = std::string("tty").append(n);
        policy.device_added(path, node, serial, now);
        policy.run_started(path, serial, {}, now);
        policy.run_ended(path, {O::updated, serial, "md5", true}, now);
        policy.device_removed(node, now);
        policy.expire(now);
    }
    EXPECT_EQ(policy.memory().updated.size(), remembered_units);
    EXPECT_EQ(policy.memory().updated.count("S0"), 0u);
    EXPECT_EQ(policy.memory().updated.count(
                  std::string("S").append(std::to_string(remembered_units + 49))),
              1u);
    EXPECT_LE(policy.memory().sockets.size(), remembered_sockets);
}

}  // namespace
}  // namespace fwu
