// What the station keeps across its restarts: written whole or not at all,
// read back as written, and a broken file refused with a reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "station/station_state.h"

namespace fwu {
namespace {

using namespace std::chrono_literals;
using Last = UnitPolicy::SocketMemory::Last;

// The process id in the name keeps two runs of the tests at once apart, and `name` keeps the tests
// of one run apart. Whatever an earlier process with the same id left there is removed first, so
// each test starts with an empty directory.
std::filesystem::path scratch(const char* name) {
    const auto dir =
        std::filesystem::temp_directory_path() /
        std::string("fwu-state-").append(std::to_string(getpid())).append("-").append(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The same `n` gives the same state each time. It takes an `n` of 1 or more: with 0, `first_pass`
// would be -1.
StationState sample(int n) {
    StationState s;
    // The 123 ms at the end matter: a file that kept whole seconds only would read back other
    // times than were written.
    const auto t = UnitPolicy::WallTime{} + std::chrono::milliseconds(1797000000123LL);
    // The quote and the newline in the serial number must be escaped in JSON; the next socket
    // covers empty strings.
    s.units.sockets["1-1.2"] = {"3A\"0017\n", Last::updated, "df9e", t, true};
    s.units.sockets["1-3"] = {"", Last::running, "", t + 1s, false};
    // `n` also sets the size of the file: 3 gives the units S0 to S2, 5000 a long write.
    for (int i = 0; i < n; ++i) {
        s.units.updated[std::string("S").append(std::to_string(i))] = {t + std::chrono::seconds(i),
                                                                       "1-1.2"};
    }
    s.units.warned = {"DUP"};
    s.totals.updated = n;
    s.totals.failed = 2;
    s.totals.record_failures = 1;
    s.totals.updated_last_hour = {t, t + 5s};
    s.totals.shift_started = t - 3h;
    s.totals.units = n + 4;
    s.totals.first_pass = n - 1;
    s.totals.again = 1;
    s.totals.retry = 2;
    s.totals.cycled = n;
    s.totals.cycle_seconds = 38.25 * n;
    s.totals.failures_in_a_row = {{"1-3", 2}, {"1-1.2", 1}};
    return s;
}

TEST(StationState, ReadsBackWhatItWrote) {
    const auto dir = scratch("round");
    const std::string path = (dir / "state.json").string();
    StationState fresh;
    // An `Error` is true when something failed, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(load_state(path, fresh)) << "a missing file is a fresh start";
    EXPECT_EQ(fresh.units, UnitPolicy::Memory{});

    const StationState written = sample(3);
    ASSERT_FALSE(save_state(path, written));
    StationState read;
    ASSERT_FALSE(load_state(path, read));
    EXPECT_EQ(read.units, written.units);
    EXPECT_EQ(read.totals.updated, 3);
    EXPECT_EQ(read.totals.record_failures, 1);
    EXPECT_EQ(read.totals.updated_last_hour, written.totals.updated_last_hour);
    EXPECT_EQ(read.totals.shift_started, written.totals.shift_started);
    // Worked out by `sample` from n = 3: 3 + 4 units, and below 3 - 1 on the first pass.
    EXPECT_EQ(read.totals.units, 7);
    EXPECT_EQ(read.totals.first_pass, 2);
    EXPECT_EQ(read.totals.again, 1);
    EXPECT_EQ(read.totals.retry, 2);
    EXPECT_EQ(read.totals.cycled, 3);
    EXPECT_DOUBLE_EQ(read.totals.cycle_seconds, 38.25 * 3);
    EXPECT_EQ(read.totals.failures_in_a_row, written.totals.failures_in_a_row);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    // Only the bits for others are looked at: mode 0640 passes, 0644 does not.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    std::filesystem::remove_all(dir);
}

// A file of an earlier version, without the shift's counts, loads: they
// start at 0, and the shift with the station (its start unset).
TEST(StationState, AFileWithoutTheShiftLoads) {
    StationState state;
    ASSERT_FALSE(parse_state(
        R"({"format":1,"sockets":{},"updated":{},"warned":[],)"
        R"("totals":{"updated":4,"failed":1,"record_failures":0,"updated_last_hour":[]}})",
        state));
    EXPECT_EQ(state.totals.updated, 4);
    EXPECT_EQ(state.totals.failed, 1);
    // A default-made time stands for a start that is not set.
    EXPECT_EQ(state.totals.shift_started, StationFeed::WallTime{});
    EXPECT_EQ(state.totals.units, 0);
    EXPECT_EQ(state.totals.cycled, 0);
    EXPECT_TRUE(state.totals.failures_in_a_row.empty());
}

// Whatever is in the file, the station starts: a reason, never a crash.
TEST(StationState, RefusesWhatIsNotItsState) {
    const auto dir = scratch("broken");
    const std::string path = (dir / "state.json").string();
    const char* const cases[] = {
        "",
        "{\"format\":1,\"sockets\":",
        "[1,2]",
        "{\"format\":2}",
        "{\"format\":1,\"sockets\":{\"1-1\":{\"serial\":5}}}",
        "{\"format\":1,\"sockets\":{},\"updated\":{},\"warned\":[],\"totals\":{\"updated\":-1,"
        "\"failed\":0,\"record_failures\":0,\"updated_last_hour\":[]}}",
        "{\"format\":1,\"sockets\":{},\"updated\":{\"S\":{\"at\":\"noon\",\"usb_path\":\"1-1\"}},"
        "\"warned\":[],\"totals\":{\"updated\":0,\"failed\":0,\"record_failures\":0,"
        "\"updated_last_hour\":[]}}",
        R"({"format":1,"totals":{"updated":0,"failed":0,"record_failures":0,)"
        R"("updated_last_hour":[],"units":-2}})",
        R"({"format":1,"totals":{"updated":0,"failed":0,"record_failures":0,)"
        R"("updated_last_hour":[],"cycle_seconds":"long"}})",
        R"({"format":1,"totals":{"updated":0,"failed":0,"record_failures":0,)"
        R"("updated_last_hour":[],"failures_in_a_row":{"1-1":"many"}}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before `load_state` opens it.
        std::ofstream(path, std::ios::trunc) << text;
        // Made anew for each case, with 1 unit updated: no case's text holds that count, so a
        // value taken from a refused file would show.
        StationState state = sample(1);
        const Error error = load_state(path, state);
        ASSERT_TRUE(error);
        // `rfind` from position 0 asks only whether the text starts with the path; which reason
        // follows is not checked.
        EXPECT_EQ(error.text().rfind(path + ": ", 0), 0u) << error.text();
        EXPECT_EQ(state.totals.updated, 1) << "a refused file changes nothing";
    }
    // On Linux a directory can be opened for reading and only the read fails, so this is another
    // failure than a missing file.
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
    StationState state;
    EXPECT_TRUE(load_state(path, state)) << "a directory";
    std::filesystem::remove_all(dir);
}

// Killed at any moment of its writes, a writer leaves the old state or the
// new, whole.
TEST(StationState, AKillMidWriteLeavesTheOldOrTheNew) {
    const auto dir = scratch("kill");
    const std::string path = (dir / "state.json").string();
    const StationState small = sample(1), large = sample(5000);
    // A first child killed before its first write ends must still leave a whole state; with no
    // file, the load would give empty units, equal to neither.
    ASSERT_FALSE(save_state(path, small));
    for (int round = 0; round < 100; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this loop, so it cannot run on into the checks or remove the
        // directory.
        if (pid == 0) {
            for (int i = 0;; ++i) {
                (void)save_state(path, i % 2 == 0 ? large : small);
            }
        }
        // Spreads the kills over 2000 to 10999 µs, another moment each round: 2000, then 9919,
        // then 8838.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + (round * 7919) % 9000));
        kill(pid, SIGKILL);
        // Waits until the writer is gone, so that nothing writes during the load and the next
        // round has one writer only.
        waitpid(pid, nullptr, 0);
        StationState read;
        ASSERT_FALSE(load_state(path, read)) << "round " << round;
        EXPECT_TRUE(read.units == small.units || read.units == large.units);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fwu
