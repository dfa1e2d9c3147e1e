// The flashing station (--all, --watch) on a mocked machine: units attached
// at the start and plugged in and out while it runs, each simulated apart.
// The station's udev monitor hears umockdev's uevents, so this program runs
// under umockdev's preload (support/preloaded_main.cpp sees to it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "link/socket_locks.h"
#include "owned_fd.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/lock_holder.h"
#include "support/mocked_device.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sim_device.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Every line is an event: local time, USB path, serial, event.
void expect_only_event_lines(const std::string& out) {
    for (const Fields& f : event_lines(out)) {
        ASSERT_GE(f.size(), 4u) << out;
        EXPECT_EQ(f[0].size(), 19u) << f[0];
        EXPECT_EQ(f[0][4], '-');
        EXPECT_EQ(f[0][10], ' ');
    }
}

// --all with three units, the one on 1-2 made to fail: a started line each,
// two updated (each verified back), one failed with the run's message and
// its log, the summary.
TEST(Station, AllUpdatesEveryUnitAttachedAndNamesTheFailed) {
    Bench bench;
    bench.attach("ttyACM0", "S1", Program::main_app);
    bench.attach("ttyACM1", "S2", Program::updater, {silent_packet});
    bench.attach("ttyACM2", "", Program::main_app);
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-station-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string record = (dir / "records.jsonl").string();
    // Far from the tests' UTC, so that a log named in UTC shows.
    bench.start({"--all", "--log-dir", dir.string(), "--record", record}, {"TZ=XYZ-14"});
    const ProcessResult result = bench.station->wait(120s);
    const std::string out = bench.out.so_far();

    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << out;
    EXPECT_EQ(result.err, "");
    expect_only_event_lines(out);
    const struct {
        const char* path;
        const char* serial;
        const char* program;
        const char* end;
    } expected[] = {{"1-1", "S1", "main application", "updated"},
                    {"1-2", "S2", "updater", "failed"},
                    {"1-3", "-", "main application", "updated"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const auto started = events_of(out, "started", e.path);
        ASSERT_EQ(started.size(), 1u) << out;
        EXPECT_EQ(started[0][2], e.serial);
        EXPECT_EQ(started[0][4], e.program);
        const auto ended = events_of(out, e.end, e.path);
        ASSERT_EQ(ended.size(), 1u) << out;
        EXPECT_EQ(ended[0][2], e.serial);
    }
    const auto failed = events_of(out, "failed")[0];
    ASSERT_EQ(failed.size(), 6u);
    EXPECT_EQ(failed[4], "Serial communcation error (received no answer) !!!");
    ASSERT_TRUE(failed[5].starts_with(dir.string() + "/1-2-")) << failed[5];
    // Named by local time: "<dir>/1-2-YYYYMMDD-HHMMSS.log".
    std::tm stamp{};
    ASSERT_NE(strptime(failed[5].c_str() + dir.string().size() + 5, "%Y%m%d-%H%M%S", &stamp),
              nullptr)
        << failed[5];
    const std::time_t local_now = std::time(nullptr) + 14 * 3600;
    EXPECT_GT(timegm(&stamp), local_now - 300) << failed[5];
    EXPECT_LE(timegm(&stamp), local_now + 5) << failed[5];
    std::ifstream log(failed[5]);
    const std::string logged(std::istreambuf_iterator<char>(log), {});
    EXPECT_NE(logged.find("port: /dev/ttyACM1 - updater\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Serial communcation error"), std::string::npos);
    // Each unit's own line in the one record.
    std::ifstream lines(record);
    std::map<std::string, nlohmann::json> recorded;
    for (std::string line; std::getline(lines, line);) {
        const auto json = nlohmann::json::parse(line);
        recorded[json.at("usb_path").get<std::string>()] = json;
    }
    ASSERT_EQ(recorded.size(), 3u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const nlohmann::json& r = recorded.at(e.path);
        EXPECT_EQ(r.at("serial"), e.serial == std::string("-") ? nlohmann::json() : e.serial);
        EXPECT_EQ(r.at("result"), e.end);
    }
    EXPECT_EQ(recorded.at("1-2").at("message"),
              "Serial communcation error (received no answer) !!!");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 4);  // and the logs
    std::filesystem::remove_all(dir);

    const auto summary = events_of(out, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(Fields(summary[0].begin() + 1, summary[0].end()),
              (Fields{"-", "-", "summary", "updated 2, failed 1", "1-2"}));
    EXPECT_EQ(bench.devices[0]->received(), verified_update(bench.fw));
    EXPECT_EQ(bench.devices[2]->received(), verified_update(bench.fw));
}

// Nothing for --all to update fails: no unit at all, or only one that
// another run holds, which is left to it untouched.
TEST(Station, AllWithNothingToUpdateFails) {
    for (const bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "a busy unit" : "no unit");
        Bench bench;
        Reserve other_run;
        if (attached) {
            bench.attach("ttyACM0", "U1", Program::main_app);
            other_run = SocketLocks(bench.machine.lock_dir()).reserve("1-1");
            ASSERT_EQ(other_run.outcome, Reserve::reserved) << other_run.error.text();
        }
        bench.start({"-a"});
        const ProcessResult result = bench.station->wait(30s);
        std::vector<Fields> lines;
        for (const Fields& f : event_lines(bench.out.so_far())) {
            lines.emplace_back(f.begin() + 1, f.end());
        }
        EXPECT_EQ(result.exit_status, 1);
        if (!attached) {
            EXPECT_EQ(lines, (std::vector<Fields>{{"-", "-", "none attached", "0483:5740"}}));
            continue;
        }
        EXPECT_EQ(lines,
                  (std::vector<Fields>{
                      {"1-1", "U1", "busy", "being updated by process " + std::to_string(getpid())},
                      {"-", "-", "summary", "updated 0, failed 0", "-"}}));
        EXPECT_TRUE(bench.devices[0]->received().empty());
    }
}

// One socket through a day at the station: a unit plugged in is started at
// once and updated, and never again while it stays; a unit without a serial
// number, which may be the same one, plugged in 1 s after it left is told
// the socket is not free yet; one plugged in after the socket has been empty
// for 3 s is updated.
TEST(Station, WatchUpdatesEachUnitOncePerPlugAndFreesTheSocketAfterThreeSecondsForAnUnnamedUnit) {
    Bench bench;
    bench.start({"--watch"});
    std::this_thread::sleep_for(300ms);  // listening

    SimDevice& first = bench.attach("ttyACM0", "U1", Program::main_app);
    const auto plugged = std::chrono::steady_clock::now();
    bench.machine.uevent("ttyACM0", "add");
    ASSERT_TRUE(bench.wait_for("started", "1-1", 1, 5s)) << bench.out.so_far();
    EXPECT_LT(std::chrono::steady_clock::now() - plugged, 1s);
    ASSERT_TRUE(bench.wait_for("updated", "1-1")) << bench.out.so_far();

    // Left plugged in, through its closing restart and well past 3 s.
    ASSERT_TRUE(first.wait_for_event("back main", 10s));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(events_of(bench.out.so_far(), "started").size(), 1u) << bench.out.so_far();
    EXPECT_EQ(events_of(bench.out.so_far(), "not free yet").size(), 0u) << bench.out.so_far();
    EXPECT_EQ(first.received(), verified_update(bench.fw));

    bench.unplug("ttyACM0");
    std::this_thread::sleep_for(1s);
    SimDevice& early = bench.plug_on("1-1", "ttyACM5", "");
    ASSERT_TRUE(bench.wait_for("not free yet", "1-1", 1, 5s)) << bench.out.so_far();
    EXPECT_EQ(events_of(bench.out.so_far(), "not free yet")[0][2], "-");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(early.received().empty());

    bench.unplug("ttyACM5");
    std::this_thread::sleep_for(3500ms);
    SimDevice& next = bench.plug_on("1-1", "ttyACM6", "");
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 2)) << bench.out.so_far();
    EXPECT_EQ(events_of(bench.out.so_far(), "updated", "1-1")[1][2], "-");
    EXPECT_EQ(next.received(), verified_update(bench.fw));

    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(5min);  // counted from its start
    const std::string out = bench.out.so_far();
    EXPECT_EQ(result.exit_status, 0) << out;
    // Where no udev daemon runs (the uevents here are the mock's own), the
    // station says once that it may not hear devices; where one runs, not.
    const bool udev_runs = access("/run/udev/control", F_OK) == 0;
    EXPECT_EQ(result.err, udev_runs ? ""
                                    : "firmware_updater: no udev daemon runs here: devices "
                                      "plugged in from now on will not be heard; updating those "
                                      "attached now\n");
    expect_only_event_lines(out);
    EXPECT_EQ(events_of(out, "started").size(), 2u) << out;
    ASSERT_EQ(events_of(out, "summary").size(), 1u);
    EXPECT_EQ(events_of(out, "summary")[0][4], "updated 2, failed 0");
}

// SIGTERM while a unit is being updated: its update completes (its unit
// verified back), then the summary; a unit plugged in meanwhile is not started. A second signal
// ends the run too and names its socket. The signals go to the station's process group, as a
// terminal's Ctrl-C does, and the station was started with them ignored and SIGTERM blocked: its
// runs are reached only through it, and still stop.
TEST(Station, StopsAfterRunningUpdatesAndCutsThemOffOnASecondSignal) {
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(std::to_string(signals) + " signal(s)");
        Bench bench;
        SimDevice& device = bench.attach("ttyACM0", "U1", Program::main_app);
        const std::string record = bench.machine.root_dir() + "/records.jsonl";
        bench.start({"--watch", "--record", record}, {}, FWU_ODD_SIGNALS);
        ASSERT_TRUE(bench.wait_for("started", "1-1", 1, 5s)) << bench.out.so_far();
        ASSERT_TRUE(device.wait_for_event("start 0", 10s));
        bench.signal_group(SIGTERM);
        ASSERT_TRUE(bench.wait_for("stopping", "", 1, 5s));
        if (signals == 1) {
            SimDevice& late = bench.attach("ttyACM1", "U2", Program::main_app);
            bench.machine.uevent("ttyACM1", "add");
            ASSERT_TRUE(bench.wait_for("not started", "1-2", 1, 5s)) << bench.out.so_far();
            EXPECT_EQ(events_of(bench.out.so_far(), "not started", "1-2")[0][4], "stopping");
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(opened(late));
        } else {
            std::this_thread::sleep_for(200ms);
            bench.signal_group(SIGINT);
        }
        const ProcessResult result = bench.station->wait(60s);
        const std::string out = bench.out.so_far();
        ASSERT_FALSE(result.timed_out);
        expect_only_event_lines(out);
        const auto summary = events_of(out, "summary");
        ASSERT_EQ(summary.size(), 1u) << out;
        if (signals == 1) {
            EXPECT_EQ(result.exit_status, 0) << out;
            EXPECT_EQ(events_of(out, "updated", "1-1").size(), 1u) << out;
            EXPECT_EQ(summary[0][4], "updated 1, failed 0");
            EXPECT_EQ(device.received(), verified_update(bench.fw));
        } else {
            EXPECT_EQ(result.exit_status, 1) << out;
            EXPECT_EQ(events_of(out, "interrupted", "1-1").size(), 1u) << out;
            EXPECT_EQ(Fields(summary[0].begin() + 4, summary[0].end()),
                      (Fields{"updated 0, failed 0, interrupted 1", "1-1"}));
            EXPECT_LT(device.received().size(), whole_update(bench.fw).size());
        }
        std::ifstream lines(record);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const auto json = nlohmann::json::parse(line);
        EXPECT_EQ(json.at("result"), signals == 1 ? "updated" : "interrupted");
        EXPECT_EQ(json.at("usb_path"), "1-1");
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
}

// A datagram socket at `path` standing in for a service manager's
// notification socket (NOTIFY_SOCKET).
class NotifySocket {
  public:
    explicit NotifySocket(std::string path)
        : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_.get() >= 0 && path_.size() < sizeof address.sun_path &&
                 bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { unlink(path_.c_str()); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // The messages that have come, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> messages;
        char text[4096];
        for (ssize_t n; (n = recv(fd_.get(), text, sizeof text, MSG_DONTWAIT)) >= 0;) {
            messages.emplace_back(text, static_cast<std::size_t>(n));
        }
        return messages;
    }

  private:
    std::string path_;
    OwnedFd fd_;
    bool bound_ = false;
};

// Under a service manager: ready only once the unit attached at the start
// has its run (the status sent with READY=1 counts it running), the counts
// told whenever they change and only then, and the first stop signal told.
TEST(Station, TellsItsServiceManagerWhenItIsReadyHowItIsDoingAndThatItStops) {
    Bench bench;
    bench.attach("ttyACM0", "U1", Program::main_app);
    const NotifySocket manager(bench.machine.root_dir() + "/notify");
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    bench.start({"--watch"}, {manager.env()});
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 60s)) << bench.out.so_far();
    // Back from its last restart: a device event that changes no count.
    ASSERT_TRUE(bench.devices[0]->wait_for_event("back main", 10s));
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << bench.out.so_far();
    EXPECT_EQ(manager.received(), (std::vector<std::string>{
                                      "READY=1\nSTATUS=running 1, updated 0, failed 0",
                                      "STATUS=running 0, updated 1, failed 0",
                                      "STOPPING=1\nSTATUS=stopping: running 0, updated 1, failed 0",
                                  }));
}

// A unit that stays away after its first stage, and another unit (another
// serial number) plugged into its socket meanwhile: the run fails, naming
// both, and writes nothing to the newcomer, which then gets a run, lines
// and a record of its own. Serial numbers as long as a USB string holds
// make the run's end report long; longer ones are cut to that.
struct Swap {
    const char* name;
    std::string first, second;        // as the devices give them
    std::string first_as, second_as;  // as the station and the record name them
};

void PrintTo(const Swap& c, std::ostream* os) {
    *os << c.name;
}

std::string times(std::size_t n, const std::string& text) {
    std::string all;
    for (std::size_t i = 0; i < n; ++i) {
        all += text;
    }
    return all;
}

class Swaps : public ::testing::TestWithParam<Swap> {};

TEST_P(Swaps, AUnitSwappedInIsNotTakenForTheOneItReplaced) {
    const Swap& c = GetParam();
    Bench bench;
    SimDevice& gone = bench.attach("ttyACM0", c.first, Program::main_app, {}, 10min);
    const std::string record = bench.machine.root_dir() + "/records.jsonl";
    bench.start({"--watch", "--record", record});
    ASSERT_TRUE(gone.wait_for_event("restart updater", 30s)) << bench.out.so_far();
    std::this_thread::sleep_for(1500ms);  // the run looks for it, pass after pass
    SimDevice& swapped_in = bench.plug_on("1-1", "ttyACM1", c.second);  // the same socket
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 60s)) << bench.out.so_far();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    const std::string out = bench.out.so_far();

    EXPECT_EQ(result.exit_status, 1) << out;
    const auto failed = events_of(out, "failed", "1-1");
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_EQ(failed[0][2], printable(c.first_as));
    EXPECT_NE(failed[0][4].find(printable(printable(c.first_as))), std::string::npos)
        << failed[0][4];
    EXPECT_NE(failed[0][4].find(printable(printable(c.second_as))), std::string::npos)
        << failed[0][4];
    const auto started = events_of(out, "started", "1-1");
    ASSERT_EQ(started.size(), 2u) << out;
    EXPECT_EQ(started[1][2], printable(c.second_as));
    EXPECT_EQ(events_of(out, "updated", "1-1").at(0)[2], printable(c.second_as));
    EXPECT_TRUE(events_of(out, "not free yet").empty()) << out;
    EXPECT_EQ(swapped_in.received(), verified_update(bench.fw));  // nothing from the first run

    std::ifstream lines(record);
    std::map<std::string, std::vector<nlohmann::json>> recorded;  // by serial number
    for (std::string line; std::getline(lines, line);) {
        const auto json = nlohmann::json::parse(line);
        recorded[json.at("serial").get<std::string>()].push_back(json);
    }
    ASSERT_EQ(recorded.size(), 2u);
    ASSERT_EQ(recorded[c.first_as].size(), 1u) << "one line for one run";
    EXPECT_EQ(recorded[c.first_as][0].at("result"), "failed");
    EXPECT_EQ(recorded[c.first_as][0].at("other_serial"), c.second_as);
    ASSERT_EQ(recorded[c.second_as].size(), 1u);
    EXPECT_EQ(recorded[c.second_as][0].at("result"), "updated");
    EXPECT_EQ(recorded[c.second_as][0].at("usb_path"), "1-1");
}

INSTANTIATE_TEST_SUITE_P(
    Station, Swaps,
    ::testing::Values(Swap{"Short", "SA", "SB", "SA", "SB"},
                      // 126 characters of three bytes each: the longest a
                      // USB string holds.
                      Swap{"LongestUsbStrings", times(126, "\u20ac"), times(126, "\u20a4"),
                           times(126, "\u20ac"), times(126, "\u20a4")},
                      Swap{"ControlCharactersPastAUsbString", std::string(300, '\x01'),
                           std::string(300, '\x02'), std::string(126, '\x01'),
                           std::string(126, '\x02')}),
    [](const auto& info) { return std::string(info.param.name); });

// Someone holds the record's lock (a reader's `flock -s`) while a unit is
// updated: the unit is updated, and a line says it is not recorded and why
// (exit status 4); two stop signals meanwhile end the station within
// seconds, not when the lock goes.
TEST(Station, ARecordLockedByAnotherCostsTheLineNotTheStation) {
    Bench bench;
    SimDevice& device = bench.attach("ttyACM0", "U1", Program::main_app);
    const std::string record = bench.machine.root_dir() + "/records.jsonl";
    std::ofstream(record).flush();
    const LockHolder holder(record);  // for as long as the test
    bench.start({"--watch", "--record", record});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (device.received() != verified_update(bench.fw) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(device.received(), verified_update(bench.fw)) << bench.out.so_far();
    std::this_thread::sleep_for(1s);  // the unit found back; the run waits for the lock
    bench.signal(SIGTERM);
    ASSERT_TRUE(bench.wait_for("stopping", "", 1, 5s)) << bench.out.so_far();
    const auto signalled = std::chrono::steady_clock::now();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    const std::string out = bench.out.so_far();
    ASSERT_FALSE(result.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 4s) << out;
    EXPECT_EQ(result.exit_status, 4) << out;
    EXPECT_TRUE(events_of(out, "failed").empty()) << out;
    EXPECT_EQ(events_of(out, "updated", "1-1").size(), 1u) << out;
    const auto not_recorded = events_of(out, "not recorded", "1-1");
    ASSERT_EQ(not_recorded.size(), 1u) << out;
    const std::string& why = not_recorded[0][4];
    EXPECT_EQ(why.rfind(record + ": not written: its lock was held for ", 0), 0u) << why;
    EXPECT_NE(why.find("by process " + std::to_string(holder.pid())), std::string::npos) << why;
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 1, failed 0, not recorded 1") << out;
}

// A unit whose restarts take longer than the socket's 3 s: updated once,
// its return from the last restart taken quietly, whether its run waits for
// it (a station's runs verify) or the station does (--no-verify: back
// within 30 s of the run's end). Plugged in again by hand later, it is
// updated again, its started line saying when and where it was before.
struct SlowCase {
    const char* name;
    std::chrono::milliseconds restart;
    bool verify;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowRestart : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowRestart, TakesAUnitsReturnQuietlyWhateverItsRestartTakes) {
    const SlowCase& c = GetParam();
    Bench bench;
    SimDevice& unit = bench.attach("ttyACM0", "U1", Program::main_app, {}, c.restart);
    bench.start(c.verify ? std::vector<std::string>{"--watch"}
                         : std::vector<std::string>{"--watch", "--no-verify"});
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 90s)) << bench.out.so_far();
    // A verifying run ends once its unit is back.
    ASSERT_TRUE(unit.wait_for_event("back main", c.verify ? 100ms : c.restart + 20s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(events_of(bench.out.so_far(), "started").size(), 1u) << bench.out.so_far();
    EXPECT_TRUE(events_of(bench.out.so_far(), "already updated").empty()) << bench.out.so_far();
    EXPECT_TRUE(events_of(bench.out.so_far(), "not free yet").empty()) << bench.out.so_far();
    const Bytes one_update = c.verify ? verified_update(bench.fw) : whole_update(bench.fw);
    EXPECT_EQ(unit.received(), one_update);
    const std::string updated_at = events_of(bench.out.so_far(), "updated", "1-1").at(0)[0];

    bench.unplug("ttyACM0");
    std::this_thread::sleep_for(3500ms);
    bench.machine.restore("ttyACM0");
    bench.machine.uevent("ttyACM0", "add");
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 2, 90s)) << bench.out.so_far();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(5min);  // counted from its start
    const std::string out = bench.out.so_far();
    EXPECT_EQ(result.exit_status, 0) << out;
    const auto started = events_of(out, "started", "1-1");
    ASSERT_EQ(started.size(), 2u) << out;
    EXPECT_EQ(started[1], (Fields{started[1][0], "1-1", "U1", "started", "main application",
                                  "again: updated " + updated_at + " on 1-1"}));
    EXPECT_TRUE(events_of(out, "already updated").empty()) << out;
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 2, failed 0") << out;
    Bytes two_updates = one_update;
    append(two_updates, one_update);
    EXPECT_EQ(unit.received(), two_updates);
}

INSTANTIATE_TEST_SUITE_P(Station, SlowRestart,
                         ::testing::Values(SlowCase{"Verified4500ms", 4500ms, true},
                                           SlowCase{"NotVerified10000ms", 10s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit that failed, plugged in again after its socket was empty for 3 s,
// is tried again: the operator's retry. Its log could not be made (the log
// directory went away): each run goes on without one, and says so.
TEST(Station, AFailedUnitPluggedInAgainIsTriedAgain) {
    Bench bench;
    const auto logs = std::filesystem::path(bench.machine.root_dir()) / "logs";
    std::filesystem::create_directories(logs);
    bench.start({"--watch", "--log-dir", logs.string()});
    std::this_thread::sleep_for(300ms);  // listening
    std::filesystem::remove_all(logs);

    bench.attach("ttyACM0", "U1", Program::main_app, {silent_packet});
    bench.machine.uevent("ttyACM0", "add");
    ASSERT_TRUE(bench.wait_for("failed", "1-1", 1, 60s)) << bench.out.so_far();
    EXPECT_EQ(events_of(bench.out.so_far(), "failed", "1-1")[0].back(), "-");
    bench.unplug("ttyACM0");
    std::this_thread::sleep_for(3500ms);
    SimDevice& again = bench.plug_on("1-1", "ttyACM1", "U1");
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 60s)) << bench.out.so_far();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    const std::string out = bench.out.so_far();
    EXPECT_EQ(events_of(out, "started", "1-1").size(), 2u) << out;
    EXPECT_EQ(again.received(), verified_update(bench.fw));
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 1, failed 1") << out;
    EXPECT_NE(result.err.find("1-1: cannot create the log " + logs.string() + "/1-1-"),
              std::string::npos)
        << result.err;
}

// A run killed outright writes no record line: the station writes it.
TEST(Station, ARunKilledGetsItsRecordLineFromTheStation) {
    Bench bench;
    SimDevice& device = bench.attach("ttyACM0", "U1", Program::main_app);
    const std::string record = bench.machine.root_dir() + "/records.jsonl";
    bench.start({"--watch", "--record", record});
    ASSERT_TRUE(bench.wait_for("started", "1-1", 1, 10s)) << bench.out.so_far();
    ASSERT_TRUE(device.wait_for_event("start 0", 10s));
    const std::optional<int> run = SocketLocks(bench.machine.lock_dir()).holder("1-1");
    ASSERT_TRUE(run);
    kill(*run, SIGKILL);
    ASSERT_TRUE(bench.wait_for("failed", "1-1", 1, 10s)) << bench.out.so_far();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    const std::string out = bench.out.so_far();
    EXPECT_EQ(result.exit_status, 1) << out;
    EXPECT_EQ(events_of(out, "failed", "1-1").at(0)[4], "ended by signal: Killed");

    std::ifstream lines(record);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json.at("result"), "failed");
    EXPECT_EQ(json.at("message"), "ended by signal: Killed");
    EXPECT_EQ(json.at("usb_path"), "1-1");
    EXPECT_EQ(json.at("serial"), "U1");
    EXPECT_EQ(json.at("node"), "/dev/ttyACM0");
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

// The record's result for the unit on `usb_path`, once its line is there.
std::optional<std::string> recorded_result(const std::string& record, const std::string& usb_path,
                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream lines(record);
        for (std::string line; std::getline(lines, line);) {
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (!json.is_discarded() && json.value("usb_path", "") == usb_path) {
                return json.value("result", "");
            }
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Conditions outside the station's loop, each holding while a unit is
// plugged in: the unit is updated all the same, with its record line, and
// its lines come once the output takes them again.
enum class Outside {
    pipe_unread,      // stdout a pipe whose buffer is full and nobody reads
    terminal_paused,  // stdout a terminal stopped as by Ctrl-S
    proc_subset_pid,  // /proc shows processes alone (no /proc/locks), a socket held by hand
    hang_up,          // SIGHUP while the unit is being updated: the stop
};

TEST(Station, NothingOutsideItsLoopStallsItOrLosesAUnit) {
    for (const Outside outside : {Outside::pipe_unread, Outside::terminal_paused,
                                  Outside::proc_subset_pid, Outside::hang_up}) {
        const char* name[] = {"a pipe nobody reads", "a paused terminal", "/proc subset=pid",
                              "SIGHUP"};
        SCOPED_TRACE(name[static_cast<int>(outside)]);
        Bench bench;
        const std::string root = bench.machine.root_dir();
        const std::string record = root + "/records.jsonl";
        std::string unit_path = "1-1";
        Pty terminal;
        Reserve by_hand;
        std::string wrapper;  // a script that starts the station, when one is needed
        if (outside == Outside::pipe_unread) {
            const int out = bench.out.write_end();
            const int flags = fcntl(out, F_GETFL);
            fcntl(out, F_SETFL, flags | O_NONBLOCK);
            const std::string filler(4095, '#');
            while (write(out, (filler + "\n").data(), filler.size() + 1) > 0) {
            }
            fcntl(out, F_SETFL, flags);  // the station's writes block
        } else if (outside == Outside::terminal_paused) {
            ASSERT_EQ(tcflow(terminal.slave(), TCOOFF), 0);
            wrapper = "exec \"$@\" >" + terminal.slave_path();
        } else if (outside == Outside::proc_subset_pid) {
            bench.attach("ttyACM9", "H1", Program::main_app);  // at 1-1, another's
            by_hand = SocketLocks(bench.machine.lock_dir()).reserve("1-1");
            ASSERT_EQ(by_hand.outcome, Reserve::reserved) << by_hand.error.text();
            unit_path = "1-2";
            wrapper =
                "mount -t proc -o subset=pid proc /proc && [ ! -e /proc/locks ] || exit 126\n"
                "exec \"$@\"";
        }
        const std::string script = root + "/start-station";
        std::ofstream(script) << "#!/bin/sh\n" << wrapper << "\n";
        chmod(script.c_str(), 0755);
        // Its service manager hears the counts from the loop itself, while
        // the output still takes nothing.
        const NotifySocket manager(root + "/notify");
        ASSERT_TRUE(manager.bound()) << std::strerror(errno);
        bench.start({"--watch", "--record", record}, {manager.env()},
                    wrapper.empty() ? nullptr : script.c_str());
        std::this_thread::sleep_for(500ms);  // listening

        SimDevice& unit = bench.attach("ttyACM0", "U1", Program::main_app);
        bench.machine.uevent("ttyACM0", "add");
        auto stop = std::chrono::steady_clock::now();
        if (outside == Outside::hang_up) {
            ASSERT_TRUE(unit.wait_for_event("start 0", 10s));
            stop = std::chrono::steady_clock::now();
            bench.signal(SIGHUP);
        }
        if (outside == Outside::proc_subset_pid) {
            // The unit held by hand restarts, as during its update.
            std::this_thread::sleep_for(300ms);
            bench.unplug("ttyACM9");
            std::this_thread::sleep_for(300ms);
            bench.machine.restore("ttyACM9");
            bench.machine.uevent("ttyACM9", "add");
        }
        ASSERT_TRUE(unit.wait_for_event("back main", 60s));
        EXPECT_EQ(unit.received(), whole_update(bench.fw));
        EXPECT_EQ(recorded_result(record, unit_path, 10s), "updated");
        bool counted = false;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             !counted && std::chrono::steady_clock::now() < until;) {
            for (const std::string& message : manager.received()) {
                counted = counted || message.find("updated 1,") != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(counted) << "the station's loop did not go on";

        // The output taken again: the lines come.
        std::string out;
        const auto take = [&] {
            if (outside != Outside::terminal_paused) {
                return bench.out.so_far();
            }
            for (std::string got; !(got = terminal.receive(65536, 100)).empty();) {
                got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());
                out += got;
            }
            return out;
        };
        if (outside == Outside::terminal_paused) {
            ASSERT_EQ(tcflow(terminal.slave(), TCOON), 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (events_of(take(), "updated", unit_path).empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        out = take();
        EXPECT_EQ(events_of(out, "started", unit_path).size(), 1u) << out;
        EXPECT_EQ(events_of(out, "updated", unit_path).size(), 1u) << out;
        EXPECT_EQ(events_of(out, "lines dropped").size(), 0u) << out;
        if (outside == Outside::proc_subset_pid) {
            const auto busy = events_of(out, "busy", "1-1");
            ASSERT_EQ(busy.size(), 1u) << out;
            EXPECT_EQ(busy[0][4], "being updated by another process");
            EXPECT_EQ(events_of(out, "not free yet").size(), 0u) << out;
        }

        if (outside != Outside::hang_up) {
            stop = std::chrono::steady_clock::now();
            bench.signal(SIGTERM);
        }
        const ProcessResult result = bench.station->wait(5min);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
        std::printf("%s: the stop signal ended the station after %.3f s\n",
                    name[static_cast<int>(outside)], took);
        ASSERT_FALSE(result.timed_out);
        EXPECT_LT(took, 60.0);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        out = take();
        ASSERT_EQ(events_of(out, "summary").size(), 1u) << out;
        EXPECT_EQ(events_of(out, "summary")[0][4], "updated 1, failed 0");
        EXPECT_EQ(events_of(out, "stopping").size(), 1u) << out;
    }
}

// Runs that end while the station cannot look (stopped here) wake it once
// between them: every one is judged all the same, and --all ends.
TEST(Station, RunsEndingTogetherAreAllJudged) {
    Bench bench;
    const Misbehaviour no_echo{.at = Await::self_update_echo, .kind = Misbehaviour::silent};
    SimDevice& first = bench.attach("ttyACM0", "U1", Program::main_app, {no_echo});
    SimDevice& second = bench.attach("ttyACM1", "U2", Program::main_app, {no_echo});
    bench.start({"--all"});
    ASSERT_TRUE(first.wait_for_event("misbehave silent self_update_echo", 20s));
    ASSERT_TRUE(second.wait_for_event("misbehave silent self_update_echo", 20s));
    bench.signal(SIGSTOP);
    const SocketLocks locks(bench.machine.lock_dir());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((locks.holder("1-1") || locks.holder("1-2")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(locks.holder("1-1") || locks.holder("1-2")) << "the runs did not end";
    bench.signal(SIGCONT);
    const ProcessResult result = bench.station->wait(20s);
    const std::string out = bench.out.so_far();
    ASSERT_FALSE(result.timed_out) << out;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(events_of(out, "failed").size(), 2u) << out;
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 0, failed 2") << out;
}

// The board's port, from the station's line on stderr; 0 when it did not
// come within `limit`.
int board_port(const Process& station, std::chrono::milliseconds limit = 10s) {
    const std::string said = "firmware_updater: board at http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string err = station.err_so_far();
        if (const std::size_t at = err.find(said); at != std::string::npos) {
            const std::size_t end = err.find("/\n", at);
            if (end != std::string::npos) {
                return std::stoi(err.substr(at + said.size(), end - at - said.size()));
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// The value of the series `series` (name and labels, as exposed) in a scrape.
std::optional<double> sample(const std::string& metrics, const std::string& series) {
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(series + " ")) {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nullopt;
}

// The board (--http) follows a station's runs: one socket goes updating,
// through its stages with the per cent rising and one bar over the whole
// update that never falls, through its restart and its verification, to
// updated; the other fails, with its message and a link to its log that
// serves the log; the counts of now and of the shift agree with the tiles;
// the metrics count both units and no run left going.
TEST(Station, TheBoardFollowsItsRunsEndToEnd) {
    Bench bench;
    // Each packet taken a little slower, so that the runs' progress, told at
    // most four times a second, is seen to rise.
    bench.on_event = [](const std::string& event) {
        if (event.starts_with("packet ")) {
            std::this_thread::sleep_for(4ms);
        }
    };
    bench.attach("ttyACM0", "B1", Program::main_app);
    bench.attach("ttyACM1", "B2", Program::main_app, {silent_packet});
    const auto logs = std::filesystem::path(bench.machine.root_dir()) / "logs";
    std::filesystem::create_directories(logs);
    bench.start({"--watch", "--log-dir", logs.string(), "--http", "0"});
    const int port = board_port(*bench.station);
    ASSERT_NE(port, 0) << bench.station->err_so_far();
    httplib::Client board("127.0.0.1", port);

    struct Seen {
        std::string stage;
        int percent;
    };
    std::vector<Seen> updating;  // 1-1's, as polled
    std::vector<Seen> whole;     // 1-1's progress over the whole update
    nlohmann::json last;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        const auto res = board.Get("/api/sockets");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        ASSERT_EQ(res->status, 200);
        last = nlohmann::json::parse(res->body);
        std::map<std::string, std::string> states;
        for (const auto& s : last.at("sockets")) {
            states[s.at("usb_path")] = s.at("state");
            if (s.at("usb_path") == "1-1" && s.at("state") == "updating") {
                updating.push_back({s.at("stage"), s.at("percent")});
                if (s.at("progress").is_object()) {
                    whole.push_back({s.at("progress").at("step"), s.at("progress").at("percent")});
                }
            }
        }
        done = states["1-1"] == "updated" && states["1-2"] == "failed";
    }
    ASSERT_EQ(last.at("sockets").size(), 2u) << last.dump();
    const auto& updated = last.at("sockets")[0];
    const auto& failed = last.at("sockets")[1];
    EXPECT_EQ(updated.at("state"), "updated") << last.dump();
    EXPECT_EQ(updated.at("serial"), "B1");
    EXPECT_EQ(updated.at("log"), nullptr);
    ASSERT_EQ(failed.at("state"), "failed") << last.dump();
    EXPECT_EQ(failed.at("serial"), "B2");
    EXPECT_EQ(failed.at("message"), "Serial communcation error (received no answer) !!!");
    EXPECT_EQ(last.at("totals"), nlohmann::json({{"updated", 1},
                                                 {"failed", 1},
                                                 {"last_hour", 1},
                                                 {"running", 0},
                                                 {"record_failures", 0}}));
    // Within one stage, the per cent rose while it was watched.
    bool rose = false;
    for (std::size_t i = 1; i < updating.size(); ++i) {
        const Seen& a = updating[i - 1];
        const Seen& b = updating[i];
        EXPECT_GE(b.percent, 0);
        EXPECT_LE(b.percent, 100);
        if (!a.stage.empty() && a.stage == b.stage) {
            EXPECT_GE(b.percent, a.percent) << b.stage;
            rose = rose || (a.percent > 0 && b.percent > a.percent);
        }
    }
    std::string polled;
    for (const Seen& s : updating) {
        polled += s.stage + " " + std::to_string(s.percent) + "; ";
    }
    EXPECT_TRUE(rose) << polled;

    std::set<std::string> steps;
    std::string bar;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        steps.insert(whole[i].stage);
        bar += whole[i].stage + " " + std::to_string(whole[i].percent) + "; ";
        if (i > 0) {
            EXPECT_GE(whole[i].percent, whole[i - 1].percent) << "the bar fell";
        }
        EXPECT_LE(whole[i].percent, 99) << "100 only once every step is done";
    }
    for (const char* step : {"updater", "restarting", "main code and FPGA core", "verifying"}) {
        EXPECT_EQ(steps.count(step), 1u) << step << ": " << bar;
    }
    ASSERT_FALSE(whole.empty());
    EXPECT_GE(whole.back().percent, 90) << bar;
    EXPECT_EQ(last.at("now"), nlohmann::json({{"updating", 0},
                                              {"stalled", 0},
                                              {"verifying", 0},
                                              {"updated", 1},
                                              {"failed", 1},
                                              {"waiting", 0},
                                              {"idle", 0}}));
    EXPECT_EQ(last.at("shift").at("units"), 2) << last.at("shift");
    EXPECT_EQ(last.at("shift").at("first_pass"), 1) << last.at("shift");
    EXPECT_EQ(last.at("shift").at("first_pass_yield"), 0.5) << last.at("shift");
    EXPECT_EQ(failed.at("failures_in_a_row"), 1);

    ASSERT_EQ(failed.at("log"), "/logs/1-2");
    const auto log = board.Get("/logs/1-2");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(log->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(log->body.find("port: /dev/ttyACM1"), std::string::npos) << log->body;
    EXPECT_NE(log->body.find("Serial communcation error"), std::string::npos);

    const auto metrics = board.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(sample(metrics->body, R"(firmware_updater_units_total{result="updated"})"), 1);
    EXPECT_EQ(sample(metrics->body, R"(firmware_updater_units_total{result="failed"})"), 1);
    EXPECT_EQ(sample(metrics->body, "firmware_updater_runs_in_progress"), 0);
    EXPECT_EQ(sample(metrics->body, "firmware_updater_update_duration_seconds_count"), 1);
    EXPECT_EQ(sample(metrics->body, R"(firmware_updater_sockets{state="failed"})"), 1);

    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    expect_only_event_lines(bench.out.so_far());  // the board's line went to stderr
}

// The board counts a held socket down once its device has left: while the
// unit re-plugged too soon is on it, no countdown; unplugged, the seconds
// until the socket is free (3 s from then at most); free, none again.
TEST(Station, TheBoardCountsDownANotFreeSocketOnceItsDeviceLeaves) {
    Bench bench;
    bench.start({"--watch", "--http", "0"});
    const int port = board_port(*bench.station);
    ASSERT_NE(port, 0) << bench.station->err_so_far();
    httplib::Client board("127.0.0.1", port);
    const auto socket_1_1 = [&] {
        const auto res = board.Get("/api/sockets");
        if (!res || res->status != 200) {
            return nlohmann::json::object();
        }
        const nlohmann::json answer = nlohmann::json::parse(res->body);
        for (const auto& s : answer.at("sockets")) {
            if (s.at("usb_path") == "1-1") {
                return s;
            }
        }
        return nlohmann::json::object();
    };

    std::this_thread::sleep_for(300ms);  // listening
    SimDevice& first = bench.attach("ttyACM0", "U1", Program::main_app);
    bench.machine.uevent("ttyACM0", "add");
    ASSERT_TRUE(bench.wait_for("updated", "1-1")) << bench.out.so_far();
    ASSERT_TRUE(first.wait_for_event("back main", 10s));
    bench.unplug("ttyACM0");
    std::this_thread::sleep_for(1s);
    bench.plug_on("1-1", "ttyACM5", "");
    ASSERT_TRUE(bench.wait_for("not free yet", "1-1", 1, 5s)) << bench.out.so_far();
    nlohmann::json held = socket_1_1();
    EXPECT_EQ(held.value("state", ""), "not_free") << held;
    EXPECT_TRUE(held.value("free_in", nlohmann::json()).is_null()) << held;

    bench.unplug("ttyACM5");
    nlohmann::json counting;
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
        counting = socket_1_1();
        if (counting.value("free_in", nlohmann::json()).is_number()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(counting.value("free_in", nlohmann::json()).is_number()) << counting;
    EXPECT_EQ(counting.at("state"), "not_free");
    EXPECT_GT(counting.at("free_in").get<double>(), 0);
    EXPECT_LE(counting.at("free_in").get<double>(), 3);

    nlohmann::json freed;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
        freed = socket_1_1();
        if (freed.value("state", "") == "idle") {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(freed.value("state", ""), "idle") << freed;
    EXPECT_TRUE(freed.value("free_in", nlohmann::json()).is_null()) << freed;

    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    ASSERT_FALSE(result.timed_out);
}

// The threads of process `pid` now.
int threads_of(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

// An idle station with --http holds few threads: its board's workers are
// started as clients come, one for each event stream held open. (They end
// after a minute with no client, all but one, once the next thing sent
// shows the client gone: board_test shows that with a shorter idle life.)
TEST(Station, AnIdleStationsBoardHoldsFewThreadsAndOneMoreForEachStream) {
    Bench bench;
    bench.start({"--watch", "--http", "0"});
    const int port = board_port(*bench.station);
    ASSERT_NE(port, 0) << bench.station->err_so_far();
    std::this_thread::sleep_for(500ms);  // settled
    const int idle = threads_of(bench.station->pid());
    std::printf("threads of an idle station with a board: %d\n", idle);
    EXPECT_LE(idle, 6);

    constexpr int streams_open = 20;
    std::vector<std::unique_ptr<OwnedFd>> streams;
    for (int i = 0; i < streams_open; ++i) {
        streams.push_back(
            std::make_unique<OwnedFd>(test_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC)));
        const int fd = streams.back()->get();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const std::string request = "GET /events HTTP/1.1\r\nHost: board\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string got;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             got.find("event: sockets") == std::string::npos &&
             std::chrono::steady_clock::now() < until;) {
            pollfd p{fd, POLLIN, 0};
            char buffer[4096];
            const ssize_t n = poll(&p, 1, 100) > 0 ? recv(fd, buffer, sizeof buffer, 0) : 0;
            got.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        ASSERT_NE(got.find("event: sockets"), std::string::npos) << "stream " << i << ": " << got;
    }
    EXPECT_GE(threads_of(bench.station->pid()), idle + streams_open) << "a worker for each stream";

    streams.clear();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

// The board's port taken before the station starts: the station updates its
// unit all the same, says on stderr why the board is missing (at the
// journal's error level, its stderr being the journal's stream as
// JOURNAL_STREAM names it) and once, and serves the board, its metrics
// counting the unit, within a few seconds of the port being freed.
TEST(Station, GoesOnWithoutItsBoardWhileItsPortIsTakenAndServesItOnceFree) {
    auto taken = std::make_unique<OwnedFd>(test_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken->get(), 1), 0);
    ASSERT_EQ(getsockname(taken->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    Bench bench;
    bench.attach("ttyACM0", "B1", Program::main_app);
    // JOURNAL_STREAM naming the station's stderr, as systemd sets it.
    const auto wrapper = std::filesystem::path(bench.machine.root_dir()) / "as-journal";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    bench.start({"--watch", "--http", std::to_string(port)}, {}, wrapper.c_str());
    ASSERT_TRUE(bench.wait_for("updated", "1-1")) << bench.station->err_so_far();
    const std::string missing =
        "<3>firmware_updater: cannot listen on 127.0.0.1:" + std::to_string(port) +
        ": Address already in use; updating units without the board, "
        "trying it again every 5 s\n";
    std::this_thread::sleep_for(6s);  // a retry or more, failed as the first
    std::string err = bench.station->err_so_far();
    EXPECT_NE(err.find(missing), std::string::npos) << err;
    EXPECT_EQ(err.find(missing), err.rfind(missing)) << err;
    EXPECT_EQ(err.find("board at"), std::string::npos) << err;

    taken.reset();
    const std::optional<std::string> url = bench.board_url(12s);
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/") << bench.station->err_so_far();
    err = bench.station->err_so_far();
    EXPECT_NE(err.find("<6>firmware_updater: board at " + *url + "\n"), std::string::npos) << err;
    httplib::Client board("127.0.0.1", port);
    const auto metrics = board.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(sample(metrics->body, R"(firmware_updater_units_total{result="updated"})"), 1);

    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
}  // namespace fwu::test
