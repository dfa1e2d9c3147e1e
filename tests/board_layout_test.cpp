// The board on the fixture's screen, in headless Chromium (driven by
// tests/browser/board_fit.js): with 8, 24 and 64 sockets at 1920x1080 and
// 1280x720 every tile is on the screen with no scrolling, none overlaps
// another, the strip names the sockets that need a hand and the header's
// counts agree with the tiles; a run that stops reporting shows stalled
// within 15 s; a socket swapped after a failure keeps that failure on its
// tile. Screenshots are kept under build/Testing.
//
// Needs what the board's browser test needs (support/browser_driver.h).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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

const std::string fit_driver = FWU_SOURCE_DIR "/tests/browser/board_fit.js";
const std::string shots = FWU_BOARD_SHOTS;

#define SKIP_WITHOUT_A_BROWSER()                                                            \
    do {                                                                                    \
        if (const std::string missing = browser_missing(); !missing.empty()) {              \
            if (in_ci()) {                                                                  \
                FAIL() << "cannot drive a browser here: " << missing << "; CI must run it"; \
            }                                                                               \
            GTEST_SKIP() << "cannot drive a browser here: " << missing;                     \
        }                                                                                   \
    } while (false)

// "ttyACM3", "1-4": `prefix` and the number.
std::string numbered(const char* prefix, int number) {
    return std::string(prefix).append(std::to_string(number));
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent of process `pid`, or 0.
int parent_of(int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

// The pid of the run on `usb_path` among the descendants of `station`
// (its runs are its children: "firmware_updater --usb-path <path> ..."),
// or none.
std::optional<int> run_of(int station, const std::string& usb_path) {
    const std::string wanted = std::string("--usb-path") + '\0' + usb_path + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int pid = std::stoi(name);
        if (pid == station ||
            read_text("/proc/" + name + "/cmdline").find(wanted) == std::string::npos) {
            continue;
        }
        for (int up = parent_of(pid); up > 1; up = parent_of(up)) {
            if (up == station) {
                return pid;
            }
        }
    }
    return std::nullopt;
}

// Waits for the run on `usb_path` to be there, at most `limit`.
std::optional<int> wait_for_run(int station, const std::string& usb_path,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (const auto pid = run_of(station, usb_path)) {
            return pid;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// A run stopped with SIGSTOP for the test, set going again (so that the
// station can end it) when the test is done with it.
class StoppedRun {
  public:
    explicit StoppedRun(int pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~StoppedRun() { kill(pid_, SIGCONT); }
    StoppedRun(const StoppedRun&) = delete;
    StoppedRun& operator=(const StoppedRun&) = delete;

  private:
    int pid_;
};

struct View {
    int width, height;
};
const View full_hd{1920, 1080};
const View hd{1280, 720};

std::string shot_path(const std::string& name, const View& view) {
    return shots + "/board-" + name + "-" + std::to_string(view.width) + "x" +
           std::to_string(view.height) + ".png";
}

// The board in the browser by `plan` (board_fit.js): the driver's lines, once
// it is done. `when_loaded` runs once the page has loaded, with the
// driver's lines so far.
struct Looked {
    json ready;               // the "ready" line
    std::vector<json> views;  // the "view" lines, in the plan's order
    std::vector<std::string> failures;
    std::chrono::steady_clock::time_point ready_at;  // when the test read "ready"
};

Looked look_at(Bench& bench, const std::string& url, const json& plan,
               const std::function<void(DriverLog&)>& when_loaded = {}) {
    DriverLog log;
    Process browser({node_program, fit_driver, url, plan.dump(),
                     bench.machine.root_dir() + "/browser-" + std::to_string(std::rand())},
                    {"LD_PRELOAD="}, Output::capture, &log.pipe);
    Looked looked;
    if (log.first("loaded", 90s).is_null()) {
        ADD_FAILURE() << "the page did not load: " << browser.err_so_far();
        return looked;
    }
    if (when_loaded) {
        when_loaded(log);
    }
    const auto limit = std::chrono::milliseconds(plan.value("within_ms", 60000)) + 30s;
    looked.ready = log.first("ready", limit);
    looked.ready_at = std::chrono::steady_clock::now();
    const ProcessResult done = browser.wait(3min);
    EXPECT_EQ(done.exit_status, 0) << done.err;
    for (const json& line : log.lines()) {
        const std::string event = line.value("event", "");
        if (event == "view") {
            looked.views.push_back(line);
        } else if (event == "failure") {
            looked.failures.push_back(line.value("what", ""));
        } else if (event == "unparsed") {
            looked.failures.push_back("the driver wrote: " + line.value("text", ""));
        }
    }
    EXPECT_EQ(looked.failures, std::vector<std::string>{});
    return looked;
}

struct Rect {
    double left, top, right, bottom;
};
Rect rect_of(const json& r) {
    return {r.at("left").get<double>(), r.at("top").get<double>(), r.at("right").get<double>(),
            r.at("bottom").get<double>()};
}

// Everything a look at the board must show whatever the sockets: every tile
// inside the screen and below the header and the strip, none overlapping
// another, its path and state in view, no scrolling, and the header's
// counts of what the tiles show equal to the tiles'.
void expect_fits(const json& look, std::size_t sockets) {
    const double width = look.at("viewport").at("width"), height = look.at("viewport").at("height");
    const json& tiles = look.at("tiles");
    ASSERT_EQ(tiles.size(), sockets);
    EXPECT_LE(look.at("scroll").at("width").get<double>(), width);
    EXPECT_LE(look.at("scroll").at("height").get<double>(), height);
    EXPECT_LE(look.at("main").at("scroll_height").get<double>(),
              look.at("main").at("client_height").get<double>())
        << "the tiles need scrolling";
    const Rect hands = rect_of(look.at("hands"));
    std::vector<Rect> rects;
    std::map<std::string, int> shown;
    for (const json& tile : tiles) {
        const std::string path = tile.at("usb_path");
        const Rect r = rect_of(tile.at("rect"));
        EXPECT_TRUE(r.left >= -0.5 && r.right <= width + 0.5 && r.top >= hands.bottom - 0.5 &&
                    r.bottom <= height + 0.5)
            << path << " at " << tile.at("rect").dump() << ", outside the screen under the strip ("
            << hands.bottom << ")";
        EXPECT_TRUE(tile.at("state_visible").get<bool>()) << path << "'s state is cut off";
        const std::string shows = tile.at("shows");
        if (shows == "failed" || shows == "stalled") {
            EXPECT_TRUE(tile.at("message_visible").get<bool>()) << path << "'s message is cut off";
        }
        rects.push_back(r);
        ++shown[shows];
    }
    for (std::size_t i = 0; i < rects.size(); ++i) {
        for (std::size_t j = i + 1; j < rects.size(); ++j) {
            const Rect &a = rects[i], &b = rects[j];
            const bool apart = a.right <= b.left + 0.5 || b.right <= a.left + 0.5 ||
                               a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;
            EXPECT_TRUE(apart) << tiles[i].at("usb_path") << " overlaps "
                               << tiles[j].at("usb_path");
        }
    }
    for (const char* what :
         {"updating", "stalled", "verifying", "updated", "failed", "waiting", "idle"}) {
        EXPECT_EQ(look.at("now").at(what), std::to_string(shown[what]))
            << "the header's " << what << " against the tiles";
    }
}

// Whether the strip names `usb_path` for `why`.
bool strip_names(const json& look, const std::string& usb_path, const std::string& why) {
    for (const json& hand : look.at("strip")) {
        if (hand.at("usb_path") == usb_path && hand.at("why") == why) {
            return true;
        }
    }
    return false;
}

const json* tile_in(const json& look, const std::string& usb_path) {
    for (const json& tile : look.at("tiles")) {
        if (tile.at("usb_path") == usb_path) {
            return &tile;
        }
    }
    return nullptr;
}

// A unit whose restart into its main application takes so long that its
// run stays on "restarting" for the test's whole life.
constexpr auto long_restart = std::chrono::milliseconds(10min);

class BoardFits : public ::testing::TestWithParam<int> {};

// A fixture of n sockets: two failed (1-2 and 1-(n-1)), one stalled (1-3,
// its run stopped with SIGSTOP while its unit restarts), a quarter still
// restarting (1-4, 1-8, ...), the rest updated. On both screens every tile
// fits, the strip names the failed and the stalled, and the header agrees
// with the tiles.
TEST_P(BoardFits, EverySocketOnOneScreenAndTheStripNamesTheOnesThatNeedAHand) {
    SKIP_WITHOUT_A_BROWSER();
    const int n = GetParam();
    Bench bench;

    const std::set<int> failing = {2, n - 1};
    int updating = 0;
    for (int i = 1; i <= n; ++i) {
        const std::string tty = numbered("ttyACM", i - 1);
        const std::string serial = numbered("U", i);
        if (failing.count(i) != 0) {
            bench.attach(tty, serial, Program::main_app, {silent_packet});
        } else if (i == 3 || i % 4 == 0) {
            bench.attach(tty, serial, Program::main_app, {}, long_restart);
            updating += i == 3 ? 0 : 1;
        } else {
            bench.attach(tty, serial, Program::main_app);
        }
    }
    // Every unit there when the station starts: it finds them all at once.
    bench.start({"--watch", "--http", "127.0.0.1:0"});
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << bench.station->err_so_far();
    for (const int i : failing) {
        ASSERT_TRUE(bench.wait_for("failed", numbered("1-", i), 1, 180s)) << bench.out.so_far();
    }
    const std::size_t updated =
        static_cast<std::size_t>(n) - failing.size() - 1 - static_cast<std::size_t>(updating);
    ASSERT_TRUE(bench.wait_for("updated", "", updated, 180s)) << bench.out.so_far();
    ASSERT_TRUE(bench.devices[2]->wait_for_event("restart updater", 180s));
    const std::optional<int> run = wait_for_run(bench.station->pid(), "1-3", 10s);
    ASSERT_TRUE(run) << "no run on 1-3 among the station's children";
    const StoppedRun stopped(*run);

    const std::string name = std::to_string(n);
    std::filesystem::create_directories(shots);
    json until = {{"tiles", n}, {"shows", {{"1-2", "failed"}, {"1-3", "stalled"}}}};
    until["shows"][numbered("1-", n - 1)] = "failed";
    const json plan = {
        {"until", until},
        {"within_ms", 60000},
        {"views",
         {{{"width", full_hd.width},
           {"height", full_hd.height},
           {"shot", shot_path(name, full_hd)}},
          {{"width", hd.width}, {"height", hd.height}, {"shot", shot_path(name, hd)}}}}};
    const Looked looked = look_at(bench, *url, plan);
    ASSERT_FALSE(looked.ready.is_null());
    ASSERT_FALSE(looked.ready.value("timed_out", false)) << looked.ready.dump();
    ASSERT_EQ(looked.views.size(), 2u);
    for (const json& view : looked.views) {
        SCOPED_TRACE(std::to_string(view.at("width").get<int>()) + "x" +
                     std::to_string(view.at("height").get<int>()));
        const json& look = view.at("look");
        EXPECT_TRUE(view.at("agreed").get<bool>()) << "the board never held still for a screenshot";
        expect_fits(look, static_cast<std::size_t>(n));
        for (const int i : failing) {
            EXPECT_TRUE(strip_names(look, numbered("1-", i), "failed")) << look.at("strip");
        }
        EXPECT_TRUE(strip_names(look, "1-3", "stalled")) << look.at("strip");
        // What to do, in words: the sign and the colour are never alone.
        const std::map<std::string, std::string> action = {{"failed", "set it aside"},
                                                           {"updated", "take it out"},
                                                           {"updating", "leave it"},
                                                           {"stalled", "check it"}};
        for (const json& tile : look.at("tiles")) {
            const std::string shows = tile.at("shows");
            ASSERT_TRUE(action.count(shows)) << tile.dump();
            EXPECT_EQ(tile.at("action"), action.at(shows)) << tile.dump();
        }
        const json* restarting = tile_in(look, "1-4");
        ASSERT_NE(restarting, nullptr);
        EXPECT_EQ(restarting->at("shows"), "updating");
        if (view.at("width") == full_hd.width) {
            std::printf(
                "%d sockets at 1920x1080: grid %s x %s (%s), path %.1f px, state %.1f px, "
                "sign %.1f px\n",
                n, look.at("grid").at("cols").get<std::string>().c_str(),
                look.at("grid").at("rows").get<std::string>().c_str(),
                look.at("grid").at("fit").get<std::string>().c_str(),
                restarting->at("path_px").get<double>(), restarting->at("state_px").get<double>(),
                restarting->at("sign_px").get<double>());
        }
        std::printf("screenshot: %s\n", view.at("shot").get<std::string>().c_str());
    }
    bench.signal(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Sockets, BoardFits, ::testing::Values(8, 24, 64),
                         [](const auto& info) { return std::to_string(info.param); });

// Two units that stop mid-update: one stops reading and answering with its
// port left open, one whose run is stopped with SIGSTOP. The first run's
// own time-outs fail it: its tile tells it failed, never a run going on.
// The stopped run reports nothing more: it shows stalled, on its tile (the
// time since its last report counting) and in the strip. Both within 15 s.
TEST(BoardStall, AStoppedRunShowsStalledAndAUnitThatStopsAnsweringFailedWithin15Seconds) {
    SKIP_WITHOUT_A_BROWSER();
    Bench bench;
    bench.start({"--watch", "--http", "127.0.0.1:0"});
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << bench.station->err_so_far();
    // The first unit stops reading and answering in the middle of its main
    // code, its port left open: the run's writes wait on it.
    std::atomic<bool> midway{false};
    bench.on_event = [&](const std::string& event) {
        if (event.starts_with("packet 1 #20 ")) {
            midway = true;
        }
    };
    SimDevice& hanging = bench.attach("ttyACM0", "H1", Program::main_app);
    bench.on_event = nullptr;
    SimDevice& restarting = bench.attach("ttyACM1", "S2", Program::main_app, {}, long_restart);

    const json plan = {
        {"until", {{"tiles", 2}, {"shows", {{"1-1", "failed"}, {"1-2", "stalled"}}}}},
        {"within_ms", 40000},
        {"views",
         {{{"width", full_hd.width},
           {"height", full_hd.height},
           {"shot", shot_path("stalled", full_hd)}}}}};
    std::optional<StoppedRun> stopped;
    std::chrono::steady_clock::time_point hung, stopped_at;
    const Looked looked = look_at(bench, *url, plan, [&](DriverLog&) {
        bench.machine.uevent("ttyACM0", "add");
        bench.machine.uevent("ttyACM1", "add");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!midway && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(midway) << "the first unit's main code never reached its 21st packet";
        hanging.stop();
        hung = std::chrono::steady_clock::now();
        ASSERT_TRUE(restarting.wait_for_event("restart updater", 60s));
        const std::optional<int> run = wait_for_run(bench.station->pid(), "1-2", 10s);
        ASSERT_TRUE(run);
        stopped.emplace(*run);
        stopped_at = std::chrono::steady_clock::now();
    });
    ASSERT_FALSE(looked.ready.is_null());
    ASSERT_FALSE(looked.ready.value("timed_out", false)) << looked.ready.dump();
    EXPECT_LE(looked.ready_at - hung, 15s);
    EXPECT_LE(looked.ready_at - stopped_at, 15s);
    ASSERT_EQ(looked.views.size(), 1u);
    const json& look = looked.views[0].at("look");
    expect_fits(look, 2);
    EXPECT_TRUE(strip_names(look, "1-1", "failed")) << look.at("strip");
    EXPECT_TRUE(strip_names(look, "1-2", "stalled")) << look.at("strip");
    const json* tile = tile_in(look, "1-2");
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(tile->at("message").get<std::string>().starts_with("no report for"))
        << tile->dump();
    bench.signal(SIGTERM);
}

// Three units failed in a row on one socket, each taken out and the next
// put in its place, then a fourth: while its run goes on, its tile still
// tells the last failure (that unit's serial number and message), small,
// and a band asks for the socket to be checked, as the strip does; the
// strip no longer names it failed.
TEST(BoardSwap, ASocketKeepsItsLastFailureVisibleAfterASwapAndAsksForACheckAfterThree) {
    SKIP_WITHOUT_A_BROWSER();
    Bench bench;
    bench.start({"--watch", "--http", "127.0.0.1:0"});
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << bench.station->err_so_far();
    bench.attach("ttyACM0", "F1", Program::main_app, {silent_packet});
    bench.machine.uevent("ttyACM0", "add");
    for (int unit = 1; unit <= 3; ++unit) {
        ASSERT_TRUE(bench.wait_for("failed", "1-1", static_cast<std::size_t>(unit), 60s))
            << bench.out.so_far();
        bench.unplug(numbered("ttyACM", unit - 1));
        std::this_thread::sleep_for(3500ms);  // the socket free again
        if (unit < 3) {
            bench.plug_on("1-1", numbered("ttyACM", unit), numbered("F", unit + 1),
                          {silent_packet});
        }
    }
    bench.plug_on("1-1", "ttyACM3", "N4", {}, long_restart);

    const json plan = {
        {"until", {{"tiles", 1}, {"shows", {{"1-1", "updating"}}}}},
        {"within_ms", 60000},
        {"views",
         {{{"width", full_hd.width},
           {"height", full_hd.height},
           {"shot", shot_path("swap", full_hd)}},
          {{"width", hd.width}, {"height", hd.height}, {"shot", shot_path("swap", hd)}}}}};
    const Looked looked = look_at(bench, *url, plan);
    ASSERT_FALSE(looked.ready.is_null());
    ASSERT_FALSE(looked.ready.value("timed_out", false)) << looked.ready.dump();
    ASSERT_EQ(looked.views.size(), 2u);
    for (const json& view : looked.views) {
        const json& look = view.at("look");
        expect_fits(look, 1);
        const json* tile = tile_in(look, "1-1");
        ASSERT_NE(tile, nullptr);
        ASSERT_TRUE(tile->at("last_failure").is_string())
            << "no last failure in view: " << tile->dump();
        const std::string last = tile->at("last_failure");
        EXPECT_NE(last.find("F3"), std::string::npos) << last;
        EXPECT_NE(last.find("received no answer"), std::string::npos) << last;
        EXPECT_EQ(tile->at("band"), "check this socket: 3 failures in a row") << tile->dump();
        EXPECT_TRUE(strip_names(look, "1-1", "attention")) << look.at("strip");
        EXPECT_FALSE(strip_names(look, "1-1", "failed")) << look.at("strip");
    }
    bench.signal(SIGTERM);
}

// The station gone: the board keeps its last data, dimmed, under a notice
// that says how old it is.
TEST(BoardLost, ALostStationCoversTheBoardWithTheAgeOfItsLastData) {
    SKIP_WITHOUT_A_BROWSER();
    Bench bench;
    bench.attach("ttyACM0", "U1", Program::main_app);
    bench.start({"--watch", "--http", "127.0.0.1:0"});
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << bench.station->err_so_far();
    ASSERT_TRUE(bench.wait_for("updated", "1-1", 1, 60s)) << bench.out.so_far();

    const json plan = {
        {"until", {{{"tiles", 1}}, {{"tiles", 1}, {"lost", true}}}},
        {"within_ms", 60000},
        {"views", {{{"width", hd.width}, {"height", hd.height}, {"shot", shot_path("lost", hd)}}}}};
    const Looked looked = look_at(bench, *url, plan, [&](DriverLog& log) {
        // The station goes once the page has had its data.
        ASSERT_FALSE(log.first("reached", 60s).is_null());
        bench.signal(SIGTERM);
        bench.station->wait(60s);
    });
    ASSERT_FALSE(looked.ready.is_null());
    ASSERT_FALSE(looked.ready.value("timed_out", false)) << looked.ready.dump();
    ASSERT_EQ(looked.views.size(), 1u);
    const json& look = looked.views[0].at("look");
    ASSERT_EQ(look.at("tiles").size(), 1u);
    EXPECT_EQ(look.at("tiles")[0].at("shows"), "updated") << "the last data is kept";
    ASSERT_TRUE(look.at("lost").is_string());
    EXPECT_TRUE(look.at("lost").get<std::string>().starts_with("connection lost \u2014 last data "))
        << look.at("lost");
}

}  // namespace
}  // namespace fwu::test
