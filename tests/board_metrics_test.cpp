// The board's metrics as the station's feed moves them: each socket's
// counts and failures in a row, the labelled runs, the last update's time,
// the units present, and the bound on the sockets given series. The
// exposition as promtool reads it, where promtool is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_metrics.h"
#include "board/board_state.h"
#include "support/in_ci.h"
#include "support/process.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

// The board's clock, which the cases set.
std::chrono::system_clock::time_point board_now = std::chrono::system_clock::time_point(1000s);
// Given to BoardState::make as a plain function pointer, so a case that sets board_now between two
// feed calls changes the time the board reads at the second.
std::chrono::system_clock::time_point clock_now() {
    return board_now;
}

// Every sample of the exposition, by name and labels as prometheus-cpp
// writes them (labels sorted by name).
std::map<std::string, double> samples(const std::string& text) {
    // A name and label set met twice keeps its later value, as the map holds one number for each
    // key.
    std::map<std::string, double> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // HELP and TYPE lines begin with '#' and carry no sample.
        if (!line.empty() && line[0] != '#') {
            // The value follows the last space. Searching from the end keeps a label value with
            // spaces in it whole in the key.
            const auto space = line.rfind(' ');
            // std::stod also takes "+Inf" and "NaN"; text that is no number throws, which fails
            // the test that asked.
            found[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
    }
    return found;
}
// Builds the text that samples() has as its map key, so both must spell a series alike:
// {{"usb_path", "1-1"}, {"result", "failed"}} on name x gives x{result="failed",usb_path="1-1"}.
// Label values go in unescaped, so one with a quote or a backslash would not match its line.
std::string key(const std::string& name, const Labels& labels = {}) {
    std::string text = name;
    for (const auto& [label, value] : labels) {
        // The text still equals the name at the first label alone, which opens the brace; later
        // labels get a comma.
        text.append(text == name ? "{" : ",")
            .append(label)
            .append("=\"")
            .append(value)
            .append("\"");
    }
    // A series without labels is written bare, with no empty braces.
    return labels.empty() ? text : text + "}";
}
// The sample's value; nothing when the exposition has no such series.
std::optional<double> value(const std::string& text, const std::string& name,
                            const Labels& labels = {}) {
    const auto all = samples(text);
    const auto it = all.find(key(name, labels));
    // An absent series gives nullopt and not 0, so a case can tell "not exposed" from "exposed at
    // zero".
    return it == all.end() ? std::nullopt : std::optional<double>(it->second);
}

// A run's end with its device met, so by default it counts as a unit. The 30 seconds sit exactly
// on a histogram bound, which the case of the updated unit below makes use of.
StationFeed::RunEnd ended(StationFeed::Ended how, double seconds = 30,
                          StationFeed::Labels labels = {}) {
    StationFeed::RunEnd end;
    end.how = how;
    end.serial = "S";
    end.device_met = true;
    end.wall_time = std::chrono::duration<double>(seconds);
    end.labels = labels;
    return end;
}

// Each case: feed calls on a fresh board, then the samples that must be
// there with their values (series absent when the value is nullopt).
TEST(BoardMetrics, FollowTheFeedSocketBySocket) {
    using Ended = StationFeed::Ended;
    using Held = StationFeed::Held;
    // The two labels apart: this one has a previous update on socket 1-2 and is no retry, the next
    // is a retry with no previous update.
    const StationFeed::Labels again{StationFeed::Previous{{}, "1-2"}, false};
    const StationFeed::Labels retry{std::nullopt, true};
    const std::string socket_units = "firmware_updater_socket_units_total";
    const std::string in_a_row = "firmware_updater_socket_failures_in_a_row";
    const std::string last_update = "firmware_updater_last_update_timestamp_seconds";
    const std::string present = "firmware_updater_units_present";
    const std::string labelled = "firmware_updater_labelled_runs_total";
    struct Expect {
        std::string name;
        Labels labels;
        // With nullopt the series must be missing; 0 asks for a series that is there and reads
        // zero.
        std::optional<double> value;
    };
    const struct {
        const char* name;
        std::function<void(BoardState&)> steps;
        std::vector<Expect> expect;
    } cases[] = {
        {"nothing yet: no socket series, no update, nothing present",
         [](BoardState&) {},
         {{socket_units, {{"result", "updated"}, {"usb_path", "1-1"}}, std::nullopt},
          {in_a_row, {{"usb_path", "1-1"}}, std::nullopt},
          {last_update, {}, 0},
          {present, {}, 0},
          {labelled, {{"label", "again"}}, 0},
          {labelled, {{"label", "retry"}}, 0}}},
        {"a socket seen has its series at 0 before its first unit",
         [](BoardState& b) { b.seen("1-1", "A"); },
         {{socket_units, {{"result", "failed"}, {"usb_path", "1-1"}}, 0},
          {socket_units, {{"result", "updated"}, {"usb_path", "1-1"}}, 0},
          {socket_units, {{"result", "interrupted"}, {"usb_path", "1-1"}}, 0},
          {in_a_row, {{"usb_path", "1-1"}}, 0},
          {present, {}, 1}}},
        {"failures in a row grow, an interrupted unit leaves them, an updated one resets",
         [&](BoardState& b) {
             // The count in a row goes 1, 2, 2, 3: the interrupted run neither adds to it nor
             // clears it.
             for (Ended how : {Ended::failed, Ended::failed, Ended::interrupted, Ended::failed}) {
                 b.run_started("1-1", "S", {});
                 b.run_ended("1-1", ended(how));
             }
             // A second socket keeps its own count of 1, while units_total sums both sockets: 3 +
             // 1 = 4 failed.
             b.run_started("1-2", "S", {});
             b.run_ended("1-2", ended(Ended::failed));
         },
         {{in_a_row, {{"usb_path", "1-1"}}, 3},
          {in_a_row, {{"usb_path", "1-2"}}, 1},
          {socket_units, {{"result", "failed"}, {"usb_path", "1-1"}}, 3},
          {socket_units, {{"result", "interrupted"}, {"usb_path", "1-1"}}, 1},
          {socket_units, {{"result", "failed"}, {"usb_path", "1-2"}}, 1},
          {"firmware_updater_units_total", {{"result", "failed"}}, 4}}},
        {"an updated unit resets its socket's failures and stamps the time",
         [&](BoardState& b) {
             // A failure first, so that the 0 expected at the end shows a reset and not a series
             // that never moved. Its 30 s would also fall in the le="30" bucket, whose expected 0
             // shows that failed units stay out of the durations.
             b.run_started("1-1", "S", {});
             b.run_ended("1-1", ended(Ended::failed));
             // Moved after the failure, so the expected stamp can come from the updated run alone.
             board_now = std::chrono::system_clock::time_point(1'800'000'000s);
             b.run_started("1-1", "S", {});
             // Buckets are cumulative, each counting the durations up to its bound: 42 s is
             // missing from le="2" and le="30" and counted in le="45".
             b.run_ended("1-1", ended(Ended::updated, 42));
         },
         {{in_a_row, {{"usb_path", "1-1"}}, 0},
          {socket_units, {{"result", "updated"}, {"usb_path", "1-1"}}, 1},
          {last_update, {}, 1'800'000'000},
          {"firmware_updater_update_duration_seconds_bucket", {{"le", "30"}}, 0},
          {"firmware_updater_update_duration_seconds_bucket", {{"le", "45"}}, 1},
          {"firmware_updater_update_duration_seconds_bucket", {{"le", "2"}}, 0}}},
        {"a failed unit leaves the last update's time; a busy run or one without a device is "
         "no unit",
         [&](BoardState& b) {
             board_now = std::chrono::system_clock::time_point(1'800'000'000s);
             b.run_started("1-1", "S", {});
             b.run_ended("1-1", ended(Ended::updated));
             // A failure that wrongly stamped the time would show 1'800'000'600 here.
             board_now += 10min;
             b.run_started("1-1", "S", {});
             b.run_ended("1-1", ended(Ended::failed));
             b.run_started("1-1", "S", {});
             // A busy run adds neither a unit nor a failure, so the count in a row is still 1
             // after it.
             b.run_ended("1-1", ended(Ended::busy));
             StationFeed::RunEnd nobody = ended(Ended::failed);
             // A failed run that met no device raises the failures in a row to 2, yet the socket's
             // failed units stay at 1.
             nobody.device_met = false;
             b.run_started("1-1", "S", {});
             b.run_ended("1-1", nobody);
         },
         {{last_update, {}, 1'800'000'000},
          {in_a_row, {{"usb_path", "1-1"}}, 2},  // the run without a device among them
          {socket_units, {{"result", "failed"}, {"usb_path", "1-1"}}, 1}}},
        {"labelled units, counted as they end",
         [&](BoardState& b) {
             // Both retries count though one failed and the other was interrupted: the label is
             // counted whatever the result. The last run has no label and adds to neither series.
             b.run_started("1-1", "S", again);
             b.run_ended("1-1", ended(Ended::updated, 10, again));
             b.run_started("1-2", "S", retry);
             b.run_ended("1-2", ended(Ended::failed, 10, retry));
             b.run_started("1-3", "S", retry);
             b.run_ended("1-3", ended(Ended::interrupted, 10, retry));
             b.run_started("1-4", "S", {});
             b.run_ended("1-4", ended(Ended::updated));
         },
         {{labelled, {{"label", "again"}}, 1}, {labelled, {{"label", "retry"}}, 2}}},
        {"failures in a row restored over a restart stand, and grow from there",
         [&](BoardState& b) {
             StationFeed::Totals totals;
             // The restored count stands in for runs this board never saw, so one more failure on
             // 1-1 gives 8, while 1-2, not in the totals, starts at 1.
             totals.failures_in_a_row["1-1"] = 7;
             b.restored(totals);
             b.run_started("1-2", "S", {});
             b.run_ended("1-2", ended(Ended::failed));
             b.run_started("1-1", "S", {});
             b.run_ended("1-1", ended(Ended::failed));
         },
         {{in_a_row, {{"usb_path", "1-1"}}, 8}, {in_a_row, {{"usb_path", "1-2"}}, 1}}},
        {"units present: from a device seen, run or held until its socket is free",
         [](BoardState& b) {
             // The same unit seen twice on its socket is one unit present. The three expected are
             // on 1-1, 1-2 and the remembered 1-4; 1-3 is gone once freed.
             b.seen("1-1", "A");
             b.seen("1-1", "A");
             b.run_started("1-2", "B", {});
             b.held("1-3", "C", Held::busy, "held by 77");
             b.remembered("1-4", {"D", std::chrono::system_clock::now(), "00"});
             b.run_ended("1-2", ended(Ended::updated));  // still on its socket
             b.freed("1-3");
             // Must not take one off the count, which would then be 2.
             b.freed("9-9");  // never seen
         },
         {{present, {}, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is shared by the cases and some move it, so each starts again from the same
        // time.
        board_now = std::chrono::system_clock::time_point(1000s);
        Error error;
        const auto state =
            BoardState::make("00112233445566778899aabbccddeeff", "9.9.9", error, &clock_now);
        // An ASSERT, as the steps dereference the state; its failure ends the whole test, not just
        // this case.
        ASSERT_TRUE(state) << error.text();
        c.steps(*state);
        const std::string text = state->metrics_text();
        for (const Expect& e : c.expect) {
            // Two optionals are equal when both are empty or both hold the same number, so this
            // one check covers absent series too.
            EXPECT_EQ(value(text, e.name, e.labels), e.value) << key(e.name, e.labels) << "\n"
                                                              << text;
        }
    }
}

// The first 256 sockets get series; units of the ones after them are
// counted apart, and still in the station's totals.
TEST(BoardMetrics, SocketsBeyondTheLimitGetNoSeriesAndAreCounted) {
    Error error;
    const auto metrics = BoardMetrics::make("00", "9.9.9", error, 1.0);
    ASSERT_TRUE(metrics) << error.text();
    const BoardMetrics::UnitEnd failed{BoardMetrics::Unit::failed, 5, false, false, {}};
    // Two sockets more than the limit, in order, so the first ones take the series and the last
    // two find none left.
    for (std::size_t i = 1; i <= socket_series_limit + 2; ++i) {
        metrics->unit_present("1-" + std::to_string(i), true);
        metrics->unit_ended("1-" + std::to_string(i), failed);
        metrics->failures_in_a_row("1-" + std::to_string(i), 1);
    }
    metrics->failures_in_a_row("2-1", 3);  // beyond the limit too: nothing
    // The two sides of the bound: with 256 series these are 1-256, which has one, and 1-257, which
    // has not.
    const std::string last = "1-" + std::to_string(socket_series_limit);
    const std::string over = "1-" + std::to_string(socket_series_limit + 1);
    const std::string text = metrics->text();
    std::size_t series = 0;
    for (const auto& [name, v] : samples(text)) {
        // The opening brace in the prefix ties the match to labelled samples of this one family.
        series += name.starts_with("firmware_updater_socket_failures_in_a_row{") ? 1 : 0;
    }
    EXPECT_EQ(series, socket_series_limit);
    EXPECT_EQ(value(text, "firmware_updater_socket_failures_in_a_row", {{"usb_path", last}}), 1);
    EXPECT_EQ(value(text, "firmware_updater_socket_failures_in_a_row", {{"usb_path", over}}),
              std::nullopt);
    EXPECT_EQ(value(text, "firmware_updater_socket_failures_in_a_row", {{"usb_path", "2-1"}}),
              std::nullopt);
    // Counts units and not calls: each of the two sockets over the limit ended one unit, and their
    // failures_in_a_row calls, like that of 2-1, add nothing.
    EXPECT_EQ(value(text, "firmware_updater_socket_units_over_limit_total"), 2);
    EXPECT_EQ(value(text, "firmware_updater_units_total", {{"result", "failed"}}),
              socket_series_limit + 2);
    // Presence is not bounded by the series either: 256 + 2 units are present.
    EXPECT_EQ(value(text, "firmware_updater_units_present"), socket_series_limit + 2);
}

// The process's start as the system counts it: before this test began, and
// not long before; the one given to make() is shown as it is.
TEST(BoardMetrics, ProcessStartTime) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double start = process_start_time();
    EXPECT_LE(start, now);
    EXPECT_GT(start, now - 3600) << "this test program started within the hour";
    Error error;
    // 1234.5 has an exact binary form, so the comparison after printing and parsing can be exact.
    const auto metrics = BoardMetrics::make("00", "9.9.9", error, 1234.5);
    ASSERT_TRUE(metrics) << error.text();
    EXPECT_EQ(value(metrics->text(), "process_start_time_seconds"), 1234.5);
}

// promtool finds nothing wrong in an exposition with every family filled.
TEST(BoardMetrics, PromtoolFindsNothingWrong) {
    const char* const promtool = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) {
        // A skip would pass unnoticed in CI, so there a missing promtool fails the test; on
        // another machine it is skipped.
        if (in_ci()) {
            FAIL() << promtool << " is missing (Debian's prometheus); CI must run it";
        }
        GTEST_SKIP() << promtool << " is missing (Debian's prometheus)";
    }
    Error error;
    const auto metrics = BoardMetrics::make("00112233445566778899aabbccddeeff", "9.9.9", error);
    ASSERT_TRUE(metrics) << error.text();
    metrics->unit_present("1-1", true);
    // Both flags are set here and clear in the failed unit below, which ends on a socket that no
    // unit_present call named, so the text has labelled and plain units, updated and failed.
    metrics->unit_ended(
        "1-1", {BoardMetrics::Unit::updated, 20, true, true, std::chrono::system_clock::now()});
    metrics->unit_ended("1-2", {BoardMetrics::Unit::failed, 3, false, false, {}});
    char name[] = "/tmp/fwu-metrics-XXXXXX";
    // mkstemp creates the file and writes its real name over the X's, hence the writable array.
    // The descriptor is not needed, as the stream below opens the file by name.
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is flushed and closed at the end of this statement, before the shell
    // opens the file.
    std::ofstream(name) << metrics->text();
    // promtool reads the exposition on its standard input, which the shell opens from $1; the
    // extra "sh" fills $0. With exec, promtool takes the shell's place, so the exit status is its
    // own.
    const ProcessResult checked = run_process(
        {"/bin/sh", "-c", std::string("exec ") + promtool + " check metrics <\"$1\"", "sh", name},
        std::chrono::seconds(30));
    // Removed before the checks, so the file is gone whether they pass or not.
    std::remove(name);
    EXPECT_EQ(checked.exit_status, 0);
    // Silence is asked for besides the zero status, so a mere remark from promtool fails the test
    // as well, with the exposition printed beside it.
    EXPECT_EQ(checked.out + checked.err, "") << metrics->text();
}

}  // namespace
}  // namespace fwu::test
