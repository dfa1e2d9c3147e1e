// The rules of what the board shows, each on the clock the test passes in:
// a run's progress over its whole update, its stall, the sockets counted by
// what they show now, a socket's last failure and failures in a row, a held
// socket's countdown, and the shift's pace and yield.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "board/board_json.h"
#include "board/board_state.h"
#include "board/update_progress.h"
#include "station/shift_tally.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;
using Ended = StationFeed::Ended;
using Held = StationFeed::Held;

// The board's clock: the system's, moved by the test.
std::atomic<Wall::duration::rep> moved{0};
// Real time plus an offset, so the clock also runs on by itself between two calls. Checks of
// elapsed time therefore need a tolerance, and a move must stop a little short of a limit that is
// not to be reached.
Wall::time_point test_now() {
    return Wall::now() + Wall::duration(moved.load());
}
// Moves add up and nothing sets them back, not even between tests, so a test must rely on
// differences of test_now() and not on its value. Counts are in the system clock's own ticks, to
// which the longer units convert without loss.
void move_clock(Wall::duration by) {
    moved += by.count();
}

std::unique_ptr<BoardState> board(UpdateSizes sizes = {}) {
    Error error;
    auto state =
        BoardState::make("00112233445566778899aabbccddeeff", "9.9.9", error, &test_now, sizes);
    // An EXPECT, since an ASSERT returns without a value and can't stand in a function that
    // returns one.
    EXPECT_TRUE(state) << error.text();
    return state;
}

// A status as a run reports it once its device is met. The stage is the visit under way, with sent
// of bytes done in it; nullopt is the time between visits. The two written flags tell which
// sections are finished.
RunStatus reported(const char* program, std::optional<Stage> stage, std::size_t sent,
                   std::size_t bytes, bool updater_written, bool maindata_written) {
    RunStatus status;
    status.device_met = true;
    status.program = program;
    status.stage = stage;
    status.sent = sent;
    status.bytes = bytes;
    status.updater_written = updater_written;
    status.maindata_written = maindata_written;
    return status;
}

// One bar over the whole update, weighed by the image's sections (updater
// 1000 bytes, main code and FPGA core 3000), from either program the run
// meets first, the restarts steps of their own that hold the bar.
TEST(UpdateProgress, OneBarOverEverySectionTheRunWrites) {
    // 4000 bytes in all, so the updater is worth 25 percent of the bar and the main code and FPGA
    // core 75. The third value asks for a verify step.
    const UpdateSizes sizes{1000, 3000, true};
    const auto fw = Stage::firmware_updater, main = Stage::main_code_fpga_core,
               back = Stage::switch_to_main_app, verify = Stage::verify;
    const auto none = std::nullopt;
    const char* app = "main application";
    const char* upd = "updater";
    // Percents are cut, not rounded: 500 of 4000 bytes is 12.5 and shows 12, 3990 of 4000 shows
    // 99. While verify is still to come the bar stops at 99 even with each byte written. The steps
    // differ by the program met first: 4 from the main application, 6 from the updater, which
    // needs a second restart and the way back to the main application.
    const struct {
        const char* name;
        RunStatus status;
        UpdateSizes sizes;
        int percent;
        const char* step;
        int done;
        int steps;
    } cases[] = {
        {"no device yet", RunStatus{}, sizes, 0, "searching", 0, 4},
        {"met, no visit yet", reported(app, none, 0, 0, false, false), sizes, 0, "updater", 0, 4},
        {"half the updater", reported(app, fw, 500, 1000, false, false), sizes, 12, "updater", 0,
         4},
        {"updater written: restarting", reported(app, none, 0, 0, true, false), sizes, 25,
         "restarting", 1, 4},
        {"main code begun", reported(app, main, 0, 3000, true, false), sizes, 25,
         "main code and FPGA core", 2, 4},
        {"main code, all but a packet", reported(app, main, 2990, 3000, true, false), sizes, 99,
         "main code and FPGA core", 2, 4},
        {"written: the unit awaited", reported(app, none, 0, 0, true, true), sizes, 99, "verifying",
         3, 4},
        {"verifying", reported(app, verify, 0, 0, true, true), sizes, 99, "verifying", 3, 4},
        {"without verify, every step done",
         reported(app, none, 0, 0, true, true),
         {1000, 3000, false},
         100,
         "main code and FPGA core",
         3,
         3},
        {"from the updater: main code", reported(upd, main, 1500, 3000, false, false), sizes, 37,
         "main code and FPGA core", 0, 6},
        {"from the updater: restarting", reported(upd, none, 0, 0, false, true), sizes, 75,
         "restarting", 1, 6},
        {"from the updater: the updater", reported(upd, fw, 1000, 1000, false, true), sizes, 99,
         "updater", 2, 6},
        {"from the updater: restarting again", reported(upd, none, 0, 0, true, true), sizes, 99,
         "restarting", 3, 6},
        {"from the updater: back", reported(upd, back, 0, 0, true, true), sizes, 99,
         "back to main application", 4, 6},
        {"no sizes: each step the same",
         reported(app, main, 50, 100, true, false),
         {},
         83,
         "main code and FPGA core",
         2,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked out from the status and the sizes alone, so these cases need neither a board nor
        // a clock.
        const UpdateProgress p = update_progress(c.status, c.sizes);
        EXPECT_EQ(p.percent, c.percent);
        EXPECT_EQ(p.step, c.step);
        EXPECT_EQ(p.steps_done, c.done);
        EXPECT_EQ(p.steps, c.steps);
    }
}

// Through a run from the main application the board's bar only rises, the
// restart included, and a visit made again holds it where it was.
TEST(UpdateProgress, TheTilesBarNeverFalls) {
    const auto b = board({1000, 3000, true});
    const char* app = "main application";
    // With these sizes the bar goes 0, 25, 25, 25, 62, 99. The fourth report starts the updater
    // again at 0 bytes sent; its written flag is what keeps the bar at 25 instead of dropping it
    // to 0.
    const std::vector<RunStatus> reports = {
        reported(app, Stage::firmware_updater, 0, 1000, false, false),
        reported(app, Stage::firmware_updater, 1000, 1000, false, false),
        reported(app, std::nullopt, 0, 0, true, false),
        reported(app, Stage::firmware_updater, 0, 1000, true, false),  // the same visit again
        reported(app, Stage::main_code_fpga_core, 1500, 3000, true, false),
        reported(app, Stage::verify, 0, 0, true, true),
    };
    b->run_started("1-1", "A1", {});
    int last = 0;
    for (const RunStatus& status : reports) {
        b->run_status("1-1", status);
        // Empty when no run is going on the socket, so it is asserted before it is read.
        const auto progress = b->view().sockets.at(0).progress;
        ASSERT_TRUE(progress);
        // Equal is allowed, as the restart and the repeated visit hold the bar.
        EXPECT_GE(progress->percent, last) << progress->step;
        last = progress->percent;
    }
    // The last report is of verifying, and the bar keeps its last percent until that is over.
    EXPECT_EQ(last, 99);
    b->run_ended("1-1", {Ended::updated, "A1", "", "", true, 30s, {}, "", {}});
    // Read back from the JSON, where the ended run's missing progress must be a null and not a bar
    // left at 99.
    const auto json = nlohmann::json::parse(board_json(b->view()));
    EXPECT_TRUE(json["sockets"][0]["progress"].is_null()) << "no run, no bar";
}

// A run with no report for stall_after shows stalled, found from the clock
// when a view is taken; it counts as stalled alone, and its next report is
// a change that shows it going again.
TEST(BoardState, AQuietRunShowsStalledFromTheClock) {
    // The rows put the stall at 10 s for both stages. The quiet row stops at 9900 ms to leave 100
    // ms for the real time that passes between the report and the view. A stalled run moves out of
    // its own count: updating or verifying goes to 0 as stalled goes to 1.
    const struct {
        const char* name;
        std::chrono::milliseconds quiet;
        std::optional<Stage> stage;
        bool stalled;
        BoardNow now;
    } cases[] = {
        {"just reported", 0ms, Stage::firmware_updater, false, {1, 0, 0, 0, 0, 0, 0}},
        {"quiet, short of the stall",
         9900ms,
         Stage::firmware_updater,
         false,
         {1, 0, 0, 0, 0, 0, 0}},
        {"quiet for stall_after", 10000ms, Stage::firmware_updater, true, {0, 1, 0, 0, 0, 0, 0}},
        {"verifying", 2000ms, Stage::verify, false, {0, 0, 1, 0, 0, 0, 0}},
        {"verifying, stalled", 60000ms, Stage::verify, true, {0, 1, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = board();
        b->run_started("1-1", "A1", {});
        b->run_status("1-1", reported("main application", c.stage, 0, 100, false, false));
        // No feed call follows the move, so a stall seen below is found by taking the view.
        move_clock(c.quiet);
        const BoardView view = b->view();
        EXPECT_EQ(view.sockets.at(0).stalled, c.stalled);
        EXPECT_EQ(view.now.updating, c.now.updating);
        EXPECT_EQ(view.now.stalled, c.now.stalled);
        EXPECT_EQ(view.now.verifying, c.now.verifying);
        // The stamp must agree with the view, as a waiting reader compares stamps to learn of a
        // stall.
        EXPECT_EQ(b->stamp().stalled, c.now.stalled);
        const auto json = nlohmann::json::parse(board_json(view));
        EXPECT_EQ(json["sockets"][0]["stalled"], c.stalled);
        // Half a second of tolerance, since the real clock runs on between the report and the
        // view.
        EXPECT_NEAR(json["sockets"][0]["quiet"].get<double>(),
                    std::chrono::duration<double>(c.quiet).count(), 0.5);

        const std::uint64_t before = view.generation;
        // The same report word for word. For a running socket it changes nothing on the tile and
        // must leave the generation alone; for a stalled one it ends the stall, which readers have
        // to be told of.
        b->run_status("1-1", reported("main application", c.stage, 0, 100, false, false));
        EXPECT_FALSE(b->view().sockets.at(0).stalled);
        EXPECT_EQ(b->view().generation != before, c.stalled)
            << "a report that changes nothing is a change only for a stalled run";
    }
    // A result is never stalled, however long it stays up.
    const auto b = board();
    b->run_started("1-1", "A1", {});
    b->run_ended("1-1", {Ended::failed, "A1", "no answer", "", true, 3s, {}, "", {}});
    // An hour is far past the stall of a run, so just the fact that the run has ended keeps this
    // tile from turning stalled.
    move_clock(1h);
    EXPECT_FALSE(b->view().sockets.at(0).stalled);
    EXPECT_TRUE(nlohmann::json::parse(board_json(b->view()))["sockets"][0]["quiet"].is_null());
}

// A run restarting its device for restart_stall_after shows stalled though
// its passes report each second (the device's port there and silent, or
// never back); its next visit ends the stall, as a change.
TEST(BoardState, ARunRestartingTooLongShowsStalled) {
    const auto b = board({1000, 3000, true});
    const char* app = "main application";
    b->run_started("1-1", "A1", {});
    b->run_status("1-1", reported(app, Stage::firmware_updater, 1000, 1000, false, false));
    // The updater is written and no visit is under way: that is how a status shows the restart
    // between the two sections.
    RunStatus restarting = reported(app, std::nullopt, 0, 0, true, false);
    b->run_status("1-1", restarting);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(restart_stall_after);
    // Runs up to one second short of the limit. Each turn reports with a higher pass count, so the
    // run is never quiet and the rule for quiet runs can't be what marks it stalled.
    for (int elapsed = 1; elapsed < seconds.count(); ++elapsed) {
        move_clock(1s);
        restarting.passes = elapsed + 1;
        b->run_status("1-1", restarting);
        // An ASSERT, so the loop ends at the first second that is wrong and names it.
        ASSERT_FALSE(b->view().sockets.at(0).stalled) << elapsed << " s restarting";
    }
    // The second that completes restart_stall_after; the report after it comes as regularly as
    // those before, and the run must show stalled all the same.
    move_clock(1s);
    restarting.passes = static_cast<int>(seconds.count()) + 1;
    b->run_status("1-1", restarting);
    // Kept to compare generations with once the run goes on.
    const BoardView stalled = b->view();
    EXPECT_TRUE(stalled.sockets.at(0).stalled);
    EXPECT_EQ(stalled.now.stalled, 1);
    // The step stays what it was; the stall is told beside it.
    EXPECT_EQ(stalled.sockets.at(0).progress->step, "restarting");
    // A new visit is progress, unlike another pass of the same restart, so it clears the stall and
    // raises a change.
    b->run_status("1-1", reported(app, Stage::main_code_fpga_core, 0, 3000, true, false));
    EXPECT_FALSE(b->view().sockets.at(0).stalled);
    EXPECT_NE(b->view().generation, stalled.generation);
}

// A reader waiting for a change wakes when a run turns stalled, though
// nothing else changes: its deadline is a minute away, the stall 300 ms.
TEST(BoardState, AWaitForAChangeEndsWhenARunTurnsStalled) {
    const auto b = board();
    // Neither run has reported a status, so their quiet is counted from their start.
    b->run_started("1-1", "A1", {});
    b->run_started("1-2", "A2", {});
    // Leaves 300 ms of real time until both runs reach the stall.
    move_clock(stall_after - 300ms);
    const BoardState::Stamp before = b->stamp();
    EXPECT_EQ(before.stalled, 0);
    const auto start = std::chrono::steady_clock::now();
    // Waits for a generation other than the one given, until the deadline. A stall ends the wait
    // without a new generation, so the same number comes back and the caller has to look at the
    // stamp's stalled count to see what woke it.
    const std::uint64_t generation =
        b->wait_change(before.generation, std::chrono::steady_clock::now() + 60s);
    EXPECT_EQ(generation, before.generation) << "no change but the stall";
    // Far from both the 300 ms of the stall and the 60 s of the deadline, so a slow machine
    // doesn't fail it and a missed wake-up does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "woken at the stall";
    EXPECT_EQ(b->stamp().stalled, 2) << "and a view taken then shows both stalled";
    // Once stalled, a run no longer cuts a wait short.
    const auto again = std::chrono::steady_clock::now();
    (void)b->wait_change(generation, again + 200ms);
    // If a stall already shown still ended waits, a reader that waits again after each wake-up
    // would spin for as long as the run stayed stalled.
    EXPECT_GE(std::chrono::steady_clock::now() - again, 200ms);
}

// A run of 4 s that failed. With met false it ended without its device: still a failure in a row
// for the socket, but no unit for the shift.
StationFeed::RunEnd failed_end(const char* serial, const char* message, const char* log = "",
                               bool met = true) {
    return {Ended::failed, serial, message, log, met, 4s, {}, "", {}};
}
// The 40 s are the cycle time that the shift's cases below expect as their mean.
StationFeed::RunEnd updated_end(const char* serial, StationFeed::Labels labels = {}) {
    return {Ended::updated, serial, "", "", true, 40s, labels, "", {}};
}

// A socket's last failure stays on its tile once a newcomer takes the
// socket, until the socket's next run ends; its failures in a row ask for
// attention from the third; a held socket counts down once its device has
// left. Each case: feed calls, then what socket 1-1 shows.
TEST(BoardState, ATilesFailureCountAndCountdown) {
    // What the tile's JSON must say. An empty failure means last_failure is null; a failure with
    // an empty failure_log means last_failure is there and its log is null.
    struct Expected {
        const char* state;
        std::optional<std::string> failure;  // last_failure's message
        std::optional<std::string> failure_log;
        int in_a_row;
        bool attention;
        std::optional<double> free_in;
    };
    const struct {
        const char* name;
        std::function<void(BoardState&)> steps;
        Expected expected;
    } cases[] = {
        {"a failure is the tile itself",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", failed_end("A1", "no answer", "/logs/a1.log"));
         },
         {"failed", std::nullopt, std::nullopt, 1, false, std::nullopt}},
        {"the next unit's run keeps it",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", failed_end("A1", "no answer", "/logs/a1.log"));
             // The new run takes over the tile, and the failure moves to last_failure. Its log
             // shows as /logs/1-1, by the socket, and not as the path /logs/a1.log that the run
             // ended with.
             b.run_started("1-1", "B1", {});
         },
         {"updating", "no answer", "/logs/1-1", 1, false, std::nullopt}},
        {"another unit seen keeps it, without a log",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", failed_end("A1", "now holds another unit"));
             b.seen("1-1", "B1");
         },
         {"idle", "now holds another unit", std::nullopt, 1, false, std::nullopt}},
        {"the next run updated: gone, and the count",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", failed_end("A1", "no answer"));
             // Starting the run is not enough to clear the failure, as the case above shows; its
             // end is, and as the unit was updated the count goes back to 0 too.
             b.run_started("1-1", "B1", {});
             b.run_ended("1-1", updated_end("B1"));
         },
         {"updated", std::nullopt, std::nullopt, 0, false, std::nullopt}},
        {"three in a row, one without a device: attention",
         [](BoardState& b) {
             // B1's run ends without a device and still counts, which makes three and turns
             // attention on.
             for (const char* serial : {"A1", "B1", "C1"}) {
                 b.run_started("1-1", serial, {});
                 b.run_ended("1-1", failed_end(serial, "no answer", "", serial[0] != 'B'));
             }
         },
         {"failed", std::nullopt, std::nullopt, 3, true, std::nullopt}},
        {"an interrupted run leaves the count",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", failed_end("A1", "no answer"));
             b.run_started("1-1", "A1", {});
             // The tile shows failed for an interrupted run as well, but the count stays at the 1
             // of the run before.
             b.run_ended("1-1", {Ended::interrupted, "A1", "stop", "", true, 1s, {}, "", {}});
         },
         {"failed", std::nullopt, std::nullopt, 1, false, std::nullopt}},
        {"not free, the device still on it: no countdown",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", failed_end("A1", "no answer"));
             // Being held replaces the failed result on the tile, so that failure now shows as
             // last_failure. The time the socket frees is unknown while the device is still on it,
             // hence no countdown.
             b.held("1-1", "A1", Held::not_free, "free 3 s after the socket is left empty");
         },
         {"not_free", "no answer", std::nullopt, 1, false, std::nullopt}},
        {"not free, the device gone: counting down",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", updated_end("A1"));
             b.held("1-1", "A1", Held::not_free, "free 3 s after the socket is left empty");
             // leaving() tells when the socket will be free; on a held socket that becomes the
             // countdown of 2.5 s.
             b.leaving("1-1", test_now() + 2500ms);
         },
         {"not_free", std::nullopt, std::nullopt, 0, false, 2.5}},
        {"a result's device leaving: no countdown",
         [](BoardState& b) {
             b.run_started("1-1", "A1", {});
             b.run_ended("1-1", updated_end("A1"));
             // The same call on a socket that shows a result must leave the tile as it is.
             b.leaving("1-1", test_now() + 2500ms);
         },
         {"updated", std::nullopt, std::nullopt, 0, false, std::nullopt}},
        {"freed: the countdown gone",
         [](BoardState& b) {
             // Here the time it frees comes with the held call itself, and freed() has to clear it
             // together with the held state.
             b.held("1-1", "A1", Held::busy, "being updated by process 7", test_now() + 1s);
             b.freed("1-1");
         },
         {"idle", std::nullopt, std::nullopt, 0, false, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = board();
        c.steps(*b);
        // Checked in the JSON and not in the view, so the names and nulls its readers depend on
        // are covered too.
        const auto json = nlohmann::json::parse(board_json(b->view()));
        const auto& s = json["sockets"][0];
        EXPECT_EQ(s["state"], c.expected.state);
        if (c.expected.failure) {
            ASSERT_TRUE(s["last_failure"].is_object()) << s;
            EXPECT_EQ(s["last_failure"]["message"], *c.expected.failure);
            // In each case with a last failure A1 is the unit that failed, also where B1 holds the
            // socket now.
            EXPECT_EQ(s["last_failure"]["serial"], "A1");
            EXPECT_EQ(s["last_failure"]["log"].is_null(), !c.expected.failure_log);
            if (c.expected.failure_log) {
                EXPECT_EQ(s["last_failure"]["log"], *c.expected.failure_log);
            }
        } else {
            EXPECT_TRUE(s["last_failure"].is_null()) << s;
        }
        EXPECT_EQ(s["failures_in_a_row"], c.expected.in_a_row);
        EXPECT_EQ(s["attention"], c.expected.attention);
        if (c.expected.free_in) {
            // The countdown is worked out when the view is taken, a little after the case set its
            // end.
            EXPECT_NEAR(s["free_in"].get<double>(), *c.expected.free_in, 0.2);
        } else {
            EXPECT_TRUE(s["free_in"].is_null()) << s;
        }
    }
}

// The counts of `now` are the tiles': each socket in one of them, a run
// that never met its device among the failed, as it shows.
TEST(BoardState, NowCountsEverySocketAsItsTileShowsIt) {
    const auto b = board();
    b->run_started("1-1", "A1", {});  // updating
    b->run_started("1-2", "A2", {});
    // No device was met, so this is no unit of the shift, but its tile shows failed and is counted
    // so.
    b->run_ended("1-2", failed_end("A2", "can't find correct communication port", "", false));
    b->run_started("1-3", "A3", {});
    b->run_ended("1-3", updated_end("A3"));
    // Four reasons to hold a socket, and all four count as waiting.
    b->held("1-4", "A4", Held::not_free, "free 3 s after the socket is left empty");
    b->held("1-5", "A5", Held::busy, "being updated by process 7");
    b->held("1-6", "A6", Held::already_updated, "not started again");
    b->held("1-7", "A7", Held::not_started, "stopping");
    b->seen("1-8", "");
    b->run_started("1-9", "A9", {});
    b->run_status("1-9", reported("main application", Stage::verify, 0, 0, true, true));
    const auto json = nlohmann::json::parse(board_json(b->view()));
    // The whole object is compared, so a count added or renamed fails here as well: 1 + 0 + 1 + 1
    // + 1 + 4 + 1 = 9 sockets.
    EXPECT_EQ(json["now"], nlohmann::json::parse(R"({"updating":1,"stalled":0,"verifying":1,
        "updated":1,"failed":1,"waiting":4,"idle":1})"));
    int tiles = 0;
    for (const auto& [name, count] : json["now"].items()) {
        tiles += count.get<int>();
    }
    // A socket counted twice, or in none of the counts, would make the sum differ from the number
    // of tiles.
    EXPECT_EQ(tiles, static_cast<int>(json["sockets"].size()));
}

// The shift's counts by the rules both the station and its board keep, and
// its pace and yield from them: each case a few run ends.
TEST(ShiftTally, UnitsFirstPassYieldAndPace) {
    // A fixed time, so the figures can be compared exactly, without the tolerances that the
    // running clock asks for.
    const Wall::time_point start = Wall::time_point{} + 1800000000s;
    // An update of the same unit an hour before the shift began, on another socket, makes this run
    // an "again" and keeps it out of the first passes.
    const StationFeed::Labels again{StationFeed::Previous{start - 1h, "1-7"}, false};
    const StationFeed::Labels retry{std::nullopt, true};
    StationFeed::RunEnd lost = failed_end("A1", "port lost");
    StationFeed::RunEnd busy{Ended::busy, "", "held", "", false, {}, {}, "", {}};
    StationFeed::RunEnd interrupted{Ended::interrupted, "C1", "stop", "", true, 2s, {}, "", {}};
    StationFeed::RunEnd not_recorded = updated_end("D1");
    // The update is done but its record was not written; it still counts as an updated unit and a
    // first pass.
    not_recorded.record_error = "disk full";
    // The pace is units updated by hours since the start, with the time taken as at least a
    // minute: one unit after 20 s gives 60 an hour, not 180. A failure and its retry are one unit,
    // with failed and updated both 1 and no first pass. Yield is first passes by units, and
    // nothing without units. The mean cycle takes in updated runs alone: 40 s, whatever the 4 s
    // failure or the 2 s interruption took.
    const struct {
        const char* name;
        std::vector<StationFeed::RunEnd> ends;
        std::chrono::seconds since_start;
        int units, updated, failed, first_pass, again_n, retry_n;
        std::optional<double> yield;
        double per_hour;
        std::optional<double> cycle;
    } cases[] = {
        {"none yet", {}, 0s, 0, 0, 0, 0, 0, 0, std::nullopt, 0, std::nullopt},
        {"one updated in the first minute",
         {updated_end("A1")},
         20s,
         1,
         1,
         0,
         1,
         0,
         0,
         1.0,
         60,
         40.0},
        {"a lost port retried: one unit, not first pass",
         {lost, updated_end("A1", retry)},
         1h,
         1,
         1,
         1,
         0,
         0,
         1,
         0.0,
         1,
         40.0},
        {"again, and a first",
         {updated_end("A1", again), updated_end("B1")},
         30min,
         2,
         2,
         0,
         1,
         1,
         0,
         0.5,
         4,
         40.0},
        {"busy and a run without a device are no units; interrupted is",
         {busy, failed_end("X", "no port", "", false), interrupted, not_recorded},
         2h,
         2,
         1,
         0,
         1,
         0,
         0,
         0.5,
         0.5,
         40.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationFeed::Totals totals;
        totals.shift_started = start;
        for (const StationFeed::RunEnd& end : c.ends) {
            // Each end is tallied at the time the figures are taken for, so the order of the runs
            // matters here and not their spacing.
            tally_run_end(totals, "1-1", end, start + c.since_start);
        }
        // The number updated in the last hour is handed in by the caller, apart from the totals.
        const ShiftFigures f = shift_figures(
            totals, static_cast<int>(totals.updated_last_hour.size()), start + c.since_start);
        EXPECT_EQ(f.units, c.units);
        EXPECT_EQ(f.updated, c.updated);
        EXPECT_EQ(f.failed, c.failed);
        EXPECT_EQ(f.first_pass, c.first_pass);
        EXPECT_EQ(f.again, c.again_n);
        EXPECT_EQ(f.retry, c.retry_n);
        // Compares optionals: a shift without units must give no yield, which is not the same as a
        // yield of 0.
        EXPECT_EQ(f.first_pass_yield, c.yield);
        EXPECT_DOUBLE_EQ(f.per_hour_since_start, c.per_hour);
        EXPECT_EQ(f.mean_cycle_seconds, c.cycle);
        EXPECT_EQ(f.seconds, std::chrono::duration<double>(c.since_start).count());
    }
}

// The board's shift goes on from what restored() told: its start and its
// counts, the units of the last hour among them.
TEST(BoardState, TheShiftGoesOnFromWhatWasRestored) {
    const auto b = board();
    StationFeed::Totals before;
    // Two hours back, so the 9 units updated give a pace of 4.5 an hour.
    before.shift_started = test_now() - 2h;
    before.units = 10;
    before.updated = 9;
    before.failed = 1;
    before.first_pass = 8;
    before.cycled = 9;
    // Nine cycles of 30 s each. The failed run added below must not enter them, or the mean would
    // move from 30.
    before.cycle_seconds = 9 * 30.0;
    // One time inside the last hour and one outside it, so the count for the last hour must be 1
    // and not 2.
    before.updated_last_hour = {test_now() - 30min, test_now() - 90min};
    // One short of the three that ask for attention, so the single failure after the restart
    // reaches it.
    before.failures_in_a_row["1-1"] = 2;
    // Told before the first run, so the run's failure is added to the restored counts.
    b->restored(before);
    b->run_started("1-1", "A1", {});
    b->run_ended("1-1", failed_end("A1", "no answer"));
    const auto json = nlohmann::json::parse(board_json(b->view()));
    const auto& shift = json["shift"];
    EXPECT_EQ(shift["started_at"], utc_stamp(before.shift_started));
    // Two seconds of tolerance for the real time since the start was worked out.
    EXPECT_NEAR(shift["seconds"].get<double>(), 7200, 2);
    EXPECT_EQ(shift["units"], 11);
    EXPECT_EQ(shift["failed"], 2);
    EXPECT_EQ(shift["first_pass"], 8);
    // The failure adds a unit and no first pass: the yield goes from 8 of 10 to 8 of 11.
    EXPECT_NEAR(shift["first_pass_yield"].get<double>(), 8.0 / 11, 1e-9);
    EXPECT_EQ(shift["per_hour_last_hour"], 1);
    EXPECT_NEAR(shift["per_hour_since_start"].get<double>(), 4.5, 0.01);
    EXPECT_DOUBLE_EQ(shift["mean_cycle_seconds"].get<double>(), 30.0);
    EXPECT_EQ(json["sockets"][0]["failures_in_a_row"], 3);
    EXPECT_EQ(json["sockets"][0]["attention"], true);
}

}  // namespace
}  // namespace fwu::test
