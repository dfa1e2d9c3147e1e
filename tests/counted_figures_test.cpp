// The program's counted figures, held as a check that can fail: the system
// calls and waits each packet of a section's packet train costs, against the
// minimal loop's in the same run, and a whole run's peak resident memory,
// system calls and page faults, against figures of record. Counts, unlike
// timings, hardly move with the machine's load, so they can hold a build;
// the timed figures stay with the benchmark (scripts/bench).
//
// System calls are counted by the kernel at their entry (perf counters on a
// tracepoint), which needs root and tracefs; scripts/test mounts tracefs.
// Where counting is impossible the check says why, and fails when CI=true
// (CI must count) and is skipped elsewhere.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "link/serial_port.h"
#include "protocol/catalogue.h"
#include "protocol/transfer.h"
#include "support/console_capture.h"
#include "support/expected_output.h"
#include "support/in_ci.h"
#include "support/measured_run.h"
#include "support/mocked_machine.h"
#include "support/packet_train.h"
#include "support/pty.h"
#include "support/sim_device.h"
#include "support/syscall_count.h"

namespace fwu::test {
namespace {

// What each packet may cost beyond the minimal loop's: the dot's write() to
// standard error, and the poll() that lets a close wake the read of the
// acknowledgement. Neither adds a wait.
constexpr double extra_calls_a_packet = 2.1;
constexpr double extra_waits_a_packet = 0.05;
// The program's peak resident memory over a whole run, umockdev's preload
// library and GLib included.
constexpr long peak_memory_kib = 8 * 1024;

// A whole run's figures of record (two visits, 415 packets, on the mocked
// machine, Release build), what the program, its threads and umockdev's
// preload in it do, in place of its CPU time, which moves with the machine.
// Each is held within a margin either way: above it the run does more than
// it did; below it the figure of record is stale, and a rise of that size
// would then pass unseen. When a change is meant, set them from the code as
// it then is (docs/performance.md, "The counted check"). Other builds than
// Release print them but are not held to them: their program maps and
// touches other pages.
//
// System calls: all but the watchdog's futex waits (one per 10 ms tick while
// a port is open) repeat to the call; those follow the wall time, and moved
// a run by up to 134 calls (9890-10024 in 40 runs; 9895-9907 in the 15 of
// them beside other sessions' builds alone, the rest with both CPUs taken by
// two to four busy loops besides). 3 % (297 calls) is more than twice that,
// and less than one call more a packet (415) or one port list more (740
// under the mock). Loading libsystemd (the station's notifications and
// journal entries) and the libraries it brings added ~90 to every run
// (9992-10012 in 10 runs, from 9913).
constexpr long long run_calls_of_record = 10003;
constexpr double run_calls_margin = 0.03;
// Minor page faults: the pages the program touches, from the loader's
// mapping of the libraries to its threads' stacks and buffers. They moved by
// 6 (200-206), busy or not. 5 % (10 faults, 40 KiB) is more than that, and
// less than a copy of the sections before they are sent (27 more).
// libsystemd and its libraries added ~60 (262-266 in 10 runs, from 203).
constexpr long run_faults_of_record = 264;
constexpr double run_faults_margin = 0.05;

// The sending side on one CPU and the device's side on another, as the
// benchmark places them, while one of these lives: left to the scheduler the
// two ends sometimes share a CPU, and the sender's waits then depend on who
// runs first. Nothing is placed on a machine with one CPU.
class Placement {
  public:
    Placement() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        for (int cpu = 0; cpu < CPU_SETSIZE && device_cpu_ < 0; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                (sender_cpu_ < 0 ? sender_cpu_ : device_cpu_) = cpu;
            }
        }
        pin(device_cpu_ < 0 ? -1 : sender_cpu_);
    }
    ~Placement() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    void on_device_cpu() const { pin(device_cpu_); }

  private:
    static void pin(int cpu) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
    }
    cpu_set_t saved_{};
    int sender_cpu_ = -1, device_cpu_ = -1;
};

// One packet train, counted on the sending thread alone.
struct TrainCount {
    long long calls = 0;
    long waits = 0;  // voluntary context switches
    std::vector<std::pair<std::string, long long>> by_call;
};

// `send` runs on this thread against a peer that acknowledges `size` bytes
// of packets on `master`.
TrainCount count_train(const Placement& placement, int master, std::size_t size,
                       const std::function<void()>& send, std::string& problem) {
    SyscallCount calls(SyscallCount::Scope::calling_thread, exchange_calls());
    if (!calls.problem().empty()) {
        problem = calls.problem();
        return {};
    }
    std::exception_ptr peer_failed;
    std::thread peer([&] {
        placement.on_device_cpu();
        try {
            serve_packets(master, size);
        } catch (...) {
            peer_failed = std::current_exception();
        }
    });
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    calls.start();
    send();
    calls.stop();
    getrusage(RUSAGE_THREAD, &after);
    peer.join();
    if (peer_failed) {
        std::rethrow_exception(peer_failed);
    }
    return {calls.total(), after.ru_nvcsw - before.ru_nvcsw, calls.by_call()};
}

// A train of the tool and one of the minimal loop, run one right after the
// other.
struct Pair {
    TrainCount tool, loop;
    long long extra_calls() const { return tool.calls - loop.calls; }
    long extra_waits() const { return tool.waits - loop.waits; }
};

std::string per_packet(const TrainCount& t, double packets) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(2);
    text << static_cast<double>(t.calls) / packets << " calls (";
    for (const auto& [name, n] : t.by_call) {
        if (n != 0) {
            text << name << " " << static_cast<double>(n) / packets << ", ";
        }
    }
    text << "a packet), " << static_cast<double>(t.waits) / packets << " waits";
    return text.str();
}

// The main-code section (180 packets) sent by send_blob, the transfer code
// the program ships, over a SerialPort on a pty, and by the minimal loop on
// another, in five pairs of trains, which of the two goes first alternating.
// A plain pty rather than the mocked machine, whose preload wraps every
// read() and write() in calls of its own.
//
// Each figure is taken from the pair where the tool came off best. What the
// tool's own code does shows in every train; what the machine does moves a
// train's waits by up to one a packet either way: a wait is added when a
// read finds the kernel's worker that moves the acknowledgement from the
// pty's master to its slave still at work, and one is saved when a
// preempted sender finds the acknowledgement already there.
TEST(CountedFigures, APacketCostsAtMostTwoCallsMoreThanTheMinimalLoopAndNoMoreWaits) {
    const FirmWare fw = carried_firmware();
    const ByteView section = fw.maincode_data;
    const auto packets =
        static_cast<double>((section.size() + protocol::max_packet - 1) / protocol::max_packet);
    const Placement placement;
    Pty tool_pty;
    RawPty loop_pty;
    SerialPort sp;
    ASSERT_FALSE(sp.Open(tool_pty.slave_path(), 115200, 0.5));
    std::string failed, problem;
    const auto send = [&] {
        if (Error err = send_blob(sp, section)) {
            failed = err.text();
            // Whatever the peer still waits for, so that it ends.
            const Bytes rest(2 * (2 + protocol::max_packet), 0);
            RawPort slave(tool_pty.slave_path());
            write_all(slave.fd(), rest.data(), rest.size());
        }
    };
    const auto loop = [&] { minimal_loop(loop_pty.fd(), section); };
    const auto tool_train = [&] {
        return count_train(placement, tool_pty.master(), section.size(), send, problem);
    };
    const auto loop_train = [&] {
        return count_train(placement, loop_pty.master(), section.size(), loop, problem);
    };
    std::vector<Pair> pairs;
    {
        // The dots go to a file, each still its own write().
        ConsoleCapture console;
        (void)tool_train();  // warm-up
        for (int i = 0; i < 5 && problem.empty() && failed.empty(); ++i) {
            Pair pair;
            if (i % 2 == 0) {
                pair.tool = tool_train();
                pair.loop = loop_train();
            } else {
                pair.loop = loop_train();
                pair.tool = tool_train();
            }
            pairs.push_back(pair);
        }
    }
    sp.Close();
    ASSERT_EQ(failed, "");
    if (!problem.empty()) {
        if (in_ci()) {
            FAIL() << "cannot count system calls here: " << problem
                   << "; CI must count them (as root, with tracefs mounted)";
        }
        GTEST_SKIP() << "cannot count system calls here: " << problem;
    }
    std::string all;
    for (const Pair& pair : pairs) {
        all += "send_blob: " + per_packet(pair.tool, packets) +
               "\nminimal loop: " + per_packet(pair.loop, packets) + "\n";
    }
    std::printf("%s", all.c_str());
    const Pair& fewest_calls = *std::min_element(
        pairs.begin(), pairs.end(),
        [](const Pair& a, const Pair& b) { return a.extra_calls() < b.extra_calls(); });
    const Pair& fewest_waits = *std::min_element(
        pairs.begin(), pairs.end(),
        [](const Pair& a, const Pair& b) { return a.extra_waits() < b.extra_waits(); });
    EXPECT_LE(static_cast<double>(fewest_calls.extra_calls()) / packets, extra_calls_a_packet);
    EXPECT_LE(static_cast<double>(fewest_waits.extra_waits()) / packets, extra_waits_a_packet);
}

testing::AssertionResult near_record(const char* what, long long value, long long record,
                                     double margin) {
    const auto low = static_cast<long long>(static_cast<double>(record) * (1 - margin));
    const auto high = static_cast<long long>(static_cast<double>(record) * (1 + margin));
    if (value >= low && value <= high) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << what << ": " << value << ", outside " << low << " - " << high << " (" << record
           << " of record, " << margin * 100 << " % either way)"
           << (value > high ? "" : "; if the run does less on purpose, set the figure of record");
}

// A complete update of a device found in its main application (two
// visits), the real program under fwu_measured_run, which forks it from a
// process of its own so that the peak and the faults are the program's
// alone, with its system calls counted.
TEST(CountedFigures, AWholeRunKeepsToItsPeakMemoryAndItsFiguresOfRecord) {
    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    SimConfig config;
    config.program = Program::main_app;
    config.expected = fw;
    config.on_presence = [&machine](bool present) {
        if (present) {
            machine.restore("ttyACM0");
        } else {
            machine.hide("ttyACM0");
        }
    };
    SimDevice device(machine.master_fd(path), std::move(config));
    const MeasuredRun run =
        run_measured(FWU_MEASURED_RUN, {FWU_PROGRAM}, machine.child_env(), true);
    device.stop();
    ASSERT_EQ(run.status, 0);
    ASSERT_FALSE(device.violated());
    ASSERT_EQ(device.restarts(), 2);
    std::printf("peak resident memory: %ld KiB\nminor page faults: %ld (major %ld)\n",
                run.max_rss_kib, run.minor_faults, run.major_faults);
    EXPECT_LE(run.max_rss_kib, peak_memory_kib);
    const bool of_record = std::string_view(FWU_BUILD_TYPE) == "Release";
    if (of_record) {
        EXPECT_TRUE(near_record("minor page faults", run.minor_faults, run_faults_of_record,
                                run_faults_margin));
    }
    if (run.calls.empty()) {
        if (in_ci()) {
            FAIL() << "cannot count system calls here: " << run.count_problem
                   << "; CI must count them (as root, with tracefs mounted)";
        }
        GTEST_SKIP() << "cannot count system calls here: " << run.count_problem;
    }
    std::string calls = "system calls: " + std::to_string(run.calls.at("total"));
    const char* between = " (";
    for (const auto& [name, n] : run.calls) {
        if (name != "total" && n != 0) {
            calls += between + name + " " + std::to_string(n);
            between = ", ";
        }
    }
    std::printf("%s)\n", calls.c_str());
    if (of_record) {
        EXPECT_TRUE(near_record("system calls", run.calls.at("total"), run_calls_of_record,
                                run_calls_margin));
    }
}

}  // namespace
}  // namespace fwu::test
