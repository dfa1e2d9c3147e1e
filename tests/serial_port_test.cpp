#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "link/line.h"
#include "link/serial_port.h"
#include "support/node_watch.h"
#include "support/pty.h"

// This program's own flock(), which the code under test calls in place of the
// C library's: it passes every call on, and right after the next release of a
// lock runs what a test asked for, inside the caller, before the caller's next
// step. A race window becomes a fixed point in time.
namespace {
std::mutex unlock_hook_mutex;
std::function<void()> unlock_hook;

void at_next_unlock(std::function<void()> hook) {
    std::lock_guard guard(unlock_hook_mutex);
    unlock_hook = std::move(hook);
}
}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
    const int result = static_cast<int>(syscall(SYS_flock, fd, operation));
    if ((operation & LOCK_UN) != 0) {
        std::function<void()> hook;
        {
            std::lock_guard guard(unlock_hook_mutex);
            hook = std::exchange(unlock_hook, nullptr);
        }
        if (hook) {
            hook();
        }
    }
    return result;
}

namespace fwu {
namespace {

using namespace std::chrono_literals;
using test::OpensAndCloses;
using test::Pty;
using Clock = std::chrono::steady_clock;

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Clock::duration since(Clock::time_point start) {
    return Clock::now() - start;
}

// Plays the device's side on a schedule: after each pause, sends the bytes.
class Peer {
  public:
    struct Step {
        std::chrono::milliseconds pause;
        std::string bytes;
    };
    Peer(Pty& pty, std::vector<Step> steps)
        : thread_([&pty, steps = std::move(steps)] {
              for (const auto& step : steps) {
                  std::this_thread::sleep_for(step.pause);
                  if (step.bytes.empty()) {
                      pty.close_master();
                  } else {
                      pty.send(step.bytes);
                  }
              }
          }) {}
    ~Peer() { thread_.join(); }

  private:
    std::thread thread_;
};

class SerialPortTest : public ::testing::Test {
  protected:
    void open(double readto) { ASSERT_FALSE(sp.Open(pty.slave_path(), 115200, readto)); }

    Pty pty;
    SerialPort sp;
};

TEST_F(SerialPortTest, ReadOfNothingTouchesNoLine) {
    open(1);
    const auto start = Clock::now();
    const auto got = sp.Read(0);
    EXPECT_TRUE(got.data.empty());
    EXPECT_FALSE(got.err);
    EXPECT_LT(since(start), 50ms);
}

// Each case: what the peer does, readto, how many bytes are asked for, and
// what Read must give back and roughly when.
struct ReadCase {
    const char* name;
    std::vector<Peer::Step> peer;
    double readto;
    std::size_t leng;
    std::string expect;
    std::chrono::milliseconds at_least, at_most;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadTiming : public SerialPortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTiming, GivesWhatCameWithNoError) {
    const ReadCase& c = GetParam();
    open(c.readto);
    const auto start = Clock::now();
    Peer peer(pty, c.peer);
    const auto got = sp.Read(c.leng);
    const auto took = since(start);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(text(got.data), c.expect);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ReadTiming,
    ::testing::Values(
        // Every wait gets a fresh deadline: the whole may take longer than readto.
        ReadCase{"PiecesEachWithinTheTimeout",
                 {{300ms, "\r\nc"}, {300ms, "md :>"}},
                 0.5,
                 8,
                 "\r\ncmd :>",
                 590ms,
                 900ms},
        // 0.5 s, the watchdog's tick, the 100 ms pause and the reopen.
        ReadCase{"SilentLine", {}, 0.5, 1, "", 590ms, 1000ms},
        ReadCase{"ThreeBytesThenSilence", {{0ms, "abc"}}, 0.5, 8, "abc", 590ms, 1000ms},
        // No time-out at all: it waits for as long as the device takes.
        ReadCase{"ZeroTimeoutWaitsWithoutLimit", {{1200ms, "x"}}, 0.0, 1, "x", 1190ms, 1600ms},
        ReadCase{"NegativeTimeoutWaitsWithoutLimit", {{700ms, "x"}}, -1.0, 1, "x", 690ms, 1100ms},
        ReadCase{"NanTimeoutWaitsWithoutLimit",
                 {{700ms, "x"}},
                 std::numeric_limits<double>::quiet_NaN(),
                 1,
                 "x",
                 690ms,
                 1100ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that got all it asked for leaves no deadline behind: idle for twice
// the time-out, the port stays open (no close, no reopen), and what the device
// sent meanwhile is read whole.
TEST_F(SerialPortTest, CompleteReadLeavesNoDeadlineBehind) {
    open(0.2);
    pty.send("abc");
    EXPECT_EQ(text(sp.Read(3).data), "abc");
    const OpensAndCloses watch(pty.slave_path());
    std::this_thread::sleep_for(200ms);
    pty.send("reply");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(watch.count(), 0) << "the port was closed or reopened while idle";
    const auto got = sp.Read(5);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(text(got.data), "reply");
    EXPECT_FALSE(sp.Write(Bytes{'w'}));
    EXPECT_EQ(pty.receive(1), "w");
}

TEST_F(SerialPortTest, LineIsUsableAgainAfterATimeout) {
    open(0.2);
    EXPECT_TRUE(sp.Read(1).data.empty());
    pty.send("k");
    const auto got = sp.Read(1);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(text(got.data), "k");
    EXPECT_FALSE(sp.Write(Bytes{'w'}));
    EXPECT_EQ(pty.receive(1), "w");
}

// The port and its wake-up descriptor are closed on exec, also after the
// reopen that follows a time-out: no child of the tool inherits the device.
TEST_F(SerialPortTest, DescriptorsAreCloseOnExec) {
    auto open_fds = [] {
        std::set<int> fds;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            fds.insert(std::stoi(entry.path().filename().string()));
        }
        std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });  // the listing's own
        return fds;
    };
    const std::set<int> before = open_fds();
    open(0.05);
    EXPECT_TRUE(sp.Read(1).data.empty());  // times out: the port is reopened
    int checked = 0;
    for (const int fd : open_fds()) {
        if (before.count(fd) == 0) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
            ++checked;
        }
    }
    EXPECT_GE(checked, 2);  // the tty and the eventfd
}

TEST_F(SerialPortTest, HangUpWhileReadingIsAnErrorNotATimeout) {
    open(5);
    Peer peer(pty, {{100ms, "ab"}, {100ms, ""}});
    const auto start = Clock::now();
    const auto got = sp.Read(4);
    EXPECT_TRUE(got.err);
    EXPECT_EQ(text(got.data), "ab");
    EXPECT_LT(since(start), 2s);
}

TEST_F(SerialPortTest, LostDeviceAfterATimeoutFailsLaterCallsButStillCloses) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-port-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto link = dir / "ttyACM0";
    std::filesystem::create_symlink(pty.slave_path(), link);
    ASSERT_FALSE(sp.Open(link.string(), 115200, 0.2));
    std::filesystem::remove_all(dir);  // gone before the reopen after the time-out

    const auto timed_out = sp.Read(1);
    EXPECT_FALSE(timed_out.err);
    EXPECT_TRUE(timed_out.data.empty());

    const auto start = Clock::now();
    EXPECT_TRUE(sp.Write(Bytes{'x'}));
    EXPECT_TRUE(sp.Read(1).err);
    EXPECT_TRUE(sp.ResetBuff());
    EXPECT_LT(since(start), 50ms);
    sp.Close();
}

TEST_F(SerialPortTest, CloseRightAfterOpenIsQuick) {
    open(1);
    const auto start = Clock::now();
    sp.Close();
    EXPECT_LT(since(start), 50ms);
    sp.Close();  // a second close does nothing
}

TEST_F(SerialPortTest, FailedOpenLeavesTheRecordReusable) {
    EXPECT_TRUE(sp.Open("/nonexistent/ttyACM9", 115200, 1));
    EXPECT_TRUE(sp.Write(Bytes{'x'}));
    sp.Close();  // nothing to close
    open(1);
    EXPECT_EQ(sp.Portname(), pty.slave_path());
    EXPECT_FALSE(sp.Write(Bytes{}));
    EXPECT_FALSE(sp.Write(Bytes{'o', 'k'}));
    EXPECT_EQ(pty.receive(2), "ok");
}

TEST_F(SerialPortTest, SecondOpenOfAnOpenPortFailsAsBusy) {
    open(1);
    const int threads = test::thread_count();
    EXPECT_TRUE(sp.Open(pty.slave_path(), 115200, 1));  // the same record: no second watchdog
    EXPECT_EQ(test::thread_count(), threads);
    SerialPort other;
    EXPECT_TRUE(other.Open(pty.slave_path(), 115200, 1));
    sp.Close();
    EXPECT_FALSE(other.Open(pty.slave_path(), 115200, 1));
}

TEST_F(SerialPortTest, ResetBuffDiscardsMoreThanOneBufferful) {
    open(1);
    pty.send(std::string(3000, 'j'));
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    EXPECT_FALSE(sp.ResetBuff());
    EXPECT_GE(since(start), 190ms);  // a quiet 0.1 s, then the 100 ms pause
    pty.send("Z");
    const auto got = sp.Read(1);
    EXPECT_EQ(text(got.data), "Z");
}

TEST_F(SerialPortTest, SetTimeoutAppliesToTheNextWait) {
    open(5);
    sp.SetTimeout(0.2);
    const auto start = Clock::now();
    EXPECT_TRUE(sp.Read(1).data.empty());
    EXPECT_LT(since(start), 1s);
}

TEST(Line, CloseWakesABlockedReaderAndRepeatsHarmlessly) {
    Pty pty;
    auto opened = Line::open(pty.slave_path(), 115200);
    ASSERT_FALSE(opened.error);
    Line& line = *opened.line;
    std::atomic<bool> done = false;
    Error error;
    std::thread reader([&] {
        Byte buffer[8];
        error = line.read(buffer).error;
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_FALSE(line.close());
    reader.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), port_closed_text);
    EXPECT_FALSE(line.close());
    Byte buffer[1];
    EXPECT_EQ(line.read(buffer).error.text(), port_closed_text);
    EXPECT_TRUE(line.write(Bytes{1}).error);
}

// Reads on an open line. Each case: the buffer's size, whether a signal
// (its handler installed without SA_RESTART) hits the waiting reader, when
// the peer sends what, and what the read must give back, and by when.
struct LineReadCase {
    const char* name;
    std::size_t buffer;
    bool interrupt;
    std::chrono::milliseconds peer_pause;
    std::string peer_sends;
    std::string expect;
    std::chrono::milliseconds at_least, at_most;
};

void PrintTo(const LineReadCase& c, std::ostream* os) {
    *os << c.name;
}

class LineRead : public ::testing::TestWithParam<LineReadCase> {};

TEST_P(LineRead, GivesWhatCameAndNothingElse) {
    const LineReadCase& c = GetParam();
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Pty pty;
    auto opened = Line::open(pty.slave_path(), 115200);
    ASSERT_FALSE(opened.error);
    std::atomic<bool> reading = false;
    Line::Transfer got;
    std::chrono::nanoseconds took{};
    std::thread reader([&] {
        Bytes buffer(c.buffer);
        reading = true;
        const auto start = Clock::now();
        got = opened.line->read(buffer);
        took = since(start);
        buffer.resize(got.count);
        EXPECT_EQ(text(buffer), c.expect);
    });
    while (!reading) {
        std::this_thread::yield();
    }
    if (c.interrupt) {
        std::this_thread::sleep_for(50ms);
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    std::this_thread::sleep_for(c.peer_pause);
    pty.send(c.peer_sends);
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(got.error) << got.error.text();
    EXPECT_EQ(got.count, c.expect.size());
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
}

INSTANTIATE_TEST_SUITE_P(
    Line, LineRead,
    ::testing::Values(
        // Nothing asked for: back at once, though bytes come later.
        LineReadCase{"ZeroSizedBufferReadsNothing", 0, false, 300ms, "x", "", 0ms, 100ms},
        // The caller sees nothing of the signal: the byte, and no error.
        LineReadCase{"InterruptedWaitIsResumed", 4, true, 150ms, "s", "s", 140ms, 1000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Opens `path` read and write in a child process running as `uid`/`gid`
// with no supplementary groups: 0 on success, otherwise the errno.
int open_as(uid_t uid, gid_t gid, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(255);
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// TIOCEXCL and the line settings belong to the tty, not to a descriptor: an
// opener that finds the port held (root, whom only the flock stops) must
// leave both as the holder has them, so that an ordinary user stays locked
// out for the whole update.
TEST(Line, OpenerOfAHeldPortChangesNothingOfTheHolders) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a second opener as root, and a switch to another user";
    }
    const uid_t nobody = 65534;
    Pty pty;
    const std::string& path = pty.slave_path();
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // permissions are not what keeps anyone out
    auto holder = Line::open(path, 115200);
    ASSERT_FALSE(holder.error);

    // Root passes TIOCEXCL: a look at the tty from the side. The holder's
    // settings as they stand, made to differ from what an opener would set.
    const int side = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(side, 0);
    termios held{};
    ASSERT_EQ(tcgetattr(side, &held), 0);
    cfsetispeed(&held, B9600);
    cfsetospeed(&held, B9600);
    ASSERT_EQ(tcsetattr(side, TCSANOW, &held), 0);
    ASSERT_EQ(tcgetattr(side, &held), 0);

    const auto second = Line::open(path, 115200);
    EXPECT_TRUE(second.error);
    int exclusive = 0;
    ASSERT_EQ(ioctl(side, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    termios after{};
    ASSERT_EQ(tcgetattr(side, &after), 0);
    EXPECT_TRUE(same_settings(after, held));
    EXPECT_EQ(open_as(nobody, nobody, path), EBUSY);

    ::close(side);
    EXPECT_FALSE(holder.line->close());
    EXPECT_EQ(open_as(nobody, nobody, path), 0);
    EXPECT_FALSE(Line::open(path, 115200).error);
}

// The settings a Line gives its port, read back from the tty, whatever the
// previous user left there. Each case: what it left. (A pty forces 8 data
// bits, the receiver on and parity off; the rest it keeps as set.)
struct LeftSettings {
    const char* name;
    void (*leave)(termios&);
};

void PrintTo(const LeftSettings& c, std::ostream* os) {
    *os << c.name;
}

class LineSettings : public ::testing::TestWithParam<LeftSettings> {};

TEST_P(LineSettings, AreRaw115200EightNOneAndIgnoreTheModemLines) {
    Pty pty;
    termios left{};
    ASSERT_EQ(tcgetattr(pty.slave(), &left), 0);
    GetParam().leave(left);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &left), 0);

    auto opened = Line::open(pty.slave_path(), 115200);
    ASSERT_FALSE(opened.error) << opened.error.text();
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u)
        << "parity, 2 stop bits, RTS/CTS";
    EXPECT_NE(t.c_cflag & CLOCAL, 0u) << "modem lines heeded";
    EXPECT_NE(t.c_cflag & CREAD, 0u) << "receiver off";
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                           IXON | IXOFF | IXANY | INPCK),
              0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE |
                           ISIG | IEXTEN),
              0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Line, LineSettings,
                         ::testing::Values(
                             // As the kernel makes a new terminal: cooked, modem lines heeded.
                             LeftSettings{"FreshTerminal",
                                          [](termios& t) {
                                              t.c_iflag = ICRNL | IXON;
                                              t.c_oflag = OPOST | ONLCR;
                                              t.c_cflag = CS8 | CREAD | HUPCL;
                                              t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK |
                                                          ECHOCTL | ECHOKE | IEXTEN;
                                              cfsetispeed(&t, B38400);
                                              cfsetospeed(&t, B38400);
                                              t.c_cc[VMIN] = 1;
                                              t.c_cc[VTIME] = 0;
                                          }},
                             // Everything the line sets the other way.
                             LeftSettings{"EverythingTheOtherWay",
                                          [](termios& t) {
                                              t.c_iflag = IGNBRK | BRKINT | IGNPAR | PARMRK |
                                                          ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                                          IXOFF | IXANY | INPCK;
                                              t.c_oflag = OPOST | ONLCR;
                                              t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
                                              t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHONL |
                                                          ECHOCTL | ECHOPRT | ECHOKE | ISIG |
                                                          IEXTEN;
                                              cfsetispeed(&t, B9600);
                                              cfsetospeed(&t, B9600);
                                              t.c_cc[VMIN] = 0;
                                              t.c_cc[VTIME] = 5;
                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A successor may take the port the moment the line's lock is free. The line
// must have cleared exclusive use by then: cleared later, it clears the
// successor's, and the port is open to anyone for the rest of that update.
TEST(Line, CloseClearsExclusiveUseBeforeItFreesTheLock) {
    Pty pty;
    auto first = Line::open(pty.slave_path(), 115200);
    ASSERT_FALSE(first.error);
    bool took_over = false;
    Line::Opened successor;
    at_next_unlock([&] {
        took_over = true;
        successor = Line::open(pty.slave_path(), 115200);
    });
    EXPECT_FALSE(first.line->close());
    at_next_unlock(nullptr);
    ASSERT_TRUE(took_over) << "close() gave up no lock";
    ASSERT_FALSE(successor.error) << successor.error.text();
    int exclusive = 0;
    ASSERT_EQ(ioctl(pty.slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the successor's exclusive use was cleared";
}

TEST(Line, RefusesAnUnknownRate) {
    EXPECT_TRUE(Line::open("/dev/null", 12345).error);
}

// Many short time-outs with bytes arriving around each deadline: no read may
// fail, nothing may hang, and nothing may leak.
TEST(SerialPortStress, TimeoutsRacingWithArrivingBytes) {
    std::thread([] {
    }).join();  // sanitizer runtimes start a helper thread of their own on first use
    const int fds_before = test::open_descriptor_count();
    const int threads_before = test::thread_count();
    {
        Pty pty;
        SerialPort sp;
        ASSERT_FALSE(sp.Open(pty.slave_path(), 115200, 0.02));
        std::atomic<bool> stop = false;
        std::thread peer([&] {
            std::mt19937 random(7);
            std::uniform_int_distribution<int> pause_us(14000, 26000);
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
                pty.send("p");
            }
        });
        int timeouts = 0;
        for (int i = 0; i < 150; ++i) {
            const auto got = sp.Read(2);
            ASSERT_FALSE(got.err) << "read " << i << ": " << got.err.text();
            timeouts += got.data.size() < 2 ? 1 : 0;
        }
        stop = true;
        peer.join();
        sp.Close();
        EXPECT_GT(timeouts, 0);
        for (int i = 0; i < 200; ++i) {
            ASSERT_FALSE(sp.Open(pty.slave_path(), 115200, 1));
            sp.Close();
        }
    }
    EXPECT_EQ(test::open_descriptor_count(), fds_before);
    EXPECT_EQ(test::thread_count(), threads_before);
}

}  // namespace
}  // namespace fwu
