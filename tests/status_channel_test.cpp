// A run's reports to its station, written as the run's facts change and
// read back as the station reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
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
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(4 + progress));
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

}  // namespace
}  // namespace fwu
