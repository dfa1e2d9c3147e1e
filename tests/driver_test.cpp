#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "driver.h"
#include "image/embedded.h"
#include "protocol/catalogue.h"
#include "support/console_capture.h"
#include "support/pty.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Drives run_updater through its seams: discovery finds what the script
// says, pass after pass (nothing once the script is used up), each device
// simulated over a pty; sleeping only adds up the time it would have taken.
class ScriptedRun {
  public:
    enum Visit { none, main_app, updater };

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
        platform_.findport = [this] { return find(); };
        platform_.sleep = [this](std::chrono::milliseconds d) {
            slept_ += d;
            last_sleep_ = d;
        };
    }

    int run() {
        ConsoleCapture console;
        const int status = run_updater(platform_);
        out = console.take().out;
        return status;
    }

    struct Device {
        Pty pty;
        std::unique_ptr<SimDevice> sim;
    };

    std::string out;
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
        auto device = std::make_unique<Device>();
        SimConfig config;
        config.program = visit == main_app ? Program::main_app : Program::updater;
        config.expected = fw_;
        device->sim = std::make_unique<SimDevice>(device->pty.master(), std::move(config));
        FoundPort found;
        found.sp = std::make_unique<SerialPort>();
        EXPECT_FALSE(found.sp->Open(device->pty.slave_path(), 115200, 1.0));
        found.kind = visit == main_app ? kind_main_app : kind_updater;
        devices.push_back(std::move(device));
        return found;
    }

    std::deque<Visit> script_;
    FirmWare fw_;
    Platform platform_;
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

// Runs that end without completing: what they print last and how they end.
struct EndCase {
    const char* name;
    std::deque<V> script;
    bool good_image;
    std::string verdict;  // the last lines printed
    int status;
    int passes;
    std::chrono::milliseconds last_sleep;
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
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DriverEnds,
    ::testing::Values(
        EndCase{"BadImage", {}, false, "", 1, 0, 5s},
        EndCase{"NeverFound", {}, true, "B\ncan't find correct communication port\n", 1, 1, 5s},
        EndCase{"UpdaterOnlyThenGone",
                {V::updater},
                true,
                "hmac\nunable to update firmware updater\n",
                1,
                pass_limit,
                5s},
        EndCase{"MainOnlyThenGone",
                {V::main_app},
                true,
                "hmac\nunable to update main code and fpga core\n",
                1,
                pass_limit,
                5s},
        // Both written, but the device never came back through its updater:
        // nothing failed, so no verdict and no pause.
        EndCase{"BothWrittenStillInMainApplication",
                {V::updater, V::main_app},
                true,
                "Sending fwupdater hmac\n",
                0,
                pass_limit,
                1s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
