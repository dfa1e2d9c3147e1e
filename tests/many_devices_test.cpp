// The real program on a mocked machine with two devices of the same kind
// attached, each on a USB socket of its own and each simulated apart: a run
// updates one device whole and leaves the other alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Two devices: ttyACM0 at USB path 1-1, ttyACM1 at 1-2, each restarting
// between visits as a real one does (off the port list for a while).
class TwoDevices {
  public:
    TwoDevices(Program first, Program second, std::vector<Misbehaviour> second_misbehaves = {}) {
        add("ttyACM0", first, {});
        add("ttyACM1", second, std::move(second_misbehaves));
    }

    ProcessResult run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), FWU_PROGRAM);
        return run_process(args, 60s, machine.child_env());
    }

    // Whether the tool has opened the device's port at all. Every probe
    // drains the line, which closes and reopens it.
    static bool touched(const SimDevice& device) {
        const auto events = device.events();
        return !device.received().empty() ||
               std::count(events.begin(), events.end(), "port open") != 0;
    }

    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<SimDevice>> devices;

  private:
    void add(const std::string& tty, Program program, std::vector<Misbehaviour> misbehaviours) {
        paths.push_back(machine.add_usb_serial(tty, "0483", "5740"));
        SimConfig config;
        config.program = program;
        config.misbehaviours = std::move(misbehaviours);
        config.expected = fw;
        config.restart_time = 1200ms;
        config.on_presence = [this, tty](bool present) {
            if (present) {
                machine.restore(tty);
            } else {
                machine.hide(tty);
            }
        };
        devices.push_back(
            std::make_unique<SimDevice>(machine.master_fd(paths.back()), std::move(config)));
    }
};

std::vector<Visit> visits_from(Program start) {
    if (start == Program::main_app) {
        return {Visit::main_app, Visit::updater};
    }
    return {Visit::updater, Visit::main_app, Visit::switch_only};
}

struct Attached {
    const char* name;
    Program first, second;
    std::vector<std::string> args;
    int updated;  // which device the run must update: 0 or 1, -1 for neither
};

void PrintTo(const Attached& c, std::ostream* os) {
    *os << c.name;
}

class TwoAttached : public ::testing::TestWithParam<Attached> {};

TEST_P(TwoAttached, OneRunUpdatesOneDeviceWholeAndLeavesTheOtherAlone) {
    const Attached& c = GetParam();
    TwoDevices bench(c.first, c.second);
    const auto result = bench.run(c.args);
    ASSERT_FALSE(result.timed_out);

    if (c.updated < 0) {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "firmware leng: 211240B\ncan't find correct communication port\n");
        EXPECT_FALSE(TwoDevices::touched(*bench.devices[0]));
        EXPECT_FALSE(TwoDevices::touched(*bench.devices[1]));
        return;
    }
    // Without a path, the run takes whichever device the machine lists and
    // answers first; it must then stay with it.
    std::size_t updated = static_cast<std::size_t>(c.updated);
    if (c.args.empty() &&
        result.out.find("port: " + bench.paths[1]) < result.out.find("port: " + bench.paths[0])) {
        updated = 1;
    }
    const SimDevice& device = *bench.devices[updated];
    const SimDevice& other = *bench.devices[1 - updated];
    const Program start = updated == 0 ? c.first : c.second;
    const ExpectedRun expect = expected_run(bench.fw, visits_from(start), bench.paths[updated]);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(without_found_lines(result.out, bench.paths[updated]), expect.out);
    EXPECT_EQ(result.err, expect.err);
    EXPECT_EQ(device.received(), expect.wire);
    EXPECT_FALSE(device.violated());
    EXPECT_FALSE(TwoDevices::touched(other)) << "the other device was opened";
}

INSTANTIATE_TEST_SUITE_P(
    BlackBox, TwoAttached,
    ::testing::Values(
        Attached{"BothInTheMainApplication", Program::main_app, Program::main_app, {}, 0},
        Attached{"OneInEachProgram", Program::main_app, Program::updater, {}, 0},
        Attached{"OneInEachProgramTheUpdaterFirst", Program::updater, Program::main_app, {}, 0},
        Attached{"TheSecondByItsPath", Program::main_app, Program::main_app, {"-p", "1-2"}, 1},
        Attached{"NoDeviceOnThePath", Program::main_app, Program::updater, {"--usb-path=1-3"}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Two runs side by side, each given its device's path: each updates its
// own device whole and never opens the other's.
TEST(BlackBox, TwoRunsSideBySideEachWithItsPath) {
    TwoDevices bench(Program::main_app, Program::updater);
    Process first({FWU_PROGRAM, "--usb-path", "1-1"}, bench.machine.child_env());
    Process second({FWU_PROGRAM, "--usb-path", "1-2"}, bench.machine.child_env());
    const auto results = std::vector{first.wait(60s), second.wait(60s)};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ASSERT_FALSE(results[i].timed_out);
        EXPECT_EQ(results[i].exit_status, 0);
        const ExpectedRun expect = expected_run(
            bench.fw, visits_from(i == 0 ? Program::main_app : Program::updater), bench.paths[i]);
        EXPECT_EQ(without_found_lines(results[i].out, bench.paths[i]), expect.out);
        EXPECT_EQ(bench.devices[i]->received(), expect.wire);
        EXPECT_FALSE(bench.devices[i]->violated());
    }
}

// The example for a bench of devices: --all with a log per run in the
// current directory; it names the run that failed and its log.
TEST(Example, UpdateAllRunsOnePerDeviceAndNamesTheFailed) {
    TwoDevices bench(
        Program::main_app, Program::updater,
        {{.at = Await::packet_ack, .section = 1, .packet = 3, .kind = Misbehaviour::silent}});
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-update-all-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto env = bench.machine.child_env();
    env.push_back("FIRMWARE_UPDATER=" FWU_PROGRAM);
    const auto result = run_process({"/bin/sh", "-c", "cd \"$1\" && exec sh \"$2\"", "sh",
                                     dir.string(), FWU_SOURCE_DIR "/examples/update-all"},
                                    90s, env);
    // The event lines, by their fields: USB path, event, details.
    std::vector<std::string> events;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        events.push_back(line.substr(line.find('\t') + 1));
    }
    std::string failed_log;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("1-2-")) {
            std::ifstream in(entry.path());
            failed_log = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    const auto logs = std::distance(std::filesystem::directory_iterator(dir), {});
    std::filesystem::remove_all(dir);

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(logs, 2);
    const auto has = [&](const std::string& prefix) {
        return std::count_if(events.begin(), events.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(has("1-1\t-\tupdated\t"), 1) << result.out;
    EXPECT_EQ(has("1-2\t-\tfailed\tSerial communcation error (received no answer) !!!\t./1-2-"), 1)
        << result.out;
    EXPECT_EQ(has("-\t-\tsummary\tupdated 1, failed 1\t1-2"), 1) << result.out;
    EXPECT_NE(failed_log.find("Serial communcation error (received no answer) !!!"),
              std::string::npos)
        << failed_log;
    Bytes whole = wire_bytes(main_app_visit(bench.fw));
    append(whole, wire_bytes(updater_visit(bench.fw)));
    EXPECT_EQ(bench.devices[0]->received(), whole);
}

}  // namespace
}  // namespace fwu::test
