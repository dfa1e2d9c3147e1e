// The real program on a mocked machine with two devices of the same kind
// attached, each on a USB socket of its own and each simulated apart: a run
// updates one device whole and leaves the other alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/socket_locks.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/mocked_device.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Two devices: ttyACM0 at USB path 1-1, ttyACM1 at 1-2, each restarting
// between visits as a real one does (off the port list for a while).
class TwoDevices {
  public:
    TwoDevices(Program first, Program second, std::vector<Misbehaviour> second_misbehaves = {},
               std::vector<Misbehaviour> first_misbehaves = {}) {
        add("ttyACM0", first, std::move(first_misbehaves));
        add("ttyACM1", second, std::move(second_misbehaves));
    }

    ProcessResult run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), FWU_PROGRAM);
        return run_process(args, 60s, machine.child_env());
    }

    ~TwoDevices() {
        for (auto& device : devices) {
            device->stop();  // no hook runs once the hooks are gone
        }
    }
    TwoDevices(const TwoDevices&) = delete;
    TwoDevices& operator=(const TwoDevices&) = delete;

    // Calls `hook` on device `n`'s thread with each event it logs from now on.
    void on_event(std::size_t n, std::function<void(const std::string&)> hook) {
        std::lock_guard guard(hooks_mutex_);
        hooks_[n] = std::move(hook);
    }

    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<SimDevice>> devices;

  private:
    void add(const std::string& tty, Program program, std::vector<Misbehaviour> misbehaviours) {
        const std::size_t n = paths.size();
        paths.push_back(machine.add_usb_serial(tty, "0483", "5740", "SN-" + std::to_string(n)));
        SimConfig config = restarting_device(machine, tty, program, fw, std::move(misbehaviours));
        config.on_event = [this, n](const std::string& event) {
            std::lock_guard guard(hooks_mutex_);
            if (hooks_[n]) {
                hooks_[n](event);
            }
        };
        devices.push_back(
            std::make_unique<SimDevice>(machine.master_fd(paths.back()), std::move(config)));
    }

    std::mutex hooks_mutex_;
    std::function<void(const std::string&)> hooks_[2];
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
        EXPECT_FALSE(opened(*bench.devices[0]));
        EXPECT_FALSE(opened(*bench.devices[1]));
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
    EXPECT_FALSE(opened(other)) << "the other device was opened";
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

// The node a run opens may lead to another device by the time it opens it:
// a device that drops off leaves its name free, and the kernel gives it to
// the next device that comes. Here the run's device (at 1-1, in its main
// application) loses its node to the device at 1-2 (in its updater, which
// would take main code and FPGA core from anyone) while the run has the
// port closed. No byte may reach the other device, whether the run was
// given its device's path or found the device by itself.
struct NodeTaken {
    const char* name;
    std::vector<std::string> args;
    std::vector<Misbehaviour> misbehaves;  // of the run's device
    const char* when;                      // the run's device's event after which it happens
    std::string out;                       // after "firmware leng" and "Found port"
    std::string fatal;                     // the fatal line's text, "" for none
    bool other_socket_held = false;        // by another run, all along
};

void PrintTo(const NodeTaken& c, std::ostream* os) {
    *os << c.name;
}

class NodeTakenByAnother : public ::testing::TestWithParam<NodeTaken> {};

TEST_P(NodeTakenByAnother, NoByteReachesTheOtherDevice) {
    const NodeTaken& c = GetParam();
    TwoDevices bench(Program::main_app, Program::updater, {}, c.misbehaves);
    std::optional<Reserve> other_run;
    if (c.other_socket_held) {
        other_run = SocketLocks(bench.machine.lock_dir()).reserve("1-2");
        ASSERT_EQ(other_run->outcome, Reserve::reserved) << other_run->error.text();
    }
    std::atomic<bool> armed{c.when[0] == '\0'}, moved{false};
    bench.on_event(0, [&](const std::string& event) {
        if (event == c.when) {
            armed = true;
        } else if (event == "port closed" && armed && !moved.exchange(true)) {
            bench.machine.point_node_at("ttyACM0", "ttyACM1");
        }
    });
    const auto result = bench.run(c.args);
    EXPECT_FALSE(result.timed_out);  // as when it goes on with the other device
    EXPECT_TRUE(moved);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "firmware leng: 211240B\nFound port: /dev/ttyACM0\n" + c.out);
    if (!c.fatal.empty()) {
        EXPECT_THAT(result.err, ::testing::EndsWith(" " + c.fatal + "\n"));
    }
    EXPECT_EQ(bench.devices[1]->received(), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    BlackBox, NodeTakenByAnother,
    ::testing::Values(
        // At the probe's first drain: the port does not open again, and
        // discovery finds nothing.
        NodeTaken{"AtTheProbesDrain",
                  {"--usb-path", "1-1"},
                  {},
                  "",
                  "can't find correct communication port\n",
                  "",
                  false},
        // At the reopen after a time-out mid-section: the section fails as
        // on a device that is gone.
        NodeTaken{
            "AfterATimeOutMidSection",
            {"--usb-path", "1-1"},
            {{.at = Await::packet_ack, .section = 0, .packet = 3, .kind = Misbehaviour::silent}},
            "misbehave silent packet_ack",
            "port: /dev/ttyACM0 - main app\nSending fwupdater data\n",
            "Serial communcation error (received no answer) !!!",
            false},
        // A run that takes its device by itself, at the probe's first
        // drain: the other device's socket is another run's, so the run
        // passes it over and finds nothing.
        NodeTaken{"AtTheProbesDrainFoundByItself",
                  {},
                  {},
                  "",
                  "can't find correct communication port\n",
                  "",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs started without options share out the devices: each reserves the
// socket of the device it takes, which the other then passes over.
TEST(BlackBox, TwoRunsWithoutOptionsUpdateTwoDevices) {
    TwoDevices bench(Program::main_app, Program::main_app);
    Process first({FWU_PROGRAM}, bench.machine.child_env());
    Process second({FWU_PROGRAM}, bench.machine.child_env());
    const auto results = std::vector{first.wait(60s), second.wait(60s)};
    std::vector<std::string> ports;
    for (const auto& result : results) {
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        const auto at = result.out.find("\nport: ");
        ASSERT_NE(at, std::string::npos) << result.out;
        const auto from = at + 7;
        const std::string port = result.out.substr(from, result.out.find(' ', from) - from);
        EXPECT_EQ(without_found_lines(result.out, port),
                  expected_run(bench.fw, visits_from(Program::main_app), port).out);
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, bench.paths);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bench.devices[i]->received(),
                  expected_run(bench.fw, visits_from(Program::main_app), bench.paths[i]).wire);
        EXPECT_FALSE(bench.devices[i]->violated());
    }
}

std::size_t opens(const SimDevice& device) {
    const auto events = device.events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), "port open"));
}

// A socket stays reserved while its run lives, whatever the run is doing,
// and not a moment longer, however the run ends. Meanwhile --list names the
// holder, and a run for that socket gives up at once without touching it.
TEST(BlackBox, AReservedSocketIsRefusedUntilItsHolderEnds) {
    // The holder waits 4 s for the first section's start to be acknowledged.
    TwoDevices bench(Program::main_app, Program::main_app, {},
                     {{.at = Await::start_ack, .kind = Misbehaviour::late, .delay = 4000ms}});
    Process holder({FWU_PROGRAM, "-p", "1-1"}, bench.machine.child_env());
    ASSERT_TRUE(bench.devices[0]->wait_for_event("echo", 10s));
    const std::string pid = std::to_string(holder.pid());

    const auto listed = bench.run({"--list"});
    EXPECT_EQ(listed.out, "/dev/ttyACM0\t1-1\tSN-0\t" + pid + "\n/dev/ttyACM1\t1-2\tSN-1\t-\n");

    const std::size_t opened = opens(*bench.devices[0]);
    const auto refused = bench.run({"--usb-path", "1-1"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "firmware_updater: USB path 1-1 is being updated by process " + pid + "\n");
    EXPECT_LT(refused.elapsed, 2s);
    EXPECT_EQ(opens(*bench.devices[0]), opened);
    // Nor does a run that cannot see the holder's pid (in a pid namespace of
    // its own) take the socket for free.
    const auto unseen = run_process(
        {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", FWU_PROGRAM, "--usb-path", "1-1"},
        60s, bench.machine.child_env());
    EXPECT_EQ(unseen.exit_status, 1);
    EXPECT_EQ(unseen.err, "firmware_updater: USB path 1-1 is being updated by another process\n");
    EXPECT_EQ(opens(*bench.devices[0]), opened);

    // Killed outright, the holder leaves nothing behind.
    kill(holder.pid(), SIGKILL);
    (void)holder.wait(10s);
    const auto after = bench.run({"--list"});
    EXPECT_EQ(after.out, "/dev/ttyACM0\t1-1\tSN-0\t-\n/dev/ttyACM1\t1-2\tSN-1\t-\n");
    // The next run for the socket goes to the device (which, cut off
    // mid-section, need not answer it).
    const auto next = bench.run({"-p", "1-1"});
    EXPECT_EQ(next.err.find("is being updated"), std::string::npos) << next.err;
    EXPECT_NE(next.out.find("Found port: /dev/ttyACM0\n"), std::string::npos) << next.out;
}

// A FIFO that another user planted under the socket's lock file neither
// holds the run up nor lets it go on unreserved: the run names the file and
// ends without opening the device's port.
TEST(BlackBox, APlantedLockFileRefusesTheRun) {
    TwoDevices bench(Program::main_app, Program::main_app);
    const std::string lock = "/run/lock/firmware_updater-1-1.lock";
    ASSERT_EQ(mkfifo((bench.machine.lock_dir() + "/firmware_updater-1-1.lock").c_str(), 0666), 0);
    const auto refused = bench.run({"-p", "1-1"});
    ASSERT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_LT(refused.elapsed, 10s);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "firmware_updater: USB socket not reserved: cannot use " + lock +
                               ": a FIFO, not a regular file\n");
    EXPECT_FALSE(opened(*bench.devices[0]));
}

// A run without options reserves the socket of the device it takes and
// keeps it through the device's restart between its visits, while nothing
// is on the socket: a run for that socket started then gives up at once,
// naming the holder, and does not get in its way.
TEST(BlackBox, ARunWithoutOptionsKeepsItsSocketThroughTheRestart) {
    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740", "SN-0");
    SimConfig config = restarting_device(machine, "ttyACM0", Program::main_app, fw);
    config.restart_time = 7s;  // room for the second run in the gap
    SimDevice device(machine.master_fd(path), std::move(config));
    Process holder({FWU_PROGRAM}, machine.child_env());
    ASSERT_TRUE(device.wait_for_event("restart updater", 30s));
    // Past the pause after the first visit: the passes that find nothing.
    std::this_thread::sleep_for(2500ms);

    const auto refused = run_process({FWU_PROGRAM, "--usb-path", "1-1"}, 30s, machine.child_env());
    EXPECT_FALSE(device.wait_for_event("back updater", 0ms)) << "not within the restart";
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "firmware_updater: USB path 1-1 is being updated by process " +
                               std::to_string(holder.pid()) + "\n");
    EXPECT_LT(refused.elapsed, 2s);

    const auto result = holder.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(device.received(), expected_run(fw, visits_from(Program::main_app), path).wire);
}

// Where no reservation can be had, the run says so once and goes on.
TEST(BlackBox, WithoutAPlaceForReservationsTheRunGoesOn) {
    TwoDevices bench(Program::main_app, Program::updater);
    bench.machine.make_lock_dir_read_only();
    const auto result = bench.run({"-p", "1-1"});
    EXPECT_EQ(result.exit_status, 0);
    const std::string said =
        "firmware_updater: USB socket not reserved: cannot use "
        "/run/lock/firmware_updater-1-1.lock: read-only file system\n";
    EXPECT_EQ(result.err.substr(0, said.size()), said);
    EXPECT_EQ(result.err.find("not reserved", said.size()), std::string::npos);
    EXPECT_EQ(bench.devices[0]->received(),
              expected_run(bench.fw, visits_from(Program::main_app), bench.paths[0]).wire);
}

// The README's example for a bench of devices: one run per attached device,
// side by side, each with its own log; it names the run that failed.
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

// The event lines without their time: USB path, serial, event, details.
std::vector<std::string> untimed(const std::string& out) {
    std::vector<std::string> lines;
    for (const Fields& f : event_lines(out)) {
        std::string line;
        for (std::size_t i = 1; i < f.size(); ++i) {
            line += (i > 1 ? "\t" : "") + f[i];
        }
        lines.push_back(line);
    }
    return lines;
}

// One run per attached device, side by side, each with its own log named
// for its socket; the failed run is named with its message and log, and
// makes the whole fail. The updated unit is asked for its prompt once more
// when it is back (a station's runs verify).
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
    const std::string good = logs.begin()->first, bad = std::next(logs.begin())->first;
    EXPECT_TRUE(good.starts_with("1-1-") && bad.starts_with("1-2-")) << good << " " << bad;
    EXPECT_NE(logs.at(good).find("port: /dev/ttyACM0 - main app\n"), std::string::npos)
        << logs.at(good);
    EXPECT_NE(logs.at(bad).find("Serial communcation error (received no answer) !!!"),
              std::string::npos)
        << logs.at(bad);
    // The failing run ends seconds before the other (a packet's time-out
    // in its first visit against two visits, the restarts after them and
    // the pauses between passes): it is told first, not held back behind
    // the slower.
    // Each run is told started when it has met its device, which on a busy
    // machine may come for the other run only after the failing one ended.
    auto lines = untimed(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    const auto updated = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("1-1\tSN-0\tupdated\t");
    });
    ASSERT_NE(updated, lines.end()) << result.out;
    updated->erase(updated->rfind('\t'));  // its wall time
    const std::string failed =
        "1-2\tSN-1\tfailed\tSerial communcation error (received no answer) !!!\t./" + bad;
    EXPECT_THAT(std::vector(lines.begin(), lines.end() - 1),
                ::testing::UnorderedElementsAre("1-1\tSN-0\tstarted\tmain application",
                                                "1-2\tSN-1\tstarted\tupdater", failed,
                                                "1-1\tSN-0\tupdated"))
        << result.out;
    EXPECT_LT(std::find(lines.begin(), lines.end(), failed) - lines.begin(),
              updated - lines.begin())
        << result.out;
    EXPECT_EQ(lines[4], "-\t-\tsummary\tupdated 1, failed 1\t1-2");
    Bytes whole = wire_bytes(main_app_visit(bench.fw));
    append(whole, wire_bytes(updater_visit(bench.fw)));
    append(whole, wire_bytes(verify_visit()));
    EXPECT_EQ(bench.devices[0]->received(), whole);
}

// A device whose socket another run holds is left to it: one run, for the
// other device, verified back.
TEST(Example, UpdateAllLeavesADeviceThatAnotherRunIsUpdating) {
    TwoDevices bench(Program::main_app, Program::main_app);
    const Reserve other_run = SocketLocks(bench.machine.lock_dir()).reserve("1-1");
    ASSERT_EQ(other_run.outcome, Reserve::reserved) << other_run.error.text();
    UpdateAll script(bench.machine);
    const auto result = script.run();
    const auto logs = script.logs();

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto lines = untimed(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0], "1-1\tSN-0\tbusy\tbeing updated by process " + std::to_string(getpid()));
    EXPECT_EQ(lines[1], "1-2\tSN-1\tstarted\tmain application");
    EXPECT_EQ(lines[3], "-\t-\tsummary\tupdated 1, failed 0\t-");
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_FALSE(opened(*bench.devices[0]));
    Bytes whole = wire_bytes(main_app_visit(bench.fw));
    append(whole, wire_bytes(updater_visit(bench.fw)));
    append(whole, wire_bytes(verify_visit()));
    EXPECT_EQ(bench.devices[1]->received(), whole);
}

// Nothing to update is a failure too, and no run starts.
struct NoRun {
    const char* name;
    void (*prepare)(MockedMachine&);
    std::string out;  // without the time
    std::string err;
    int status;  // 3: the station itself could not run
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
    EXPECT_EQ(result.exit_status, GetParam().status);
    EXPECT_EQ(untimed(result.out), GetParam().out.empty()
                                       ? std::vector<std::string>{}
                                       : std::vector<std::string>{GetParam().out});
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_TRUE(script.logs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Example, UpdateAllWithoutRuns,
    ::testing::Values(
        NoRun{"NothingAttached", [](MockedMachine&) {}, "-\t-\tnone attached\t0483:5740", "", 1},
        NoRun{"TheListFails",
              [](MockedMachine& machine) {
                  // A class directory that is a file: no tty can be listed.
                  const std::string class_dir = machine.root_dir() + "/sys/class";
                  std::filesystem::remove_all(class_dir);
                  std::ofstream(class_dir) << "not a directory\n";
              },
              "", "firmware_updater: Error while enumerating serial ports: not a directory\n", 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
