#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "link/discovery.h"
#include "protocol/catalogue.h"
#include "run/driver.h"
#include "support/console_capture.h"
#include "support/far_zone.h"
#include "support/fixed_ports.h"
#include "support/pty.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using M = Misbehaviour;

// A port in the test's list: a pty served by a simulated device, or by
// nobody (a silent line), or a path that cannot be opened.
struct PortSetup {
    enum Kind { device, silent, unopenable, foreign_ids, not_usb } kind = device;
    Program program = Program::main_app;
    std::vector<Misbehaviour> misbehaviours{};
    bool answer_only_first_prompt_request = false;
    // The ids a foreign_ids port shows.
    const char* vendor = "0483";
    const char* product = "5741";
};

struct Case {
    const char* name;
    std::vector<PortSetup> ports;
    port_kind expect_kind;
    std::optional<std::size_t> expect_port;  // index of the port handed over
    std::vector<std::size_t> announced;      // indexes printed as "Found port"
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Discovery : public ::testing::TestWithParam<Case> {
  protected:
    // Builds the ports of the case; returns the list the enumerator gives.
    std::vector<PortInfo> make_ports(const std::vector<PortSetup>& setups) {
        std::vector<PortInfo> list;
        for (const PortSetup& setup : setups) {
            ptys.push_back(std::make_unique<Pty>());
            const std::string path = ptys.back()->slave_path();
            paths.push_back(path);
            switch (setup.kind) {
                case PortSetup::device: {
                    SimConfig config;
                    config.program = setup.program;
                    config.misbehaviours = setup.misbehaviours;
                    config.answer_only_first_prompt_request =
                        setup.answer_only_first_prompt_request;
                    devices.push_back(
                        std::make_unique<SimDevice>(ptys.back()->master(), std::move(config)));
                    list.push_back(device_port(path));
                    break;
                }
                case PortSetup::silent:
                    list.push_back(device_port(path));
                    break;
                case PortSetup::unopenable:
                    paths.back() = "/nonexistent/ttyACM7";
                    list.push_back(device_port(paths.back()));
                    break;
                case PortSetup::foreign_ids:
                    list.push_back(device_port(path));
                    list.back().vendor_id = setup.vendor;
                    list.back().product_id = setup.product;
                    break;
                case PortSetup::not_usb:
                    list.push_back(device_port(path));
                    list.back().usb = false;
                    list.back().usb_path.clear();
                    break;
            }
        }
        return list;
    }

    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::vector<std::string> paths;
};

TEST_P(Discovery, FindsTheFirstPortThatAnswersAPrompt) {
    const Case& c = GetParam();
    const FixedPorts ports(make_ports(c.ports));

    ConsoleCapture console;
    FoundPort found = serial_findport(ports);
    const std::string out = console.take().out;

    std::string expect_out;
    for (std::size_t i : c.announced) {
        expect_out += "Found port: " + paths[i] + "\n";
    }
    EXPECT_EQ(out, expect_out);
    EXPECT_EQ(found.kind, c.expect_kind);
    if (c.expect_port) {
        ASSERT_TRUE(found.sp);
        EXPECT_EQ(found.sp->Portname(), paths[*c.expect_port]);
        found.sp->Close();
    } else {
        EXPECT_FALSE(found.sp);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Discovery,
    ::testing::Values(
        Case{"NoPortAtAll", {}, kind_none, std::nullopt, {}},
        Case{"NoCandidate",
             {{PortSetup::not_usb}, {PortSetup::foreign_ids}},
             kind_none,
             std::nullopt,
             {}},
        // Ids are whole: one that merely begins or ends like
        // the device's is another device's.
        Case{"IdsOfAnotherLengthNeverMatch",
             {{.kind = PortSetup::foreign_ids, .vendor = "04830", .product = "5740"},
              {.kind = PortSetup::foreign_ids, .vendor = "0483 ", .product = "5740"},
              {.kind = PortSetup::foreign_ids, .vendor = "483", .product = "5740"},
              {.kind = PortSetup::foreign_ids, .vendor = "0483", .product = "57400"},
              {.kind = PortSetup::foreign_ids, .vendor = "0483", .product = "574"}},
             kind_none,
             std::nullopt,
             {}},
        Case{"UnopenableCandidateIsSkipped",
             {{PortSetup::unopenable}, {PortSetup::device, Program::updater}},
             kind_updater,
             1,
             {0, 1}},
        Case{"SilentFirstThenUpdater",
             {{PortSetup::silent}, {PortSetup::device, Program::updater}},
             kind_updater,
             1,
             {0, 1}},
        Case{"FirstOfTwoAnsweringWins",
             {{PortSetup::device, Program::main_app}, {PortSetup::device, Program::updater}},
             kind_main_app,
             0,
             {0}},
        Case{"AnswersOnlyTheFirstRequest",
             {{PortSetup::device, Program::main_app, {}, true}},
             kind_none,
             std::nullopt,
             {0}},
        Case{"SevenBytePrompt",
             {{PortSetup::device,
               Program::main_app,
               {{.at = Await::prompt, .occurrence = 2, .kind = M::short_answer}}}},
             kind_none,
             std::nullopt,
             {0}},
        Case{"PromptWrongInItsLastByte",
             {{PortSetup::device,
               Program::updater,
               {{.at = Await::prompt, .occurrence = 2, .kind = M::wrong_byte}}}},
             kind_none,
             std::nullopt,
             {0}},
        // The prompt has 1 s: just inside it counts, just past it not.
        Case{"PromptJustInTime",
             {{PortSetup::device,
               Program::updater,
               {{.at = Await::prompt, .occurrence = 2, .kind = M::late, .delay = 800ms}}}},
             kind_updater,
             0,
             {0}},
        Case{"PromptTooLate",
             {{PortSetup::device,
               Program::updater,
               {{.at = Await::prompt, .occurrence = 2, .kind = M::late, .delay = 1300ms}}}},
             kind_none,
             std::nullopt,
             {0}},
        Case{"PromptInPieces",
             {{PortSetup::device,
               Program::updater,
               {{.at = Await::prompt,
                 .occurrence = 2,
                 .kind = M::in_pieces,
                 .piece_gaps = {600ms, 600ms}}}}},
             kind_updater,
             0,
             {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Given the USB path of the device a run stays with, discovery neither
// announces nor opens a port elsewhere.
TEST(DiscoveryOnAUsbPath, LooksAtNoPortElsewhere) {
    Pty first, second;
    SimDevice first_device(first.master(), SimConfig{});
    SimConfig updater;
    updater.program = Program::updater;
    SimDevice second_device(second.master(), updater);
    const FixedPorts ports(
        {device_port(first.slave_path(), "1-1"), device_port(second.slave_path(), "1-2")});

    // The first port would answer first, but is elsewhere.
    {
        ConsoleCapture console;
        FoundPort found = serial_findport(ports, {"1-2", std::nullopt});
        EXPECT_EQ(console.take().out, "Found port: " + second.slave_path() + "\n");
        EXPECT_EQ(found.kind, kind_updater);
        EXPECT_EQ(found.usb_path, "1-2");
        ASSERT_TRUE(found.sp);
        found.sp->Close();
    }
    // Nothing on the path: nothing announced, nothing opened.
    {
        ConsoleCapture console;
        const FoundPort found = serial_findport(ports, {"1-1.3", std::nullopt});
        EXPECT_EQ(console.take().out, "");
        EXPECT_EQ(found.kind, kind_none);
        EXPECT_FALSE(found.sp);
    }
    // The unit's serial number known, none listed for the port (the system
    // could not read one): nothing to tell it from the unit, so it is the
    // unit's, never another unit.
    {
        ConsoleCapture console;
        FoundPort found = serial_findport(ports, {"1-2", "U1"});
        console.take();
        EXPECT_EQ(found.kind, kind_updater);
        EXPECT_FALSE(found.other_unit && *found.other_unit) << (*found.other_unit)->text;
        ASSERT_TRUE(found.sp);
        found.sp->Close();
    }
    const auto events = first_device.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "port open"), 0);
    EXPECT_EQ(first_device.received(), Bytes{});

    // Without a path: the first that answers, and where it is plugged in.
    ConsoleCapture console;
    FoundPort found = serial_findport(ports);
    console.take();
    EXPECT_EQ(found.kind, kind_main_app);
    EXPECT_EQ(found.usb_path, "1-1");
    ASSERT_TRUE(found.sp);
    found.sp->Close();
}

// What a probe costs: each of its two drains a quiet 0.1 s and the 100 ms
// pause before the reopen; a silent candidate then its 1 s prompt wait and
// that pause too. Each case: the candidate, and the sum of those waits, below
// which no probe can end. Load only ever lengthens a probe, so every probe is
// held to that floor and the fastest of a few to 70 ms above it: a drain that
// waited 0.2 s would put every probe at least 100 ms above the floor.
struct ProbeTime {
    const char* name;
    bool answers;
    std::chrono::milliseconds floor;
};

void PrintTo(const ProbeTime& c, std::ostream* os) {
    *os << c.name;
}

class DiscoveryTiming : public ::testing::TestWithParam<ProbeTime> {};

TEST_P(DiscoveryTiming, ProbeTakesItsWaitsAndNoMore) {
    const ProbeTime& c = GetParam();
    const auto upper = c.floor + 70ms;
    auto fastest = Clock::duration::max();
    for (int attempt = 0; attempt < 5 && fastest >= upper; ++attempt) {
        Pty pty;
        std::optional<SimDevice> device;
        if (c.answers) {
            device.emplace(pty.master(), SimConfig{});
        }
        ConsoleCapture console;
        const auto start = Clock::now();
        FoundPort found = serial_findport(FixedPorts({device_port(pty.slave_path())}));
        const auto took = Clock::now() - start;
        console.take();
        EXPECT_EQ(found.kind, c.answers ? kind_main_app : kind_none);
        if (found.sp) {
            found.sp->Close();
        }
        EXPECT_GE(took, c.floor);
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, upper);
}

INSTANTIATE_TEST_SUITE_P(Candidates, DiscoveryTiming,
                         ::testing::Values(ProbeTime{"Silent", false, 1500ms},
                                           ProbeTime{"Answering", true, 400ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryHandOver, BytesAfterThePromptStayUnread) {
    Pty pty;
    SimConfig config;
    config.program = Program::main_app;
    config.misbehaviours = {
        {.at = Await::prompt, .occurrence = 2, .kind = M::extra_bytes, .extra = {'x', 'y'}}};
    SimDevice device(pty.master(), std::move(config));
    ConsoleCapture console;
    FoundPort found = serial_findport(FixedPorts({device_port(pty.slave_path())}));
    console.take();
    ASSERT_EQ(found.kind, kind_main_app);
    const auto rest = found.sp->Read(2);
    EXPECT_FALSE(rest.err);
    EXPECT_EQ(std::string(rest.data.begin(), rest.data.end()), "xy");
    found.sp->Close();
}

// When the port list cannot be had there is nothing to look at: the
// enumerator's error goes to the caller, with nothing printed.
TEST(Discovery, HandsOnAFailureToListThePorts) {
    const FixedPorts failing(
        Error::failure("Error while enumerating serial ports: permission denied"));
    ConsoleCapture console;
    const FoundPort found = serial_findport(failing);
    const auto printed = console.take();
    EXPECT_EQ(found.kind, kind_none);
    EXPECT_EQ(found.sp, nullptr);
    EXPECT_EQ(found.error,
              Error::failure("Error while enumerating serial ports: permission denied"));
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
}

// The run ends on it with the fatal line, whose stamp is the local time: run
// in a zone 5 h 45 min east of UTC, it shows that zone's time of the failure.
TEST(Discovery, UnlistablePortsEndTheRun) {
    const InFarZone zone;
    const FixedPorts failing(
        Error::failure("Error while enumerating serial ports: permission denied"));
    Platform platform;
    platform.load_firmware = [] { return load_firmware(); };
    platform.findport = [&](const DeviceIdentity& unit, const Reserver& reserve) {
        return serial_findport(failing, unit, reserve);
    };
    platform.sleep = [](std::chrono::milliseconds) {};
    const std::time_t before = std::time(nullptr);
    ConsoleCapture console;
    const int status = run_updater(platform);
    const std::string err = console.take().err;
    EXPECT_EQ(status, 1);
    EXPECT_THAT(
        err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "Error while enumerating serial ports: permission denied\n"));
    EXPECT_TRUE(far_zone_stamp_within(err.substr(0, 19), before, std::time(nullptr)));
}

}  // namespace
}  // namespace fwu::test
