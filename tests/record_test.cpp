// The run's record (--record FILE): the line a run leaves, made on its own
// and by the real program on a mocked machine, side by side with other runs
// and when a signal ends it; what a record that cannot be written does to a
// run; and a standard output whose reader goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/socket_locks.h"
#include "run/run_labels.h"
#include "run/run_record.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/far_zone.h"
#include "support/lock_holder.h"
#include "support/mocked_device.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using M = Misbehaviour;

const char* const both_stages[] = {"firmware_updater", "main_code_fpga_core"};

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of its own under /tmp, removed with what it holds.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/fwu-record-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = name;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

// A file system of one 4 KiB page (tmpfs), for a disk that fills up. Needs
// root; children started meanwhile see it too.
class SmallDisk {
  public:
    SmallDisk() {
        if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=4k") != 0) {
            throw std::runtime_error("cannot mount a tmpfs");
        }
    }
    ~SmallDisk() { umount2(dir.path.c_str(), MNT_DETACH); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // A file on the disk holding `size` bytes of earlier lines.
    std::filesystem::path file_holding(std::size_t size) const {
        const auto path = dir.path / "record.jsonl";
        std::ofstream(path, std::ios::binary) << std::string(size - 1, 'x') << '\n';
        return path;
    }

    TempDir dir;
};

// Sets TZ for the object's life (see InFarZone), to any zone.
class InZone {
  public:
    explicit InZone(const char* zone) {
        if (const char* tz = getenv("TZ")) {
            previous_ = tz;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~InZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    InZone(const InZone&) = delete;
    InZone& operator=(const InZone&) = delete;

  private:
    std::optional<std::string> previous_;
};

// ---------------------------------------------------------------------------
// The line, made on its own

struct Zone {
    const char* name;
    const char* tz;  // POSIX form
    std::time_t when;
    const char* stamp;
};

void PrintTo(const Zone& c, std::ostream* os) {
    *os << c.name;
}

class Stamps : public ::testing::TestWithParam<Zone> {};

TEST_P(Stamps, AreLocalTimeWithTheZonesOffset) {
    InZone zone(GetParam().tz);
    EXPECT_EQ(rfc3339_local(GetParam().when), GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Record, Stamps,
    ::testing::Values(Zone{"FarEast", far_zone, 1797371007, "2026-12-16T03:28:27+05:45"},
                      Zone{"WestByAFraction", "NST3:30", 1797371007, "2026-12-15T18:13:27-03:30"},
                      Zone{"Utc", "UTC0", 0, "1970-01-01T00:00:00+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Facts {
    const char* name;
    RunFacts facts;
    json expect;  // the fields of the line but start, end, version and image_md5
};

void PrintTo(const Facts& c, std::ostream* os) {
    *os << c.name;
}

class RecordLines : public ::testing::TestWithParam<Facts> {};

TEST_P(RecordLines, HoldTheRunsFactsOnOneLine) {
    const RunFacts& facts = GetParam().facts;
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    const std::string line = record_line(facts, facts.start + 75, md5);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;

    const json got = json::parse(line, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << line;
    json expect = GetParam().expect;
    expect["start"] = rfc3339_local(facts.start);
    expect["end"] = rfc3339_local(facts.start + 75);
    expect["version"] = FWU_VERSION;
    expect["image_md5"] = md5;
    // Fields a run by hand without --verify leaves at their defaults.
    for (const auto& [key, plain] : {std::pair{"again", json()}, std::pair{"retry", json(false)},
                                     std::pair{"returned_after", json()}}) {
        if (!expect.contains(key)) {
            expect[key] = plain;
        }
    }
    EXPECT_EQ(got, expect);
}

// A run's facts as the driver leaves them, `start` some moment in 2026.
RunFacts facts(std::string usb_path, std::optional<std::string> serial, std::string node,
               bool updater_written, bool maindata_written, int passes, Stage stage,
               RunResult result, std::string message) {
    RunFacts f;
    f.start = 1797371007;
    f.usb_path = std::move(usb_path);
    f.serial = std::move(serial);
    f.node = std::move(node);
    f.updater_written = updater_written;
    f.maindata_written = maindata_written;
    f.passes = passes;
    f.stage = stage;
    f.result = result;
    f.message = std::move(message);
    return f;
}

const char* const both_verdicts =
    "unable to update firmware updater\nunable to update main code and fpga core";
const char* const no_answer = "Serial communcation error (received no answer) !!!";

// A verified run of a unit the station had updated before, on its retry.
RunFacts verified_again() {
    RunFacts f = facts("1-2", "FW-0042", "/dev/ttyACM1", true, true, 5, Stage::search,
                       RunResult::updated, "");
    f.returned_after = 1.25;
    f.labels.again = RunLabels::Previous{std::chrono::system_clock::from_time_t(1797370007), "1-4"};
    f.labels.retry = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Record, RecordLines,
    ::testing::Values(
        Facts{"Updated",
              facts("1-4.2", "FW-0042", "/dev/ttyACM3", true, true, 3, Stage::search,
                    RunResult::updated, ""),
              {{"usb_path", "1-4.2"},
               {"serial", "FW-0042"},
               {"node", "/dev/ttyACM3"},
               {"stages", both_stages},
               {"passes", 3},
               {"result", "updated"},
               {"message", ""},
               {"stage", nullptr}}},
        Facts{"StageMissingWithBothVerdicts",
              facts("1-1", std::nullopt, "/dev/ttyACM0", false, false, 1000, Stage::search,
                    RunResult::stage_missing, both_verdicts),
              {{"usb_path", "1-1"},
               {"serial", nullptr},
               {"node", "/dev/ttyACM0"},
               {"stages", json::array()},
               {"passes", 1000},
               {"result", "stage_missing"},
               {"message", both_verdicts},
               {"stage", nullptr}}},
        Facts{"InterruptedInTheSecondStage",
              facts("1-1", "", "/dev/ttyACM0", true, false, 3, Stage::main_code_fpga_core,
                    RunResult::interrupted, "interrupted"),
              {{"usb_path", "1-1"},
               {"serial", ""},
               {"node", "/dev/ttyACM0"},
               {"stages", json::array({"firmware_updater"})},
               {"passes", 3},
               {"result", "interrupted"},
               {"message", "interrupted"},
               {"stage", "main_code_fpga_core"}}},
        Facts{"NotFoundKnowsNoDevice",
              facts("", std::nullopt, "", false, false, 1, Stage::search, RunResult::not_found,
                    "can't find correct communication port"),
              {{"usb_path", nullptr},
               {"serial", nullptr},
               {"node", nullptr},
               {"stages", json::array()},
               {"passes", 1},
               {"result", "not_found"},
               {"message", "can't find correct communication port"},
               {"stage", nullptr}}},
        Facts{"VerifiedAgainOnItsRetry",
              verified_again(),
              {{"usb_path", "1-2"},
               {"serial", "FW-0042"},
               {"node", "/dev/ttyACM1"},
               {"stages", both_stages},
               {"passes", 5},
               {"result", "updated"},
               {"message", ""},
               {"stage", nullptr},
               {"again", {{"at", rfc3339_local(1797370007)}, {"usb_path", "1-4"}}},
               {"retry", true},
               {"returned_after", 1.25}}},
        // A serial number is whatever bytes the device reports: invalid
        // UTF-8 comes out replaced, control bytes escaped, the line whole.
        Facts{"SerialOfAnyBytes",
              facts("1-1", std::string("SN\xff\xfe\x01\n\"7\x1b", 9), "/dev/ttyACM0", false, false,
                    1, Stage::firmware_updater, RunResult::failed, no_answer),
              {{"usb_path", "1-1"},
               {"serial", "SN\xef\xbf\xbd\xef\xbf\xbd\x01\n\"7\x1b"},
               {"node", "/dev/ttyACM0"},
               {"stages", json::array()},
               {"passes", 1},
               {"result", "failed"},
               {"message", no_answer},
               {"stage", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The labels a station hands its run: what it wrote comes back as it was, to
// the millisecond; what is not the station's form is dropped, never guessed
// at, and nothing throws.
TEST(RunLabels, ComeBackFromTheirJsonAndNothingElseDoes) {
    RunLabels both;
    both.again = RunLabels::Previous{
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1797371007123)), "3-2.4"};
    both.retry = true;
    RunLabels retry_only;
    retry_only.retry = true;
    for (const RunLabels& labels : {both, retry_only, RunLabels{}}) {
        EXPECT_EQ(labels_from_json(to_json(labels)), labels) << to_json(labels);
    }

    const RunLabels none;
    struct Case {
        std::string text;
        std::optional<RunLabels> labels;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"{\"retry\":true", std::nullopt},
        {"[true]", std::nullopt},
        {"{\"retry\":true," + std::string(5000, ' ') + "\"again\":null}", std::nullopt},
        {"{}", none},
        {"{\"retry\":\"yes\"}", none},
        {"{\"again\":{\"at\":1,\"usb_path\":\"../../etc\"},\"retry\":true}", retry_only},
        {"{\"again\":{\"at\":1,\"usb_path\":\"1-1\\n1-2\"}}", none},
        {"{\"again\":{\"at\":\"2026-12-15\",\"usb_path\":\"1-1\"}}", none},
        {"{\"again\":{\"at\":1.5,\"usb_path\":\"1-1\"}}", none},
        {"{\"again\":{\"at\":18446744073709551615,\"usb_path\":\"1-1\"}}", none},
        {"{\"again\":{\"at\":-9223372036854775807,\"usb_path\":\"1-1\"}}", none},
        {"{\"again\":{\"usb_path\":\"1-1\"}}", none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(labels_from_json(c.text), c.labels) << c.text.substr(0, 80);
    }

    setenv(run_labels_variable, to_json(both).c_str(), 1);
    EXPECT_EQ(labels_from_environment(), both);
    EXPECT_EQ(getenv(run_labels_variable), nullptr);
    setenv(run_labels_variable, "{\"retry\":", 1);
    EXPECT_EQ(labels_from_environment(), none);
    EXPECT_EQ(getenv(run_labels_variable), nullptr);
}

// ---------------------------------------------------------------------------
// The file

// A disk that fills up takes a line whole or not at all: the cause is
// reported and the file is as it was, with no fragment for the next run's
// line to run into.
struct FullDisk {
    const char* name;
    std::size_t held;  // bytes already in the record
};

void PrintTo(const FullDisk& c, std::ostream* os) {
    *os << c.name;
}

class FullDisks : public ::testing::TestWithParam<FullDisk> {};

TEST_P(FullDisks, TakeNoPartOfALine) {
    SmallDisk disk;
    const auto path = disk.file_holding(GetParam().held);
    const std::string before = slurp(path);
    auto opened = RecordFile::open(path);
    ASSERT_FALSE(opened.error) << opened.error.text();

    const std::string line = std::string(300, 'y') + "\n";
    const Error err = opened.file->append(line);
    EXPECT_EQ(err.text(), path.string() + ": no space left on device");
    EXPECT_EQ(slurp(path), before);
}

INSTANTIATE_TEST_SUITE_P(Record, FullDisks,
                         ::testing::Values(FullDisk{"RoomForAPart", 4000},
                                           FullDisk{"NoRoomAtAll", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writers to one record take turns through its flock: while another holds
// it (another run, a collector rotating the file), a line waits.
TEST(RecordFile, AppendWaitsForAnotherHoldersLock) {
    TempDir dir;
    const auto path = dir.path / "record.jsonl";
    auto opened = RecordFile::open(path);
    ASSERT_FALSE(opened.error) << opened.error.text();
    const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    Error err;
    std::thread writer([&] { err = opened.file->append("{\"run\":1}\n"); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(slurp(path), "") << "written under another holder's lock";
    flock(holder, LOCK_UN);
    writer.join();
    close(holder);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(path), "{\"run\":1}\n");
}

// A record rotated between a run's open and its line (logrotate's rename,
// with or without a new file made in its place): the line goes whole to the
// file the path names then, and the rotated file keeps what it held.
struct Rotation {
    const char* name;
    bool new_file_made;  // logrotate's create; nocreate leaves the path free
};

class Rotations : public ::testing::TestWithParam<Rotation> {};

TEST_P(Rotations, SendTheLineToTheFileThePathNamesNow) {
    TempDir dir;
    const auto path = dir.path / "record.jsonl";
    const auto rotated = dir.path / "record.jsonl.1";
    std::ofstream(path) << "{\"run\":1}\n";
    auto opened = RecordFile::open(path);
    ASSERT_FALSE(opened.error) << opened.error.text();
    std::filesystem::rename(path, rotated);
    if (GetParam().new_file_made) {
        std::ofstream{path};
    }

    const Error err = opened.file->append("{\"run\":2}\n");
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(slurp(rotated), "{\"run\":1}\n");
    EXPECT_EQ(slurp(path), "{\"run\":2}\n");
    // And the next line of the same run too, without another move.
    EXPECT_FALSE(opened.file->append("{\"run\":3}\n"));
    EXPECT_EQ(slurp(path), "{\"run\":2}\n{\"run\":3}\n");
}

INSTANTIATE_TEST_SUITE_P(Record, Rotations,
                         ::testing::Values(Rotation{"RenamedAway", false},
                                           Rotation{"RenamedAndMadeAnew", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock held longer than the wait: the line is given up after the wait,
// not written, and the failure names the file, its lock and who holds it.
TEST(RecordFile, AppendGivesUpALockHeldLongerThanItsWait) {
    TempDir dir;
    const auto path = dir.path / "record.jsonl";
    auto opened = RecordFile::open(path);
    ASSERT_FALSE(opened.error) << opened.error.text();
    std::optional<LockHolder> holder(path);

    const auto began = std::chrono::steady_clock::now();
    auto append = std::async(std::launch::async, [&] { return opened.file->append("{}\n", 1s); });
    if (append.wait_for(5s) != std::future_status::ready) {
        holder.reset();  // let the append go, to fail rather than hang
        append.wait();
        FAIL() << "the append waited past its bound";
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    const Error err = append.get();
    ASSERT_TRUE(err);
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(err.text().rfind(path.string() + ": not written: its lock was held for ", 0), 0u)
        << err.text();
    EXPECT_NE(err.text().find("by process " + std::to_string(holder->pid())), std::string::npos)
        << err.text();
    EXPECT_EQ(slurp(path), "");
}

// ---------------------------------------------------------------------------
// The real program on a mocked machine

// A machine with devices plugged in, the n-th at USB path 1-n, each
// restarting between visits as a real one does (off the port list for a
// while, then back).
class Rig {
  public:
    SimDevice& add(Program program, const std::string& serial,
                   std::vector<Misbehaviour> misbehaviours = {},
                   std::function<void(const std::string&)> on_event = {}) {
        const std::string tty = "ttyACM" + std::to_string(nodes.size());
        nodes.push_back(machine.add_usb_serial(tty, "0483", "5740", serial));
        SimConfig config = restarting_device(machine, tty, program, fw, std::move(misbehaviours));
        config.on_event = std::move(on_event);
        devices.push_back(
            std::make_unique<SimDevice>(machine.master_fd(nodes.back()), std::move(config)));
        return *devices.back();
    }

    // The machine's environment, in the far zone.
    std::vector<std::string> env() const {
        auto env = machine.child_env();
        env.push_back(std::string("TZ=") + far_zone);
        return env;
    }

    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    std::vector<std::string> nodes;
    std::vector<std::unique_ptr<SimDevice>> devices;
};

// Everything a complete update sends, from the main application.
Bytes complete_wire(const FirmWare& fw) {
    Bytes wire = wire_bytes(main_app_visit(fw));
    append(wire, wire_bytes(updater_visit(fw)));
    return wire;
}

// The record's lines, each parsed; a line that is not whole JSON fails.
std::vector<json> lines_of(const std::filesystem::path& path) {
    const std::string text = slurp(path);
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << "a line cut short: " << text;
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(lines.back().is_discarded()) << "not JSON: " << line;
    }
    return lines;
}

// The carried image's MD5 in hex, as md5sum makes it of the image file.
std::string carried_md5() {
    const auto sum = run_process({"/usr/bin/md5sum", FWU_IMAGE_FILE});
    return sum.out.substr(0, 32);
}

// "YYYY-MM-DDTHH:MM:SS+05:45" of `when`, worked out from the far zone's
// fixed offset. Fixed width, one offset: text order is time order.
std::string far_rfc3339(std::time_t when) {
    std::string stamp = far_zone_stamp(when);  // "YYYY/MM/DD HH:MM:SS"
    std::replace(stamp.begin(), stamp.end(), '/', '-');
    stamp[10] = 'T';
    return stamp + "+05:45";
}

// A line's fields, but the start and end, which are checked against the
// time the run took, and the passes, which depend on how the passes fall
// against the device's restarts.
void expect_fields(json line, const json& expect, std::time_t from, std::time_t to) {
    SCOPED_TRACE(line.dump());
    const std::string start = line.value("start", ""), end = line.value("end", "");
    EXPECT_LE(far_rfc3339(from), start);
    EXPECT_LE(start, end);
    EXPECT_LE(end, far_rfc3339(to));
    for (const char* key : {"start", "end", "passes"}) {
        line.erase(key);
    }
    EXPECT_EQ(line, expect);
}

// Runs side by side share one record: each appends its own whole line, after
// what the file held, whichever way they end. The updated one is verified:
// it waits for its unit to answer again from its main application, asks it
// for its prompt and nothing more, and records how long the unit took.
TEST(BlackBox, RunsSideBySideAppendAWholeLineEach) {
    Rig rig;
    rig.add(Program::main_app, "FW-0042");
    rig.add(Program::main_app, "",
            {{.at = Await::packet_ack, .section = 0, .packet = 3, .kind = M::silent}});
    TempDir dir;
    const auto record = dir.path / "record.jsonl";
    std::ofstream(record) << "{\"earlier\":true}\n";

    const std::time_t from = std::time(nullptr);
    auto run = [&](const char* usb_path, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {FWU_PROGRAM, "--record", record, "--usb-path", usb_path};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Process>(args, rig.env());
    };
    auto updated = run("1-1", {"--verify"}), failed = run("1-2"), not_found = run("1-3");
    const auto results = std::vector{updated->wait(60s), failed->wait(60s), not_found->wait(60s)};
    const std::time_t to = std::time(nullptr);
    for (const auto& result : results) {
        ASSERT_FALSE(result.timed_out);
    }
    EXPECT_EQ(results[0].exit_status, 0) << results[0].err;
    EXPECT_EQ(results[1].exit_status, 1);
    EXPECT_EQ(results[2].exit_status, 1);
    Bytes verified = complete_wire(rig.fw);
    append(verified, wire_bytes(main_app_visit(rig.fw), 2));  // the probe's prompt requests
    EXPECT_EQ(rig.devices[0]->received(), verified);

    const auto lines = lines_of(record);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], json({{"earlier", true}}));
    const std::string md5 = carried_md5();
    auto common = [&](json fields) {
        fields["version"] = FWU_VERSION;
        fields["image_md5"] = md5;
        fields["again"] = nullptr;
        fields["retry"] = false;
        fields["returned_after"] = nullptr;
        return fields;
    };
    const json expect[] = {
        common({{"usb_path", "1-1"},
                {"serial", "FW-0042"},
                {"node", rig.nodes[0]},
                {"stages", both_stages},
                {"result", "updated"},
                {"message", ""},
                {"stage", nullptr}}),
        common({{"usb_path", "1-2"},
                {"serial", nullptr},
                {"node", rig.nodes[1]},
                {"stages", json::array()},
                {"result", "failed"},
                {"message", "Serial communcation error (received no answer) !!!"},
                {"stage", nullptr}}),
        common({{"usb_path", "1-3"},
                {"serial", nullptr},
                {"node", nullptr},
                {"stages", json::array()},
                {"result", "not_found"},
                {"message", "can't find correct communication port"},
                {"stage", nullptr}}),
    };
    for (std::size_t run = 0; run < 3; ++run) {
        SCOPED_TRACE("run on " + expect[run]["usb_path"].get<std::string>());
        const auto line = std::find_if(lines.begin() + 1, lines.end(), [&](const json& l) {
            return l.value("usb_path", json()) == expect[run]["usb_path"];
        });
        ASSERT_NE(line, lines.end());
        json want = expect[run];
        if (run == 0) {
            // Its restart keeps it away 1.2 s; a pass's pause and a probe
            // more at most.
            const json back = line->value("returned_after", json());
            ASSERT_TRUE(back.is_number()) << line->dump();
            EXPECT_GE(back.get<double>(), 1.2);
            EXPECT_LT(back.get<double>(), 5.0);
            want["returned_after"] = back;
        }
        expect_fields(*line, want, from, to);
        const int passes = line->value("passes", -1);
        if (run == 0) {
            // Two visits and the verifying probe, and at most a pass a
            // second more while the device restarts.
            EXPECT_GE(passes, 3);
            EXPECT_LE(passes, 2 + (to - from));
        } else {
            EXPECT_EQ(passes, 1);
        }
    }
}

// SIGTERM in the middle of a section: the process still dies by the signal,
// after its line, which names the stage it was in and the stages written.
struct Interruption {
    const char* name;
    int section;  // killed at its sixth packet
    json stages;
    const char* stage;
};

void PrintTo(const Interruption& c, std::ostream* os) {
    *os << c.name;
}

class Interrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, RunLeavesItsLineAndDiesByTheSignal) {
    const Interruption& c = GetParam();
    std::atomic<pid_t> pid{0};
    std::atomic<bool> sent{false};
    const std::string at = "packet " + std::to_string(c.section) + " #5 ";
    Rig rig;
    rig.add(Program::main_app, "FW-0042", {}, [&](const std::string& event) {
        // Before the device answers: the run waits for this packet's ack.
        if (event.rfind(at, 0) == 0 && pid.load() > 0 && !sent.exchange(true)) {
            kill(pid.load(), SIGTERM);
        }
    });
    TempDir dir;
    const auto record = dir.path / "record.jsonl";
    const std::time_t from = std::time(nullptr);
    Process program({FWU_PROGRAM, "--record", record}, rig.env());
    pid = program.pid();
    const auto result = program.wait(60s);
    const std::time_t to = std::time(nullptr);
    ASSERT_FALSE(result.timed_out);
    ASSERT_TRUE(sent.load()) << "the run never reached the packet";
    EXPECT_EQ(result.signal, SIGTERM) << "exit status " << result.exit_status;

    const auto lines = lines_of(record);
    ASSERT_EQ(lines.size(), 1u);
    expect_fields(lines[0],
                  {{"usb_path", "1-1"},
                   {"serial", "FW-0042"},
                   {"node", rig.nodes[0]},
                   {"version", FWU_VERSION},
                   {"image_md5", carried_md5()},
                   {"stages", c.stages},
                   {"result", "interrupted"},
                   {"message", "interrupted"},
                   {"stage", c.stage},
                   {"again", nullptr},
                   {"retry", false},
                   {"returned_after", nullptr}},
                  from, to);
}

INSTANTIATE_TEST_SUITE_P(
    BlackBox, Interrupted,
    ::testing::Values(Interruption{"InTheFirstStage", 0, json::array(), "firmware_updater"},
                      Interruption{"InTheSecondStage", 1, json::array({"firmware_updater"}),
                                   "main_code_fpga_core"}),
    [](const auto& info) { return std::string(info.param.name); });

// The record's lock held by someone else at the run's end: the run waits for
// it with its socket still reserved, and SIGTERM then ends it at once, with
// the record's failure said (the holder named), well before the wait's
// bound.
TEST(BlackBox, StopSignalEndsAWaitForTheRecordsLock) {
    Rig rig;
    SimDevice& device = rig.add(Program::main_app, "FW-0042");
    TempDir dir;
    const auto record = dir.path / "record.jsonl";
    std::ofstream(record).flush();
    const LockHolder holder(record);
    Process program({FWU_PROGRAM, "--record", record}, rig.env());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (device.received() != complete_wire(rig.fw) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(device.received(), complete_wire(rig.fw));
    std::this_thread::sleep_for(2500ms);  // the last pass's pause, then the record
    EXPECT_EQ(SocketLocks(rig.machine.lock_dir()).holder("1-1"), program.pid())
        << "the socket is let go before its record line";

    const auto signalled = std::chrono::steady_clock::now();
    kill(program.pid(), SIGTERM);
    const auto result = program.wait(20s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    EXPECT_EQ(result.signal, SIGTERM) << "exit status " << result.exit_status;
    EXPECT_NE(result.err.find("firmware_updater: cannot write the record: " + record.string() +
                              ": not written: its lock was held for "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("by process " + std::to_string(holder.pid())), std::string::npos)
        << result.err;
    EXPECT_EQ(slurp(record), "");
}

// A record that cannot be opened stops the run before it touches anything:
// no port opened, no socket reserved.
struct Unwritable {
    const char* name;
    const char* under;  // the record's path under a fresh directory; "": the directory
    const char* cause;
};

void PrintTo(const Unwritable& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableRecords : public ::testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableRecords, StopTheRunBeforeItTouchesAPort) {
    Rig rig;
    rig.add(Program::main_app, "FW-0042");
    TempDir dir;
    const std::string under = GetParam().under;
    const std::string record = under.empty() ? dir.path.string() : (dir.path / under).string();
    if (under == "fifo") {
        ASSERT_EQ(mkfifo(record.c_str(), 0644), 0);
    }
    const auto result =
        run_process({FWU_PROGRAM, "--record", record}, 30s, rig.machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "firmware_updater: cannot open the record: " + record + ": " +
                              GetParam().cause + "\n");
    EXPECT_FALSE(opened(*rig.devices[0]));
    EXPECT_TRUE(std::filesystem::is_empty(rig.machine.lock_dir()));
}

INSTANTIATE_TEST_SUITE_P(BlackBox, UnwritableRecords,
                         ::testing::Values(Unwritable{"InAMissingDirectory", "missing/record.jsonl",
                                                      "no such file or directory"},
                                           Unwritable{"ADirectory", "", "is a directory"},
                                           // Nobody reads it: no waiting for a reader.
                                           Unwritable{"AFifoWithoutReader", "fifo",
                                                      "no such device or address"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk full when the run ends: the device is updated, but a unit
// without its record is no finished unit.
TEST(BlackBox, RecordNotWritableAtTheEndFailsTheRun) {
    Rig rig;
    rig.add(Program::main_app, "FW-0042");
    SmallDisk disk;
    const auto record = disk.file_holding(4000);
    const std::string before = slurp(record);
    const auto result =
        run_process({FWU_PROGRAM, "--record", record}, 60s, rig.machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    const ExpectedRun expect =
        expected_run(rig.fw, {Visit::main_app, Visit::updater}, rig.nodes[0]);
    EXPECT_EQ(without_found_lines(result.out, rig.nodes[0]), expect.out);
    EXPECT_EQ(result.err, expect.err + "firmware_updater: cannot write the record: " +
                              record.string() + ": no space left on device\n");
    EXPECT_EQ(rig.devices[0]->received(), expect.wire);
    EXPECT_EQ(slurp(record), before);
}

// Whoever reads standard output may go away (a pager quit, a collector
// stopped): the messages are lost, never the update.
TEST(BlackBox, ReaderOfStdoutGoingAwayCostsOnlyTheMessages) {
    OutputPipe out;
    Rig rig;
    rig.add(Program::main_app, "FW-0042", {}, [&](const std::string& event) {
        if (event == "start 0") {  // "Sending fwupdater data" is out
            out.so_far();
            out.stop_reading();
        }
    });
    Process program({FWU_PROGRAM}, rig.machine.child_env(), Output::capture, &out);
    const auto result = program.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << "signal " << result.signal;
    const ExpectedRun expect =
        expected_run(rig.fw, {Visit::main_app, Visit::updater}, rig.nodes[0]);
    EXPECT_EQ(result.err, expect.err);
    EXPECT_EQ(rig.devices[0]->received(), expect.wire);
    EXPECT_FALSE(rig.devices[0]->violated());
    EXPECT_TRUE(out.so_far().ends_with("Sending fwupdater data\n")) << out.so_far();
}

// An answer lost on the way says so.
TEST(BlackBox, HelpIntoAClosedPipeIsAWriteError) {
    OutputPipe out;
    out.stop_reading();
    Process program({FWU_PROGRAM, "--help"}, {}, Output::capture, &out);
    const auto result = program.wait(30s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << "signal " << result.signal;
    EXPECT_EQ(result.err, "firmware_updater: write error: Broken pipe\n");
}

}  // namespace
}  // namespace fwu::test
