// The flashing station through the kernel's real USB serial driver in the
// test guest (tests/guest): units plugged into the guest's four sockets
// (gadget N at USB path (N+1)-1) while `--watch` runs, heard through
// Debian's own systemd-udevd, which these cases start (the guest's init does
// not), as a real machine runs it.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_output.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/station_events.h"
#include "support/usb_gadget.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Process::wait() counts from the start: the station's whole life, at most.
constexpr auto station_life = 20min;

// systemd-udevd for the suite, with the devices there already announced;
// ended afterwards, so that the other cases run as before.
class StationThroughTheDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mkdir("/run", 0755);
        const auto started = run_process({"/lib/systemd/systemd-udevd", "--daemon"}, 10s);
        ASSERT_EQ(started.exit_status, 0) << started.err;
        run_process({"/bin/udevadm", "trigger", "--action=add"}, 20s);
        run_process({"/bin/udevadm", "settle", "--timeout=20"}, 30s);
    }
    static void TearDownTestSuite() { run_process({"/bin/udevadm", "control", "--exit"}, 10s); }

    ~StationThroughTheDriver() override {
        station.reset();
        for (int g = 0; g < gadget::count; ++g) {
            if (units[g]) {
                units[g]->stop();
                gadget::host_port_gone(g, 10s);
            }
            gadget::set_serial(g, gadget::boot_serial(g));
        }
    }

    // A unit plugged into socket `g`, starting in its main application, away
    // for `restart_time` at each of its restarts.
    SimDevice& plug(int g, std::chrono::milliseconds restart_time = 1000ms) {
        SimConfig config;
        config.program = Program::main_app;
        config.expected = fw;
        config.restart_time = restart_time;
        auto port = std::make_unique<GadgetPort>(g);
        ports[g] = port.get();
        units[g] = std::make_unique<SimDevice>(std::move(port), std::move(config));
        return *units[g];
    }

    void unplug(int g) {
        units[g]->stop();
        EXPECT_TRUE(gadget::host_port_gone(g, 10s));
    }

    // The station with `args`, its lines into `into` (out unless given). A
    // station's runs verify by default; the cases that compare a unit's
    // bytes with its update alone start it with --no-verify.
    enum class Verify { off, on };
    void start(std::vector<std::string> args, Verify verify = Verify::off,
               OutputPipe* into = nullptr) {
        if (verify == Verify::off) {
            args.insert(args.begin(), "--no-verify");
        }
        args.insert(args.begin(), {FWU_PROGRAM, "--watch"});
        station = std::make_unique<Process>(args, std::vector<std::string>{}, Output::capture,
                                            into != nullptr ? into : &out);
    }

    bool wait_for(const std::string& event, std::size_t n, std::chrono::milliseconds limit) {
        return wait_until([&] { return events_of(out.so_far(), event).size() >= n; }, limit);
    }

    Bytes whole_update() const {
        Bytes wire = wire_bytes(main_app_visit(fw));
        append(wire, wire_bytes(updater_visit(fw)));
        return wire;
    }
    // A verifying run's: the whole update, then the probe of the pass that
    // finds the unit back.
    Bytes verified_update() const {
        Bytes wire = whole_update();
        append(wire, wire_bytes(verify_visit()));
        return wire;
    }

    const FirmWare fw = carried_firmware();
    OutputPipe out;
    OutputPipe second_out;  // a second station's lines, where a case has one
    std::unique_ptr<Process> station;
    std::unique_ptr<SimDevice> units[gadget::count];
    GadgetPort* ports[gadget::count] = {};  // each unit's, owned by it
};

// Two units at the start, two plugged in 2 s and 4 s later: four updated
// lines, each with its own socket and serial number. Then one unit is
// pulled out and a fresh one (another serial number) plugged into its
// socket 4 s later: updated too. SIGTERM: the summary, status 0.
TEST_F(StationThroughTheDriver, UpdatesUnitsAtTheStartAndAsTheyArePluggedIn) {
    plug(0);
    plug(1);
    ASSERT_TRUE(gadget::host_port(0, 15s) != "" && gadget::host_port(1, 15s) != "");
    const auto logs = std::filesystem::path("/tmp/station-logs");
    std::filesystem::create_directories(logs);
    const std::string record = "/tmp/station-records.jsonl";
    std::filesystem::remove(record);
    start({"--log-dir", logs.string(), "--record", record});
    std::this_thread::sleep_for(2s);
    plug(2);
    std::this_thread::sleep_for(2s);
    plug(3);
    ASSERT_TRUE(wait_for("updated", 4, 180s)) << out.so_far();
    for (int g = 0; g < gadget::count; ++g) {
        SCOPED_TRACE("socket " + gadget::usb_path(g));
        const auto updated = events_of(out.so_far(), "updated", gadget::usb_path(g));
        ASSERT_EQ(updated.size(), 1u) << out.so_far();
        EXPECT_EQ(updated[0][2], gadget::boot_serial(g));
        EXPECT_EQ(units[g]->received(), whole_update());
        EXPECT_FALSE(units[g]->violated());
    }

    ASSERT_TRUE(units[0]->wait_for_event("back main", 20s));
    unplug(0);
    gadget::set_serial(0, "FWU-TEST-0010");
    std::this_thread::sleep_for(4s);
    plug(0);
    ASSERT_TRUE(wait_for("updated", 5, 120s)) << out.so_far();
    const auto again = events_of(out.so_far(), "updated", gadget::usb_path(0));
    ASSERT_EQ(again.size(), 2u) << out.so_far();
    EXPECT_EQ(again[1][2], "FWU-TEST-0010");
    EXPECT_EQ(units[0]->received(), whole_update());

    kill(station->pid(), SIGTERM);
    const ProcessResult result = station->wait(station_life);
    const std::string text = out.so_far();
    EXPECT_EQ(result.exit_status, 0) << text << result.err;
    EXPECT_EQ(events_of(text, "started").size(), 5u) << text;
    EXPECT_EQ(events_of(text, "not free yet").size(), 0u) << text;
    const auto summary = events_of(text, "summary");
    ASSERT_EQ(summary.size(), 1u) << text;
    EXPECT_EQ(summary[0][4], "updated 5, failed 0");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 5);
    std::filesystem::remove_all(logs);

    // One valid line per unit, each with its socket and serial number.
    std::vector<std::pair<std::string, std::string>> units;
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << line;
        EXPECT_EQ(json.at("result"), "updated") << line;
        EXPECT_EQ(json.at("stages"),
                  nlohmann::json::array({"firmware_updater", "main_code_fpga_core"}));
        units.emplace_back(json.at("usb_path").get<std::string>(),
                           json.at("serial").get<std::string>());
    }
    std::vector<std::pair<std::string, std::string>> told;
    for (const Fields& f : events_of(text, "updated")) {
        told.emplace_back(f[1], f[2]);
    }
    std::sort(units.begin(), units.end());
    std::sort(told.begin(), told.end());
    EXPECT_EQ(units, told);
    EXPECT_EQ(std::count(units.begin(), units.end(),
                         std::make_pair(gadget::usb_path(0), std::string("FWU-TEST-0010"))),
              1);
}

// The lines of record `file`, by serial number (as text, "null" for none);
// a line that is not a JSON object fails the case.
std::map<std::string, nlohmann::json> record_by_serial(const std::string& file,
                                                       std::size_t& lines) {
    std::map<std::string, nlohmann::json> by_serial;
    lines = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line); ++lines) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(json.is_object()) << file << ": " << line;
        if (json.is_object()) {
            const auto& serial = json.value("serial", nlohmann::json());
            by_serial[serial.is_string() ? serial.get<std::string>() : serial.dump()] = json;
        }
    }
    return by_serial;
}

// A unit that stays away after its first stage (pulled out while it
// restarts into its updater), and another unit, another serial number,
// plugged into the same socket meanwhile: the run fails naming both and
// writes nothing to the newcomer, which gets its own run, lines and record
// line, without waiting for the socket to be free. The serial numbers are
// the ones sysfs lists for each unit.
TEST_F(StationThroughTheDriver, AUnitSwappedInIsNotTakenForTheOneItReplaced) {
    constexpr int g = 1;
    const std::string path = gadget::usb_path(g);
    const std::string record = "/tmp/station-swap.jsonl";
    std::filesystem::remove(record);
    gadget::set_serial(g, "SWAP-A");
    plug(g, 10min);  // its restart outlasts the case: it stays away
    ASSERT_NE(gadget::host_port(g, 15s), "");
    const std::string first = usb_attribute(path, "serial");
    EXPECT_EQ(first, "SWAP-A");
    start({"--record", record});
    ASSERT_TRUE(units[g]->wait_for_event("restart updater", 120s)) << out.so_far();
    unplug(g);
    std::this_thread::sleep_for(1500ms);  // the run looks for it, pass after pass
    gadget::set_serial(g, "SWAP-B");
    SimDevice& swapped_in = plug(g);
    ASSERT_NE(gadget::host_port(g, 15s), "");
    const std::string second = usb_attribute(path, "serial");
    EXPECT_EQ(second, "SWAP-B");

    // The first run's end, then the newcomer's update.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = out.so_far();
            return !events_of(text, "failed", path).empty() ||
                   !events_of(text, "updated", path).empty();
        },
        120s))
        << out.so_far();
    ASSERT_TRUE(wait_for("updated", 1, 120s)) << out.so_far();
    EXPECT_TRUE(swapped_in.wait_for_event("back main", 20s));
    kill(station->pid(), SIGTERM);
    const ProcessResult result = station->wait(station_life);
    const std::string text = out.so_far();

    EXPECT_EQ(result.exit_status, 1) << text << result.err;
    const auto failed = events_of(text, "failed", path);
    ASSERT_EQ(failed.size(), 1u) << text;
    EXPECT_EQ(failed[0][2], first);
    EXPECT_NE(failed[0][4].find(first), std::string::npos) << failed[0][4];
    EXPECT_NE(failed[0][4].find(second), std::string::npos) << failed[0][4];
    const auto started = events_of(text, "started", path);
    ASSERT_EQ(started.size(), 2u) << text;
    EXPECT_EQ(started[0][2], first);
    EXPECT_EQ(started[1][2], second);
    const auto updated = events_of(text, "updated", path);
    ASSERT_EQ(updated.size(), 1u) << text;
    EXPECT_EQ(updated[0][2], second);
    EXPECT_TRUE(events_of(text, "not free yet").empty()) << text;
    EXPECT_EQ(events_of(text, "summary").at(0)[4], "updated 1, failed 1") << text;
    // One whole update, and not a byte from the first unit's run.
    EXPECT_EQ(swapped_in.received(), whole_update());
    EXPECT_FALSE(swapped_in.violated());

    std::size_t lines = 0;
    const auto recorded = record_by_serial(record, lines);
    EXPECT_EQ(lines, 2u);
    ASSERT_EQ(recorded.count(first), 1u) << record;
    ASSERT_EQ(recorded.count(second), 1u) << record;
    const nlohmann::json& gone = recorded.at(first);
    EXPECT_EQ(gone.value("usb_path", ""), path) << gone.dump();
    EXPECT_EQ(gone.value("result", ""), "failed") << gone.dump();
    EXPECT_EQ(gone.value("other_serial", ""), second) << gone.dump();
    const nlohmann::json& newcomer = recorded.at(second);
    EXPECT_EQ(newcomer.value("usb_path", ""), path) << newcomer.dump();
    EXPECT_EQ(newcomer.value("result", ""), "updated") << newcomer.dump();
    EXPECT_FALSE(newcomer.contains("other_serial")) << newcomer.dump();
}

// A unit whose restarts take 4.5 s, longer than an empty socket takes to be
// free again (3 s): updated once, and its return from the restart that
// closes its update taken quietly: no second run, no line.
TEST_F(StationThroughTheDriver, AUnitSlowToRestartIsUpdatedOnce) {
    constexpr int g = 2;
    const std::string path = gadget::usb_path(g);
    const std::string record = "/tmp/station-slow.jsonl";
    std::filesystem::remove(record);
    SimDevice& unit = plug(g, 4500ms);
    ASSERT_NE(gadget::host_port(g, 15s), "");
    start({"--record", record});
    ASSERT_TRUE(wait_for("updated", 1, 180s)) << out.so_far();
    ASSERT_TRUE(unit.wait_for_event("back main", 30s)) << out.so_far();
    // udev has announced the return to its listeners, the station among
    // them; a run started for it would have met the unit meanwhile.
    run_process({"/bin/udevadm", "settle", "--timeout=20"}, 30s);
    std::this_thread::sleep_for(2s);
    const std::string serial = usb_attribute(path, "serial");
    EXPECT_EQ(serial, gadget::boot_serial(g));
    kill(station->pid(), SIGTERM);
    const ProcessResult result = station->wait(station_life);
    const std::string text = out.so_far();

    EXPECT_EQ(result.exit_status, 0) << text << result.err;
    const auto updated = events_of(text, "updated", path);
    ASSERT_EQ(updated.size(), 1u) << text;
    EXPECT_EQ(updated[0][2], serial);
    EXPECT_EQ(events_of(text, "started").size(), 1u) << text;
    EXPECT_TRUE(events_of(text, "already updated").empty()) << text;
    EXPECT_TRUE(events_of(text, "not free yet").empty()) << text;
    EXPECT_EQ(events_of(text, "summary").at(0)[4], "updated 1, failed 0") << text;
    EXPECT_EQ(unit.received(), whole_update());
    EXPECT_FALSE(unit.violated());

    std::size_t lines = 0;
    const auto recorded = record_by_serial(record, lines);
    EXPECT_EQ(lines, 1u);
    ASSERT_EQ(recorded.count(serial), 1u) << record;
    EXPECT_EQ(recorded.at(serial).value("usb_path", ""), path);
    EXPECT_EQ(recorded.at(serial).value("result", ""), "updated");
}

// The lines of record `file`, in order; a line that is not a JSON object
// fails the case.
std::vector<nlohmann::json> record_lines(const std::string& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line, nullptr, false));
        EXPECT_TRUE(lines.back().is_object()) << file << ": " << line;
    }
    return lines;
}

// Seconds from `from` to `to`, local times as the station's lines give them
// ("2026-12-15 10:04:01").
long seconds_between(const std::string& from, const std::string& to) {
    const auto parse = [](const std::string& text) {
        std::tm tm{};
        std::istringstream in(text);
        in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        tm.tm_isdst = -1;
        return in.fail() ? std::time_t(-1) : std::mktime(&tm);
    };
    return static_cast<long>(parse(to) - parse(from));
}

// The time in a started line's label "again: updated <time> on <usb path>"
// when it names `usb_path`; "" otherwise.
std::string again_time(const Fields& started, const std::string& usb_path) {
    static const std::string prefix = "again: updated ";
    const std::string suffix = " on " + usb_path;
    if (started.size() != 6) {
        return "";
    }
    const std::string& label = started[5];
    if (label.size() <= prefix.size() + suffix.size() || label.rfind(prefix, 0) != 0 ||
        label.compare(label.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "";
    }
    return label.substr(prefix.size(), label.size() - prefix.size() - suffix.size());
}

// Twins: two units of one serial number, their runs verifying (a station's
// default). One after the other on one socket (the first pulled out, its
// twin plugged in 1 s later), and side by side on two sockets (the first
// still in its socket when the second comes). Each unit is updated whole;
// the later of each pair has its started line and its record labelled
// again, with when and where its serial number was updated before; the
// serial number seen on two sockets at once is told not unique, once (on
// one socket the station cannot tell a twin from the unit plugged in again).
// The record's sockets and serial numbers are those sysfs lists.
TEST_F(StationThroughTheDriver, TwinsAreEachUpdatedTheLaterLabelledAgain) {
    struct Twins {
        const char* serial;
        int first, second;  // gadgets: the same one, its unit pulled out first
    };
    const Twins pairs[] = {{"TWIN-1", 0, 0}, {"TWIN-2", 2, 3}};
    const std::string record = "/tmp/station-twins.jsonl";
    std::filesystem::remove(record);
    start({"--record", record}, Verify::on);

    struct Seen {
        std::string usb_path, serial;  // as sysfs lists them
    };
    std::vector<Seen> seen;  // in the order of their updates
    std::vector<std::unique_ptr<SimDevice>> pulled;
    for (const Twins& pair : pairs) {
        SCOPED_TRACE(pair.serial);
        for (const int g : {pair.first, pair.second}) {
            if (units[g]) {
                unplug(g);
                pulled.push_back(std::move(units[g]));
                std::this_thread::sleep_for(1s);
            }
            ASSERT_TRUE(gadget::set_serial(g, pair.serial));
            plug(g);
            ASSERT_NE(gadget::host_port(g, 15s), "");
            const std::string path = gadget::usb_path(g);
            seen.push_back({path, usb_attribute(path, "serial")});
            EXPECT_EQ(seen.back().serial, pair.serial);
            ASSERT_TRUE(wait_for("updated", seen.size(), 180s)) << out.so_far();
        }
    }
    kill(station->pid(), SIGTERM);
    const ProcessResult result = station->wait(station_life);
    const std::string text = out.so_far();

    EXPECT_EQ(result.exit_status, 0) << text << result.err;
    EXPECT_EQ(events_of(text, "summary").at(0)[4], "updated 4, failed 0") << text;
    EXPECT_TRUE(events_of(text, "not free yet").empty()) << text;
    // Each unit its whole update and its verifying probe, and not a byte
    // from its twin's run.
    for (const auto& unit : pulled) {
        EXPECT_EQ(unit->received(), verified_update());
        EXPECT_FALSE(unit->violated());
    }
    for (const int g : {0, 2, 3}) {
        EXPECT_EQ(units[g]->received(), verified_update()) << "gadget " << g;
        EXPECT_FALSE(units[g]->violated());
    }

    const auto started = events_of(text, "started");
    const auto updated = events_of(text, "updated");
    const auto lines = record_lines(record);
    ASSERT_EQ(started.size(), seen.size()) << text;
    ASSERT_EQ(updated.size(), seen.size()) << text;
    ASSERT_EQ(lines.size(), seen.size()) << record;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        EXPECT_EQ(started[i][1], seen[i].usb_path);
        EXPECT_EQ(started[i][2], seen[i].serial);
        EXPECT_EQ(updated[i][1], seen[i].usb_path);
        EXPECT_EQ(updated[i][2], seen[i].serial);
        const nlohmann::json& line = lines[i];
        EXPECT_EQ(line.value("usb_path", ""), seen[i].usb_path) << line.dump();
        EXPECT_EQ(line.value("serial", ""), seen[i].serial) << line.dump();
        EXPECT_EQ(line.value("result", ""), "updated") << line.dump();
        EXPECT_TRUE(line.value("returned_after", nlohmann::json()).is_number()) << line.dump();
        if (i % 2 == 0) {
            EXPECT_EQ(started[i].size(), 5u) << "a first run, no label";
            EXPECT_TRUE(line.value("again", nlohmann::json(0)).is_null()) << line.dump();
            continue;
        }
        // The twin's: labelled with its pair's update, on its pair's socket.
        const std::string at = again_time(started[i], seen[i - 1].usb_path);
        ASSERT_NE(at, "") << ::testing::PrintToString(started[i]);
        const long after = seconds_between(updated[i - 1][0], at);
        EXPECT_TRUE(after == 0 || after == 1) << at << " after " << updated[i - 1][0];
        const nlohmann::json again = line.value("again", nlohmann::json());
        ASSERT_TRUE(again.is_object()) << line.dump();
        EXPECT_EQ(again.value("usb_path", ""), seen[i - 1].usb_path) << line.dump();
        std::string recorded_at = again.value("at", "").substr(0, 19);
        std::replace(recorded_at.begin(), recorded_at.end(), 'T', ' ');
        EXPECT_EQ(recorded_at, at) << line.dump();
    }
    const auto shared = events_of(text, "not unique");
    ASSERT_EQ(shared.size(), 1u) << text;
    EXPECT_EQ(shared[0], (Fields{shared[0][0], seen[3].usb_path, "TWIN-2", "not unique",
                                 "serial numbers of these units are not unique",
                                 seen[3].usb_path + " " + seen[2].usb_path}));
}

// A station with --state stopped (SIGTERM) and started again, the unit it
// updated still in its socket: the second station never opens the unit's
// port (the unit receives not a byte from it) and says, once, that it is
// already updated, and when the first station updated it.
TEST_F(StationThroughTheDriver, AStationStartedAgainLeavesTheUnitItUpdatedAlone) {
    constexpr int g = 1;
    const std::string path = gadget::usb_path(g);
    const std::string state = "/tmp/station-state.json";
    const std::string record = "/tmp/station-kept.jsonl";
    std::filesystem::remove(state);
    std::filesystem::remove(record);
    ASSERT_TRUE(gadget::set_serial(g, "KEPT-1"));
    SimDevice& unit = plug(g);
    ASSERT_NE(gadget::host_port(g, 15s), "");
    const std::string serial = usb_attribute(path, "serial");
    EXPECT_EQ(serial, "KEPT-1");
    start({"--state", state, "--record", record}, Verify::on);
    ASSERT_TRUE(wait_for("updated", 1, 180s)) << out.so_far();
    // udev has announced the unit's return: the station has heard of it.
    run_process({"/bin/udevadm", "settle", "--timeout=20"}, 30s);
    kill(station->pid(), SIGTERM);
    const ProcessResult first = station->wait(station_life);
    EXPECT_EQ(first.exit_status, 0) << out.so_far() << first.err;
    const auto updated = events_of(out.so_far(), "updated", path);
    ASSERT_EQ(updated.size(), 1u) << out.so_far();
    EXPECT_EQ(unit.received(), verified_update());
    const Bytes before = unit.received();
    const int opens = ports[g]->host_opens();

    start({"--state", state, "--record", record}, Verify::on, &second_out);
    ASSERT_TRUE(
        wait_until([&] { return !events_of(second_out.so_far(), "already updated").empty(); }, 60s))
        << second_out.so_far();
    std::this_thread::sleep_for(3500ms);  // longer than a socket takes to be free
    kill(station->pid(), SIGTERM);
    const ProcessResult second = station->wait(station_life);
    const std::string text = second_out.so_far();

    EXPECT_EQ(second.exit_status, 0) << text << second.err;
    const auto kept = events_of(text, "already updated");
    ASSERT_EQ(kept.size(), 1u) << text;
    ASSERT_EQ(kept[0].size(), 6u) << text;
    EXPECT_EQ(kept[0][1], path);
    EXPECT_EQ(kept[0][2], serial);
    EXPECT_EQ(kept[0][4], "not started again");
    ASSERT_EQ(kept[0][5].rfind("updated ", 0), 0u) << kept[0][5];
    const long after = seconds_between(updated[0][0], kept[0][5].substr(8));
    EXPECT_TRUE(after == 0 || after == 1) << kept[0][5] << " for " << updated[0][0];
    EXPECT_TRUE(events_of(text, "started").empty()) << text;
    EXPECT_EQ(unit.received(), before);
    EXPECT_EQ(ports[g]->host_opens(), opens);
    EXPECT_FALSE(unit.violated());
    const auto lines = record_lines(record);
    ASSERT_EQ(lines.size(), 1u) << record;
    EXPECT_EQ(lines[0].value("usb_path", ""), path);
    EXPECT_EQ(lines[0].value("serial", ""), serial);
    EXPECT_EQ(lines[0].value("result", ""), "updated");
}

// What the station holds of the system: open descriptors, threads and
// resident memory, all of it and its anonymous part (heap and stack: what a
// leak grows; the rest is the program's and its libraries' pages).
struct Holdings {
    int fds = 0;
    int threads = 0;
    long rss_kib = 0;
    long anon_kib = 0;
};

Holdings holdings(int pid) {
    Holdings h;
    const std::string proc = "/proc/" + std::to_string(pid);
    h.fds = static_cast<int>(std::distance(std::filesystem::directory_iterator(proc + "/fd"), {}));
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            h.threads = std::stoi(line.substr(8));
        } else if (line.rfind("VmRSS:", 0) == 0) {
            h.rss_kib = std::stol(line.substr(6));
        } else if (line.rfind("RssAnon:", 0) == 0) {
            h.anon_kib = std::stol(line.substr(8));
        }
    }
    return h;
}

// Twenty plug-update-unplug cycles in one station's life, two sockets at a
// time (1-1 and 2-1, then 3-1 and 4-1, and so on: the guest's one CPU
// carries the devices' side too), each cycle with a unit of its own (a
// serial number of its own: the station updates a unit once in its life):
// every unit updated, and the station holds as many descriptors and threads
// at the end as after the first cycle of every socket, and as much memory
// give or take a few pages.
TEST_F(StationThroughTheDriver, SoakTwentyCyclesLeaveTheStationAsItWas) {
    constexpr int rounds = 10;
    start({});
    std::this_thread::sleep_for(1s);
    Holdings first;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int pair[] = {round % 2 == 1 ? 0 : 2, round % 2 == 1 ? 1 : 3};
        for (const int g : pair) {
            gadget::set_serial(g, "SOAK-" + std::to_string(round) + "-" + std::to_string(g));
            plug(g);
        }
        ASSERT_TRUE(wait_for("updated", static_cast<std::size_t>(round * 2), 120s)) << out.so_far();
        for (const int g : pair) {
            ASSERT_TRUE(units[g]->wait_for_event("back main", 20s));
            EXPECT_EQ(units[g]->received(), whole_update());
            unplug(g);
        }
        if (round == 2) {
            std::this_thread::sleep_for(3500ms);  // every socket free again
            first = holdings(station->pid());
        }
    }
    std::this_thread::sleep_for(3500ms);
    const Holdings last = holdings(station->pid());
    kill(station->pid(), SIGTERM);
    const ProcessResult result = station->wait(station_life);
    const std::string text = out.so_far();
    EXPECT_EQ(result.exit_status, 0) << text;
    EXPECT_EQ(events_of(text, "started").size(), static_cast<std::size_t>(rounds * 2));
    EXPECT_EQ(events_of(text, "not free yet").size(), 0u) << text;
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_EQ(last.threads, first.threads);
    EXPECT_LE(last.anon_kib, first.anon_kib + 16)
        << "after the first cycles: " << first.anon_kib << " KiB";
    std::printf(
        "station after cycles 1-4: %d fds, %d threads, %ld KiB resident, %ld KiB of it "
        "anonymous; after cycle %d: %d, %d, %ld, %ld\n",
        first.fds, first.threads, first.rss_kib, first.anon_kib, rounds * 2, last.fds, last.threads,
        last.rss_kib, last.anon_kib);
}

}  // namespace
}  // namespace fwu::test
