// A run's reports to its station, written as the run's facts change and
// read back as the station reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run/status_channel.h"

namespace fwu {
namespace {

// Everything written into a pipe so far, cut into lines.
std::vector<std::string> lines_in(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// A whole run told through a report that the writer follows: the device,
// the stage with its bytes, progress at most four times a second but always
// its last packet, the stage written, the end; the reader puts the run
// together again.
TEST(StatusChannel, TellsTheStationTheRunAsItGoes) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    RunReport report;
    {
        StatusWriter writer(ends[1]);
        report.observe([&](const RunFacts& facts) { writer.follow(facts); });
        report.update([](RunFacts& f) { f.passes = 1; });
        report.update([](RunFacts& f) {
            f.usb_path = "1-1";
            f.serial = "S\t1";
            f.node = "/dev/ttyACM0";
            f.program = "main application";
        });
        report.update([](RunFacts& f) {
            f.stage = Stage::firmware_updater;
            f.bytes = 100 * 512;
        });
        for (int packet = 0; packet < 100; ++packet) {  // well within 250 ms
            report.update([](RunFacts& f) { f.sent += 512; });
        }
        report.update([](RunFacts& f) {
            f.updater_written = true;
            f.stage = Stage::search;
        });
        RunFacts end = report.snapshot();
        end.result = RunResult::failed;
        end.message = "two\nlines";
        end.other_serial = "S2";
        writer.end(end, false, "records.jsonl: no space left on device");
        report.observe({});
    }
    const std::vector<std::string> lines = lines_in(ends[0]);
    close(ends[0]);

    RunStatus status;
    int progress = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(read_status_line(line, status)) << line;
        progress += line.find("\"progress\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(progress, 1);
    EXPECT_LE(progress, 3) << "progress is told a few times a second, not per packet";
    // The pass, the device, the stage, its written, the end.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(5 + progress));
    EXPECT_TRUE(status.device_met);
    EXPECT_EQ(status.usb_path, "1-1");
    EXPECT_EQ(status.serial, "S\t1");
    EXPECT_EQ(status.node, "/dev/ttyACM0");
    EXPECT_EQ(status.program, "main application");
    EXPECT_EQ(status.sent, 100u * 512);
    EXPECT_EQ(status.bytes, 100u * 512);
    EXPECT_TRUE(status.updater_written);
    EXPECT_FALSE(status.maindata_written);
    EXPECT_EQ(status.passes, 1);
    EXPECT_TRUE(status.ended);
    EXPECT_EQ(status.result, RunResult::failed);
    EXPECT_EQ(status.message, "two\nlines");
    EXPECT_EQ(status.other_serial, "S2");
    EXPECT_FALSE(status.recorded);
    EXPECT_EQ(status.record_error, "records.jsonl: no space left on device");
}

// What the station retries and shows by: a port lost under the run, the
// time a verified unit took to come back, the verify stage while it waits.
TEST(StatusChannel, TellsAVerifiedReturnAndALostPort) {
    struct Case {
        bool port_lost;
        std::optional<double> returned_after;
    };
    for (const Case& c : {Case{true, std::nullopt}, Case{false, 2.345}}) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
        {
            StatusWriter writer(ends[1]);
            RunFacts facts;
            facts.stage = Stage::verify;
            writer.follow(facts);
            facts.result = c.returned_after ? RunResult::updated : RunResult::failed;
            facts.port_lost = c.port_lost;
            facts.returned_after = c.returned_after;
            writer.end(facts, true, "");
        }
        const std::vector<std::string> lines = lines_in(ends[0]);
        close(ends[0]);
        ASSERT_EQ(lines.size(), 2u);
        RunStatus status;
        EXPECT_TRUE(read_status_line(lines[0], status)) << lines[0];
        EXPECT_EQ(status.stage, Stage::verify);
        EXPECT_TRUE(read_status_line(lines[1], status)) << lines[1];
        EXPECT_EQ(status.port_lost, c.port_lost);
        EXPECT_EQ(status.returned_after, c.returned_after);
    }
    // An end without them (or with them of the wrong kind) says neither.
    RunStatus status;
    status.port_lost = true;
    status.returned_after = 1.0;
    EXPECT_TRUE(read_status_line(
        R"({"event":"end","result":"failed","port_lost":"yes","returned_after":"1"})", status));
    EXPECT_FALSE(status.port_lost);
    EXPECT_EQ(status.returned_after, std::nullopt);
}

// Passes with no visit of their own (the device restarting, the verified
// unit awaited) are told each, so that a healthy run is never quiet for
// long; a pass that begins a visit is told by its stage alone.
TEST(StatusChannel, TellsEachPassWithoutAVisit) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    {
        StatusWriter writer(ends[1]);
        RunFacts facts;
        for (int pass = 1; pass <= 3; ++pass) {  // searching
            facts.passes = pass;
            writer.follow(facts);
        }
        facts.passes = 4;  // the verify's first pass, with its stage
        facts.stage = Stage::verify;
        writer.follow(facts);
        for (int pass = 5; pass <= 6; ++pass) {
            facts.passes = pass;
            writer.follow(facts);
        }
    }
    const std::vector<std::string> lines = lines_in(ends[0]);
    close(ends[0]);
    std::vector<std::string> events;
    RunStatus status;
    for (const std::string& line : lines) {
        EXPECT_TRUE(read_status_line(line, status)) << line;
        events.push_back(line.find(R"("event":"pass")") != std::string::npos ? "pass" : "other");
    }
    const std::string pass = "pass", stage = "other";
    EXPECT_EQ(events, (std::vector<std::string>{pass, pass, pass, stage, pass, pass}));
    EXPECT_EQ(status.passes, 6);
    EXPECT_EQ(status.stage, Stage::verify);
}

// The descriptor comes from the environment once: the variable goes, and
// what it names no longer outlives an exec.
TEST(StatusChannel, TakesItsDescriptorFromTheEnvironmentOnce) {
    unsetenv(status_fd_variable);
    EXPECT_EQ(StatusWriter::from_environment(), nullptr);
    for (const char* bad : {"", "x", "3x", "-1", "1", "99999"}) {
        setenv(status_fd_variable, bad, 1);
        EXPECT_EQ(StatusWriter::from_environment(), nullptr) << bad;
        EXPECT_EQ(std::getenv(status_fd_variable), nullptr) << bad;
    }
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    setenv(status_fd_variable, std::to_string(ends[1]).c_str(), 1);
    const auto writer = StatusWriter::from_environment();
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(std::getenv(status_fd_variable), nullptr);
    EXPECT_EQ(fcntl(ends[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(ends[0]);
}

// Only a pipe above standard error is a station's: a descriptor that names
// anything else is left alone, and the variable goes all the same.
struct NotAPipe {
    const char* name;
    int (*make)();  // the descriptor the variable names
};

void PrintTo(const NotAPipe& c, std::ostream* os) {
    *os << c.name;
}

class NotAPipes : public ::testing::TestWithParam<NotAPipe> {};

TEST_P(NotAPipes, AreNoStatusDescriptor) {
    const int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_stderr, 0);
    const int fd = GetParam().make();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    setenv(status_fd_variable, std::to_string(fd).c_str(), 1);
    EXPECT_EQ(StatusWriter::from_environment(), nullptr);
    EXPECT_EQ(std::getenv(status_fd_variable), nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "a descriptor that is not taken is left as it was";
    if (fd > STDERR_FILENO) {
        close(fd);
    }
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
}

INSTANTIATE_TEST_SUITE_P(StatusChannel, NotAPipes,
                         ::testing::Values(NotAPipe{"ARegularFile",
                                                    [] {
                                                        char name[] = "/tmp/status-XXXXXX";
                                                        const int fd = mkstemp(name);
                                                        unlink(name);
                                                        return fd;
                                                    }},
                                           NotAPipe{"ATerminal",
                                                    [] { return posix_openpt(O_RDWR | O_NOCTTY); }},
                                           // A pipe at that, as it is when the tests' output is.
                                           NotAPipe{"StandardErrorAsAPipe",
                                                    [] {
                                                        int ends[2];
                                                        if (pipe(ends) != 0 ||
                                                            dup2(ends[1], STDERR_FILENO) < 0) {
                                                            return -1;
                                                        }
                                                        close(ends[0]);
                                                        close(ends[1]);
                                                        return STDERR_FILENO;
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A station that does not read: the run goes on as the pipe fills (a
// progress report that finds no room is dropped, the others wait), and its
// end arrives, after all that waited, once the station reads again.
TEST(StatusChannel, APipeNobodyReadsNeverHoldsTheRun) {
    using namespace std::chrono_literals;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);  // blocking, as a station leaves it to its run
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    const int filler = fcntl(ends[1], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(fcntl(filler, F_SETFL, O_NONBLOCK), 0);
    const std::string junk(100, 'x');
    std::size_t filled = 0;
    while (write(filler, junk.data(), junk.size()) > 0) {
        filled += junk.size();
    }
    ASSERT_EQ(fcntl(filler, F_SETFL, 0), 0);  // the writer's end too: one open pipe
    close(filler);

    RunFacts facts;
    facts.usb_path = "1-1";
    facts.node = "/dev/ttyACM0";
    facts.program = "main application";
    StatusWriter writer(ends[1]);
    auto run = std::async(std::launch::async, [&] {
        writer.follow(facts);
        facts.stage = Stage::firmware_updater;
        facts.bytes = 1000 * 512;
        for (int packet = 0; packet < 1000; ++packet) {
            facts.sent += 512;
            writer.follow(facts);
        }
    });
    const bool went_on = run.wait_for(5s) == std::future_status::ready;
    std::string read_back;
    char buffer[4096];
    const auto drain = [&] {
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
            read_back.append(buffer, static_cast<std::size_t>(n));
            pollfd more{ends[0], POLLIN, 0};
            if (poll(&more, 1, 300) <= 0) {
                return;
            }
        }
    };
    if (!went_on) {
        drain();  // the writer blocks: let it go, to fail rather than hang
        FAIL() << "follow() waited for the reader";
    }
    facts.result = RunResult::updated;
    auto end = std::async(std::launch::async, [&] { writer.end(facts, false, "held"); });
    std::this_thread::sleep_for(300ms);  // the end waits for room meanwhile
    drain();
    end.wait();

    ASSERT_GE(read_back.size(), filled);
    RunStatus status;
    for (std::size_t at = filled, line_end;
         (line_end = read_back.find('\n', at)) != std::string::npos; at = line_end + 1) {
        EXPECT_TRUE(read_status_line(read_back.substr(at, line_end - at), status))
            << read_back.substr(at, line_end - at);
    }
    EXPECT_TRUE(status.device_met);
    EXPECT_TRUE(status.ended) << "the end report is never dropped";
    EXPECT_EQ(status.result, RunResult::updated);
    EXPECT_EQ(status.record_error, "held");
    close(ends[0]);
}

}  // namespace
}  // namespace fwu
