#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "image/embedded.h"
#include "link/discovery.h"
#include "protocol/catalogue.h"
#include "protocol/transfer.h"
#include "run/driver.h"
#include "support/console_capture.h"
#include "support/expected_output.h"
#include "support/fixed_ports.h"
#include "support/pty.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Drives run_updater through its seams: discovery finds what the script
// says, pass after pass (nothing once the script is used up), each device
// simulated over a pty; sleeping only adds up the time it would have taken,
// and the clock is that time alone.
class ScriptedRun {
  public:
    // `mute`: a main application that answers nothing after its prompt;
    // `hang_up`: one whose port hangs up at once; `other`: another unit on
    // the socket.
    enum Visit { none, main_app, updater, mute, hang_up, other };

    explicit ScriptedRun(std::deque<Visit> script, bool good_image = true)
        : script_(std::move(script)) {
        platform_.load_firmware = [good_image]() -> std::optional<FirmWare> {
            if (!good_image) {
                return std::nullopt;
            }
            return load_firmware();
        };
        std::FILE* quiet = std::fopen("/dev/null", "w");
        fw_ = *parse_firmware(embedded_image(), quiet);
        std::fclose(quiet);
        platform_.findport = [this](const DeviceIdentity&, const Reserver&) { return find(); };
        platform_.sleep = [this](std::chrono::milliseconds d) {
            slept_ += d;
            last_sleep_ = d;
        };
        platform_.now = [this] { return std::chrono::steady_clock::time_point(slept_); };
    }

    int run(bool verify = false) {
        ConsoleCapture console;
        const int status = run_updater(platform_, {}, report_, verify);
        const auto text = console.take();
        out = text.out;
        err = text.err;
        return status;
    }
    // The run's report as it ended.
    RunFacts facts() const { return report_.snapshot(); }

    struct Device {
        Pty pty;
        std::unique_ptr<SimDevice> sim;
    };

    std::string out;
    std::string err;
    std::vector<std::unique_ptr<Device>> devices;
    int passes = 0;
    std::chrono::milliseconds slept() const { return slept_; }
    std::chrono::milliseconds last_sleep() const { return last_sleep_; }

  private:
    FoundPort find() {
        ++passes;
        const Visit visit = script_.empty() ? none : script_.front();
        if (!script_.empty()) {
            script_.pop_front();
        }
        if (visit == none) {
            return {};
        }
        FoundPort found;
        if (visit == other) {
            *found.other_unit = OtherUnit{"SN-B", "USB path 1-1 now holds another unit"};
            return found;
        }
        auto device = std::make_unique<Device>();
        if (visit == main_app || visit == updater) {
            SimConfig config;
            config.program = visit == main_app ? Program::main_app : Program::updater;
            config.expected = fw_;
            device->sim = std::make_unique<SimDevice>(device->pty.master(), std::move(config));
        }
        found.sp = std::make_unique<SerialPort>();
        EXPECT_FALSE(found.sp->Open(device->pty.slave_path(), 115200, 1.0));
        if (visit == hang_up) {
            device->pty.close_master();
        }
        found.kind = visit == updater ? kind_updater : kind_main_app;
        devices.push_back(std::move(device));
        return found;
    }

    std::deque<Visit> script_;
    FirmWare fw_;
    Platform platform_;
    RunReport report_;
    std::chrono::milliseconds slept_{0};
    std::chrono::milliseconds last_sleep_{0};
};

using V = ScriptedRun::Visit;

std::string port_line(const ScriptedRun& run, std::size_t device, const char* what) {
    return "port: " + run.devices[device]->pty.slave_path() + " - " + what + "\n";
}

const std::string main_cycle_out = "Sending fwupdater data\nSending fwupdater hmac\n";
const std::string updater_cycle_out =
    "Sending main code data\nSending main code hmac\nSending fpga core data\nSending fpga core "
    "hmac\n";

TEST(Driver, CompleteFromTheMainApplication) {
    ScriptedRun run({V::main_app, V::none, V::updater});
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.out, "firmware leng: 211240B\n" + port_line(run, 0, "main app") + main_cycle_out +
                           port_line(run, 1, "updater") + updater_cycle_out);
    EXPECT_EQ(run.passes, 3);
    EXPECT_EQ(run.slept(), 3s);  // a pause after every pass, the last one included
}

TEST(Driver, FromTheUpdaterTakesThreeVisitsTheLastOnlySwitching) {
    ScriptedRun run({V::updater, V::main_app, V::updater});
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(run.passes, 3);
    ASSERT_EQ(run.devices.size(), 3u);
    EXPECT_TRUE(run.devices[2]->sim->wait_for_event("switch", 1s));
    EXPECT_EQ(run.devices[2]->sim->received(),
              Bytes(protocol::switch_sequence.begin(), protocol::switch_sequence.end()));
    EXPECT_EQ(run.out, "firmware leng: 211240B\n" + port_line(run, 0, "updater") +
                           updater_cycle_out + port_line(run, 1, "main app") + main_cycle_out +
                           port_line(run, 2, "updater"));
}

TEST(Driver, MainApplicationTwiceRunsItsCycleTwice) {
    ScriptedRun run({V::main_app, V::main_app, V::updater});
    EXPECT_EQ(run.run(), 0);
    EXPECT_TRUE(run.devices[1]->sim->wait_for_event("finish", 1s));
    EXPECT_EQ(run.devices[0]->sim->received(), run.devices[1]->sim->received());
}

// Runs that end without completing: what they print last, how they end and
// what their report says.
struct EndCase {
    const char* name;
    std::deque<V> script;
    bool good_image;
    std::string verdict;  // the last lines printed
    int status;
    int passes;
    std::chrono::milliseconds last_sleep;
    RunResult result;
    std::string message;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(DriverEnds, WithVerdictPauseAndStatus) {
    const EndCase& c = GetParam();
    ScriptedRun run(c.script, c.good_image);
    EXPECT_EQ(run.run(), c.status);
    EXPECT_TRUE(run.out.ends_with(c.verdict)) << run.out;
    EXPECT_EQ(run.passes, c.passes);
    EXPECT_EQ(run.last_sleep(), c.last_sleep);
    const RunFacts facts = run.facts();
    ASSERT_TRUE(facts.result.has_value());
    EXPECT_STREQ(name(*facts.result), name(c.result));
    EXPECT_EQ(facts.message, c.message);
}

// The pass limit is spelt out as a number, not as the driver's constant, so
// that a changed limit shows.
INSTANTIATE_TEST_SUITE_P(
    Runs, DriverEnds,
    ::testing::Values(EndCase{"BadImage",
                              {},
                              false,
                              "",
                              1,
                              0,
                              5s,
                              RunResult::failed,
                              "the carried image is not valid"},
                      EndCase{"NeverFound",
                              {},
                              true,
                              "B\ncan't find correct communication port\n",
                              1,
                              1,
                              5s,
                              RunResult::not_found,
                              "can't find correct communication port"},
                      EndCase{"UpdaterOnlyThenGone",
                              {V::updater},
                              true,
                              "hmac\nunable to update firmware updater\n",
                              1,
                              1000,
                              5s,
                              RunResult::stage_missing,
                              "unable to update firmware updater"},
                      EndCase{"MainOnlyThenGone",
                              {V::main_app},
                              true,
                              "hmac\nunable to update main code and fpga core\n",
                              1,
                              1000,
                              5s,
                              RunResult::stage_missing,
                              "unable to update main code and fpga core"},
                      // Both written, but the device never came back through its updater:
                      // nothing failed, so no verdict and no pause; an update all the same.
                      EndCase{"BothWrittenStillInMainApplication",
                              {V::updater, V::main_app},
                              true,
                              "Sending fwupdater hmac\n",
                              0,
                              1000,
                              1s,
                              RunResult::updated,
                              ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With --verify the run ends once its unit has answered again, or failed
// when it answers from its updater, another unit answers or nothing does for
// 30 s from the end of the last visit. Every run here completes its update
// in three passes (the last visit ends at 2 s, the pause after it included
// in the 30 s); the rest of the script is what the verifying passes find.
struct VerifyCase {
    const char* name;
    std::deque<V> after;  // what the passes after the update find
    int status;
    RunResult result;
    std::string message;
    std::optional<double> returned_after;
    int passes;
    std::chrono::milliseconds slept;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverVerifies : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(DriverVerifies, WaitsForItsUnitToComeBack) {
    const VerifyCase& c = GetParam();
    std::deque<V> script = {V::main_app, V::none, V::updater};
    script.insert(script.end(), c.after.begin(), c.after.end());
    ScriptedRun run(script);
    EXPECT_EQ(run.run(true), c.status);
    const RunFacts facts = run.facts();
    ASSERT_TRUE(facts.result.has_value());
    EXPECT_STREQ(name(*facts.result), name(c.result));
    EXPECT_EQ(facts.message, c.message);
    EXPECT_EQ(facts.returned_after, c.returned_after);
    EXPECT_EQ(facts.passes, c.passes);
    EXPECT_EQ(run.passes, c.passes);
    EXPECT_EQ(run.slept(), c.slept);
    EXPECT_TRUE(facts.updater_written && facts.maindata_written);
    EXPECT_FALSE(facts.port_lost);
    if (c.status != 0) {
        EXPECT_TRUE(run.err.ends_with(" " + c.message + "\n")) << run.err;
    }
    // The unit found back got its prompt asked and nothing more.
    if (run.devices.size() == 3) {
        EXPECT_EQ(run.devices[2]->sim->received(), Bytes{});
    }
    EXPECT_EQ(facts.other_serial,
              c.after.back() == V::other ? std::optional<std::string>("SN-B") : std::nullopt);
}

std::deque<V> none_then(int nones, V found) {
    std::deque<V> script(static_cast<std::size_t>(nones), V::none);
    script.push_back(found);
    return script;
}

const char* const not_back = "did not come back in 30 s after its update";

INSTANTIATE_TEST_SUITE_P(
    Runs, DriverVerifies,
    ::testing::Values(VerifyCase{"BackInItsMainApplication", none_then(1, V::main_app), 0,
                                 RunResult::updated, "", 2.0, 5, 4s},
                      VerifyCase{"BackAtTheLastPassWithinThirtySeconds", none_then(29, V::main_app),
                                 0, RunResult::updated, "", 30.0, 33, 32s},
                      VerifyCase{"NeverBack", none_then(29, V::none), 1, RunResult::failed,
                                 not_back, std::nullopt, 33, 32s},
                      VerifyCase{"BackInItsUpdater", none_then(0, V::updater), 1, RunResult::failed,
                                 "came back in its updater", std::nullopt, 4, 3s},
                      VerifyCase{"AnotherUnitInItsPlace", none_then(2, V::other), 1,
                                 RunResult::failed, "USB path 1-1 now holds another unit",
                                 std::nullopt, 6, 5s}),
    [](const auto& info) { return std::string(info.param.name); });

// A step that fails because the device went away (its port hung up) is told
// apart from one the device answered wrongly or not at all.
TEST(Driver, TellsALostPortFromTheProtocolsAnswers) {
    for (const auto& [visit, lost] : {std::pair{V::hang_up, true}, std::pair{V::mute, false}}) {
        SCOPED_TRACE(lost ? "hung up" : "mute");
        ScriptedRun run({visit});
        EXPECT_EQ(run.run(), 1);
        const RunFacts facts = run.facts();
        EXPECT_EQ(facts.result, RunResult::failed);
        EXPECT_EQ(facts.port_lost, lost) << facts.message;
        if (!lost) {
            EXPECT_EQ(facts.message, wrong_answer_text);
        }
    }
}

// A port list that changes from pass to pass; counts the passes.
class PortsByPass final : public PortEnumerator {
  public:
    explicit PortsByPass(std::function<std::vector<PortInfo>(int pass)> lists)
        : lists_(std::move(lists)) {}
    PortList list_ports() const override {
        last_ = lists_(calls++);
        return {last_, Error()};
    }
    DeviceIdentity identity_of(int fd) const override { return identity_by_node(fd, last_); }
    mutable int calls = 0;

  private:
    std::function<std::vector<PortInfo>(int)> lists_;
    mutable std::vector<PortInfo> last_;
};

// After its first visit the device comes back on another USB socket. That
// socket may hold another device of the same kind, so the run does not
// follow: every later pass finds nothing, and the passes run out with main
// code and FPGA core missing. Real discovery over ptys; the clock is the
// test's, so the thousand passes take no time.
TEST(Driver, DoesNotFollowTheDeviceToAnotherSocket) {
    const FirmWare fw = carried_firmware();
    Pty socket, other_socket;
    SimConfig main_app;
    main_app.expected = fw;
    SimDevice device(socket.master(), main_app);
    SimConfig updater;
    updater.program = Program::updater;
    updater.expected = fw;
    SimDevice back_elsewhere(other_socket.master(), updater);
    const PortsByPass ports([&](int pass) {
        return std::vector{pass == 0 ? device_port(socket.slave_path(), "1-1")
                                     : device_port(other_socket.slave_path(), "1-2")};
    });

    Platform platform;
    platform.load_firmware = [] { return load_firmware(); };
    platform.findport = [&](const DeviceIdentity& unit, const Reserver& reserve) {
        return serial_findport(ports, unit, reserve);
    };
    std::chrono::milliseconds slept{0};
    platform.sleep = [&](std::chrono::milliseconds d) { slept += d; };
    ConsoleCapture console;
    const int status = run_updater(platform);
    const std::string out = console.take().out;

    EXPECT_EQ(status, 1);
    EXPECT_EQ(ports.calls, 1000);
    EXPECT_EQ(out, "firmware leng: 211240B\nFound port: " + socket.slave_path() +
                       "\nport: " + socket.slave_path() + " - main app\n" + main_cycle_out +
                       "unable to update main code and fpga core\n");
    EXPECT_EQ(slept, 1000 * 1s + 5s);
    EXPECT_EQ(back_elsewhere.received(), Bytes{});
    const auto events = back_elsewhere.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "port open"), 0);
}

// A socket whose lock file refuses the run is never touched, and one line on
// stderr names the file. Given with --usb-path, it ends the run at once as
// failed, before the image is looked at; otherwise discovery passes it over
// and looks at the next socket (where nothing answers).
TEST(Driver, ARefusedSocketIsLeftAlone) {
    const std::string why =
        "cannot use /run/lock/firmware_updater-1-1.lock: a FIFO, not a "
        "regular file";
    for (const std::string usb_path : {"1-1", ""}) {
        SCOPED_TRACE("--usb-path '" + usb_path + "'");
        Pty refused, silent;
        SimConfig main_app;
        main_app.expected = carried_firmware();
        SimDevice device(refused.master(), main_app);
        const FixedPorts ports(
            {device_port(refused.slave_path(), "1-1"), device_port(silent.slave_path(), "1-2")});
        Platform platform;
        platform.load_firmware = [] { return load_firmware(); };
        int searches = 0;
        platform.findport = [&](const DeviceIdentity& unit, const Reserver& reserve) {
            ++searches;
            return serial_findport(ports, unit, reserve);
        };
        platform.reserve = [&](const std::string& at) {
            Reserve asked;
            asked.outcome = at == "1-1" ? Reserve::refused : Reserve::reserved;
            if (at == "1-1") {
                asked.error = Error::failure(why);
            }
            return asked;
        };
        platform.sleep = [](std::chrono::milliseconds) {};
        RunReport report;
        ConsoleCapture console;
        const int status = run_updater(platform, usb_path, report);
        const auto text = console.take();

        EXPECT_EQ(status, 1);
        EXPECT_EQ(text.err, "firmware_updater: USB socket not reserved: " + why + "\n");
        const auto events = device.events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "port open"), 0);
        const RunFacts facts = report.snapshot();
        if (usb_path.empty()) {
            EXPECT_EQ(text.out, "firmware leng: 211240B\nFound port: " + silent.slave_path() +
                                    "\ncan't find correct communication port\n");
            EXPECT_EQ(facts.result, RunResult::not_found);
        } else {
            EXPECT_EQ(searches, 0);
            EXPECT_EQ(text.out, "");
            EXPECT_EQ(facts.result, RunResult::failed);
            EXPECT_EQ(facts.message, "USB socket not reserved: " + why);
        }
    }
}

}  // namespace
}  // namespace fwu::test
