// The station judges its runs by their status reports alone: runs stood in
// for by small scripts that report one thing and print another, or end
// without a word, on a fixed port list, the station in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/socket_locks.h"
#include "owned_fd.h"
#include "run/run_labels.h"
#include "station/child_run.h"
#include "station/event_lines.h"
#include "station/station.h"
#include "support/fixed_ports.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

// Human text that says otherwise than the reports: the station must not care.
const std::string misleading =
    "echo 'port: /dev/ttyACM7 - updater'\n"
    "echo '2026/01/01 00:00:00 Serial communcation error (received wrong answer) !!!' >&2\n";
const std::string device =
    R"(echo '{"event":"device","usb_path":"1-1","serial":"S1","node":"/dev/ttyACM0",)"
    R"("program":"main application"}' >&3)"
    "\n";
const std::string first_stage =
    R"(echo '{"event":"stage","stage":"firmware_updater","program":"main application",)"
    R"("bytes":2048,"passes":1}' >&3)"
    "\n"
    R"(echo '{"event":"progress","stage":"firmware_updater","sent":1024,"bytes":2048}' >&3)"
    "\n"
    R"(echo '{"event":"written","stage":"firmware_updater","passes":1}' >&3)"
    "\n";

std::string end(const std::string& result, const std::string& message, bool recorded = true,
                const std::string& record_error = "") {
    nlohmann::json line = {
        {"event", "end"},
        {"result", result},
        {"message", message},
        {"stage", nullptr},
        {"other_serial", nullptr},
        {"passes", 3},
        {"recorded", recorded},
        {"record_error", record_error.empty() ? nlohmann::json() : nlohmann::json(record_error)}};
    return "cat >&3 <<'EOF'\n" + line.dump() + "\nEOF\n";
}

struct Scripted {
    const char* name;
    std::string script;         // after the "#!/bin/sh" line
    std::vector<Fields> lines;  // the station's, without the time; "*" matches any field
    int status;
    // The record line the station wrote for the run, if it had to:
    // result and message.
    std::vector<std::string> recorded;
};

void PrintTo(const Scripted& c, std::ostream* os) {
    *os << c.name;
}

class StationJudgesByReports : public ::testing::TestWithParam<Scripted> {};

TEST_P(StationJudgesByReports, Alone) {
    const Scripted& c = GetParam();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-station-runs-" + std::to_string(getpid()) + "-" + c.name);
    std::filesystem::create_directories(dir / "lock");
    const std::string program = (dir / "run").string();
    std::ofstream(program) << "#!/bin/sh\n" << c.script;
    chmod(program.c_str(), 0755);

    StationOptions options;
    options.program = program;
    options.record = (dir / "records.jsonl").string();
    PortInfo port = device_port("/dev/ttyACM0", "1-1");
    port.serial = "S1";
    const FixedPorts ports({port});
    const SocketLocks locks((dir / "lock").string());

    testing::internal::CaptureStdout();
    const int status = run_station(options, ports, locks, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, c.status) << out;
    const std::vector<Fields> lines = event_lines(out);
    ASSERT_EQ(lines.size(), c.lines.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), c.lines[i].size() + 1) << out;
        for (std::size_t f = 0; f < c.lines[i].size(); ++f) {
            if (c.lines[i][f] != "*") {
                EXPECT_EQ(lines[i][f + 1], c.lines[i][f]) << out;
            }
        }
    }
    std::ifstream record(options.record);
    std::vector<nlohmann::json> written;
    for (std::string line; std::getline(record, line);) {
        written.push_back(nlohmann::json::parse(line));
    }
    if (c.recorded.empty()) {
        EXPECT_TRUE(written.empty()) << "the run reported its record; the station wrote another";
    } else {
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].at("result"), c.recorded[0]);
        EXPECT_EQ(written[0].at("message"), c.recorded[1]);
        EXPECT_EQ(written[0].at("usb_path"), "1-1");
        EXPECT_EQ(written[0].at("serial"), "S1");
        EXPECT_EQ(written[0].at("node"), "/dev/ttyACM0");
        EXPECT_EQ(written[0].at("stages"), nlohmann::json::array({"firmware_updater"}));
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Station, StationJudgesByReports,
    ::testing::Values(
        Scripted{"Updated",
                 misleading + device + first_stage + end("updated", "") + "exit 0\n",
                 {{"1-1", "S1", "started", "main application"},
                  {"1-1", "S1", "updated", "*"},
                  {"-", "-", "summary", "updated 1, failed 0", "-"}},
                 0,
                 {}},
        Scripted{
            "Failed",
            misleading + device +
                end("failed", "Serial communcation error (received no answer) !!!") + "exit 1\n",
            {{"1-1", "S1", "started", "main application"},
             {"1-1", "S1", "failed", "Serial communcation error (received no answer) !!!", "-"},
             {"-", "-", "summary", "updated 0, failed 1", "1-1"}},
            1,
            {}},
        Scripted{
            "AVerdictOfTwoLines",
            device +
                end("stage_missing",
                    "unable to update firmware updater\n"
                    "unable to update main code and fpga core") +
                "exit 1\n",
            {{"1-1", "S1", "started", "main application"},
             {"1-1", "S1", "failed",
              "unable to update firmware updater; unable to update main code and fpga core", "-"},
             {"-", "-", "summary", "updated 0, failed 1", "1-1"}},
            1,
            {}},
        // Another process reserved the socket between the station's look
        // and the run's own reservation: its unit, no failure of ours.
        Scripted{"Busy",
                 end("busy", "USB path 1-1 is being updated by process 42") + "exit 1\n",
                 {{"1-1", "S1", "busy", "USB path 1-1 is being updated by process 42"},
                  {"-", "-", "summary", "updated 0, failed 0", "-"}},
                 0,
                 {}},
        Scripted{"KilledMidStage",
                 misleading + device + first_stage + "kill -KILL $$\n",
                 {{"1-1", "S1", "started", "main application"},
                  {"1-1", "S1", "failed", "ended by signal: Killed", "-"},
                  {"-", "-", "summary", "updated 0, failed 1", "1-1"}},
                 1,
                 {"failed", "ended by signal: Killed"}},
        // Exit status 0 is no update without the run saying so.
        Scripted{"EndedWithoutAWord",
                 device + first_stage + "exit 0\n",
                 {{"1-1", "S1", "started", "main application"},
                  {"1-1", "S1", "failed", "ended without saying how, exit status 0", "-"},
                  {"-", "-", "summary", "updated 0, failed 1", "1-1"}},
                 1,
                 {"failed", "ended without saying how, exit status 0"}},
        // Updated, whatever its exit status and whatever became of its
        // record line: that is said on a line of its own, and in the
        // summary and the station's exit status 4.
        Scripted{"UpdatedButNotRecorded",
                 device + end("updated", "", false, "records.jsonl: no space left on device") +
                     "exit 1\n",
                 {{"1-1", "S1", "started", "main application"},
                  {"1-1", "S1", "updated", "*"},
                  {"1-1", "S1", "not recorded", "records.jsonl: no space left on device"},
                  {"-", "-", "summary", "updated 1, failed 0, not recorded 1", "-"}},
                 4,
                 {}},
        // A report cut short, and lines that are no reports, are no word.
        Scripted{"GarbledReports",
                 device + first_stage +
                     "echo 'not json' >&3\necho '{\"event\":\"end\",\"result\":7}' >&3\n" +
                     R"(printf '{"event":"end","result":"updated"' >&3)" + "\nexit 0\n",
                 {{"1-1", "S1", "started", "main application"},
                  {"1-1", "S1", "failed", "ended without saying how, exit status 0", "-"},
                  {"-", "-", "summary", "updated 0, failed 1", "1-1"}},
                 1,
                 {"failed", "ended without saying how, exit status 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run is started with --verify when the station verifies, and with its
// labels only when it has one; the station's own FWU_RUN_LABELS (a station
// started by a station) never reaches it.
TEST(ChildRun, PassesVerifyAndTheRunsLabelsOn) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-child-run-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string program = (dir / "run").string();
    std::ofstream(program) << "#!/bin/sh\necho \"$*|${FWU_RUN_LABELS-none}\" > \"$0.out\"\n";
    chmod(program.c_str(), 0755);
    setenv(run_labels_variable, "{\"retry\":true}", 1);

    RunLabels labels;
    labels.again = RunLabels::Previous{std::chrono::system_clock::from_time_t(1797371007), "1-4"};
    struct Case {
        bool verify;
        RunLabels labels;
        std::string seen;
    };
    for (const Case& c : {Case{true, labels, "--usb-path 1-1 --verify|" + to_json(labels)},
                          Case{false, RunLabels{}, "--usb-path 1-1|none"}}) {
        ChildRunOptions options;
        options.usb_path = "1-1";
        options.program = program;
        options.verify = c.verify;
        options.labels = c.labels;
        Error error;
        const auto run = ChildRun::start(options, error);
        ASSERT_NE(run, nullptr) << error.text();
        int wait_status = 0;
        ASSERT_EQ(waitpid(run->pid(), &wait_status, 0), run->pid());
        run->ended(wait_status);
        std::string seen;
        std::getline(std::ifstream(program + ".out"), seen);
        EXPECT_EQ(seen, c.seen);
    }
    unsetenv(run_labels_variable);
    std::filesystem::remove_all(dir);
}

// A run that cannot be started at all is a failed unit, in the summary, the
// exit status and the record (written by the station by the time it returns).
TEST(Station, ARunThatCannotStartIsAFailedUnit) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-station-nostart-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    StationOptions options;
    options.program = (dir / "no such program").string();
    options.record = (dir / "records.jsonl").string();
    const FixedPorts ports({device_port("/dev/ttyACM0", "1-1")});
    const SocketLocks locks(dir.string());

    testing::internal::CaptureStdout();
    const int status = run_station(options, ports, locks, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 1) << out;
    const auto failed = events_of(out, "failed", "1-1");
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_EQ(failed[0][4], "cannot start a run: No such file or directory");
    EXPECT_EQ(events_of(out, "summary").at(0)[4], "updated 0, failed 1") << out;
    std::ifstream record(options.record);
    std::string line, more;
    ASSERT_TRUE(std::getline(record, line));
    EXPECT_FALSE(std::getline(record, more)) << more;
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json.at("usb_path"), "1-1");
    EXPECT_EQ(json.at("result"), "failed");
    EXPECT_EQ(json.at("message"), "cannot start a run: No such file or directory");
    std::filesystem::remove_all(dir);
}

using Entry = std::map<std::string, std::string>;

// A journal that keeps the entries it is sent, or refuses every one.
class KeptJournal final : public EventJournal {
  public:
    explicit KeptJournal(bool refuses) : refuses_(refuses) {}
    bool send(const std::vector<std::string>& fields) override {
        if (refuses_) {
            return false;
        }
        Entry entry;
        for (const std::string& f : fields) {
            const std::size_t is = f.find('=');
            EXPECT_TRUE(entry.emplace(f.substr(0, is), f.substr(is + 1)).second) << f;
        }
        entries.push_back(entry);
        return true;
    }
    std::vector<Entry> entries;

  private:
    bool refuses_;
};

// Its event lines going to the journal: one entry of fields each, nothing
// on stdout. A journal that refuses them leaves the lines on stdout.
TEST(Station, SendsItsEventLinesToTheJournalAsFields) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-station-journal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    StationOptions options;
    options.program = (dir / "run").string();
    std::ofstream(options.program)
        << "#!/bin/sh\n"
           R"(echo "{\"event\":\"device\",\"usb_path\":\"$2\",\"serial\":\"S$2\",)"
           R"(\"node\":\"/dev/ttyACM0\",\"program\":\"main application\"}" >&3)"
           "\n"
           "if [ \"$2\" = 1-1 ]; then\n"
        << end("updated", "") << "exit 0\nfi\n"
        << end("stage_missing",
               "unable to update firmware updater\nunable to update main code and fpga core")
        << "exit 1\n";
    chmod(options.program.c_str(), 0755);
    const FixedPorts ports(
        {device_port("/dev/ttyACM0", "1-1"), device_port("/dev/ttyACM1", "1-2")});
    const SocketLocks locks(dir.string());

    const std::vector<Entry> expected = {
        {{"MESSAGE", "1-1\tS1-1\tstarted\tmain application"},
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "started"},
         {"FWU_USB_PATH", "1-1"},
         {"FWU_SERIAL", "S1-1"}},
        {{"MESSAGE", "1-1\tS1-1\tupdated\t*"},  // and its wall time
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "updated"},
         {"FWU_USB_PATH", "1-1"},
         {"FWU_SERIAL", "S1-1"},
         {"FWU_RESULT", "updated"}},
        {{"MESSAGE",
          "1-2\tS1-2\tfailed\tunable to update firmware updater; unable to update main code and "
          "fpga core\t-"},
         {"PRIORITY", "4"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "failed"},
         {"FWU_USB_PATH", "1-2"},
         {"FWU_SERIAL", "S1-2"},
         {"FWU_RESULT", "stage_missing"}},
        {{"MESSAGE", "-\t-\tsummary\tupdated 1, failed 1\t1-2"},
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "summary"}},
    };
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "refused" : "taken");
        KeptJournal journal(refuses);
        options.journal = &journal;
        testing::internal::CaptureStdout();
        const int status = run_station(options, ports, locks, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 1) << out;
        if (refuses) {
            EXPECT_EQ(event_lines(out).size(), 5u) << out;
            EXPECT_EQ(events_of(out, "failed", "1-2").size(), 1u) << out;
            continue;
        }
        EXPECT_EQ(out, "");
        ASSERT_EQ(journal.entries.size(), 5u);  // and 1-2's started
        for (const Entry& want : expected) {
            SCOPED_TRACE(want.at("MESSAGE"));
            const auto got = std::find_if(
                journal.entries.begin(), journal.entries.end(), [&](const Entry& entry) {
                    return entry.at("FWU_EVENT") == want.at("FWU_EVENT") &&
                           entry.count("FWU_USB_PATH") == want.count("FWU_USB_PATH") &&
                           (want.count("FWU_USB_PATH") == 0 ||
                            entry.at("FWU_USB_PATH") == want.at("FWU_USB_PATH"));
                });
            ASSERT_NE(got, journal.entries.end());
            Entry seen = *got;
            const std::string& message = want.at("MESSAGE");
            if (message.ends_with('*')) {
                seen["MESSAGE"] = seen["MESSAGE"].substr(0, message.size() - 1) + "*";
            }
            EXPECT_EQ(seen, want);
        }
    }
    std::filesystem::remove_all(dir);
}

// Standard output is the journal only when JOURNAL_STREAM names its very
// device and inode.
TEST(EventLines, StdoutIsTheJournalOnlyWhenJournalStreamNamesIt) {
    const std::string path =
        std::filesystem::temp_directory_path() / ("fwu-journal-stream-" + std::to_string(getpid()));
    const OwnedFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    unlink(path.c_str());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const OwnedFd pipe_in(ends[0]), pipe_out(ends[1]);
    struct stat status {};
    ASSERT_EQ(fstat(file.get(), &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    const std::string named = device + ":" + inode;
    const struct {
        std::optional<std::string> value;  // none: unset
        int fd;
        bool is_journal;
    } cases[] = {
        {std::nullopt, file.get(), false},
        {"", file.get(), false},
        {"journal", file.get(), false},
        {named, file.get(), true},
        {named, pipe_out.get(), false},  // stdout redirected since
        {device + ":" + std::to_string(status.st_ino + 1), file.get(), false},
        {named + "x", file.get(), false},
        {device + ":", file.get(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream_is_journal(c.value ? c.value->c_str() : nullptr, c.fd), c.is_journal)
            << c.value.value_or("(unset)") << " on " << c.fd;
    }
}

}  // namespace
}  // namespace fwu::test
