// The flashing station as a systemd service, in the guest that boots
// Debian's systemd (tests/guest/make-systemd-image), through the kernel's real
// USB serial driver: how long from the kernel's start to the station's
// READY=1, and its units an hour under systemd against the same station
// started by hand in the same guest. scripts/bench-real-driver --service runs
// it there; docs/performance.md says what the figures mean.
//
//   usb_guest_service --deb=FILE [--rounds=N] [--units=N] [--swap-ms=N] [--hand=plain|user]
//
// It boots the guest twice. On the first boot it installs the package,
// enables the unit and reboots; on the second the station has started with
// the system, and the time of its READY=1 is systemd's own record of it.
// Then each round runs a production line of four sockets twice, in an order
// that turns from round to round: once with the service (`systemctl start`)
// and once with `firmware_updater --watch` started as root from here with
// the unit's own options (--hand=plain: without its --state and --http;
// --hand=user: as user nobody in group dialout, not root), each
// with its record, which the operators watch for their unit's line (the same
// way in both modes). An operator plugs a unit in, takes it out once its
// line is there and the unit is back from its closing restart, and plugs
// the next after a fixed swap. Units an hour: units over the time from the
// first plug to the last line. Every unit must be updated.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::bench {
namespace {

using namespace std::chrono_literals;

const std::string unit = "firmware-updater-station.service";
const std::string service_record = "/var/lib/firmware-updater/records.jsonl";
const std::string hand_record = "/var/tmp/by-hand.jsonl";
const std::string second_boot = "/var/lib/fwu-bench-installed";

const FirmWare& carried() {
    static const FirmWare fw = test::carried_firmware();
    return fw;
}

// Both stations verify (their default): the unit's return is probed too.
Bytes complete_update() {
    Bytes wire = test::wire_bytes(test::main_app_visit(carried()));
    const Bytes updater = test::wire_bytes(test::updater_visit(carried()));
    const Bytes verify = test::wire_bytes(test::verify_visit());
    wire.insert(wire.end(), updater.begin(), updater.end());
    wire.insert(wire.end(), verify.begin(), verify.end());
    return wire;
}

std::string sh(const std::string& command) {
    const auto r = test::run_process({"/bin/sh", "-c", command}, 10min);
    if (r.exit_status != 0) {
        fail(command + ": " + r.out + r.err);
    }
    return r.out;
}

std::string property(const std::string& name) {
    std::string value = sh("systemctl show -P " + name + " " + unit);
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

// The serial number of the unit a socket's operator plugs in k-th in a
// round; unique across rounds and modes, so that no station takes a unit
// for one it has updated.
std::string serial_for(int round, bool service, int g, int k) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "B%d%c%d-%d", round, service ? 'S' : 'H', g, k);
    return serial;
}

// The record's line for `serial`, if written yet: whether it says updated.
std::optional<bool> line_for(const std::string& record, const std::string& serial) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.value("serial", nlohmann::json()) == serial) {
            return json.value("result", "") == "updated";
        }
    }
    return std::nullopt;
}

struct Line {
    double units_per_hour = 0;
    int failed = 0;
};

// With --hand=plain: the line by hand without the unit's --state and --http.
bool plain_by_hand = false;
// With --hand=user: the line by hand as user nobody in group dialout.
bool unprivileged_by_hand = false;

Line run_line(int round, bool service, int units, std::chrono::milliseconds swap) {
    const std::string& record = service ? service_record : hand_record;
    std::unique_ptr<test::Process> by_hand;
    if (service) {
        sh("systemctl start " + unit);
    } else {
        // Its log directory made first: a station refuses one that is not
        // there, and would update nothing.
        const std::string logs = "/var/tmp/by-hand-logs";
        std::filesystem::create_directories(logs);
        // The unit's own options (its state file, its board on loopback,
        // the verify), unless the plain line is asked for: then the ratio
        // tells what systemd costs the station, not what those options do.
        std::vector<std::string> command{
            "/usr/bin/firmware_updater", "--watch", "--record", record, "--log-dir", logs};
        if (!plain_by_hand) {
            std::filesystem::remove("/var/tmp/by-hand-state.json");
            for (const char* option :
                 {"--state", "/var/tmp/by-hand-state.json", "--http", "9481", "--verify"}) {
                command.emplace_back(option);
            }
        }
        if (unprivileged_by_hand) {
            // As an unprivileged user of the group the unit gets (dialout):
            // a port opens for it only once udev has given the node its
            // group, as it does for the service's dynamic user.
            sh("chown -R nobody " + logs + " && touch " + record + " && chown nobody " + record +
               " && rm -f /var/tmp/by-hand-state.json");
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=nobody",
                                             "--regid=nogroup", "--groups=dialout", "--"});
        }
        by_hand = std::make_unique<test::Process>(command, std::vector<std::string>{},
                                                  test::Output::capture);
        std::this_thread::sleep_for(1s);
        if (waitpid(by_hand->pid(), nullptr, WNOHANG) != 0) {  // ended already
            std::fprintf(stderr, "the station by hand did not start: %s\n",
                         by_hand->err_so_far().c_str());
            std::exit(1);
        }
    }
    std::printf("round %d, %s: started\n", round + 1, service ? "service" : "by hand");
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> operators;
    for (int g = 0; g < test::gadget::count; ++g) {
        operators.emplace_back([&, g] {
            for (int k = 0; k < units; ++k) {
                const std::string serial = serial_for(round, service, g, k);
                test::gadget::set_serial(g, serial);
                test::SimConfig config;
                config.program = test::Program::main_app;
                config.expected = carried();
                config.restart_time = 1000ms;
                test::SimDevice device(std::make_unique<test::GadgetPort>(g), std::move(config));
                std::optional<bool> updated;
                test::wait_until([&] { return (updated = line_for(record, serial)).has_value(); },
                                 10min);
                (void)device.wait_for_event("back main", 20s);
                if (!updated.value_or(false) || device.received() != complete_update() ||
                    device.violated()) {
                    ++failed;
                }
                device.stop();
                (void)test::gadget::host_port_gone(g, 10s);
                std::this_thread::sleep_for(swap);
            }
        });
    }
    for (auto& t : operators) {
        t.join();
    }
    // The swaps after each socket's last unit are not production.
    const double elapsed = since(start) - std::chrono::duration<double>(swap).count();
    Line line;
    line.failed = failed;
    line.units_per_hour = (units * test::gadget::count - line.failed) / elapsed * 3600;
    if (service) {
        sh("systemctl stop " + unit);
    } else {
        kill(by_hand->pid(), SIGTERM);
        (void)by_hand->wait(60min);
    }
    return line;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
    using namespace fwu::bench;
    // Each round's line as it ends: the results file is all there is to see
    // of a guest that has not ended yet.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = 3, units = 3, swap_ms = 4000;
    std::string deb;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--deb=", 0) == 0) {
            deb = a.substr(6);
        } else if (a == "--hand=plain") {
            plain_by_hand = true;
        } else if (a == "--hand=user") {
            unprivileged_by_hand = true;
        } else if (!take_option(argv[i], "rounds", rounds) &&
                   !take_option(argv[i], "units", units) &&
                   !take_option(argv[i], "swap-ms", swap_ms)) {
            deb.clear();
            break;
        }
    }
    if (deb.empty()) {
        std::fprintf(
            stderr,
            "usage: usb_guest_service --deb=FILE [--rounds=N] [--units=N] [--hand=plain|user] "
            "[--swap-ms=N]\n");
        return 2;
    }
    try {
        if (!std::filesystem::exists(second_boot)) {
            sh("dpkg -i " + deb);
            sh("systemctl enable " + unit);
            std::ofstream(second_boot) << "installed\n";
            sh("sync");
            std::printf("first boot: package installed, unit enabled; rebooting\n");
            std::fflush(stdout);
            sh("systemctl reboot");
            std::this_thread::sleep_for(10min);
            return 1;
        }
        // READY=1 is when the unit became active; the monotonic clock counts
        // from the kernel's start.
        fwu::test::wait_until([] { return property("ActiveState") == "active"; }, 5min);
        const double ready = std::stod(property("ActiveEnterTimestampMonotonic")) / 1e6;
        const double started = std::stod(property("ExecMainStartTimestampMonotonic")) / 1e6;
        const std::string boot = sh("systemd-analyze time | head -n 1 || true");
        sh("systemctl stop " + unit);
        std::printf("second boot: the station was ready %.1f s after the kernel's start\n", ready);

        std::vector<double> service_rate, hand_rate, ratio;
        int failed = 0;
        for (int r = 0; r < rounds; ++r) {
            Line service, hand;
            const auto swap = std::chrono::milliseconds(swap_ms);
            if (r % 2 == 0) {
                service = run_line(r, true, units, swap);
                hand = run_line(r, false, units, swap);
            } else {
                hand = run_line(r, false, units, swap);
                service = run_line(r, true, units, swap);
            }
            failed += service.failed + hand.failed;
            service_rate.push_back(service.units_per_hour);
            hand_rate.push_back(hand.units_per_hour);
            ratio.push_back(service.units_per_hour / hand.units_per_hour);
            std::printf(
                "round %d: service %.0f units/h, by hand %.0f units/h, ratio %.3f, failed %d + "
                "%d\n",
                r + 1, service.units_per_hour, hand.units_per_hour, ratio.back(), service.failed,
                hand.failed);
        }
        std::printf("\nboot: %s", boot.c_str());
        std::printf(
            "station READY=1:          %.1f s after the kernel's start (%.2f s after its "
            "own start)\n",
            ready, ready - started);
        std::printf(
            "%d rounds, %d units a socket, 4 sockets, swap %d ms, unit restart 1000 ms; by hand "
            "%s\n",
            rounds, units, swap_ms,
            plain_by_hand          ? "without --state and --http"
            : unprivileged_by_hand ? "with the unit's options, as nobody:dialout"
                                   : "with the unit's options");
        const auto figure = [](const char* name, const std::vector<double>& v, const char* fmt) {
            std::printf("%-25s %s [%s]\n", name, format(fmt, median(v)).c_str(),
                        range_text(v, fmt).c_str());
        };
        figure("units an hour, service:", service_rate, "%.0f");
        figure("units an hour, by hand:", hand_rate, "%.0f");
        figure("service / by hand:", ratio, "%.3f");
        std::printf("failed runs:              %d\n", failed);
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb_guest_service: %s\n", e.what());
        return 1;
    }
}
