// The station's board (--http) in a real browser: headless Chromium, driven
// by tests/browser/board_driver.js, watches the page while units on the
// mocked machine are plugged, updated, failed and swapped. The driver
// reports every change of the tiles; the page must follow the station live
// (no reload), and a serial number made of markup must show as text, on
// its tile and in a run's message that names it.
//
// Needs node, Chromium (/usr/bin/chromium) and the driver's packages
// (`npm ci` in tests/browser; scripts/install-deps sees to all three). Where
// one is missing the test says so, and fails when CI=true.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/browser_driver.h"
#include "support/in_ci.h"
#include "support/process.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string hostile_serial = "<img src=x onerror=alert(1)>";
const std::string hostile_newcomer = "<img src=y onerror=alert(2)>";

// A unit whose main code goes slowly enough for its progress to be seen
// rising (the board follows at most about four times a second): every
// eighth of its first 180 packets is acknowledged 100 ms late.
std::vector<Misbehaviour> slow_main_code() {
    std::vector<Misbehaviour> late;
    for (int packet = 0; packet < 180; packet += 8) {
        late.push_back({.at = Await::packet_ack,
                        .section = 1,
                        .packet = packet,
                        .kind = Misbehaviour::late,
                        .delay = 100ms});
    }
    return late;
}

const std::string driver = FWU_SOURCE_DIR "/tests/browser/board_driver.js";

// The tile of `usb_path` in a "tiles" line, or null.
const json* tile_of(const json& line, const std::string& usb_path) {
    if (line.value("event", "") != "tiles") {
        return nullptr;
    }
    for (const json& tile : line.at("tiles")) {
        if (tile.at("usb_path") == usb_path) {
            return &tile;
        }
    }
    return nullptr;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const json& value) {
    if (!value.is_string()) {
        return value.dump();  // a null (no such element) never equals a count
    }
    std::string text = value.get<std::string>();
    text.erase(0, text.find_first_not_of(" \t\n"));
    text.erase(text.find_last_not_of(" \t\n") + 1);
    return text;
}

// One socket's tile through the run: what it showed each time it changed.
struct Shown {
    std::string serial, data_state, state;
    int progress = -1;  // -1 when the tile has no progressbar value
    bool operator==(const Shown&) const = default;
};

std::vector<Shown> history(const std::vector<json>& lines, const std::string& usb_path) {
    std::vector<Shown> shown;
    for (const json& line : lines) {
        const json* tile = tile_of(line, usb_path);
        if (tile == nullptr) {
            continue;
        }
        Shown now{tile->value("serial", ""), tile->value("data_state", ""),
                  tile->value("state", ""), -1};
        if (tile->at("progress").is_string()) {
            now.progress = std::atoi(tile->at("progress").get<std::string>().c_str());
        }
        if (shown.empty() || !(shown.back() == now)) {
            shown.push_back(now);
        }
    }
    return shown;
}

// Whether `states` appear in `shown` in this order (others may come between).
bool went_through(const std::vector<Shown>& shown, const std::vector<std::string>& states) {
    auto next = states.begin();
    for (const Shown& s : shown) {
        if (next != states.end() && s.data_state == *next) {
            ++next;
        }
    }
    return next == states.end();
}

std::string describe(const std::vector<Shown>& shown) {
    std::string text;
    for (const Shown& s : shown) {
        text += "\n  " + s.serial + " " + s.data_state + " \"" + s.state + "\" " +
                std::to_string(s.progress);
    }
    return text;
}

// The board in a browser through a station's day: four units plugged in
// while the page is open (one updated, one failed, one whose serial number
// is markup, also updated, and one that stays away after its restart while
// a unit whose serial number is markup takes its socket, which fails its
// run with a message naming the newcomer), then a fifth swapped in on the
// first one's socket and updated. Each tile appears and moves through its
// states with a text label, the progress rises, all without a reload; the
// markup shows as text and runs nothing. A screenshot of the board mid-run
// is kept.
TEST(BoardInBrowser, TilesFollowTheUnitsLiveAndMarkupInASerialShowsAsText) {
    if (const std::string missing = browser_missing(); !missing.empty()) {
        if (in_ci()) {
            FAIL() << "cannot drive a browser here: " << missing << "; CI must run this test";
        }
        GTEST_SKIP() << "cannot drive a browser here: " << missing;
    }
    Bench bench;
    const std::string logs = bench.machine.root_dir() + "/logs";
    std::filesystem::create_directories(logs);
    bench.start({"--watch", "--http", "127.0.0.1:0", "--log-dir", logs});
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << "no board line on stderr: " << bench.station->err_so_far();

    const std::string screenshot = FWU_BOARD_SCREENSHOT;
    std::filesystem::create_directories(std::filesystem::path(screenshot).parent_path());
    std::filesystem::remove(screenshot);
    DriverLog log;
    // Off the mock: the browser is no program under test. Its profile goes
    // with the machine.
    Process browser({node_program, driver, *url, screenshot, bench.machine.root_dir() + "/browser"},
                    {"LD_PRELOAD="}, Output::capture, &log.pipe);
    const auto is = [](const char* event) {
        return [event](const json& line) { return line.value("event", "") == event; };
    };
    ASSERT_TRUE(log.wait_for(is("loaded"), 90s)) << browser.err_so_far();

    SimDevice& first = bench.attach("ttyACM0", "U1", Program::main_app, slow_main_code());
    bench.attach("ttyACM1", "U2", Program::main_app, {silent_packet});
    bench.attach("ttyACM2", hostile_serial, Program::main_app, slow_main_code());
    SimDevice& away = bench.attach("ttyACM3", "U5", Program::main_app, {}, 10min);
    for (const char* tty : {"ttyACM0", "ttyACM1", "ttyACM2", "ttyACM3"}) {
        bench.machine.uevent(tty, "add");
    }
    // The newcomer on U5's socket is found by U5's run, which looks for
    // its unit pass after pass; the station itself does not hear of it, so
    // the failed run's tile stays up.
    ASSERT_TRUE(away.wait_for_event("restart updater", 60s)) << bench.out.so_far();
    std::this_thread::sleep_for(1500ms);
    bench.plug_on("1-4", "ttyACM4", hostile_newcomer, {}, std::chrono::milliseconds(1200), false);
    ASSERT_TRUE(bench.wait_for("failed", "1-4", 1, 90s)) << bench.out.so_far();
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 90s)) << bench.out.so_far();
    ASSERT_TRUE(bench.wait_for("failed", "1-2", 1, 90s)) << bench.out.so_far();
    ASSERT_TRUE(bench.wait_for("updated", "1-3", 1, 90s)) << bench.out.so_far();

    // Another unit on the first socket, once the first is back from its
    // closing restart and gone, and the socket has been free for 3 s.
    ASSERT_TRUE(first.wait_for_event("back main", 10s));
    bench.unplug("ttyACM0");
    std::this_thread::sleep_for(3500ms);
    bench.plug_on("1-1", "ttyACM5", "U4", slow_main_code());
    const bool mid_run = log.wait_for(
        [](const json& line) {
            const json* tile = tile_of(line, "1-1");
            return tile != nullptr && tile->value("serial", "") == "U4" &&
                   tile->value("data_state", "") == "updating" &&
                   tile->at("progress").is_string() &&
                   std::atoi(tile->at("progress").get<std::string>().c_str()) >= 20;
        },
        90s);
    EXPECT_TRUE(mid_run) << "the swapped-in unit never showed 20 % on the board";
    kill(browser.pid(), SIGUSR1);
    EXPECT_TRUE(log.wait_for(is("screenshot"), 30s)) << browser.err_so_far();
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 2, 90s)) << bench.out.so_far();

    // The board catches up with the station's own counts (at most about
    // four updates a second).
    const std::string out = bench.out.so_far();
    const std::string updated = std::to_string(events_of(out, "updated").size());
    const std::string failed = std::to_string(events_of(out, "failed").size());
    const bool caught_up = log.wait_for(
        [&](const json& line) {
            const json* tile = tile_of(line, "1-1");
            return tile != nullptr && tile->value("data_state", "") == "updated" &&
                   tile->value("serial", "") == "U4" &&
                   trimmed(line.at("totals").at("updated")) == updated &&
                   trimmed(line.at("totals").at("failed")) == failed;
        },
        10s);
    kill(browser.pid(), SIGTERM);
    const ProcessResult driven = browser.wait(10min);  // counted from its start
    bench.signal(SIGTERM);
    bench.station->wait(10min);

    const std::vector<json> lines = log.lines();
    std::string all;
    for (const json& line : lines) {
        all += line.dump() + "\n";
    }
    EXPECT_EQ(driven.exit_status, 0) << driven.err;
    EXPECT_TRUE(caught_up) << "totals never showed updated " << updated << ", failed " << failed
                           << ":\n"
                           << all;
    // Nothing the board must never do (a reload, a dialog, an error, a
    // request elsewhere), and never an element made out of data.
    std::vector<std::string> failures;
    int most_images = 0;
    for (const json& line : lines) {
        const std::string event = line.value("event", "");
        if (event == "failure") {
            failures.push_back(line.value("what", ""));
        } else if (event == "unparsed") {
            failures.push_back("the driver wrote: " + line.value("text", ""));
        } else if (event == "tiles") {
            most_images = std::max(most_images, line.value("images", 0));
        }
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(most_images, 0) << "img elements on the page";
    // The failed run's log link is relative to the page, so that it stays
    // on the board behind a proxy under a prefix.
    const bool relative_log = std::any_of(lines.begin(), lines.end(), [](const json& line) {
        const json* tile = tile_of(line, "1-2");
        return tile != nullptr && tile->value("data_state", "") == "failed" &&
               tile->value("log", json()) == "logs/1-2";
    });
    EXPECT_TRUE(relative_log) << "no failed tile of 1-2 linked logs/1-2:\n" << all;
    // A run's message is text from outside too: the newcomer's serial
    // number in it shows as it is (had the page parsed it, it would be
    // missing from the text and an img would be counted).
    const std::string named = "(serial " + hostile_newcomer + ", not U5)";
    const bool message_as_text = std::any_of(lines.begin(), lines.end(), [&](const json& line) {
        const json* tile = tile_of(line, "1-4");
        return tile != nullptr && tile->value("data_state", "") == "failed" &&
               tile->value("message", "").find(named) != std::string::npos;
    });
    EXPECT_TRUE(message_as_text) << "no failed tile of 1-4 with a message naming " << named << ":\n"
                                 << all;

    const struct {
        const char* usb_path;
        std::vector<std::string> serials;  // the units seen there, in order
        std::vector<std::string> states;   // the states each went through, in order
    } sockets[] = {
        {"1-1", {"U1", "U4"}, {"updating", "updated", "updating", "updated"}},
        {"1-2", {"U2"}, {"updating", "failed"}},
        {"1-3", {hostile_serial}, {"updating", "updated"}},
        {"1-4", {"U5"}, {"updating", "failed"}},
    };
    for (const auto& socket : sockets) {
        SCOPED_TRACE(socket.usb_path);
        const std::vector<Shown> shown = history(lines, socket.usb_path);
        ASSERT_FALSE(shown.empty()) << "no tile appeared";
        EXPECT_TRUE(went_through(shown, socket.states)) << describe(shown);
        std::vector<std::string> serials;
        for (const Shown& s : shown) {
            if (!s.serial.empty() && (serials.empty() || serials.back() != s.serial)) {
                serials.push_back(s.serial);
            }
        }
        // The markup's serial number is compared as text: had the page
        // parsed it, .serial would be empty and an img would be counted.
        EXPECT_EQ(serials, socket.serials) << describe(shown);
        std::map<std::string, int> rises;  // by serial number
        std::map<std::string, bool> run;   // by serial number: its run was shown
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const Shown& s = shown[i];
            // Colour is never the only sign: the label names the state (a
            // run's last step and a stall by their own words).
            if (s.data_state == "updated" || s.data_state == "failed") {
                EXPECT_NE(lower(s.state).find(s.data_state), std::string::npos) << describe(shown);
            } else if (s.data_state == "updating") {
                const std::string state = lower(s.state);
                EXPECT_TRUE(state.starts_with("updating") || state.starts_with("verifying") ||
                            state.starts_with("stalled"))
                    << describe(shown);
            }
            // A unit just plugged in is never shown with the end of the run
            // of the unit it replaced.
            if (s.data_state == "updated" || s.data_state == "failed") {
                EXPECT_TRUE(run[s.serial]) << s.serial << " shown " << s.data_state
                                           << " before its run" << describe(shown);
            }
            if (s.data_state == "updating") {
                run[s.serial] = true;
                EXPECT_GE(s.progress, 0) << describe(shown);
                EXPECT_LE(s.progress, 100) << describe(shown);
                if (i > 0 && shown[i - 1].data_state == "updating" &&
                    s.serial == shown[i - 1].serial && s.progress > shown[i - 1].progress) {
                    ++rises[s.serial];
                }
            }
        }
        if (socket.states.back() == "updated") {
            for (const std::string& serial : socket.serials) {
                EXPECT_GE(rises[serial], 3)
                    << serial << "'s progress did not rise live" << describe(shown);
            }
        }
    }

    ASSERT_TRUE(std::filesystem::exists(screenshot));
    std::ifstream png(screenshot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
    std::printf("board screenshot: %s\n", screenshot.c_str());
    RecordProperty("screenshot", screenshot);
}

}  // namespace
}  // namespace fwu::test
