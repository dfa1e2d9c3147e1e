// The station's metrics (--http, /metrics) as a real Prometheus sees them:
// Debian's prometheus scrapes the station every second while units on the
// mocked machine are updated and failed; its query API must then give the
// station's own counts. Debian's promtool checks the exposition text.
//
// Needs /usr/bin/prometheus and /usr/bin/promtool (scripts/install-deps
// installs them); where they are missing the test says so, and fails when
// CI=true.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "owned_fd.h"
#include "support/in_ci.h"
#include "support/process.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const prometheus = "/usr/bin/prometheus";
const char* const promtool = "/usr/bin/promtool";

// A TCP port of 127.0.0.1 that the system has just handed out and taken
// back, for a server that cannot name the port it bound; 0 when none.
int free_port() {
    OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/fwu-prometheus-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            path_ = name;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The one sample that Prometheus's instant query `expr` gives: its
// timestamp (s) and value; nothing when it gives no single sample.
struct Sample {
    double time = 0;
    double value = 0;
};
std::optional<Sample> query(httplib::Client& server, const std::string& expr) {
    const auto reply = server.Get("/api/v1/query", httplib::Params{{"query", expr}}, {});
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    const json answer = json::parse(reply->body, nullptr, false);
    if (!answer.is_object() || answer.value("status", "") != "success") {
        return std::nullopt;
    }
    const json& result = answer.at("data").at("result");
    if (!result.is_array() || result.size() != 1) {
        return std::nullopt;
    }
    const json& value = result[0].at("value");
    return Sample{value[0].get<double>(), std::stod(value[1].get<std::string>())};
}

// Three units plugged in while Prometheus scrapes the station every second:
// two updated, one failed. After a scrape that came when they had all
// ended, Prometheus answers the station's counts: units by result, updated
// runs in the duration histogram, and runs in progress seen while they ran.
// promtool finds nothing wrong in the exposition text.
TEST(BoardMetrics, PrometheusScrapesTheStationsCountsAndPromtoolFindsNothingWrong) {
    for (const char* tool : {prometheus, promtool}) {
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
    // target and as this client's.
    ASSERT_TRUE(url->starts_with("http://") && url->ends_with("/")) << *url;
    const std::string target = url->substr(7, url->size() - 8);
    httplib::Client board("http://" + target);

    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const int port = free_port();
    ASSERT_NE(port, 0);
    httplib::Client server("127.0.0.1", port);
    server.set_read_timeout(10s);
    std::ofstream(dir.path() + "/prometheus.yml") << "global:\n"
                                                     "  scrape_interval: 1s\n"
                                                     "  scrape_timeout: 1s\n"
                                                     "  evaluation_interval: 1s\n"
                                                     "scrape_configs:\n"
                                                     "  - job_name: station\n"
                                                     "    static_configs:\n"
                                                     "      - targets: ['"
                                                  << target << "']\n";
    // Off the mock: Prometheus is no program under test.
    Process scraper({prometheus, "--config.file=" + dir.path() + "/prometheus.yml",
                     "--storage.tsdb.path=" + dir.path() + "/data",
                     "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                    {"LD_PRELOAD="});
    bool ready = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !ready && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        const auto reply = server.Get("/-/ready");
        ready = reply && reply->status == 200;
    }
    ASSERT_TRUE(ready) << "Prometheus did not come up: " << scraper.err_so_far();
    // It takes up its targets some seconds after it is ready: the units
    // come once it scrapes the station.
    bool scraping = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !scraping && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
        scraping = query(server, "up{job=\"station\"} == 1").has_value();
    }
    ASSERT_TRUE(scraping) << "Prometheus never scraped the station: " << scraper.err_so_far();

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
    bool scraped = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !scraped && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
        const auto last = query(server, "timestamp(up{job=\"station\"})");  // the scrape's
        scraped = last && last->value > ended;
    }
    ASSERT_TRUE(scraped) << "no scrape of the station since its runs ended; Prometheus said: "
                         << scraper.err_so_far();

    // The station's own exposition, now that its runs have ended.
    const auto metrics = board.Get("/metrics");
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->status, 200);
    const struct {
        const char* expr;
        double low, high;
    } answers[] = {
        {"up{job=\"station\"}", 1, 1},  // that scrape went well
        {"firmware_updater_units_total{result=\"updated\"}", updated, updated},
        {"firmware_updater_units_total{result=\"failed\"}", failed, failed},
        {"firmware_updater_update_duration_seconds_count", updated, updated},
        // Seen while they ran, never more than there were.
        {"max_over_time(firmware_updater_runs_in_progress[10m])", 1, 3},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.expr);
        const std::optional<Sample> sample = query(server, answer.expr);
        ASSERT_TRUE(sample) << "no single sample; the station's /metrics:\n" << metrics->body;
        EXPECT_GE(sample->value, answer.low) << metrics->body;
        EXPECT_LE(sample->value, answer.high) << metrics->body;
    }

    // The exposition text as Prometheus's own checker reads it.
    const std::string text_file = dir.path() + "/metrics.txt";
    std::ofstream(text_file) << metrics->body;
    const ProcessResult checked =
        run_process({"/bin/sh", "-c", std::string("exec ") + promtool + " check metrics <\"$1\"",
                     "sh", text_file},
                    30s, {"LD_PRELOAD="});
    EXPECT_EQ(checked.exit_status, 0);
    EXPECT_EQ(checked.out + checked.err, "") << metrics->body;

    kill(scraper.pid(), SIGTERM);
    scraper.wait(10min);  // counted from its start
    bench.signal(SIGTERM);
    bench.station->wait(10min);
}

}  // namespace
}  // namespace fwu::test
