// The station judges its runs by their status reports alone: runs stood in
// for by small scripts that report one thing and print another, or end
// without a word, on a fixed port list, the station in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/embedded.h"
#include "image/md5.h"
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

using namespace std::chrono_literals;

// Human text that says otherwise than the reports: the station must not care.
const std::string misleading =
    "echo 'port: /dev/ttyACM7 - updater'\n"
    "echo '2026/01/01 00:00:00 Serial communcation error (received wrong answer) !!!' >&2\n";
// The report goes to descriptor 3, apart from the script's stdout and stderr. The raw string
// pieces join into a single shell line, in single quotes so that the JSON's own quotes survive.
// USB path and serial must agree with the port that the test lists, and "program" is the text the
// started line is expected to show.
const std::string device =
    R"(echo '{"event":"device","usb_path":"1-1","serial":"S1","node":"/dev/ttyACM0",)"
    R"("program":"main application"}' >&3)"
    "\n";
// A stage announced, half sent (1024 of 2048 bytes) and then written. A case that expects a record
// from the station must include this, since the test looks for "firmware_updater" in that record's
// stages.
const std::string first_stage =
    R"(echo '{"event":"stage","stage":"firmware_updater","program":"main application",)"
    R"("bytes":2048,"passes":1}' >&3)"
    "\n"
    R"(echo '{"event":"progress","stage":"firmware_updater","sent":1024,"bytes":2048}' >&3)"
    "\n"
    R"(echo '{"event":"written","stage":"firmware_updater","passes":1}' >&3)"
    "\n";

// Gives back shell text, not JSON: a command that makes the script report how it ended. Callers
// put it before their own "exit" line, because the report does not end the script.
std::string end(const std::string& result, const std::string& message, bool recorded = true,
                const std::string& record_error = "") {
    // An empty record_error is sent as null, not as an empty string, like the stage and
    // other_serial that these runs have nothing to say about.
    nlohmann::json line = {
        {"event", "end"},
        {"result", result},
        {"message", message},
        {"stage", nullptr},
        {"other_serial", nullptr},
        {"passes", 3},
        {"recorded", recorded},
        {"record_error", record_error.empty() ? nlohmann::json() : nlohmann::json(record_error)}};
    // dump() writes the report on one line, a line break in the message as the two characters \n.
    // The quoted 'EOF' keeps the shell from expanding anything in it; an echo could, in some
    // shells, turn that \n back into a real line break and split the report in two. The closing
    // EOF has to stand at the start of its line.
    return "cat >&3 <<'EOF'\n" + line.dump() + "\nEOF\n";
}

// One run of the station over a single port: what the run's script does, and what the station must
// then print, return and write to its record.
struct Scripted {
    const char* name;
    std::string script;         // after the "#!/bin/sh" line
    std::vector<Fields> lines;  // the station's, without the time; "*" matches any field
    // What run_station returns: 1 when the unit failed, 0 when it was updated, and also 0 when it
    // was merely busy.
    int status;
    // The record line the station wrote for the run, if it had to:
    // result and message.
    std::vector<std::string> recorded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Scripted; failures then show the case's name in place of a dump of the struct.
void PrintTo(const Scripted& c, std::ostream* os) {
    *os << c.name;
}

class StationJudgesByReports : public ::testing::TestWithParam<Scripted> {};

// Writes the case's script as the program to run, lets the station work through its one port in
// this process, then compares the exit status, the event lines and the record file.
TEST_P(StationJudgesByReports, Alone) {
    const Scripted& c = GetParam();
    // Process id and case name keep cases apart that run at the same time in separate processes.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fwu-station-runs-" + std::to_string(getpid()) + "-" + c.name);
    std::filesystem::create_directories(dir / "lock");
    const std::string program = (dir / "run").string();
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(program) << "#!/bin/sh\n" << c.script;
    chmod(program.c_str(), 0755);

    StationOptions options;
    options.program = program;
    // The scripts do not touch this file, whatever their end report says about a record, so a line
    // found in it below was written by the station itself.
    options.record = (dir / "records.jsonl").string();
    PortInfo port = device_port("/dev/ttyACM0", "1-1");
    // The Busy case sends no device report, yet its line is expected to show S1: there the serial
    // can come from the port list alone.
    port.serial = "S1";
    const FixedPorts ports({port});
    const SocketLocks locks((dir / "lock").string());

    // The capture redirects descriptor 1 itself, not just std::cout, so it would also catch what a
    // child process prints on an inherited stdout.
    testing::internal::CaptureStdout();
    const int status = run_station(options, ports, locks, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, c.status) << out;
    const std::vector<Fields> lines = event_lines(out);
    // An assertion that ends the test, because the loop indexes c.lines by the same i.
    ASSERT_EQ(lines.size(), c.lines.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A printed line has one field more than the expected one, the time in front. So
        // "started", at index 2 of an expected line, is compared with index 3 of the printed one.
        // A "*" still counts here: its field may hold anything but must be there.
        ASSERT_EQ(lines[i].size(), c.lines[i].size() + 1) << out;
        for (std::size_t f = 0; f < c.lines[i].size(); ++f) {
            if (c.lines[i][f] != "*") {
                EXPECT_EQ(lines[i][f + 1], c.lines[i][f]) << out;
            }
        }
    }
    // When the station had nothing to record the file may not exist; the stream then fails to
    // open, the loop ends at once and `written` stays empty.
    std::ifstream record(options.record);
    std::vector<nlohmann::json> written;
    for (std::string line; std::getline(record, line);) {
        // parse throws on a line that is not complete JSON, which fails the test as well.
        written.push_back(nlohmann::json::parse(line));
    }
    if (c.recorded.empty()) {
        EXPECT_TRUE(written.empty()) << "the run reported its record; the station wrote another";
    } else {
        // Exactly one record, checked before written[0] is used. Besides the verdict it must carry
        // what the run had reported before it ended: device and stage.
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
    // Splits at the first '=', so a value may contain more of them: "MESSAGE=a=b" gives the name
    // MESSAGE and the value "a=b". emplace does not replace an entry, so a field name sent twice
    // fails the test here.
    bool send(const std::vector<std::string>& fields) override {
        if (refuses_) {
            // Nothing is kept on refusal; the false tells the caller that the line still has to go
            // elsewhere.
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

    // A value ending in '*' is matched up to it.
    const std::string md5 = to_hex(fwu::md5(embedded_image()));
    const std::vector<Entry> expected = {
        {{"MESSAGE", "1-1\tS1-1\tstarted\tmain application"},
         {"MESSAGE_ID", "a77f6a76838c451e9a0a4a5593d37a71"},
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "started"},
         {"FWU_USB_PATH", "1-1"},
         {"FWU_SERIAL", "S1-1"},
         {"FWU_IMAGE_MD5", md5}},
        {{"MESSAGE", "1-1\tS1-1\tupdated\t*"},  // and its wall time
         {"MESSAGE_ID", "0faaf952c8c44f608e8a80543171dbd0"},
         {"PRIORITY", "6"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "updated"},
         {"FWU_USB_PATH", "1-1"},
         {"FWU_SERIAL", "S1-1"},
         {"FWU_RESULT", "updated"},
         {"FWU_WALL_TIME", "*"},
         {"FWU_IMAGE_MD5", md5}},
        {{"MESSAGE",
          "1-2\tS1-2\tfailed\tunable to update firmware updater; unable to update main code and "
          "fpga core\t-"},
         {"MESSAGE_ID", "7ff4c6492c3944e88c05ba71d12a7123"},
         {"PRIORITY", "4"},
         {"SYSLOG_IDENTIFIER", "firmware_updater"},
         {"FWU_EVENT", "failed"},
         {"FWU_USB_PATH", "1-2"},
         {"FWU_SERIAL", "S1-2"},
         {"FWU_RESULT", "stage_missing"},
         {"FWU_MESSAGE",
          "unable to update firmware updater; unable to update main code and fpga core"},
         {"FWU_IMAGE_MD5", md5}},
        {{"MESSAGE", "-\t-\tsummary\tupdated 1, failed 1\t1-2"},
         {"MESSAGE_ID", "0845b3d397ac476b963855bea885c2f7"},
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
            for (const auto& [name, value] : want) {
                if (value.ends_with('*') && seen.count(name) != 0) {
                    seen[name] = seen[name].substr(0, value.size() - 1) + "*";
                }
            }
            EXPECT_EQ(seen, want);
        }
    }
    std::filesystem::remove_all(dir);
}

// Each entry's fields for what its line says: FWU_RESULT on a run's end
// alone, the failure's message and log, the wall time, the labels, the
// image; PRIORITY a warning for a unit's trouble and lost lines; a
// MESSAGE_ID of its own for each kind of event. A field not named in a
// case's row is absent from its entry.
TEST(EventLines, JournalEntriesCarryWhatTheirLineSays) {
    using Fields = std::map<std::string, std::string>;
    EventLine retried{"1-1", "S1", "updated", {"41.3 s"}, "updated", "retry again", "ab12"};
    const struct {
        EventLine line;
        const char* priority;
        Fields fields;  // of FWU_RESULT, FWU_MESSAGE, FWU_LOG, FWU_WALL_TIME, ...
    } cases[] = {
        {{"1-1", "S1", "busy", {"being updated by another process"}},
         "6",
         {{"FWU_RESULT", "busy"}}},
        {{"1-1", "S1", "failed", {"no answer", "/var/log/fwu/1-1.log"}, "stage_missing", "retry"},
         "4",
         {{"FWU_RESULT", "stage_missing"},
          {"FWU_MESSAGE", "no answer"},
          {"FWU_LOG", "/var/log/fwu/1-1.log"},
          {"FWU_LABELS", "retry"}}},
        {{"1-1", "S1", "failed", {"bad\ttab", "-"}},
         "4",
         {{"FWU_RESULT", "failed"}, {"FWU_MESSAGE", "bad\\x09tab"}}},
        {retried,
         "6",
         {{"FWU_RESULT", "updated"},
          {"FWU_WALL_TIME", "41.3"},
          {"FWU_LABELS", "retry again"},
          {"FWU_IMAGE_MD5", "ab12"}}},
        {{"1-1", "S1", "interrupted", {"left in the middle of its update"}},
         "4",
         {{"FWU_RESULT", "interrupted"}}},
        {{"1-1", "S1", "not recorded", {"disk full"}}, "4", {{"FWU_MESSAGE", "disk full"}}},
        {{"1-1", "S1", "started", {"updater"}, "", "again"}, "6", {{"FWU_LABELS", "again"}}},
        {{"1-1", "", "not free yet", {"free 3 s after the socket is left empty"}}, "6", {}},
        {{"", "", "lines dropped", {"12"}}, "4", {}},
    };
    const std::vector<std::string> optional = {"FWU_RESULT",    "FWU_MESSAGE", "FWU_LOG",
                                               "FWU_WALL_TIME", "FWU_LABELS",  "FWU_IMAGE_MD5"};
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.event);
        Entry entry;
        for (const std::string& f : journal_fields(c.line)) {
            entry.emplace(f.substr(0, f.find('=')), f.substr(f.find('=') + 1));
        }
        EXPECT_EQ(entry.at("PRIORITY"), c.priority);
        EXPECT_EQ(entry.at("FWU_EVENT"), c.line.event);
        for (const std::string& name : optional) {
            const auto want = c.fields.find(name);
            EXPECT_EQ(entry.count(name) ? std::optional(entry.at(name)) : std::nullopt,
                      want != c.fields.end() ? std::optional(want->second) : std::nullopt)
                << name;
        }
        ASSERT_EQ(entry.count("MESSAGE_ID"), 1u);
        EXPECT_EQ(entry.at("MESSAGE_ID").size(), 32u);
        ids.insert(entry.at("MESSAGE_ID"));
    }
    EXPECT_EQ(ids.size(), std::size(cases) - 1);  // the two failed lines share theirs
}

// A journal that takes nothing: each send waits on a pipe nobody writes
// into, until a signal cuts it short.
class StuckJournal final : public EventJournal {
  public:
    StuckJournal() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            in_ = std::make_unique<OwnedFd>(ends[0]);
            out_ = std::make_unique<OwnedFd>(ends[1]);
        }
    }
    bool send(const std::vector<std::string>&) override {
        char byte;
        return read(in_->get(), &byte, 1) == 1;
    }

  private:
    std::unique_ptr<OwnedFd> in_, out_;
};

// A stuck journal holds up neither the station's runs nor its end: the run
// is judged (status 0: updated), and the station returns a few seconds
// after, its summary given up on, with nothing spilled on stdout.
TEST(Station, AStuckJournalHoldsUpNeitherItsRunsNorItsEnd) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-station-stuck-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    StationOptions options;
    options.program = (dir / "run").string();
    std::ofstream(options.program) << "#!/bin/sh\n" << device << end("updated", "") << "exit 0\n";
    chmod(options.program.c_str(), 0755);
    const FixedPorts ports({device_port("/dev/ttyACM0", "1-1")});
    const SocketLocks locks(dir.string());
    StuckJournal journal;
    options.journal = &journal;

    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    const int status = run_station(options, ports, locks, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("a station on a stuck journal ended after %.3f s\n",
                std::chrono::duration<double>(took).count());

    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 30s);
    EXPECT_EQ(out, "");
    std::filesystem::remove_all(dir);
}

// A port list the test changes while the station runs.
class ChangingPorts final : public PortEnumerator {
  public:
    PortList list_ports() const override {
        std::lock_guard guard(mutex_);
        return {ports_, Error()};
    }
    DeviceIdentity identity_of(int) const override { return {}; }
    void set(std::vector<PortInfo> ports) {
        std::lock_guard guard(mutex_);
        ports_ = std::move(ports);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<PortInfo> ports_;
};

// A monitor that hears nothing but that it may have missed events, each
// time the test nudges it: as a udev monitor whose buffer overran.
class LosingMonitor final : public DeviceMonitor {
  public:
    LosingMonitor() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int fd() const override { return fd_.get(); }
    std::vector<DeviceEvent> receive() override {
        std::uint64_t count = 0;
        if (read(fd_.get(), &count, sizeof count) != sizeof count) {
            return {};
        }
        return {{DeviceEvent::lost, {}}};
    }
    void nudge() const {
        const std::uint64_t one = 1;
        (void)!write(fd_.get(), &one, sizeof one);
    }

  private:
    OwnedFd fd_;
};

// Every event lost, the station still follows the sockets from the port
// list: a unit listed is updated, one that left is gone (its socket free
// again 3 s later, so the next unit there is updated too).
TEST(Station, TakesThePortListAgainWhenTheMonitorLostEvents) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-station-lost-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    StationOptions options;
    options.watch = true;
    options.program = (dir / "run").string();
    std::ofstream(options.program)
        << "#!/bin/sh\n"
           R"(echo "{\"event\":\"device\",\"usb_path\":\"$2\",\"serial\":null,)"
           R"(\"node\":\"/dev/ttyACM0\",\"program\":\"main application\"}" >&3)"
           "\n"
        << end("updated", "") << "exit 0\n";
    chmod(options.program.c_str(), 0755);
    ChangingPorts ports;
    const SocketLocks locks(dir.string());
    LosingMonitor monitor;

    // The station's signals blocked in every thread, so that the stop sent
    // below, and its runs' ends, reach its descriptor alone.
    sigset_t set, old;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&set, s);
    }
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
    std::thread plugs([&] {
        std::this_thread::sleep_for(300ms);
        ports.set({device_port("/dev/ttyACM0", "1-1")});
        monitor.nudge();
        std::this_thread::sleep_for(1500ms);
        ports.set({device_port("/dev/ttyACM1", "1-2")});  // 1-1 left, 1-2 came
        monitor.nudge();
        std::this_thread::sleep_for(3500ms);
        ports.set({device_port("/dev/ttyACM1", "1-2"), device_port("/dev/ttyACM2", "1-1")});
        monitor.nudge();
        std::this_thread::sleep_for(1500ms);
        kill(getpid(), SIGTERM);
    });
    testing::internal::CaptureStdout();
    const int status = run_station(options, ports, locks, &monitor);
    const std::string out = testing::internal::GetCapturedStdout();
    plugs.join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(events_of(out, "updated", "1-1").size(), 2u) << out;
    EXPECT_EQ(events_of(out, "updated", "1-2").size(), 1u) << out;
    EXPECT_EQ(events_of(out, "not free yet").size(), 0u) << out;
    ASSERT_EQ(events_of(out, "summary").size(), 1u) << out;
    EXPECT_EQ(events_of(out, "summary")[0][4], "updated 3, failed 0");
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
        {std::to_string(status.st_dev + 1) + ":" + inode, file.get(), false},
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
