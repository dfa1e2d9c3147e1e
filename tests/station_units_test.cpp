// The station's unit table end to end: the real station (--all, --watch)
// on a mocked machine, its units simulated over ptys, judged by its lines,
// its record and the bytes each unit received. The station's udev monitor
// hears umockdev's uevents, so this program runs under umockdev's preload
// (support/preloaded_main.cpp sees to it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_wire.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a unit receives from a station's run that verifies: the whole update,
// then the prompt probe of the pass that met it back in its main application.
Bytes verified_update(const FirmWare& fw) {
    Bytes wire = whole_update(fw);
    append(wire, wire_bytes(main_app_visit(fw), 2));
    return wire;
}

std::vector<json> lines_of(const std::string& record) {
    std::vector<json> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The record's lines for the runs on `usb_path`, in order.
std::vector<json> lines_on(const std::vector<json>& lines, const std::string& usb_path) {
    std::vector<json> on;
    for (const json& line : lines) {
        if (line.value("usb_path", json()) == usb_path) {
            on.push_back(line);
        }
    }
    return on;
}

// Two units with one serial number are two units: one after the other on a
// socket (the twin plugged in 1 s after the first left), the second's run is
// labelled again, with when and where the serial number was updated; both
// on two sockets at once, both are updated and one line says the serial
// number is not unique, naming both sockets.
TEST(StationUnits, TwinsWithOneSerialNumberAreEachUpdated) {
    {
        SCOPED_TRACE("one after the other on one socket");
        Bench bench;
        const std::string record = bench.machine.root_dir() + "/records.jsonl";
        bench.start({"--watch", "--record", record});
        std::this_thread::sleep_for(300ms);  // listening
        SimDevice& first = bench.attach("ttyACM0", "TWIN", Program::main_app);
        bench.machine.uevent("ttyACM0", "add");
        ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 90s)) << bench.out.so_far();
        bench.unplug("ttyACM0");
        std::this_thread::sleep_for(1s);
        SimDevice& twin = bench.plug_on("1-1", "ttyACM1", "TWIN");
        ASSERT_TRUE(bench.wait_for("updated", "1-1", 2, 90s)) << bench.out.so_far();
        bench.signal(SIGTERM);
        const ProcessResult result = bench.station->wait(30s);
        const std::string out = bench.out.so_far();
        EXPECT_EQ(result.exit_status, 0) << out;

        const auto started = events_of(out, "started", "1-1");
        ASSERT_EQ(started.size(), 2u) << out;
        EXPECT_EQ(started[0].size(), 5u) << out;  // no label on the first run
        ASSERT_EQ(started[1].size(), 6u) << out;
        EXPECT_EQ(started[1][2], "TWIN");
        EXPECT_TRUE(started[1][5].starts_with("again: updated ")) << started[1][5];
        EXPECT_TRUE(started[1][5].ends_with(" on 1-1")) << started[1][5];
        EXPECT_TRUE(events_of(out, "not free yet").empty()) << out;
        EXPECT_TRUE(events_of(out, "already updated").empty()) << out;
        EXPECT_TRUE(events_of(out, "not unique").empty()) << out;
        EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 2, failed 0") << out;
        EXPECT_EQ(first.received(), verified_update(bench.fw));
        EXPECT_EQ(twin.received(), verified_update(bench.fw));

        const auto lines = lines_of(record);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].at("result"), "updated");
        EXPECT_EQ(lines[0].at("again"), nullptr);
        EXPECT_EQ(lines[1].at("result"), "updated");
        EXPECT_EQ(lines[1].at("serial"), "TWIN");
        ASSERT_TRUE(lines[1].at("again").is_object()) << lines[1].dump();
        EXPECT_EQ(lines[1].at("again").at("usb_path"), "1-1");
        EXPECT_TRUE(lines[1].at("again").at("at").is_string());
        EXPECT_EQ(lines[1].at("retry"), false);
    }
    {
        SCOPED_TRACE("at once on two sockets");
        Bench bench;
        SimDevice& one = bench.attach("ttyACM0", "TWIN", Program::main_app);
        SimDevice& other = bench.attach("ttyACM1", "TWIN", Program::main_app);
        const std::string record = bench.machine.root_dir() + "/records.jsonl";
        bench.start({"--all", "--record", record});
        const ProcessResult result = bench.station->wait(120s);
        const std::string out = bench.out.so_far();
        ASSERT_FALSE(result.timed_out) << out;
        EXPECT_EQ(result.exit_status, 0) << out;
        EXPECT_EQ(events_of(out, "updated", "1-1").size(), 1u) << out;
        EXPECT_EQ(events_of(out, "updated", "1-2").size(), 1u) << out;
        const auto shared = events_of(out, "not unique");
        ASSERT_EQ(shared.size(), 1u) << out;
        ASSERT_EQ(shared[0].size(), 6u) << out;
        EXPECT_EQ(Fields(shared[0].begin() + 2, shared[0].end() - 1),
                  (Fields{"TWIN", "not unique", "serial numbers of these units are not unique"}));
        // Both sockets, in whichever order the station met them.
        EXPECT_TRUE(shared[0][5] == "1-1 1-2" || shared[0][5] == "1-2 1-1") << shared[0][5];
        EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 2, failed 0") << out;
        EXPECT_EQ(one.received(), verified_update(bench.fw));
        EXPECT_EQ(other.received(), verified_update(bench.fw));
        const auto lines = lines_of(record);
        ASSERT_EQ(lines.size(), 2u);
        for (const json& line : lines) {
            EXPECT_EQ(line.at("result"), "updated") << line.dump();
        }
    }
}

// A station stopped and started again with the same --state, the unit it
// updated still in its socket: no byte for it, one "already updated" line
// that says when.
TEST(StationUnits, AStationStartedAgainLeavesTheUnitItUpdatedAlone) {
    Bench bench;
    SimDevice& unit = bench.attach("ttyACM0", "U1", Program::main_app);
    const std::string state = bench.machine.root_dir() + "/station.state";
    bench.start({"--watch", "--state", state});
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 90s)) << bench.out.so_far();
    bench.signal(SIGTERM);
    const ProcessResult first = bench.station->wait(30s);
    ASSERT_FALSE(first.timed_out);
    EXPECT_EQ(first.exit_status, 0) << bench.out.so_far();
    const Bytes before = unit.received();
    EXPECT_EQ(before, verified_update(bench.fw));
    const std::size_t earlier = bench.out.so_far().size();

    bench.start({"--watch", "--state", state});
    ASSERT_TRUE(bench.wait_for("already updated", "1-1", 1, 10s)) << bench.out.so_far();
    std::this_thread::sleep_for(3s);  // whatever the station might still do
    bench.signal(SIGTERM);
    const ProcessResult second = bench.station->wait(30s);
    const std::string out = bench.out.so_far().substr(earlier);
    ASSERT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_status, 0) << out;
    EXPECT_EQ(second.err.find("starting afresh"), std::string::npos) << second.err;
    EXPECT_EQ(unit.received(), before);
    EXPECT_TRUE(events_of(out, "started").empty()) << out;
    const auto already = events_of(out, "already updated");
    ASSERT_EQ(already.size(), 1u) << out;
    ASSERT_EQ(already[0].size(), 6u) << out;
    EXPECT_EQ(already[0][1], "1-1");
    EXPECT_EQ(already[0][2], "U1");
    EXPECT_EQ(already[0][4], "not started again");
    EXPECT_TRUE(already[0][5].starts_with("updated ")) << already[0][5];
    EXPECT_EQ(already[0][5].size(), std::string("updated ").size() + 19) << already[0][5];
}

// A unit swapped in 1 s after the last one left (another serial number) is
// a new unit: its run starts at once, with no "not free yet".
TEST(StationUnits, AUnitSwappedInIsStartedAtOnce) {
    Bench bench;
    bench.start({"--watch"});
    std::this_thread::sleep_for(300ms);  // listening
    bench.attach("ttyACM0", "U1", Program::main_app);
    bench.machine.uevent("ttyACM0", "add");
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 90s)) << bench.out.so_far();
    bench.unplug("ttyACM0");
    std::this_thread::sleep_for(1s);

    const auto plugged = std::chrono::steady_clock::now();
    SimDevice& next = bench.plug_on("1-1", "ttyACM1", "U2");
    const auto deadline = plugged + 10s;
    while (next.received().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto first_byte = std::chrono::steady_clock::now();
    ASSERT_FALSE(next.received().empty()) << bench.out.so_far();
    EXPECT_LT(first_byte - plugged, 1s) << "its first byte came late";

    ASSERT_TRUE(bench.wait_for("updated", "1-1", 2, 90s)) << bench.out.so_far();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    const std::string out = bench.out.so_far();
    EXPECT_EQ(result.exit_status, 0) << out;
    EXPECT_TRUE(events_of(out, "not free yet").empty()) << out;
    const auto started = events_of(out, "started", "1-1");
    ASSERT_EQ(started.size(), 2u) << out;
    EXPECT_EQ(started[1][2], "U2");
    EXPECT_EQ(started[1].size(), 5u) << "a new unit's run carries no label";
    EXPECT_EQ(next.received(), verified_update(bench.fw));
}

// Four units gone together in the middle of their main code for 1 s (a hub's
// glitch), back fresh in their main applications: each run fails for its
// lost port and is retried once, and each retry updates its unit.
TEST(StationUnits, UnitsLostTogetherMidUpdateAreEachRetriedOnce) {
    Bench bench;
    const Misbehaviour gone{
        .at = Await::packet_ack, .section = 1, .packet = 3, .kind = Misbehaviour::vanish};
    const std::vector<std::string> ttys = {"ttyACM0", "ttyACM1", "ttyACM2", "ttyACM3"};
    const std::vector<std::string> usb_paths = {"1-1", "1-2", "1-3", "1-4"};
    for (const std::string& tty : ttys) {
        bench.attach(tty, "G-" + tty, Program::main_app, {gone});
    }
    const std::string record = bench.machine.root_dir() + "/records.jsonl";
    // --watch: a station with --all hears no device after its start, so
    // none comes back to it.
    bench.start({"--watch", "--record", record});
    for (std::size_t i = 0; i < ttys.size(); ++i) {
        ASSERT_TRUE(bench.devices[i]->wait_for_event("vanish", 60s)) << bench.out.so_far();
    }
    std::this_thread::sleep_for(1s);
    std::vector<SimDevice*> back;
    for (const std::string& tty : ttys) {
        back.push_back(&bench.come_back(tty, Program::main_app));
    }
    for (const std::string& usb_path : usb_paths) {
        ASSERT_TRUE(bench.wait_for("updated", usb_path, 1, 120s)) << bench.out.so_far();
    }
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    const std::string out = bench.out.so_far();
    ASSERT_FALSE(result.timed_out) << out;
    EXPECT_EQ(result.exit_status, 0) << out;
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 4, failed 0") << out;
    const auto lines = lines_of(record);
    for (std::size_t i = 0; i < ttys.size(); ++i) {
        const std::string& usb_path = usb_paths[i];
        SCOPED_TRACE(usb_path);
        EXPECT_EQ(events_of(out, "failed", usb_path).size(), 1u) << out;
        const auto started = events_of(out, "started", usb_path);
        ASSERT_EQ(started.size(), 2u) << out;
        ASSERT_EQ(started[1].size(), 6u) << out;
        EXPECT_EQ(started[1][5], "retry");
        EXPECT_EQ(events_of(out, "updated", usb_path).size(), 1u) << out;
        EXPECT_EQ(back[i]->received(), verified_update(bench.fw));
        const auto on = lines_on(lines, usb_path);
        ASSERT_EQ(on.size(), 2u) << out;
        EXPECT_EQ(on[0].at("result"), "failed");
        EXPECT_EQ(on[0].at("retry"), false);
        EXPECT_EQ(on[1].at("result"), "updated");
        EXPECT_EQ(on[1].at("retry"), true);
    }
}

// A run verifies its unit's return after the update's last restart: one
// that never comes back in 30 s and one that comes back in its updater each
// fail, and say which.
TEST(StationUnits, AUnitNotBackInItsMainApplicationAfterItsUpdateFails) {
    Bench bench;
    bench.vanish_at_switch = true;
    SimDevice& lost = bench.attach("ttyACM0", "N1", Program::main_app);
    SimDevice& stuck = bench.attach("ttyACM1", "N2", Program::main_app);
    bench.vanish_at_switch = false;
    const std::string record = bench.machine.root_dir() + "/records.jsonl";
    bench.start({"--all", "--record", record});
    ASSERT_TRUE(stuck.wait_for_event("vanish", 60s)) << bench.out.so_far();
    std::this_thread::sleep_for(1s);  // its restart
    SimDevice& in_updater = bench.come_back("ttyACM1", Program::updater);
    const ProcessResult result = bench.station->wait(120s);
    const std::string out = bench.out.so_far();
    ASSERT_FALSE(result.timed_out) << out;
    EXPECT_EQ(result.exit_status, 1) << out;
    const struct {
        const char* usb_path;
        const char* message;
    } expected[] = {{"1-1", "did not come back in 30 s after its update"},
                    {"1-2", "came back in its updater"}};
    const auto lines = lines_of(record);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.usb_path);
        const auto failed = events_of(out, "failed", e.usb_path);
        ASSERT_EQ(failed.size(), 1u) << out;
        EXPECT_EQ(failed[0][4], e.message);
        EXPECT_TRUE(events_of(out, "updated", e.usb_path).empty()) << out;
        const auto on = lines_on(lines, e.usb_path);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].at("result"), "failed");
        EXPECT_EQ(on[0].at("message"), e.message);
        EXPECT_EQ(on[0].at("returned_after"), nullptr);
    }
    const auto summary = events_of(out, "summary");
    ASSERT_EQ(summary.size(), 1u) << out;
    // The failed in the order they failed: the unit in its updater long
    // before the 30 s were up.
    EXPECT_EQ(Fields(summary[0].begin() + 4, summary[0].end()),
              (Fields{"updated 0, failed 2", "1-2 1-1"}))
        << out;
    EXPECT_EQ(lost.received(), whole_update(bench.fw));
    EXPECT_EQ(stuck.received(), whole_update(bench.fw));
    EXPECT_EQ(in_updater.received(), wire_bytes(main_app_visit(bench.fw), 2));
}

// A small tmpfs mounted for a test, unmounted and gone with it.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string& size)
        : dir_(std::filesystem::temp_directory_path() /
               ("fwu-units-full-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_);
        const std::string options = "size=" + size;
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            refused_ = std::strerror(errno);
        }
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
        std::filesystem::remove_all(dir_);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& refused() const { return refused_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Writes into a file of its own until no block is left.
    void fill() const {
        const int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        const std::vector<char> byte(1, 'x');
        while (write(fd, byte.data(), 1) > 0) {
        }
        close(fd);
    }

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string refused_;
};

// The record on a full file system: the unit is updated once, its record
// line cannot be written, and the station says so and ends with status 4.
TEST(StationUnits, AnUpdateWhoseRecordLineFailsIsUpdatedOnceAndSaidNotRecorded) {
    const SmallFileSystem disk("64k");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.refused();
    }
    const std::string record = disk.path("records.jsonl");
    std::ofstream(record).flush();
    disk.fill();
    Bench bench;
    SimDevice& unit = bench.attach("ttyACM0", "R1", Program::main_app);
    bench.start({"--all", "--record", record});
    const ProcessResult result = bench.station->wait(120s);
    const std::string out = bench.out.so_far();
    ASSERT_FALSE(result.timed_out) << out;
    EXPECT_EQ(result.exit_status, 4) << out;
    std::vector<std::string> events;
    for (const Fields& f : event_lines(out)) {
        ASSERT_GE(f.size(), 4u) << out;
        events.push_back(f[3]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"started", "updated", "not recorded", "summary"}))
        << out;
    const auto not_recorded = events_of(out, "not recorded", "1-1");
    ASSERT_EQ(not_recorded.size(), 1u) << out;
    ASSERT_EQ(not_recorded[0].size(), 5u) << out;
    EXPECT_EQ(not_recorded[0][2], "R1");
    EXPECT_FALSE(not_recorded[0][4].empty());
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 1, failed 0, not recorded 1") << out;
    EXPECT_EQ(unit.received(), verified_update(bench.fw));
    EXPECT_TRUE(lines_of(record).empty());
}

}  // namespace
}  // namespace fwu::test
