// The real program asked for help, its version or with a wrong argument, on a
// mocked machine with the device plugged in: it answers and leaves the
// device alone.
#include <gtest/gtest.h>

#include <termios.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

const std::string usage_start = "Usage: firmware_updater [--help | --version]\n";

std::string bad_argument(const std::string& shown) {
    return "firmware_updater: unrecognised argument '" + shown +
           "' (it takes none for an update; see firmware_updater --help)\n";
}

// The carried image as md5sum and the image's header see it.
const std::string carried_version =
    "firmware_updater " FWU_VERSION
    "\n"
    "image: 211240 bytes, MD5 df9e9a45a980b15e934a8107db8bf0b8\n"
    "sections: fwupdater 19472 bytes, main code 91672 bytes, fpga core 100028 bytes\n"
    "loader: valid\n";

// An empty image: the MD5 of no bytes.
const std::string empty_version = "firmware_updater " FWU_VERSION
                                  "\n"
                                  "image: 0 bytes, MD5 d41d8cd98f00b204e9800998ecf8427e\n"
                                  "sections: unknown\n"
                                  "loader: not valid (data integrity error: wrong size)\n";

struct Invocation {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int exit_status;
    std::string out;  // the whole of stdout, or its start when out_is_prefix
    std::string err;
    bool out_is_prefix = false;
};

void PrintTo(const Invocation& c, std::ostream* os) {
    *os << c.name;
}

// The slave's settings, read through the master.
termios line_settings(int master_fd) {
    termios settings{};
    EXPECT_EQ(tcgetattr(master_fd, &settings), 0);
    return settings;
}

bool same_line_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

class Arguments : public ::testing::TestWithParam<Invocation> {};

TEST_P(Arguments, AnsweredWithoutTouchingTheDevice) {
    const Invocation& c = GetParam();
    MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    SimDevice device(machine.master_fd(path), SimConfig{});
    const termios before = line_settings(machine.master_fd(path));

    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run_process(argv, 10s, machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (c.out_is_prefix) {
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, c.err);
    // No image check where none is asked for, and never a pause.
    EXPECT_EQ(result.out.find("firmware leng"), std::string::npos);
    EXPECT_LT(result.elapsed, 2s);

    // Had the program opened the port, it would have set its line up (raw,
    // 115200 baud), which a pty keeps after the close; and the device may
    // have seen the slave open.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(same_line_settings(line_settings(machine.master_fd(path)), before));
    EXPECT_EQ(device.received(), Bytes{});
    const auto events = device.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "port open"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Program, Arguments,
    ::testing::Values(
        Invocation{"Help", FWU_PROGRAM, {"--help"}, 0, usage_start, "", true},
        Invocation{"HelpShort", FWU_PROGRAM, {"-h"}, 0, usage_start, "", true},
        Invocation{"Version", FWU_PROGRAM, {"--version"}, 0, carried_version, ""},
        Invocation{"VersionShort", FWU_PROGRAM, {"-V"}, 0, carried_version, ""},
        Invocation{"VersionOfAnInvalidImage",
                   FWU_EMPTY_IMAGE_PROGRAM,
                   {"--version"},
                   1,
                   empty_version,
                   ""},
        Invocation{"UnknownOption", FWU_PROGRAM, {"--update"}, 2, "", bad_argument("--update")},
        Invocation{"Operand", FWU_PROGRAM, {"/dev/ttyACM0"}, 2, "", bad_argument("/dev/ttyACM0")},
        Invocation{"OptionThenMore", FWU_PROGRAM, {"--version", "now"}, 2, "", bad_argument("now")},
        Invocation{"TwoOptions", FWU_PROGRAM, {"-h", "-V"}, 2, "", bad_argument("-V")},
        Invocation{
            "UnknownBeforeAnOption", FWU_PROGRAM, {"-x", "--help"}, 2, "", bad_argument("-x")},
        Invocation{"Empty", FWU_PROGRAM, {""}, 2, "", bad_argument("")},
        Invocation{"ControlBytesShownOnOneLine",
                   FWU_PROGRAM,
                   {"-\n\x1b[2J\\\xff"},
                   2,
                   "",
                   bad_argument("-\\x0a\\x1b[2J\\x5c\\xff")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
