// The real program, unmodified, through the kernel's real USB serial driver:
// run inside the test guest (tests/guest), where the simulated device serves
// the device side of a USB gadget and the program finds it as the cdc_acm
// port /dev/ttyACM0 through libudev. A restart of the device is a real USB
// disconnect and re-enumeration.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/embedded.h"
#include "support/expected_wire.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using M = Misbehaviour;

const std::string port = "/dev/ttyACM0";

FirmWare carried() {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const auto fw = parse_firmware(embedded_image(), quiet);
    std::fclose(quiet);
    return *fw;
}

void append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// stdout without the "Found port" lines, whose number depends on how the
// passes fall against the device's restarts; and a check that those lines
// name the port.
std::string without_found_lines(const std::string& out) {
    std::string rest;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Found port: ", 0) == 0) {
            EXPECT_EQ(line, "Found port: " + port);
        } else {
            rest += line + "\n";
        }
    }
    return rest;
}

const std::string dots_main = std::string(39, '.') + ".\n";
const std::string dots_updater = std::string(180, '.') + ".\n" + std::string(196, '.') + ".\n";

// The names the device's port got at its plugs, in order.
std::vector<std::string> plugged_names(const SimDevice& device) {
    std::vector<std::string> names;
    for (const auto& e : device.events()) {
        if (e.rfind("plugged ", 0) == 0) {
            names.push_back(e.substr(8));
        }
    }
    return names;
}

// The device on the guest's USB link, plugged in and listed before the
// program starts.
class Rig {
  public:
    explicit Rig(Program program, std::vector<Misbehaviour> misbehaviours = {}) {
        SimConfig config;
        config.program = program;
        config.expected = fw;
        config.restart_time = 1000ms;
        config.misbehaviours = std::move(misbehaviours);
        device = std::make_unique<SimDevice>(std::make_unique<GadgetPort>(), std::move(config));
        if (!device->wait_for_event("plugged ttyACM0", 20s)) {
            ADD_FAILURE() << "the device's port is not listed as ttyACM0";
        }
    }

    // The device ends up back in its main application after `restarts`
    // restarts, and listed again.
    bool settles_in_main_app(int restarts) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (device->restarts() == restarts && device->program() == Program::main_app) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    const FirmWare fw = carried();
    std::unique_ptr<SimDevice> device;
};

ProcessResult run_program(std::chrono::milliseconds limit = 120s) {
    return run_process({FWU_PROGRAM}, limit);
}

// Complete runs: the visits the device needs from where it starts, each
// announced, sent and received byte for byte, with real re-enumerations in
// between. The program never holds a node across a restart, so the device
// comes back under the same name every time.
enum class Visit { main_app, updater, switch_only };

struct CompleteRun {
    const char* name;
    Program start;
    std::vector<Visit> visits;
};

void PrintTo(const CompleteRun& c, std::ostream* os) {
    *os << c.name;
}

class CompleteRuns : public ::testing::TestWithParam<CompleteRun> {};

TEST_P(CompleteRuns, UpdateTheWholeImage) {
    Rig rig(GetParam().start);
    const auto result = run_program();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);

    std::string out = "firmware leng: 211240B\n";
    std::string err;
    Bytes wire;
    for (const Visit visit : GetParam().visits) {
        switch (visit) {
            case Visit::main_app:
                out += "port: " + port +
                       " - main app\n"
                       "Sending fwupdater data\nSending fwupdater hmac\n";
                err += dots_main;
                append(wire, wire_bytes(main_app_visit(rig.fw)));
                break;
            case Visit::updater:
                out += "port: " + port +
                       " - updater\n"
                       "Sending main code data\nSending main code hmac\n"
                       "Sending fpga core data\nSending fpga core hmac\n";
                err += dots_updater;
                append(wire, wire_bytes(updater_visit(rig.fw)));
                break;
            case Visit::switch_only:
                out += "port: " + port + " - updater\n";
                append(wire, wire_bytes(switch_visit()));
                break;
        }
    }
    EXPECT_EQ(without_found_lines(result.out), out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(rig.device->received(), wire);
    EXPECT_FALSE(rig.device->violated());
    const int restarts = static_cast<int>(GetParam().visits.size());
    EXPECT_TRUE(rig.settles_in_main_app(restarts));
    // One name at the first plug and at each return.
    EXPECT_EQ(plugged_names(*rig.device),
              std::vector<std::string>(static_cast<std::size_t>(restarts) + 1, "ttyACM0"));
}

INSTANTIATE_TEST_SUITE_P(RealDriver, CompleteRuns,
                         ::testing::Values(CompleteRun{"FromTheMainApplication",
                                                       Program::main_app,
                                                       {Visit::main_app, Visit::updater}},
                                           CompleteRun{"FromTheUpdater",
                                                       Program::updater,
                                                       {Visit::updater, Visit::main_app,
                                                        Visit::switch_only}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
