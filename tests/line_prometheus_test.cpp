// A line of three stations under one Prometheus: each station on a mocked
// machine of its own (its own sockets and their reservations) with its
// board on a loopback address of its own (127.0.0.2, .3, .4), all scraped
// by one real Prometheus (Debian's) that loads the rules the package ships
// (prometheus/firmware-updater.rules.yml). Its HTTP API must then give the
// line's units an hour (the recording rule), the units present, and the
// alert of a socket whose last 3 units failed.
//
// Needs /usr/bin/prometheus (scripts/install-deps installs it); where it is
// missing the test says so, and fails when CI=true.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "support/in_ci.h"
#include "support/prometheus_server.h"
#include "support/station_bench.h"
#include "support/station_events.h"

#ifndef FWU_RULES_FILE
#error "line_prometheus_test needs FWU_RULES_FILE, the shipped rules"
#endif

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// A unit that answers a packet of the main code with a wrong byte: its run
// fails at once.
const Misbehaviour wrong_ack{
    .at = Await::packet_ack, .section = 1, .packet = 3, .kind = Misbehaviour::wrong_byte};

TEST(LineOfStations, ThreeUnderOnePrometheusWithTheShippedRules) {
    if (access(prometheus_program, X_OK) != 0) {
        if (in_ci()) {
            FAIL() << prometheus_program << " is missing (Debian's prometheus); CI must run it";
        }
        GTEST_SKIP() << prometheus_program << " is missing (Debian's prometheus)";
    }
    std::array<Bench, 3> line;
    std::array<std::string, 3> targets;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const std::string address = "127.0.0." + std::to_string(i + 2);
        line[i].start({"--watch", "--http", address + ":0"});
        const std::optional<std::string> url = line[i].board_url();
        ASSERT_TRUE(url) << "no board line on stderr: " << line[i].station->err_so_far();
        // "http://127.0.0.2:PORT/"
        ASSERT_TRUE(url->starts_with("http://" + address + ":") && url->ends_with("/")) << *url;
        targets[i] = url->substr(7, url->size() - 8);
    }
    const PrometheusServer prometheus(std::string("global:\n"
                                                  "  scrape_interval: 1s\n"
                                                  "  scrape_timeout: 1s\n"
                                                  "  evaluation_interval: 1s\n"
                                                  "rule_files:\n"
                                                  "  - '") +
                                      FWU_RULES_FILE +
                                      "'\n"
                                      "scrape_configs:\n"
                                      "  - job_name: firmware_updater\n"
                                      "    static_configs:\n"
                                      "      - targets: ['" +
                                      targets[0] + "', '" + targets[1] + "', '" + targets[2] +
                                      "']\n");
    ASSERT_TRUE(prometheus.wait_ready(60s))
        << "Prometheus did not come up: " << prometheus.err_so_far();
    // Every station scraped before any unit ends: the counters' first
    // samples are 0, so the hour's increase counts every unit.
    ASSERT_TRUE(prometheus.wait_value(
        "count(up{job=\"firmware_updater\"} == 1)", [](double n) { return n == 3; }, 60s))
        << "Prometheus never scraped the three stations: " << prometheus.err_so_far();

    // Station 1: two units updated; station 2: one; station 3: one updated
    // and, on its other socket, three units in a row that fail.
    Bench& first = line[0];
    Bench& second = line[1];
    Bench& third = line[2];
    first.attach("ttyACM0", "A1", Program::main_app);
    first.attach("ttyACM1", "A2", Program::main_app);
    second.attach("ttyACM0", "B1", Program::main_app);
    third.attach("ttyACM0", "C1", Program::main_app, {wrong_ack});
    third.attach("ttyACM1", "C2", Program::main_app);
    for (Bench* bench : {&first, &second, &third}) {
        for (const char* tty : {"ttyACM0", "ttyACM1"}) {
            if (bench != &second || std::string(tty) == "ttyACM0") {
                bench->machine.uevent(tty, "add");
            }
        }
    }
    ASSERT_TRUE(third.wait_for("failed", "1-1", 1, 90s)) << third.out.so_far();
    // The next unit on the failing socket, at once: another serial number.
    third.unplug("ttyACM0");
    third.plug_on("1-1", "ttyACM2", "C3", {wrong_ack});
    ASSERT_TRUE(third.wait_for("failed", "1-1", 2, 90s)) << third.out.so_far();
    third.unplug("ttyACM2");
    third.plug_on("1-1", "ttyACM3", "C4", {wrong_ack});
    ASSERT_TRUE(third.wait_for("failed", "1-1", 3, 90s)) << third.out.so_far();
    ASSERT_TRUE(first.wait_for("updated", "1-1", 1, 90s)) << first.out.so_far();
    ASSERT_TRUE(first.wait_for("updated", "1-2", 1, 90s)) << first.out.so_far();
    ASSERT_TRUE(second.wait_for("updated", "1-1", 1, 90s)) << second.out.so_far();
    ASSERT_TRUE(third.wait_for("updated", "1-2", 1, 90s)) << third.out.so_far();
    double updated = 0;
    for (Bench& bench : line) {
        updated += static_cast<double>(events_of(bench.out.so_far(), "updated").size());
    }
    ASSERT_EQ(updated, 4);

    // The alert of the failing socket, named by its station and socket.
    const std::string firing =
        "ALERTS{alertname=\"FirmwareUpdaterSocketFailing\",alertstate=\"firing\"}";
    std::optional<nlohmann::json> alerts;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        alerts = prometheus.query(firing);
        if (alerts && !alerts->empty()) {
            break;
        }
    }
    ASSERT_TRUE(alerts && alerts->size() == 1) << (alerts ? alerts->dump() : "no answer")
                                               << "; Prometheus said " << prometheus.err_so_far();
    const nlohmann::json& labels = (*alerts)[0].at("metric");
    EXPECT_EQ(labels.value("instance", ""), targets[2]) << labels.dump();
    EXPECT_EQ(labels.value("usb_path", ""), "1-1") << labels.dump();
    EXPECT_EQ(labels.value("job", ""), "firmware_updater") << labels.dump();

    // The line's units an hour, as the recording rule has it once every
    // station's last scrape holds its units: the 4 updated, give or take
    // the extrapolation of increase() to the window's end (under a
    // second's worth of the minute or so the series span).
    const std::optional<double> hour = prometheus.wait_value(
        "job:firmware_updater_units_updated:increase1h{job=\"firmware_updater\"}",
        [&](double v) { return v >= updated - 1e-9; }, 60s);
    ASSERT_TRUE(hour)
        << "the line's units an hour never reached " << updated << ": "
        << (prometheus.query("job:firmware_updater_units_updated:increase1h")
                ? prometheus.query("job:firmware_updater_units_updated:increase1h")->dump()
                : "no answer");
    EXPECT_LE(*hour, updated * 1.1);
    const auto stations = prometheus.query("instance:firmware_updater_units_updated:increase1h");
    ASSERT_TRUE(stations);
    EXPECT_EQ(stations->size(), 3u) << stations->dump();

    // Every unit is still on its socket: 2 + 1 + 2 sockets hold one.
    EXPECT_TRUE(prometheus.wait_value(
        "sum(firmware_updater_units_present)", [](double n) { return n == 5; }, 30s))
        << prometheus.query("firmware_updater_units_present").value_or(nlohmann::json()).dump();

    for (Bench& bench : line) {
        bench.signal(SIGTERM);
        bench.station->wait(2min);
    }
}

}  // namespace
}  // namespace fwu::test
