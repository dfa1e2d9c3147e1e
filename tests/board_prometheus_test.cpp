// The station's metrics (--http, /metrics) as a real Prometheus sees them:
// Debian's prometheus scrapes the station every second while units on the
// mocked machine are updated and failed; its query API must then give the
// station's own counts. Debian's promtool checks the exposition text.
//
// Needs /usr/bin/prometheus and /usr/bin/promtool (scripts/install-deps
// installs them); where they are missing the test says so, and fails when
// CI=true.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/in_ci.h"
#include "support/process.h"
#include "support/prometheus_server.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// Three units plugged in while Prometheus scrapes the station every second:
// two updated, one failed. After a scrape that came when they had all
// ended, Prometheus answers the station's counts: units by result, updated
// runs in the duration histogram, per socket and in the socket's failures in
// a row, the units present, the last update's time and the process's start,
// and runs in progress seen while they ran.
// promtool finds nothing wrong in the exposition text.
TEST(BoardMetrics, PrometheusScrapesTheStationsCountsAndPromtoolFindsNothingWrong) {
    for (const char* tool : {prometheus_program, promtool_program}) {
        if (access(tool, X_OK) != 0) {
            if (in_ci()) {
                FAIL() << tool << " is missing (Debian's prometheus); CI must run it";
            }
            GTEST_SKIP() << tool << " is missing (Debian's prometheus)";
        }
    }
    Bench bench;
    bench.start({"--watch", "--http", "127.0.0.1:0"});
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << "no board line on stderr: " << bench.station->err_so_far();
    // "http://127.0.0.1:PORT/": the station's address, as Prometheus's
    // target and as this test's.
    ASSERT_TRUE(url->starts_with("http://127.0.0.1:") && url->ends_with("/")) << *url;
    const std::string target = url->substr(7, url->size() - 8);
    const int board_port = std::stoi(target.substr(target.rfind(':') + 1));

    const PrometheusServer scraper(std::string("global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  scrape_timeout: 1s\n"
                                               "  evaluation_interval: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: station\n"
                                               "    static_configs:\n"
                                               "      - targets: ['") +
                                   target + "']\n");
    ASSERT_TRUE(scraper.wait_ready(60s)) << "Prometheus did not come up: " << scraper.err_so_far();
    // It takes up its targets some seconds after it is ready: the units
    // come once it scrapes the station.
    ASSERT_TRUE(scraper.wait_value(
        "up{job=\"station\"}", [](double v) { return v == 1; }, 60s))
        << "Prometheus never scraped the station: " << scraper.err_so_far();

    bench.attach("ttyACM0", "U1", Program::main_app);
    bench.attach("ttyACM1", "U2", Program::main_app, {silent_packet});
    bench.attach("ttyACM2", "U3", Program::main_app);
    for (const char* tty : {"ttyACM0", "ttyACM1", "ttyACM2"}) {
        bench.machine.uevent(tty, "add");
    }
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 90s)) << bench.out.so_far();
    ASSERT_TRUE(bench.wait_for("failed", "1-2", 1, 90s)) << bench.out.so_far();
    ASSERT_TRUE(bench.wait_for("updated", "1-3", 1, 90s)) << bench.out.so_far();
    const double ended =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string out = bench.out.so_far();
    const double updated = static_cast<double>(events_of(out, "updated").size());
    const double failed = static_cast<double>(events_of(out, "failed").size());

    // A scrape that began once every run had ended.
    ASSERT_TRUE(scraper.wait_value(
        "timestamp(up{job=\"station\"})",  // the scrape's
        [&](double at) { return at > ended; }, 30s))
        << "no scrape of the station since its runs ended; Prometheus said: "
        << scraper.err_so_far();

    // The station's own exposition, now that its runs have ended.
    const std::optional<std::string> metrics = http_get("127.0.0.1", board_port, "/metrics", 10s);
    ASSERT_TRUE(metrics);
    const struct {
        const char* expr;
        double low, high;
    } answers[] = {
        {"up{job=\"station\"}", 1, 1},  // that scrape went well
        {"firmware_updater_units_total{result=\"updated\"}", updated, updated},
        {"firmware_updater_units_total{result=\"failed\"}", failed, failed},
        {"firmware_updater_update_duration_seconds_count", updated, updated},
        {"sum(firmware_updater_socket_units_total{result=\"updated\"})", updated, updated},
        {"firmware_updater_socket_failures_in_a_row{usb_path=\"1-2\"}", 1, 1},
        {"firmware_updater_units_present", 3, 3},
        {"time() - firmware_updater_last_update_timestamp_seconds", 0, 600},
        {"time() - process_start_time_seconds", 0, 3600},
        // Seen while they ran, never more than there were.
        {"max_over_time(firmware_updater_runs_in_progress[10m])", 1, 3},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.expr);
        const std::optional<double> value = scraper.value(answer.expr);
        ASSERT_TRUE(value) << "no single sample; the station's /metrics:\n" << *metrics;
        EXPECT_GE(*value, answer.low) << *metrics;
        EXPECT_LE(*value, answer.high) << *metrics;
    }

    // The exposition text as Prometheus's own checker reads it.
    const std::string text_file = scraper.dir() + "/metrics.txt";
    std::ofstream(text_file) << *metrics;
    const ProcessResult checked = run_process(
        {"/bin/sh", "-c", std::string("exec ") + promtool_program + " check metrics <\"$1\"", "sh",
         text_file},
        30s, {"LD_PRELOAD="});
    EXPECT_EQ(checked.exit_status, 0);
    EXPECT_EQ(checked.out + checked.err, "") << *metrics;

    bench.signal(SIGTERM);
    bench.station->wait(10min);
}

}  // namespace
}  // namespace fwu::test
