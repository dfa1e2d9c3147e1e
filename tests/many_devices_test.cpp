// The real program on a mocked machine with two devices of the same kind
// attached, each on a USB socket of its own and each simulated apart: a run
// updates one device whole and leaves the other alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/socket_locks.h"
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

// The README's example for a bench of devices, run in a directory of its
// own with the program under the mock.
class UpdateAll {
  public:
    explicit UpdateAll(const MockedMachine& machine)
        : dir_(std::filesystem::temp_directory_path() /
               ("fwu-update-all-" + std::to_string(getpid()))),
          env_(machine.child_env()) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        env_.push_back("FIRMWARE_UPDATER=" FWU_PROGRAM);
    }
    ~UpdateAll() { std::filesystem::remove_all(dir_); }
    UpdateAll(const UpdateAll&) = delete;
    UpdateAll& operator=(const UpdateAll&) = delete;

    ProcessResult run() {
        return run_process({"/bin/sh", "-c", "cd \"$1\" && exec sh \"$2\"", "sh", dir_.string(),
                            FWU_SOURCE_DIR "/examples/update-all"},
                           90s, env_);
    }

    // The logs it left, by name.
    std::map<std::string, std::string> logs() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::ifstream in(entry.path());
            found[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
        return found;
    }

  private:
    std::filesystem::path dir_;
    std::vector<std::string> env_;
};

// One run per attached device, without options, each with its own log; each
// result names the device by its USB path and the log, and a failed run
// makes the whole fail.
TEST(Example, UpdateAllRunsOnePerDeviceAndNamesTheFailed) {
    TwoDevices bench(
        Program::main_app, Program::updater,
        {{.at = Await::packet_ack, .section = 1, .packet = 3, .kind = Misbehaviour::silent}});
    UpdateAll script(bench.machine);
    const auto result = script.run();
    const auto logs = script.logs();

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(logs.size(), 2u);
    ASSERT_TRUE(logs.count("update-1.log") == 1 && logs.count("update-2.log") == 1);
    // Which run takes which device is the runs' race: the logs tell.
    const bool first_updated =
        logs.at("update-1.log").find("Sending fpga core hmac\n") != std::string::npos;
    const std::string good = first_updated ? "update-1.log" : "update-2.log";
    const std::string bad = first_updated ? "update-2.log" : "update-1.log";
    EXPECT_NE(logs.at(good).find("port: /dev/ttyACM0 - main app\n"), std::string::npos)
        << logs.at(good);
    EXPECT_NE(logs.at(bad).find("Serial communcation error (received no answer) !!!"),
              std::string::npos)
        << logs.at(bad);
    // The failing run ends seconds before the other (a packet's time-out
    // in its first visit against two visits and a restart): it is told
    // first, not held back behind the slower.
    const std::string failed = "1-2: FAILED with exit status 1, see " + bad + "\n";
    const std::string updated = "1-1: updated (" + good + ")\n";
    EXPECT_EQ(result.out, "updating 2 device(s): 1-1 1-2\n" + failed + updated);
    Bytes whole = wire_bytes(main_app_visit(bench.fw));
    append(whole, wire_bytes(updater_visit(bench.fw)));
    EXPECT_EQ(bench.devices[0]->received(), whole);
}

// A device whose socket another run holds is left to it: one run for the
// other device, which takes that one.
TEST(Example, UpdateAllLeavesADeviceThatAnotherRunIsUpdating) {
    TwoDevices bench(Program::main_app, Program::main_app);
    const Reserve other_run = SocketLocks(bench.machine.lock_dir()).reserve("1-1");
    ASSERT_EQ(other_run.outcome, Reserve::reserved) << other_run.error.text();
    UpdateAll script(bench.machine);
    const auto result = script.run();
    const auto logs = script.logs();

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "1-1: left alone, process " + std::to_string(getpid()) +
                              " is updating it\n"
                              "updating 1 device(s): 1-2\n"
                              "1-2: updated (update-1.log)\n");
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_FALSE(TwoDevices::touched(*bench.devices[0]));
    Bytes whole = wire_bytes(main_app_visit(bench.fw));
    append(whole, wire_bytes(updater_visit(bench.fw)));
    EXPECT_EQ(bench.devices[1]->received(), whole);
}

// Nothing to update is a failure too, said on stderr, and no run starts.
struct NoRun {
    const char* name;
    void (*prepare)(MockedMachine&);
    std::string err;
};

void PrintTo(const NoRun& c, std::ostream* os) {
    *os << c.name;
}

class UpdateAllWithoutRuns : public ::testing::TestWithParam<NoRun> {};

TEST_P(UpdateAllWithoutRuns, FailsAndStartsNone) {
    MockedMachine machine;
    machine.add_plain_serial("ttyS0");
    machine.add_usb_serial("ttyUSB0", "0403", "6001");  // not the device
    GetParam().prepare(machine);
    UpdateAll script(machine);
    const auto result = script.run();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_TRUE(script.logs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Example, UpdateAllWithoutRuns,
    ::testing::Values(
        NoRun{"NothingAttached", [](MockedMachine&) {}, "update-all: no device to update\n"},
        NoRun{"TheListFails",
              [](MockedMachine& machine) {
                  // A class directory that is a file: no tty can be listed.
                  const std::string class_dir = machine.root_dir() + "/sys/class";
                  std::filesystem::remove_all(class_dir);
                  std::ofstream(class_dir) << "not a directory\n";
              },
              "firmware_updater: Error while enumerating serial ports: not a directory\n"
              "update-all: cannot list the devices\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
