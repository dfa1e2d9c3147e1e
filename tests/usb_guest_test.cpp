// The real program, unmodified, through the kernel's real USB serial driver:
// run inside the test guest (tests/guest), where the simulated device serves
// the device side of a USB gadget and the program finds it as the cdc_acm
// port /dev/ttyACM0 through libudev. A restart of the device is a real USB
// disconnect and re-enumeration.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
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
using Clock = std::chrono::steady_clock;

const std::string port = "/dev/ttyACM0";

using Carrier = GadgetPort::Carrier;

// The device on the guest's USB link, plugged in and listed before the
// program starts (with carrier dropped_at_open, waiting for its open). The
// device drops carrier and raises it again when it logs `drop_carrier_at`.
class Rig {
  public:
    explicit Rig(SimConfig config, Carrier carrier = Carrier::steady,
                 std::string drop_carrier_at = {})
        : drop_carrier_at_(std::move(drop_carrier_at)) {
        config.expected = fw;
        config.restart_time = 1000ms;
        config.on_event = [this](const std::string& event) { note(event); };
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
    explicit Rig(Program program, std::vector<Misbehaviour> misbehaviours = {},
                 Carrier carrier = Carrier::steady)
        : Rig(SimConfig{.program = program, .misbehaviours = std::move(misbehaviours)}, carrier) {}
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // When the device first logged `event`, if it has.
    std::optional<Clock::time_point> time_of(const std::string& event) const {
        std::lock_guard lock(times_mutex_);
        for (const auto& [logged, at] : times_) {
            if (logged == event) {
                return at;
            }
        }
        return std::nullopt;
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
    GadgetPort* gadget_port = nullptr;  // owned by the device

  private:
    // On the device's thread, as each event is logged.
    void note(const std::string& event) {
        {
            std::lock_guard lock(times_mutex_);
            times_.emplace_back(event, Clock::now());
        }
        if (event == drop_carrier_at_) {
            gadget_port->drop_carrier();
        }
    }

    const std::string drop_carrier_at_;
    mutable std::mutex times_mutex_;
    std::vector<std::pair<std::string, Clock::time_point>> times_;

  public:
    // Last, so that the device stops before what its hooks use goes.
    std::unique_ptr<SimDevice> device;
};

// A complete run takes some 6 to 13 s in the guest.
ProcessResult run_program(std::chrono::milliseconds limit = 60s) {
    return run_process({FWU_PROGRAM}, limit);
}

// Leaves the line settings of `path` with the modem lines heeded (CLOCAL
// off), as a terminal program that watches carrier may leave them. cdc_acm
// keeps a port's settings from one open to the next until the device
// re-enumerates, so the program's open finds them so; only its own settings
// make the line ignore a carrier drop.
bool leave_modem_lines_heeded(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    termios tio{};
    bool done = tcgetattr(fd, &tio) == 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    done = done && tcsetattr(fd, TCSANOW, &tio) == 0;
    close(fd);
    return done;
}

// /run/lock, where a run reserves the USB socket it updates, as a case needs
// it. The guest's init makes it as Debian does (root-owned, mode 1777).
enum class RunLock {
    present,
    // Renamed aside for the case.
    missing,
    // A read-only file system mounted over it for the case: there, but not
    // writable, even by root.
    read_only,
};

// Takes /run/lock away as `how` says for its lifetime, and puts it back.
class RunLockAway {
  public:
    explicit RunLockAway(RunLock how) : how_(how) {
        const bool done =
            how_ == RunLock::present ||
            (how_ == RunLock::missing && std::rename(dir, aside) == 0) ||
            (how_ == RunLock::read_only &&
             mount("tmpfs", dir, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=1777") == 0);
        if (!done) {
            ADD_FAILURE() << "cannot take " << dir << " away: " << std::strerror(errno);
        }
    }
    ~RunLockAway() {
        if ((how_ == RunLock::missing && std::rename(aside, dir) != 0) ||
            (how_ == RunLock::read_only && umount(dir) != 0)) {
            ADD_FAILURE() << "cannot put " << dir << " back: " << std::strerror(errno);
        }
    }
    RunLockAway(const RunLockAway&) = delete;
    RunLockAway& operator=(const RunLockAway&) = delete;

  private:
    static constexpr const char* dir = "/run/lock";
    static constexpr const char* aside = "/run/lock.away";
    const RunLock how_;
};

// `err` is the one line saying, with a reason, that the run's USB socket is
// not reserved, then `rest`.
::testing::AssertionResult not_reserved_then(const std::string& err, const std::string& rest) {
    const std::string opening = "firmware_updater: USB socket not reserved: ";
    const auto end = err.find('\n');
    if (err.rfind(opening, 0) == 0 && end != std::string::npos && end > opening.size() &&
        err.substr(end + 1) == rest) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "stderr: " << err;
}

// Complete runs: the visits the device needs from where it starts, each
// announced, sent and received byte for byte, with real re-enumerations in
// between. The program never holds a node across a restart, so the device
// comes back under the same name every time.
struct CompleteRun {
    const char* name;
    Program start;
    std::vector<Visit> visits;
    Carrier carrier = Carrier::steady;
    // The event at which the device drops carrier and raises it again while
    // the program holds the port; none when empty.
    std::string carrier_dropped_at{};
    // Without it, the run cannot reserve its USB socket: it says so once on
    // stderr, first, and updates the device all the same.
    RunLock run_lock = RunLock::present;
};

void PrintTo(const CompleteRun& c, std::ostream* os) {
    *os << c.name;
}

class CompleteRuns : public ::testing::TestWithParam<CompleteRun> {};

TEST_P(CompleteRuns, UpdateTheWholeImage) {
    const CompleteRun& run = GetParam();
    Rig rig(SimConfig{.program = run.start}, run.carrier, run.carrier_dropped_at);
    if (!run.carrier_dropped_at.empty()) {
        ASSERT_TRUE(leave_modem_lines_heeded(port));
    }
    const auto result = [&] {
        const RunLockAway away(run.run_lock);
        return run_program();
    }();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);

    const ExpectedRun expect = expected_run(rig.fw, run.visits, port);
    EXPECT_EQ(without_found_lines(result.out, port), expect.out);
    if (run.run_lock == RunLock::present) {
        EXPECT_EQ(result.err, expect.err);
    } else {
        EXPECT_TRUE(not_reserved_then(result.err, expect.err));
    }
    EXPECT_EQ(rig.device->received(), expect.wire);
    EXPECT_FALSE(rig.device->violated());
    const int restarts = static_cast<int>(run.visits.size());
    EXPECT_TRUE(rig.settles_in_main_app(restarts));
    // One name at the first plug and at each return.
    EXPECT_EQ(plugged_names(*rig.device),
              std::vector<std::string>(static_cast<std::size_t>(restarts) + 1, "ttyACM0"));
    if (run.carrier == Carrier::dropped_at_open) {
        // Every visit's first open met a drop (the last plug has no visit).
        EXPECT_EQ(rig.gadget_port->opens_met(), restarts);
    }
    EXPECT_EQ(rig.gadget_port->carrier_drops(), run.carrier_dropped_at.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    RealDriver, CompleteRuns,
    ::testing::Values(
        CompleteRun{"FromTheMainApplication", Program::main_app, {Visit::main_app, Visit::updater}},
        CompleteRun{"FromTheUpdater",
                    Program::updater,
                    {Visit::updater, Visit::main_app, Visit::switch_only}},
        // After each plug the device raises and drops carrier just before the
        // program's first open, and cdc_acm reports the drop to that open:
        // the open must still configure the line and the visit go on. This
        // cannot show that the line ignores the modem lines: a fresh cdc_acm
        // port has CLOCAL set already, whatever the program sets.
        CompleteRun{"FirstOpensSurviveAReportedCarrierDrop",
                    Program::main_app,
                    {Visit::main_app, Visit::updater},
                    Carrier::dropped_at_open},
        // The device drops carrier and raises it again halfway through the
        // firmware updater's packets, between two acknowledgements, on a port
        // left heeding the modem lines. cdc_acm hangs up a port that heeds
        // them at the drop; the program's line must ignore them and carry on.
        CompleteRun{"CarrierDroppedAndRaisedMidSection",
                    Program::main_app,
                    {Visit::main_app, Visit::updater},
                    Carrier::steady,
                    "packet 0 #20 512"},
        CompleteRun{"WithoutRunLock",
                    Program::main_app,
                    {Visit::main_app, Visit::updater},
                    Carrier::steady,
                    {},
                    RunLock::missing}),
    [](const auto& info) { return std::string(info.param.name); });

// `before` (progress dots), then the fatal line with `text`.
::testing::AssertionResult fatal_after(const std::string& err, const std::string& before,
                                       const std::string& text) {
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                          std::regex_replace(text, std::regex(R"([()!])"), R"(\$&)") + "\n");
    if (err.rfind(before, 0) == 0 && std::regex_match(err.substr(before.size()), line)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "stderr: " << err;
}

const std::string found = "firmware leng: 211240B\nFound port: " + port + "\n";
const std::string updater_until_main_code =
    found + "port: " + port + " - updater\nSending main code data\n";

// How soon the run must end once the device is pulled out, beyond the
// program's own pause. A waiting read gets end of data as soon as cdc_acm
// hangs the port up, so all that takes time is the kernel noticing the
// unplug and the process ending: 14 to 57 ms in the emulated guest. 300 ms
// leaves five times that for a loaded machine, and is half of the least a
// program that waited for the missing reply would take: the shortest
// time-out, 0.5 s for an acknowledgement, and the reopen's 100 ms pause.
constexpr auto unplug_noticed_within = 300ms;

// The device pulled out instead of sending a reply the program waits for, at
// each such reply of a run, and on the switch sequence.
struct Unplug {
    const char* name;
    Program start;
    // The reply the device unplugs instead of sending. None: it unplugs for
    // good at the switch sequence, in place of its last restart.
    std::optional<Misbehaviour> instead_of;
    int exit_status;
    // Standard output; for the whole run without its "Found port" lines, whose
    // number depends on how the passes fall against the restart.
    std::string out;
    std::string err;  // standard error, up to the fatal line when there is one
    bool fatal;
    std::chrono::milliseconds pause;  // the program's own, between the unplug and its end
};

void PrintTo(const Unplug& u, std::ostream* os) {
    *os << u.name;
}

std::vector<Unplug> unplugs() {
    const auto instead_of = [](Await at, int section = -1, int packet = -1) {
        return Misbehaviour{.at = at, .section = section, .packet = packet, .kind = M::vanish};
    };
    const std::string main_app = found + "port: " + port + " - main app\n";
    const std::string updater = found + "port: " + port + " - updater\n";
    const std::string fwupdater = main_app + "Sending fwupdater data\n";
    const std::string main_code = updater + "Sending main code data\n";
    const std::string fpga_core = main_code + "Sending main code hmac\nSending fpga core data\n";
    // One dot a packet, and a last one with the line end after each section.
    const std::string fwupdater_dots = std::string(40, '.') + "\n";
    const std::string main_code_dots = std::string(181, '.') + "\n";
    const std::string fpga_core_dots = std::string(197, '.') + "\n";
    const ExpectedRun whole =
        expected_run(carried_firmware(), {Visit::main_app, Visit::updater}, port);
    return {
        // The second prompt request (the first one's answer is drained): the
        // probe fails at once, the device is then gone and was never found,
        // and the program gives up on it as on a device that is not there.
        {"Prompt", Program::main_app,
         Misbehaviour{.at = Await::prompt, .occurrence = 2, .kind = M::vanish}, 1,
         found + "can't find correct communication port\n", "", false, 5000ms},
        {"SelfUpdateEcho", Program::main_app, instead_of(Await::self_update_echo), 1, main_app, "",
         true, 0ms},
        {"HelloReply", Program::updater, instead_of(Await::updater_hello_reply), 1, updater, "",
         true, 0ms},
        {"FwupdaterStart", Program::main_app, instead_of(Await::start_ack, 0), 1, fwupdater, "",
         true, 0ms},
        {"FwupdaterMac", Program::main_app, instead_of(Await::mac_ack, 0), 1,
         fwupdater + "Sending fwupdater hmac\n", fwupdater_dots, true, 0ms},
        {"MainCodeStart", Program::updater, instead_of(Await::start_ack, 1), 1, main_code, "", true,
         0ms},
        {"MainCodeSixthPacket", Program::updater, instead_of(Await::packet_ack, 1, 5), 1, main_code,
         "......", true, 0ms},
        {"MainCodeMac", Program::updater, instead_of(Await::mac_ack, 1), 1,
         main_code + "Sending main code hmac\n", main_code_dots, true, 0ms},
        {"FpgaCoreStart", Program::updater, instead_of(Await::start_ack, 2), 1, fpga_core,
         main_code_dots, true, 0ms},
        {"FpgaCoreMac", Program::updater, instead_of(Await::mac_ack, 2), 1,
         fpga_core + "Sending fpga core hmac\n", main_code_dots + fpga_core_dots, true, 0ms},
        {"FinishAck", Program::updater, instead_of(Await::finish_ack), 1,
         fpga_core + "Sending fpga core hmac\n", main_code_dots + fpga_core_dots, true, 0ms},
        // No reply is awaited after the switch sequence, and both stages are
        // written by then: the run is complete whether or not the device
        // comes back, and ends after the pause that follows every pass.
        {"AfterTheSwitch", Program::main_app, std::nullopt, 0, whole.out, whole.err, false, 1000ms},
    };
}

bool matches(const WireStep& step, const Misbehaviour& m) {
    return step.awaits == m.at && step.section == m.section &&
           (m.packet < 0 || step.packet == m.packet);
}

// What the device must have received: every byte up to the request it
// vanished at, and none after.
Bytes received_until(const FirmWare& fw, const Unplug& u) {
    if (!u.instead_of) {
        return expected_run(fw, {Visit::main_app, Visit::updater}, port).wire;
    }
    const auto steps = u.start == Program::main_app ? main_app_visit(fw) : updater_visit(fw);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (matches(steps[i], *u.instead_of)) {
            return wire_bytes(steps, i + 1);
        }
    }
    ADD_FAILURE() << "no step awaits that reply";
    return {};
}

// Where a reply is missed, the run ends at the failing step with the port's
// own error in the dated line, status 1: the waiting read gets end of data,
// so no time-out is waited, and nothing is sent after the failing step. The
// prompt and the switch end as their rows say, after the program's own pause
// and no later.
class Unplugged : public ::testing::TestWithParam<Unplug> {};

TEST_P(Unplugged, RunEndsWithoutWaiting) {
    const Unplug& u = GetParam();
    SimConfig config{.program = u.start, .vanish_at_switch = !u.instead_of};
    if (u.instead_of) {
        config.misbehaviours = {*u.instead_of};
    }
    Rig rig(std::move(config));
    Process program({FWU_PROGRAM});
    const auto result = program.wait(60s);
    const auto ended = Clock::now();
    ASSERT_FALSE(result.timed_out);
    const auto vanished = rig.time_of("vanish");
    ASSERT_TRUE(vanished) << "the device was never pulled out";

    EXPECT_EQ(result.exit_status, u.exit_status);
    EXPECT_EQ(u.instead_of ? result.out : without_found_lines(result.out, port), u.out);
    if (u.fatal) {
        EXPECT_TRUE(fatal_after(result.err, u.err, "Port has been closed"));
    } else {
        EXPECT_EQ(result.err, u.err);
    }
    EXPECT_EQ(rig.device->received(), received_until(rig.fw, u));
    EXPECT_FALSE(rig.device->violated());
    EXPECT_EQ(rig.device->restarts(), u.instead_of ? 0 : 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *vanished);
    // Not before the program's own pause has passed; and where it has none,
    // not before the unplug: the device logs "vanish" before it unbinds, and
    // only the hang-up that follows gives the waiting read its end of data.
    // A run that stopped waiting on its own could end before then.
    if (u.pause > 0ms) {
        EXPECT_GE(took, u.pause - 100ms);
    } else {
        EXPECT_GE(ended, *vanished);
    }
    EXPECT_LE(took, u.pause + unplug_noticed_within);
}

INSTANTIATE_TEST_SUITE_P(RealDriver, Unplugged, ::testing::ValuesIn(unplugs()),
                         [](const auto& info) { return std::string(info.param.name); });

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
    ASSERT_TRUE(stop_after_close(watch, program.pid(), 5s));
    gadget::unbind();
    const bool gone = gadget::host_port_gone(10s);
    kill(program.pid(), SIGCONT);
    ASSERT_TRUE(gone) << "the host kept the node";

    const auto result = program.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, updater_until_main_code);
    EXPECT_TRUE(
        fatal_after(result.err, "......", "Serial communcation error (received no answer) !!!"));
    EXPECT_EQ(rig.device->received(), wire_bytes(updater_visit(rig.fw), 2 + 1 + 1 + 6));
}

// A plain open (read and write, no lock taken) of `path` by the ordinary
// user "tester", in group dialout: 0 when it opens, else its errno.
int plain_open_as_tester(const std::string& path) {
    const passwd* user = getpwnam("tester");
    const group* dialout = getgrnam("dialout");
    if (user == nullptr || dialout == nullptr) {
        ADD_FAILURE() << "no user tester or no group dialout";
        return -1;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const gid_t groups[] = {dialout->gr_gid};
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(255);
        }
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255) {
        ADD_FAILURE() << "could not open as tester";
        return -1;
    }
    return WEXITSTATUS(status);
}

// The node is root:dialout 0660, as udev makes it, within `limit`.
bool open_to_dialout(const std::string& node, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            struct stat st {};
            return stat(node.c_str(), &st) == 0 && st.st_gid == 20u && (st.st_mode & 0777) == 0660;
        },
        limit);
}

// While an update holds the port, second instances, one run as root and one
// as an ordinary user in group dialout, leave it alone and find no device;
// the first instance keeps the port exclusive and completes undisturbed.
//
// With /run/lock there, the first instance has reserved the device's USB
// socket: both pass it over without a word and never open the port (the
// ordinary user locks root's lock file as well). With a read-only /run/lock
// no socket can be reserved: both say so, announce the port and cannot open
// it, and the port's flock alone keeps them off. The port's exclusive use is
// what keeps the ordinary user's plain open off, one that takes no lock: it
// fails with EBUSY while the port is held, and succeeds once the update has
// ended.
TEST(RealDriver, SecondInstancesKeepOffAHeldPort) {
    // The first instance holds the port for some 16 s of its first visit: the
    // section's start acknowledged after 4 s, its 40 packets after 0.3 s each.
    std::vector<Misbehaviour> slow{{.at = Await::start_ack, .kind = M::late, .delay = 4000ms}};
    for (int i = 0; i < 40; ++i) {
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

    const std::string not_found = "firmware leng: 211240B\ncan't find correct communication port\n";
    const std::string passed_by =
        "firmware leng: 211240B\nFound port: " + port + "\ncan't find correct communication port\n";
    for (const RunLock run_lock : {RunLock::present, RunLock::read_only}) {
        SCOPED_TRACE(run_lock == RunLock::present ? "with /run/lock" : "/run/lock read-only");
        const int opens = rig.gadget_port->host_opens();
        const RunLockAway away(run_lock);
        Process as_root({FWU_PROGRAM});
        Process as_user({"/bin/su", "-s", "/bin/sh", "tester", "-c", FWU_PROGRAM});
        for (auto* second : {&as_root, &as_user}) {
            const auto result = second->wait(30s);
            EXPECT_EQ(result.exit_status, 1);
            if (run_lock == RunLock::present) {
                EXPECT_EQ(result.out, not_found);
                EXPECT_EQ(result.err, "");
            } else {
                EXPECT_EQ(result.out, passed_by);
                EXPECT_TRUE(not_reserved_then(result.err, ""));
            }
        }
        if (run_lock == RunLock::present) {
            EXPECT_EQ(rig.gadget_port->host_opens(), opens) << "a second instance opened the port";
        }
    }

    EXPECT_EQ(plain_open_as_tester(port), EBUSY);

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

    // Back in its main application and listed again, the port held by no one.
    ASSERT_TRUE(rig.settles_in_main_app(2));
    ASSERT_EQ(gadget::host_port(10s), "ttyACM0");
    ASSERT_TRUE(open_to_dialout(port, 10s));
    EXPECT_EQ(plain_open_as_tester(port), 0);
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
