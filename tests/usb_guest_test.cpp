// The real program, unmodified, through the kernel's real USB serial driver:
// run inside the test guest (tests/guest), where the simulated device serves
// the device side of a USB gadget and the program finds it as the cdc_acm
// port /dev/ttyACM0 through libudev. A restart of the device is a real USB
// disconnect and re-enumeration.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using M = Misbehaviour;

const std::string port = "/dev/ttyACM0";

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

using Carrier = GadgetPort::Carrier;

// The device on the guest's USB link, plugged in and listed before the
// program starts (with carrier dropped_at_open, waiting for its open).
class Rig {
  public:
    explicit Rig(Program program, std::vector<Misbehaviour> misbehaviours = {},
                 Carrier carrier = Carrier::steady) {
        SimConfig config;
        config.program = program;
        config.expected = fw;
        config.restart_time = 1000ms;
        config.misbehaviours = std::move(misbehaviours);
        auto transport = std::make_unique<GadgetPort>(carrier);
        gadget_port = transport.get();
        device = std::make_unique<SimDevice>(std::move(transport), std::move(config));
        const bool ready =
            carrier == Carrier::steady
                ? device->wait_for_event("plugged ttyACM0", 20s)
                : wait_until([this] { return gadget_port->waiting_for_open(); }, 20s);
        if (!ready) {
            ADD_FAILURE() << "the device's port is not listed as ttyACM0";
        }
    }

    template <typename Condition>
    static bool wait_until(Condition done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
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

    const FirmWare fw = carried_firmware();
    const GadgetPort* gadget_port = nullptr;  // owned by the device
    std::unique_ptr<SimDevice> device;
};

// A complete run takes some 6 to 13 s in the guest.
ProcessResult run_program(std::chrono::milliseconds limit = 60s) {
    return run_process({FWU_PROGRAM}, limit);
}

// Complete runs: the visits the device needs from where it starts, each
// announced, sent and received byte for byte, with real re-enumerations in
// between. The program never holds a node across a restart, so the device
// comes back under the same name every time.
//
// A device that raises and drops carrier just before the program's first open
// after each plug must not cost the update: cdc_acm reports the drop to that
// open, and would hang it up if the line did not ignore the modem lines.
struct CompleteRun {
    const char* name;
    Program start;
    std::vector<Visit> visits;
    Carrier carrier = Carrier::steady;
};

void PrintTo(const CompleteRun& c, std::ostream* os) {
    *os << c.name;
}

class CompleteRuns : public ::testing::TestWithParam<CompleteRun> {};

TEST_P(CompleteRuns, UpdateTheWholeImage) {
    Rig rig(GetParam().start, {}, GetParam().carrier);
    const auto result = run_program();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);

    const ExpectedRun expect = expected_run(rig.fw, GetParam().visits, port);
    EXPECT_EQ(without_found_lines(result.out, port), expect.out);
    EXPECT_EQ(result.err, expect.err);
    EXPECT_EQ(rig.device->received(), expect.wire);
    EXPECT_FALSE(rig.device->violated());
    const int restarts = static_cast<int>(GetParam().visits.size());
    EXPECT_TRUE(rig.settles_in_main_app(restarts));
    // One name at the first plug and at each return.
    EXPECT_EQ(plugged_names(*rig.device),
              std::vector<std::string>(static_cast<std::size_t>(restarts) + 1, "ttyACM0"));
    if (GetParam().carrier == Carrier::dropped_at_open) {
        // Every visit's first open met a drop (the last plug has no visit).
        EXPECT_EQ(rig.gadget_port->opens_met(), restarts);
    }
}

INSTANTIATE_TEST_SUITE_P(RealDriver, CompleteRuns,
                         ::testing::Values(CompleteRun{"FromTheMainApplication",
                                                       Program::main_app,
                                                       {Visit::main_app, Visit::updater}},
                                           CompleteRun{"FromTheUpdater",
                                                       Program::updater,
                                                       {Visit::updater, Visit::main_app,
                                                        Visit::switch_only}},
                                           CompleteRun{"CarrierDroppedAtEachFirstOpen",
                                                       Program::main_app,
                                                       {Visit::main_app, Visit::updater},
                                                       Carrier::dropped_at_open}),
                         [](const auto& info) { return std::string(info.param.name); });

// `dots` progress dots, then the fatal line with `text`.
::testing::AssertionResult fatal_after_dots(const std::string& err, int dots,
                                            const std::string& text) {
    const std::regex line(R"(\.{)" + std::to_string(dots) + R"(}\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                          std::regex_replace(text, std::regex(R"([()!])"), R"(\$&)") + "\n");
    if (std::regex_match(err, line)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "stderr: " << err;
}

const std::string updater_until_main_code = "firmware leng: 211240B\nFound port: " + port +
                                            "\nport: " + port +
                                            " - updater\nSending main code data\n";

// The device pulled out instead of acknowledging the sixth packet of main
// code: the waiting read gets end of data, the run ends at once with the
// port's own error, and nothing is sent after the failing step.
TEST(RealDriver, UnpluggedInsteadOfAnAcknowledgement) {
    Rig rig(Program::updater,
            {{.at = Await::packet_ack, .section = 1, .packet = 5, .kind = M::vanish}});
    const auto result = run_program(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, updater_until_main_code);
    EXPECT_TRUE(fatal_after_dots(result.err, 6, "Port has been closed"));
    // The probe, the hello, the start code and six packets.
    EXPECT_EQ(rig.device->received(), wire_bytes(updater_visit(rig.fw), 2 + 1 + 1 + 6));
    EXPECT_TRUE(rig.device->wait_for_event("vanish", 0ms));
}

// Opens and closes of one device node, as inotify reports them.
class NodeWatch {
  public:
    explicit NodeWatch(const std::string& node) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, node.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ADD_FAILURE() << "cannot watch " << node;
        }
    }
    ~NodeWatch() { close(fd_); }
    NodeWatch(const NodeWatch&) = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // The events queued now, in order, after waiting up to `limit` for one.
    std::vector<std::uint32_t> events(std::chrono::milliseconds limit) const {
        pollfd ready{fd_, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(limit.count()));
        std::vector<std::uint32_t> masks;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (const char* at = buffer; at < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                masks.push_back(e->mask);
                at += sizeof(inotify_event) + e->len;
            }
        }
        return masks;
    }

  private:
    int fd_;
};

// The device silent instead of acknowledging the sixth packet, and gone by the
// time the program reopens the port after the time-out: the reopen fails on
// the vanished node, and the run ends with the missing answer.
//
// The window is the reopen's 100 ms pause. So that a slow machine cannot miss
// it, the program is held still (SIGSTOP) from the moment its watchdog has
// closed the port until the host has dropped the node; that changes no step
// of the program, only how long the pause lasts. The node's open and close
// events show that the program had not reopened it when it was stopped.
TEST(RealDriver, SilentThenGoneBeforeTheReopen) {
    Rig rig(Program::updater,
            {{.at = Await::packet_ack, .section = 1, .packet = 5, .kind = M::silent}});
    Process program({FWU_PROGRAM});
    ASSERT_TRUE(rig.device->wait_for_event("misbehave silent packet_ack", 60s));
    // From here nothing opens or closes the node until the watchdog closes it.
    const NodeWatch watch(port);
    bool closed = false, reopened = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        for (const auto mask : watch.events(100ms)) {
            reopened = reopened || (closed && (mask & IN_OPEN) != 0);
            closed = closed || (mask & IN_CLOSE) != 0;
        }
    }
    ASSERT_TRUE(closed) << "the program never let go of the port";
    kill(program.pid(), SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(program.pid(), &status, WUNTRACED), program.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    for (const auto mask : watch.events(0ms)) {
        reopened = reopened || (mask & IN_OPEN) != 0;
    }
    ASSERT_FALSE(reopened) << "the program reopened the port before it was stopped";
    gadget::unbind();
    const bool gone = gadget::host_port_gone(10s);
    kill(program.pid(), SIGCONT);
    ASSERT_TRUE(gone) << "the host kept the node";

    const auto result = program.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, updater_until_main_code);
    EXPECT_TRUE(
        fatal_after_dots(result.err, 6, "Serial communcation error (received no answer) !!!"));
    EXPECT_EQ(rig.device->received(), wire_bytes(updater_visit(rig.fw), 2 + 1 + 1 + 6));
}

// While an update holds the port, a second instance run as root and one run
// as an ordinary user in group dialout both announce the port, cannot open
// it, and find no device; the first instance keeps the port exclusive and
// completes undisturbed.
TEST(RealDriver, SecondInstancesKeepOffAHeldPort) {
    // The first instance holds the port for some 13 s of its first visit: the
    // section's start acknowledged after 4 s, its first 30 packets after
    // 0.3 s each.
    std::vector<Misbehaviour> slow{{.at = Await::start_ack, .kind = M::late, .delay = 4000ms}};
    for (int i = 0; i < 30; ++i) {
        slow.push_back(
            {.at = Await::packet_ack, .section = 0, .packet = i, .kind = M::late, .delay = 300ms});
    }
    Rig rig(Program::main_app, slow);
    Process first({FWU_PROGRAM});
    ASSERT_TRUE(rig.device->wait_for_event("echo", 20s));

    // The node is root:dialout 0660, as udev makes it, so that the ordinary
    // user could open it but for the first instance.
    struct stat node {};
    ASSERT_EQ(stat(port.c_str(), &node), 0);
    EXPECT_EQ(node.st_gid, 20u);
    EXPECT_EQ(node.st_mode & 0777, 0660u);

    Process as_root({FWU_PROGRAM});
    Process as_user({"/bin/su", "-s", "/bin/sh", "tester", "-c", FWU_PROGRAM});
    const std::string passed_by =
        "firmware leng: 211240B\nFound port: " + port + "\ncan't find correct communication port\n";
    for (auto* second : {&as_root, &as_user}) {
        const auto result = second->wait(30s);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, passed_by);
        EXPECT_EQ(result.err, "");
    }

    // Still in the first visit, the port still exclusive. Root may open it
    // all the same, and read the flag.
    EXPECT_FALSE(rig.device->wait_for_event("mac 0", 0ms)) << "held too briefly to tell";
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int exclusive = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    close(fd);
    EXPECT_EQ(exclusive, 1);

    const auto result = first.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    Bytes wire = wire_bytes(main_app_visit(rig.fw));
    append(wire, wire_bytes(updater_visit(rig.fw)));
    EXPECT_EQ(rig.device->received(), wire);
    EXPECT_FALSE(rig.device->violated());
}

// The line as the program configured it, read back with tcgetattr from a
// descriptor of its own while the program holds the port.
TEST(RealDriver, LineSettingsReadBack) {
    Rig rig(Program::main_app, {{.at = Await::start_ack, .kind = M::late, .delay = 2000ms}});
    Process program({FWU_PROGRAM});
    ASSERT_TRUE(rig.device->wait_for_event("echo", 20s));
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    close(fd);

    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    struct Flags {
        const char* what;
        tcflag_t termios::*field;
        tcflag_t on, off;
    };
    const Flags flags[] = {
        {"8N1, receiver on, modem lines ignored, no RTS/CTS", &termios::c_cflag, CREAD | CLOCAL,
         PARENB | PARODD | CSTOPB | CRTSCTS},
        {"raw input, no software flow control", &termios::c_iflag, 0,
         IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF |
             IXANY},
        {"raw output", &termios::c_oflag, 0, OPOST},
        {"non-canonical, no echo, no signals", &termios::c_lflag, 0,
         ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ISIG | IEXTEN},
    };
    for (const auto& f : flags) {
        EXPECT_EQ(tio.*f.field & (f.on | f.off), f.on) << f.what;
    }
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    const auto result = program.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
}  // namespace fwu::test
