// The flashing station as Debian's systemd runs it, in the test guest that
// boots systemd as PID 1 (tests/guest/make-systemd-image): the package
// installed with dpkg, the unit enabled and started with systemctl, units
// plugged into the guest's four sockets through the real USB serial driver,
// and what an administrator looks at: the records, the logs, the journal,
// systemctl's state. The cases build on each other and run in order, in one
// boot.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it,
// with the package (--deb=), a newer one whose program carries another image
// (--next-deb=) and that image (--next-image=).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/firmware.h"
#include "owned_fd.h"
#include "station/event_ids.h"
#include "support/expected_output.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

const std::string unit = "firmware-updater-station.service";
const std::string records = "/var/lib/firmware-updater/records.jsonl";
const std::string logs = "/var/log/firmware-updater";

std::string deb_file, next_deb_file, next_image_file;

// A command's standard output, its status checked.
std::string sh(const std::string& command, std::chrono::milliseconds limit = 60s) {
    const ProcessResult r = run_process({"/bin/sh", "-c", command}, limit);
    EXPECT_EQ(r.exit_status, 0) << command << "\n" << r.out << r.err;
    return r.out;
}

// One property of the unit, as `systemctl show` gives it.
std::string property(const std::string& name) {
    std::string value = sh("systemctl show -P " + name + " " + unit);
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

// The record's line for a unit, once it is there; the packaged station's
// record unless another is named.
std::optional<nlohmann::json> record_of(const std::string& serial,
                                        const std::string& path = records) {
    std::ifstream in(path);
    std::optional<nlohmann::json> found;
    for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.value("serial", nlohmann::json()) == serial) {
            found = json;
        }
    }
    return found;
}

std::optional<nlohmann::json> wait_for_record(const std::string& serial,
                                              std::chrono::milliseconds limit,
                                              const std::string& path = records) {
    std::optional<nlohmann::json> found;
    wait_until([&] { return (found = record_of(serial, path)).has_value(); }, limit);
    return found;
}

// The JSON objects of `journalctl -o json` output, one a line.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> entries;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object()) {
            entries.push_back(json);
        }
    }
    return entries;
}

// The station's journal entries of one event, as JSON objects.
std::vector<nlohmann::json> journal_entries(const std::string& event) {
    return json_lines(
        sh(std::string("journalctl --no-pager -o json -u firmware-updater-station 'FWU_EVENT=")
               .append(event)
               .append("'")));
}

// Whether something listens on TCP `port` of 127.0.0.1 (or any address).
bool listening_on(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    return run_process({"/bin/sh", "-c",
                        std::string("grep -Eq '(0100007F|00000000):") + hex +
                            " 00000000:0000 0A' /proc/net/tcp"},
                       10s)
               .exit_status == 0;
}

// The lines of a file that are not one JSON object each, and how many are.
struct Lines {
    int whole = 0;
    std::vector<std::string> broken;
};
Lines lines_of(const std::string& path) {
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object()) {
            ++lines.whole;
        } else {
            lines.broken.push_back(line);
        }
    }
    return lines;
}

// A unit whose main code section goes slowly from its 21st packet on: each
// acknowledgement 100 ms late (a fifth of the program's time-out for it,
// which leaves room for a guest made busy by dpkg), some 16 s in all, so
// that what the case does meanwhile meets an update under way. With
// `fpga_core_too`, its FPGA core's packets as well, for some 16 s more.
std::vector<Misbehaviour> slow_main_code(bool fpga_core_too = false) {
    std::vector<Misbehaviour> late;
    for (int section = 1; section <= (fpga_core_too ? 2 : 1); ++section) {
        for (int packet = section == 1 ? 21 : 0; packet < 180; ++packet) {
            late.push_back({.at = Await::packet_ack,
                            .section = section,
                            .packet = packet,
                            .kind = Misbehaviour::late,
                            .delay = 100ms});
        }
    }
    return late;
}

// Now, as the record writes its times (the guest's clock is UTC).
std::string now_as_recorded() {
    const std::time_t t = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&t));
    return text;
}

std::string image_md5_of_installed_program() {
    const std::string version = sh("/usr/bin/firmware_updater --version");
    const auto at = version.find("MD5 ");
    return at == std::string::npos ? "" : version.substr(at + 4, 32);
}

class StationAsAService : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        for (auto& u : units) {
            u.reset();
        }
    }

    // A unit plugged into socket `g` that expects `fw`.
    // With `taken_out_when_done`, the unit is gone at its update's closing
    // restart, as when the operator takes it out at once.
    static SimDevice& plug(int g, const FirmWare& fw, std::vector<Misbehaviour> faults = {},
                           bool taken_out_when_done = false) {
        SimConfig config;
        config.program = Program::main_app;
        config.expected = fw;
        config.restart_time = 1000ms;
        config.misbehaviours = std::move(faults);
        config.vanish_at_switch = taken_out_when_done;
        units[g] = std::make_unique<SimDevice>(std::make_unique<GadgetPort>(g), std::move(config));
        return *units[g];
    }

    static void unplug(int g) {
        units[g]->stop();
        EXPECT_TRUE(gadget::host_port_gone(g, 10s));
        units[g].reset();
    }

    // The image the installed package's program carries: this build's until
    // the upgrade, the newer package's after it.
    static const FirmWare& installed() { return upgraded_to ? *upgraded_to : fw; }

    static inline std::unique_ptr<SimDevice> units[gadget::count];
    static inline const FirmWare fw = carried_firmware();
    static inline std::optional<FirmWare> upgraded_to;
};

// Installed with dpkg (the guest has no network: its dependencies came with
// the guest) and enabled with `systemctl enable --now`, which returns once
// the station says it is ready. It runs as a user of its own, not root,
// which still opens the ports: a unit plugged in is updated, with its
// record, its log and its events in the journal as fields.
TEST_F(StationAsAService, RunsAsADynamicUserThatUpdatesTheUnitsPluggedIn) {
    sh("dpkg -i " + deb_file, 120s);
    const auto before = std::chrono::steady_clock::now();
    sh("systemctl enable --now " + unit, 120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    EXPECT_EQ(property("ActiveState"), "active");
    const double started = std::stod(property("ExecMainStartTimestampMonotonic")) / 1e6;
    const double ready = std::stod(property("ActiveEnterTimestampMonotonic")) / 1e6;
    std::cout << "station: `systemctl enable --now` returned after " << took.count()
              << " ms; READY=1 " << (ready - started) * 1000 << " ms after its start, " << ready
              << " s after the kernel's start\n";
    EXPECT_NE(property("StatusText"), "");

    // Not root, and in group dialout.
    const std::string pid = property("MainPID");
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, uid, groups;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            uid = line;
        } else if (line.rfind("Groups:", 0) == 0) {
            groups = line;
        }
    }
    EXPECT_EQ(uid.find("\t0\t"), std::string::npos) << uid;
    std::istringstream group_ids(groups.substr(groups.find(':') + 1));
    EXPECT_TRUE(std::find(std::istream_iterator<std::string>(group_ids), {}, "20") !=
                std::istream_iterator<std::string>())
        << groups;

    plug(0, fw);
    const auto record = wait_for_record(gadget::boot_serial(0), 240s);
    ASSERT_TRUE(record.has_value()) << sh("journalctl --no-pager -u " + unit);
    EXPECT_EQ(record->at("result"), "updated") << record->dump();
    EXPECT_EQ(record->at("usb_path"), gadget::usb_path(0));
    EXPECT_FALSE(units[0]->violated());
    EXPECT_NE(sh("ls " + logs), "");

    const auto updated = journal_entries("updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].value("FWU_SERIAL", ""), gadget::boot_serial(0));
    EXPECT_EQ(updated[0].value("FWU_USB_PATH", ""), gadget::usb_path(0));
    EXPECT_EQ(updated[0].value("FWU_RESULT", ""), "updated");
    EXPECT_NE(property("StatusText").find("updated 1"), std::string::npos)
        << property("StatusText");
    ASSERT_TRUE(units[0]->wait_for_event("back main", 30s));
    unplug(0);
}

// A unit that fails is the unit's failure: its record and a journal entry
// that `FWU_EVENT=failed` finds, at warning priority; the service runs on.
TEST_F(StationAsAService, AFailedUnitIsShownAndTheServiceRunsOn) {
    const Misbehaviour silent_packet{
        .at = Await::packet_ack, .section = 1, .packet = 3, .kind = Misbehaviour::silent};
    plug(1, fw, {silent_packet});
    const auto record = wait_for_record(gadget::boot_serial(1), 240s);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("result"), "failed");
    const auto failed = journal_entries("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].value("FWU_SERIAL", ""), gadget::boot_serial(1));
    EXPECT_EQ(failed[0].value("PRIORITY", ""), "4");
    EXPECT_EQ(failed[0].value("FWU_MESSAGE", ""), record->at("message")) << failed[0].dump();
    EXPECT_EQ(property("ActiveState"), "active");
    // The package's catalog explains the entry, its message in the text.
    const std::string explained = sh("journalctl --no-pager -x -u " + unit +
                                     " FWU_EVENT=failed FWU_SERIAL=" + gadget::boot_serial(1));
    EXPECT_NE(explained.find("Subject: Update of unit " + gadget::boot_serial(1) + " failed"),
              std::string::npos)
        << explained;
    EXPECT_NE(explained.find("What to do: unplug the unit"), std::string::npos) << explained;
    EXPECT_NE(explained.find(record->at("message").get<std::string>()), std::string::npos);
    unplug(1);
}

// `systemctl stop` in the middle of an update returns only once that update
// is complete; the station's exit status 1 (a unit failed in its life) is
// not a failure of the service.
TEST_F(StationAsAService, StopWaitsForTheUpdateUnderWay) {
    SimDevice& device = plug(2, fw, slow_main_code());
    ASSERT_TRUE(device.wait_for_event("packet 1 #20 512", 240s));
    const std::string stopped = now_as_recorded();
    sh("systemctl stop " + unit, 600s);
    const auto record = record_of(gadget::boot_serial(2));
    ASSERT_TRUE(record.has_value()) << "systemctl stop returned before the update ended";
    EXPECT_EQ(record->at("result"), "updated") << record->dump();
    EXPECT_GT(record->at("end").get<std::string>(), stopped) << "the update was over already";
    EXPECT_FALSE(device.violated());
    EXPECT_EQ(property("ActiveState"), "inactive");
    EXPECT_EQ(property("Result"), "success");
    unplug(2);
}

// A newer package installed while the station updates a unit: the update
// under way completes with the image it began with, the station is
// restarted after it, and the next unit gets the new image.
TEST_F(StationAsAService, AnUpgradeWaitsForTheUpdateUnderWayThenServesTheNewImage) {
    ASSERT_FALSE(next_deb_file.empty() || next_image_file.empty());
    std::ifstream in(next_image_file, std::ios::binary);
    static const Bytes next_bytes{std::istreambuf_iterator<char>(in), {}};
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const auto next = parse_firmware(next_bytes, quiet);
    std::fclose(quiet);
    ASSERT_TRUE(next.has_value());

    sh("systemctl start " + unit, 120s);
    const std::string old_pid = property("MainPID");
    const std::string old_md5 = image_md5_of_installed_program();
    // Left in its socket: the run waits for it to come back (a station's
    // runs verify), and the new station remembers it from the old one's
    // state, so it is not taken again. Slow enough to be still under way
    // when apt, slower than dpkg alone in this guest, comes to the postinst.
    SimDevice& device = plug(3, fw, slow_main_code(true));
    ASSERT_TRUE(device.wait_for_event("packet 1 #20 512", 240s));
    const std::string upgraded = now_as_recorded();
    // Through apt, as an administrator upgrades: the postinst's line saying
    // what the restart waits for is in apt's output, before the wait.
    const ProcessResult apt = run_process(
        {"/bin/sh", "-c", "DEBIAN_FRONTEND=noninteractive apt-get install -y " + next_deb_file},
        600s);
    ASSERT_EQ(apt.exit_status, 0) << apt.out << apt.err;
    EXPECT_NE(apt.out.find("firmware-updater: waiting for 1 update under way to end before "
                           "restarting the flashing station (at most 10min)"),
              std::string::npos)
        << apt.out;
    const auto during = record_of(gadget::boot_serial(3));
    ASSERT_TRUE(during.has_value()) << "the upgrade did not wait for the update under way";
    EXPECT_EQ(during->at("result"), "updated") << during->dump();
    EXPECT_GT(during->at("end").get<std::string>(), upgraded) << "the update was over already";
    EXPECT_EQ(during->at("image_md5"), old_md5);
    EXPECT_FALSE(device.violated());
    EXPECT_EQ(property("ActiveState"), "active");
    EXPECT_NE(property("MainPID"), old_pid);
    const std::string new_md5 = image_md5_of_installed_program();
    EXPECT_NE(new_md5, old_md5);
    // The new station has taken the devices attached at its start: the unit
    // updated by the old one, still there, gets no run and one line.
    const auto told = [] {
        for (const auto& entry : journal_entries("already updated")) {
            if (entry.value("FWU_SERIAL", "") == gadget::boot_serial(3)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_until(told, 60s));
    std::this_thread::sleep_for(3s);
    std::ifstream record_file(records);
    const std::string quoted = std::string("\"").append(gadget::boot_serial(3)).append("\"");
    int lines_of_unit = 0;
    for (std::string line; std::getline(record_file, line);) {
        lines_of_unit += line.find(quoted) != std::string::npos;
    }
    EXPECT_EQ(lines_of_unit, 1) << "the unit was updated again after the upgrade";

    unplug(3);
    gadget::set_serial(3, "FWU-TEST-0005");
    std::this_thread::sleep_for(4s);  // a socket is free 3 s after it is left empty
    upgraded_to = *next;
    SimDevice& newcomer = plug(3, installed());
    const auto after = wait_for_record("FWU-TEST-0005", 240s);
    gadget::set_serial(3, gadget::boot_serial(3));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->at("result"), "updated") << after->dump();
    EXPECT_EQ(after->at("image_md5"), new_md5);
    EXPECT_FALSE(newcomer.violated());
    ASSERT_TRUE(newcomer.wait_for_event("back main", 30s));
    unplug(3);
}

// The administrator's settings in /etc/default/firmware-updater, applied by
// `systemctl restart`: the board on another port (the default one left
// free) and the record in another file; the file taken away, the defaults
// come back.
TEST_F(StationAsAService, SettingsInEtcDefaultApplyAtARestart) {
    const std::string elsewhere = "/var/lib/firmware-updater/elsewhere.jsonl";
    std::ofstream("/etc/default/firmware-updater")
        << "FWU_HTTP=127.0.0.1:9481\nFWU_RECORD=" << elsewhere << "\n";
    sh("systemctl restart " + unit, 120s);
    EXPECT_TRUE(wait_until([] { return listening_on(9481); }, 30s))
        << sh("systemctl status --no-pager " + unit + " || true");
    EXPECT_FALSE(listening_on(9480));

    gadget::set_serial(0, "FWU-TEST-0006");
    SimDevice& device = plug(0, installed());
    std::optional<nlohmann::json> line;
    EXPECT_TRUE(wait_until(
        [&] {
            std::ifstream in(elsewhere);
            std::string text;
            return std::getline(in, text) &&
                   (line = nlohmann::json::parse(text, nullptr, false)).has_value();
        },
        240s))
        << sh("journalctl --no-pager -u " + unit + " | tail -20");
    EXPECT_FALSE(record_of("FWU-TEST-0006").has_value()) << "written to the default record too";
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->value("serial", ""), "FWU-TEST-0006");
    EXPECT_EQ(line->value("result", ""), "updated");
    EXPECT_FALSE(device.violated());
    ASSERT_TRUE(device.wait_for_event("back main", 30s));
    unplug(0);
    gadget::set_serial(0, gadget::boot_serial(0));

    std::filesystem::remove("/etc/default/firmware-updater");
    sh("systemctl restart " + unit, 120s);
    EXPECT_TRUE(wait_until([] { return listening_on(9480); }, 30s));
    EXPECT_FALSE(listening_on(9481));
}

// The record rotated by the package's logrotate rule (forced) while four
// units are being updated: the lines it held stay whole in the rotated
// file, and each run's line, begun before the rotation and ended after it,
// is whole in the new record, not in the rotated one.
TEST_F(StationAsAService, ARecordRotatedWhileUnitsAreUpdatedKeepsEveryLineWhole) {
    std::this_thread::sleep_for(4s);  // the sockets left empty are free again
    const Lines before = lines_of(records);
    ASSERT_GT(before.whole, 0);
    for (int g = 0; g < gadget::count; ++g) {
        gadget::set_serial(g, "FWU-ROT-" + std::to_string(g));
        plug(g, installed(), slow_main_code());
    }
    for (int g = 0; g < gadget::count; ++g) {
        ASSERT_TRUE(units[g]->wait_for_event("packet 1 #20 512", 240s)) << "socket " << g;
    }
    sh("logrotate -f /etc/logrotate.d/firmware-updater");
    const std::string rotated =
        sh("ls /var/lib/firmware-updater/records.jsonl-* | head -n 1 | tr -d '\\n'");
    ASSERT_NE(rotated, "");
    for (int g = 0; g < gadget::count; ++g) {
        EXPECT_TRUE(wait_for_record("FWU-ROT-" + std::to_string(g), 240s).has_value())
            << "socket " << g << "\n"
            << sh("journalctl --no-pager -u " + unit + " | tail -20");
    }
    const Lines old_lines = lines_of(rotated);
    const Lines new_lines = lines_of(records);
    EXPECT_EQ(old_lines.whole, before.whole);
    EXPECT_TRUE(old_lines.broken.empty()) << old_lines.broken[0];
    EXPECT_EQ(new_lines.whole, gadget::count);
    EXPECT_TRUE(new_lines.broken.empty()) << new_lines.broken[0];
    for (int g = 0; g < gadget::count; ++g) {
        EXPECT_FALSE(units[g]->violated()) << "socket " << g << ": " << [&] {
            std::string seen;
            for (const auto& e : units[g]->events()) {
                seen += e.rfind("violation", 0) == 0 ? e + "\n" : "";
            }
            return seen;
        }();
        ASSERT_TRUE(units[g]->wait_for_event("back main", 30s));
        unplug(g);
        gadget::set_serial(g, gadget::boot_serial(g));
    }
}

// The package's tmpfiles line: `systemd-tmpfiles --clean` (daily, by its
// timer) removes the run logs last written more than 30 days ago and keeps
// the younger ones.
TEST_F(StationAsAService, OldLogsAreRemovedByTmpfilesClean) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        names.push_back(entry.path().string());
    }
    ASSERT_GE(names.size(), 2u);
    sh("touch -d '31 days ago' '" + names[0] + "'");
    sh("touch -d '29 days ago' '" + names[1] + "'");
    sh("systemd-tmpfiles --clean");
    EXPECT_FALSE(std::filesystem::exists(names[0])) << names[0];
    EXPECT_TRUE(std::filesystem::exists(names[1])) << names[1];
    for (std::size_t i = 2; i < names.size(); ++i) {
        EXPECT_TRUE(std::filesystem::exists(names[i])) << names[i];
    }
}

// `systemctl preset` (an image build, preset-all) leaves the station
// disabled, here even after the administrator had enabled it; the station
// that runs goes on running.
TEST_F(StationAsAService, APresetLeavesTheStationDisabled) {
    ASSERT_EQ(run_process({"/bin/systemctl", "is-enabled", unit}, 10s).out, "enabled\n");
    sh("systemctl preset " + unit);
    EXPECT_EQ(run_process({"/bin/systemctl", "is-enabled", unit}, 10s).out, "disabled\n");
    EXPECT_EQ(property("ActiveState"), "active");
}

// A station started by hand while its unit is disabled runs on the new
// program after an upgrade (here: the newer package installed again, which
// dpkg's scripts take as an upgrade to the same version). The old package's
// prerm leaves it running and the new postinst restarts it: Debian's helper
// restarts a disabled unit only while it runs, so a station stopped before
// the unpack would stay down.
TEST_F(StationAsAService, AStationStartedByHandIsRestartedByAnUpgrade) {
    sh("systemctl disable " + unit);
    sh("systemctl start " + unit, 120s);
    const std::string old_pid = property("MainPID");
    sh("dpkg -i " + next_deb_file, 600s);
    EXPECT_EQ(property("ActiveState"), "active");
    EXPECT_NE(property("MainPID"), old_pid);
    sh("systemctl enable " + unit);
}

// A station that cannot run (here: no netlink socket for its udev monitor)
// ends with status 3, which systemctl shows as a failure, and is started
// again after RestartSec; put right, it runs.
TEST_F(StationAsAService, AStationThatCannotRunIsShownFailedAndRestarted) {
    const std::string dropin = "/run/systemd/system/" + unit + ".d";
    std::filesystem::create_directories(dropin);
    // An empty assignment first: the lists of several would be merged.
    std::ofstream(dropin + "/no-netlink.conf")
        << "[Service]\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_UNIX\n";
    sh("systemctl daemon-reload");
    run_process({"/bin/systemctl", "restart", unit}, 120s);
    EXPECT_TRUE(wait_until(
        [] { return std::stoi(property("NRestarts")) >= 1 && property("ExecMainStatus") == "3"; },
        60s))
        << sh("systemctl status --no-pager " + unit + " || true");
    EXPECT_EQ(property("Result"), "exit-code");

    std::filesystem::remove_all(dropin);
    sh("systemctl daemon-reload");
    sh("systemctl reset-failed " + unit + "; systemctl restart " + unit, 120s);
    EXPECT_EQ(property("ActiveState"), "active");
}

// The board's port taken before the station starts: the service runs on
// (the units are its job), `journalctl -p err` says why the board is
// missing, its status says so too, and the board answers once the port is
// free.
TEST_F(StationAsAService, ABoardWhosePortIsTakenComesOnceItIsFree) {
    sh("systemctl stop " + unit, 120s);
    auto taken = std::make_unique<OwnedFd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    setsockopt(taken->get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(9480);
    ASSERT_EQ(bind(taken->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(listen(taken->get(), 1), 0);
    const std::string since = sh("date '+%Y-%m-%d %H:%M:%S'").substr(0, 19);
    sh("systemctl start " + unit, 120s);
    EXPECT_EQ(property("ActiveState"), "active");
    const std::string why = "cannot listen on 127.0.0.1:9480: Address already in use";
    std::string errors;
    EXPECT_TRUE(wait_until(
        [&] {
            errors =
                sh("journalctl --no-pager -o cat -p err -u " + unit + " --since '" + since + "'");
            return errors.find(why) != std::string::npos;
        },
        20s))
        << errors;
    EXPECT_NE(property("StatusText").find("no board: " + why), std::string::npos)
        << property("StatusText");

    taken.reset();
    const auto answers = [] {
        const OwnedFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(9480);
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return false;
        }
        const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
        if (write(client.get(), request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
            return false;
        }
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = read(client.get(), buffer, sizeof buffer)) > 0;) {
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply.find("firmware_updater_units_total") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(answers, 20s))
        << sh("journalctl --no-pager -o cat -u " + unit + " -n 20");
    EXPECT_EQ(property("StatusText").find("no board"), std::string::npos) << property("StatusText");
    EXPECT_EQ(property("NRestarts"), "0");
}

// The journal, shipped to a central one over HTTP (here: both ends on
// loopback in the guest) with Debian's systemd-journal-upload and
// systemd-journal-remote: the station's fields arrive and can be filtered
// there.
TEST_F(StationAsAService, TheEventsShipToACentralJournal) {
    std::filesystem::create_directories("/var/log/journal/remote");
    sh("systemd-run --unit=central-journal /lib/systemd/systemd-journal-remote "
       "--listen-http=127.0.0.1:19532 --output=/var/log/journal/remote/");
    ASSERT_TRUE(wait_until(
        [] {
            // 19532 is 4C4C in hex, as /proc/net/tcp lists ports.
            return run_process({"/bin/sh", "-c", "grep -q ':4C4C 00000000:0000 0A' /proc/net/tcp"},
                               10s)
                       .exit_status == 0;
        },
        30s));
    sh("systemd-run --unit=journal-shipper /lib/systemd/systemd-journal-upload "
       "--url=http://127.0.0.1:19532 --save-state=/var/lib/journal-upload-state");
    EXPECT_TRUE(wait_until(
        [] {
            return run_process({"/bin/sh", "-c",
                                "journalctl -D /var/log/journal/remote --no-pager -o json "
                                "FWU_EVENT=updated | grep -q FWU-TEST-0001"},
                               30s)
                       .exit_status == 0;
        },
        120s))
        << sh("systemctl status --no-pager central-journal journal-shipper || true");
    sh("systemctl stop journal-shipper central-journal || true");
}

// A line of stations, each shipping its own journal to one central journal
// (here both ends on loopback in the guest): the packaged station and a
// second one, two processes, each with a socket of its own and a journal of
// its own, the second's in a journal namespace (LogNamespace=) that a
// second systemd-journal-upload reads, with a state file of its own. One
// query by field on the central journal, the `updated` event's MESSAGE_ID
// and the image's MD5, finds both stations' units, told apart by the unit
// that sent each entry and the namespace of its journal (on a real line,
// where each station is a machine of its own, by _HOSTNAME too).
//
// Each station is shown only its own fixture, as another machine's sockets
// would be: the other sockets' emulated USB controllers are hidden from it
// under an empty tmpfs over their sysfs directories, so that its port list
// and udev's events show it no device there.
TEST_F(StationAsAService, TwoStationsJournalsShipToOneCentralJournal) {
    const std::string md5 = image_md5_of_installed_program();
    ASSERT_EQ(md5.size(), 32u);
    const auto only_socket = [](int g) {
        std::string hidden = "TemporaryFileSystem=";
        for (int other = 0; other < gadget::count; ++other) {
            if (other != g) {
                hidden.append(" /sys/devices/platform/dummy_hcd.")
                    .append(std::to_string(other))
                    .append(":ro");
            }
        }
        return hidden + "\n";
    };
    const std::string dropin = "/run/systemd/system/" + unit + ".d";
    const std::string second = "fwu-line-2.service";
    const std::string second_records = "/var/lib/fwu-line-2/records.jsonl";
    const std::string central = "/var/log/journal/line/";
    // Whatever the case's outcome, the guest is left as it found it: the
    // second station, the shippers and the central journal stopped, the
    // packaged station on all sockets again.
    struct Cleanup {
        std::string dropin, second;
        ~Cleanup() {
            run_process({"/bin/sh", "-c",
                         "systemctl stop line-shipper-1 line-shipper-2 line-journal " + second},
                        120s);
            std::filesystem::remove_all(dropin);
            std::filesystem::remove("/run/systemd/system/" + second);
            run_process({"/bin/systemctl", "daemon-reload"}, 60s);
            run_process({"/bin/systemctl", "restart", unit}, 120s);
        }
    } cleanup{dropin, second};

    std::filesystem::create_directories(dropin);
    std::ofstream(dropin + "/socket-0-alone.conf") << "[Service]\n" << only_socket(0);
    // The second station as the package runs the first, but for its board
    // (none) and its directories and journal (its own).
    std::ofstream("/run/systemd/system/" + second)
        << "[Unit]\nDescription=A second flashing station, on socket 1\n\n"
           "[Service]\nType=notify\n"
           "ExecStart=/usr/bin/firmware_updater --watch --record "
        << second_records
        << " --state /var/lib/fwu-line-2/station.json --log-dir /var/log/fwu-line-2 --verify\n"
           "StateDirectory=fwu-line-2\nLogsDirectory=fwu-line-2\nLogNamespace=line2\n"
           "DynamicUser=yes\nSupplementaryGroups=dialout\nReadWritePaths=/run/lock\n"
           "KillMode=mixed\nTimeoutStopSec=10min\nSuccessExitStatus=1 4\n"
           "DevicePolicy=closed\nDeviceAllow=char-ttyACM rw\n"
        << only_socket(1);
    sh("systemctl daemon-reload");
    sh("systemctl restart " + unit, 120s);
    sh("systemctl start " + second, 120s);

    std::filesystem::create_directories(central);
    sh("systemd-run --unit=line-journal /lib/systemd/systemd-journal-remote "
       "--listen-http=127.0.0.1:19533 --output=" +
       central);
    ASSERT_TRUE(wait_until([] { return listening_on(19533); }, 30s));
    sh("systemd-run --unit=line-shipper-1 /lib/systemd/systemd-journal-upload "
       "--url=http://127.0.0.1:19533 --save-state=/var/lib/line-upload-1");
    // The namespace's journal files, which the second shipper reads as a
    // directory (this systemd's upload has no --namespace): under
    // /var/log/journal once that exists, else under /run/log/journal.
    std::string machine_id;
    std::ifstream("/etc/machine-id") >> machine_id;
    std::string second_journal;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const char* root : {"/var/log/journal/", "/run/log/journal/"}) {
                const std::string dir = root + machine_id + ".line2";
                std::error_code error;
                for (const auto& f : std::filesystem::directory_iterator(dir, error)) {
                    if (f.path().extension() == ".journal") {
                        second_journal = dir;
                        return true;
                    }
                }
            }
            return false;
        },
        30s))
        << sh("systemctl status --no-pager systemd-journald@line2 || true");
    sh("systemd-run --unit=line-shipper-2 /lib/systemd/systemd-journal-upload "
       "--url=http://127.0.0.1:19533 --save-state=/var/lib/line-upload-2 --directory=" +
       second_journal);

    gadget::set_serial(0, "FWU-LINE-1");
    gadget::set_serial(1, "FWU-LINE-2");
    SimDevice& first = plug(0, installed());
    SimDevice& other = plug(1, installed());
    const auto first_record = wait_for_record("FWU-LINE-1", 240s);
    const auto second_record = wait_for_record("FWU-LINE-2", 240s, second_records);
    for (const int g : {0, 1}) {
        if (units[g]->wait_for_event("back main", 30s)) {
            unplug(g);
        }
        gadget::set_serial(g, gadget::boot_serial(g));
    }
    ASSERT_TRUE(first_record.has_value()) << sh("journalctl --no-pager -u " + unit + " | tail");
    ASSERT_TRUE(second_record.has_value())
        << sh("journalctl --no-pager --namespace=line2 -u " + second + " | tail");
    EXPECT_EQ(first_record->at("result"), "updated") << first_record->dump();
    EXPECT_EQ(second_record->at("result"), "updated") << second_record->dump();
    EXPECT_FALSE(first.violated());
    EXPECT_FALSE(other.violated());
    EXPECT_FALSE(record_of("FWU-LINE-2").has_value()) << "the first station took socket 1";
    EXPECT_FALSE(record_of("FWU-LINE-1", second_records).has_value())
        << "the second station took socket 0";

    // Two journals on the guest: the second station's entries are in its
    // namespace's alone.
    const auto local = [](const std::string& where) {
        return json_lines(
            run_process({"/bin/sh", "-c",
                         "journalctl --no-pager -q -o json " + where + " FWU_SERIAL=FWU-LINE-2"},
                        60s)
                .out);
    };
    const auto in_system_journal = local("");
    EXPECT_TRUE(in_system_journal.empty())
        << "the first station met socket 1's unit: " << in_system_journal[0].dump();
    EXPECT_FALSE(local("--namespace=line2").empty());

    // The central journal: one query by field, both stations' units.
    const std::string query = std::string("journalctl -D ")
                                  .append(central)
                                  .append(" --no-pager -q -o json MESSAGE_ID=")
                                  .append(event_id("updated"))
                                  .append(" FWU_IMAGE_MD5=")
                                  .append(md5);
    std::optional<nlohmann::json> from_first, from_second;
    const bool both = wait_until(
        [&] {
            for (const auto& entry : json_lines(run_process({"/bin/sh", "-c", query}, 60s).out)) {
                const std::string serial = entry.value("FWU_SERIAL", "");
                if (serial == "FWU-LINE-1") {
                    from_first = entry;
                } else if (serial == "FWU-LINE-2") {
                    from_second = entry;
                }
            }
            if (from_first && from_second) {
                return true;
            }
            std::this_thread::sleep_for(1s);  // the guest's one CPU, left to the shippers
            return false;
        },
        180s);
    ASSERT_TRUE(both) << query << "\n"
                      << sh("systemctl status --no-pager line-journal line-shipper-1 "
                            "line-shipper-2 || true");
    for (const auto* entry : {&*from_first, &*from_second}) {
        std::cout << "central journal: " << entry->value("_HOSTNAME", "") << "\t"
                  << entry->value("_SYSTEMD_UNIT", "") << "\t" << entry->value("_NAMESPACE", "-")
                  << "\t" << entry->value("FWU_USB_PATH", "") << "\t"
                  << entry->value("FWU_SERIAL", "") << "\t" << entry->value("MESSAGE", "") << "\n";
    }
    EXPECT_EQ(from_first->value("_SYSTEMD_UNIT", ""), unit) << from_first->dump();
    EXPECT_FALSE(from_first->contains("_NAMESPACE")) << from_first->dump();
    EXPECT_EQ(from_first->value("FWU_USB_PATH", ""), gadget::usb_path(0));
    EXPECT_EQ(from_second->value("_SYSTEMD_UNIT", ""), second) << from_second->dump();
    EXPECT_EQ(from_second->value("_NAMESPACE", ""), "line2") << from_second->dump();
    EXPECT_EQ(from_second->value("FWU_USB_PATH", ""), gadget::usb_path(1));
    EXPECT_NE(from_first->value("_PID", ""), from_second->value("_PID", ""));
}

// systemd's own view of how exposed the service is (0 to 10, lower is
// safer): kept where the README says it is, or lower.
TEST_F(StationAsAService, ItsExposureStaysWhereItWas) {
    const std::string report = sh("systemd-analyze security --no-pager " + unit);
    const auto at = report.find("Overall exposure level for " + unit + ": ");
    ASSERT_NE(at, std::string::npos) << report;
    const double exposure = std::stod(report.substr(report.find(": ", at) + 2));
    std::cout << "systemd-analyze security: exposure " << exposure << "\n";
    EXPECT_LE(exposure, 1.3) << report;
}

}  // namespace
}  // namespace fwu::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const std::string& name) {
            return a.rfind(name, 0) == 0 ? a.substr(name.size()) : std::string();
        };
        if (!value("--deb=").empty()) {
            fwu::test::deb_file = value("--deb=");
        } else if (!value("--next-deb=").empty()) {
            fwu::test::next_deb_file = value("--next-deb=");
        } else if (!value("--next-image=").empty()) {
            fwu::test::next_image_file = value("--next-image=");
        } else {
            std::cerr << "usb_guest_service_test: unknown argument " << a << "\n";
            return 2;
        }
    }
    if (fwu::test::deb_file.empty()) {
        std::cerr << "usage: usb_guest_service_test --deb=FILE --next-deb=FILE --next-image=FILE\n";
        return 2;
    }
    return RUN_ALL_TESTS();
}
