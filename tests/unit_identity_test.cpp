// The real program on a mocked machine where the unit on the run's socket
// changes under it: the unit it met does not come back from a restart, or
// drops off between two opens of its port, and another unit (another serial
// number) takes its place on the same socket. A socket is not a unit: the
// run must end failed, naming both, and leave the other unit untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_output.h"
#include "support/mocked_device.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using M = Misbehaviour;

const std::string another_unit = "USB path 1-1 now holds another unit (serial SN-B, not SN-A)";

// Unit A (SN-A, in its main application) on the socket at USB path 1-1, and
// unit B (SN-B, in its updater, which would take main code and FPGA core
// from anyone) ready to take its place there: B's tty is on the same socket,
// out of sight, and the socket reports A's serial number until B takes it.
// A restarts away and stays away.
class SwappedSocket {
  public:
    // Within a visit: A falls silent mid-section, and when the program
    // closes its port on the time-out, B takes the socket and A's node with
    // it (as when the kernel gives the name A left to the next device), all
    // before the reopen.
    explicit SwappedSocket(bool within_a_visit) {
        machine.add_usb_serial("ttyACM0", "0483", "5740", "SN-A");
        machine.add_usb_serial_on("1-1", "ttyACM1", "SN-A");
        SimConfig b;
        b.program = Program::updater;
        b.expected = fw;
        unit_b = std::make_unique<SimDevice>(machine.master_fd("/dev/ttyACM1"), std::move(b));
        machine.hide("ttyACM1");

        std::vector<Misbehaviour> a_misbehaves;
        if (within_a_visit) {
            a_misbehaves = {
                {.at = Await::packet_ack, .section = 0, .packet = 3, .kind = M::silent}};
        }
        SimConfig a =
            restarting_device(machine, "ttyACM0", Program::main_app, fw, std::move(a_misbehaves));
        a.on_presence = [this](bool present) {
            if (!present) {
                machine.hide("ttyACM0");
            }
        };
        if (within_a_visit) {
            a.on_event = [this](const std::string& event) {
                if (event == "misbehave silent packet_ack") {
                    armed_ = true;
                } else if (event == "port closed" && armed_ && !swapped.exchange(true)) {
                    machine.set_serial("1-1", "SN-B");
                    machine.point_node_at("ttyACM0", "ttyACM1");
                }
            };
        }
        unit_a = std::make_unique<SimDevice>(machine.master_fd("/dev/ttyACM0"), std::move(a));
    }
    ~SwappedSocket() {
        unit_a->stop();  // its hooks refer to this
        unit_b->stop();
    }
    SwappedSocket(const SwappedSocket&) = delete;
    SwappedSocket& operator=(const SwappedSocket&) = delete;

    // B is plugged in on the socket, listed as ttyACM1.
    void plug_b() {
        machine.set_serial("1-1", "SN-B");
        machine.restore("ttyACM1");
    }

    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    std::unique_ptr<SimDevice> unit_a, unit_b;
    std::atomic<bool> swapped{false};  // within a visit: B took A's node

  private:
    std::atomic<bool> armed_{false};
};

// The record's one line, parsed.
nlohmann::json record_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::string rest;
    EXPECT_FALSE(std::getline(in, rest)) << "a second line: " << rest;
    return nlohmann::json::parse(line, nullptr, false);
}

struct Swap {
    const char* name;
    std::vector<std::string> args;  // besides --record
    // When B comes: after A's first stage, while A restarts and stays away;
    // or at the close of A's port after a time-out mid-section, before the
    // reopen.
    bool within_a_visit;
    std::string out;  // after "firmware leng" and A's "Found port"
    nlohmann::json stages;
};

void PrintTo(const Swap& c, std::ostream* os) {
    *os << c.name;
}

class AnotherUnitOnTheSocket : public ::testing::TestWithParam<Swap> {};

TEST_P(AnotherUnitOnTheSocket, EndsTheRunFailedNamingBothAndGetsNothing) {
    const Swap& c = GetParam();
    SwappedSocket socket(c.within_a_visit);
    const auto record = std::filesystem::temp_directory_path() /
                        ("fwu-unit-" + std::to_string(getpid()) + "-" + c.name + ".jsonl");
    std::filesystem::remove(record);
    std::vector<std::string> argv = {FWU_PROGRAM, "--record", record.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    Process run(argv, socket.machine.child_env());
    Clock::time_point plugged{};
    if (!c.within_a_visit) {
        ASSERT_TRUE(socket.unit_a->wait_for_event("restart updater", 30s));
        std::this_thread::sleep_for(1500ms);  // a person's swap
        socket.plug_b();
        plugged = Clock::now();
    }
    const auto result = run.wait(60s);
    ASSERT_FALSE(result.timed_out);
    if (!c.within_a_visit) {
        EXPECT_LT(Clock::now() - plugged, 5s) << "the run did not end soon after B came";
    } else {
        EXPECT_TRUE(socket.swapped);
    }

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "firmware leng: 211240B\nFound port: /dev/ttyACM0\n" + c.out);
    // The progress dots, then the dated line.
    const std::string said = " " + another_unit + "\n";
    ASSERT_THAT(result.err, ::testing::EndsWith(said));
    ASSERT_GE(result.err.size(), said.size() + 19);
    const std::size_t stamp_at = result.err.size() - said.size() - 19;
    EXPECT_THAT(result.err.substr(stamp_at, 19),
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(result.err.find_first_not_of(".\n"), stamp_at) << result.err;
    EXPECT_EQ(socket.unit_b->received(), Bytes{});
    if (!c.within_a_visit) {
        EXPECT_FALSE(opened(*socket.unit_b)) << "B's port was opened";
    }

    const nlohmann::json line = record_of(record);
    std::filesystem::remove(record);
    EXPECT_EQ(line.value("result", ""), "failed") << line;
    EXPECT_EQ(line.value("message", ""), another_unit) << line;
    EXPECT_EQ(line.value("usb_path", ""), "1-1") << line;
    EXPECT_EQ(line.value("serial", ""), "SN-A") << line;
    EXPECT_EQ(line.value("other_serial", ""), "SN-B") << line;
    EXPECT_EQ(line.value("stages", nlohmann::json()), c.stages) << line;
}

const std::string first_stage =
    "port: /dev/ttyACM0 - main app\nSending fwupdater data\nSending fwupdater hmac\n";

INSTANTIATE_TEST_SUITE_P(
    BlackBox, AnotherUnitOnTheSocket,
    ::testing::Values(Swap{"AfterTheRestartWithItsPath",
                           {"-p", "1-1"},
                           false,
                           first_stage,
                           nlohmann::json::array({"firmware_updater"})},
                      Swap{"AfterTheRestartFoundByItself",
                           {},
                           false,
                           first_stage,
                           nlohmann::json::array({"firmware_updater"})},
                      Swap{"AtAReopenWithinAVisit",
                           {"-p", "1-1"},
                           true,
                           "port: /dev/ttyACM0 - main app\nSending fwupdater data\n",
                           nlohmann::json::array()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
