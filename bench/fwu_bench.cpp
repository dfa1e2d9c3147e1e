// The tool's performance figures, each set against the limit it is held to,
// with the limit taken in the same round on the same machine; then the
// counted figures (system calls and context switches, which noise cannot
// move) and the whole run's own share taken apart. docs/performance.md says
// what each figure means; scripts/bench runs this program.
//
// Options:
//   --rounds=N            rounds; each timed figure is reported as the median
//                         of its rounds with their min-max (default 5)
//   --exchange_rounds=N   packet exchanges per round, tool and minimal loop
//                         alternating (default 30)
//   --paced_runs=N        transfers over the paced line per round, tool and minimal
//                         loop each (default 1, 8 s each)
//   --whole_runs=N        complete runs of the program per round (default 3, ~3 s each)
//   --timeout_samples=N   timed-out reads per round (default 20, 0.6 s each)
//   --parts_repeats=N     repetitions of each part timed apart (default 20)
//   --cpus=T,D            the CPU of the tool's side and of the device's side
//                         (default 0,1; "none" leaves placement to the scheduler)
// and Google Benchmark's own flags for the image check, the one figure it
// times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "image/embedded.h"
#include "image/firmware.h"
#include "link/serial_port.h"
#include "protocol/catalogue.h"
#include "protocol/transfer.h"
#include "quiet_stderr.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sim_device.h"
#include "support/syscall_count.h"

namespace fwu::bench {
using test::exchange_calls;
using test::syscall_tracepoint_id;
using test::SyscallCount;
using test::tracepoint_id_variable;
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

struct Options {
    int rounds = 5;
    int exchange_rounds = 30;
    int paced_runs = 1;
    int whole_runs = 3;
    int timeout_samples = 20;
    int parts_repeats = 20;
};
Options options;

// Where the two ends of every exchange run. The tool's side (this thread,
// the connections' watchdogs, the programs started) keeps to one CPU and the
// device's side (peers, the simulated device, umockdev's ioctl thread) to
// another: left to the scheduler, the two ends sometimes share a CPU and
// sometimes not, and a round trip then takes 11 or 50-110 us by chance.
// That lottery, not the tool, was most of the spread between runs.
int tool_cpu = -1, device_cpu = -1;  // -1: not pinned

void pin_to(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Threads started while one of these lives run on the device's CPU.
class OnDeviceCpu {
  public:
    OnDeviceCpu() { pin_to(device_cpu); }
    ~OnDeviceCpu() { pin_to(tool_cpu); }
    OnDeviceCpu(const OnDeviceCpu&) = delete;
    OnDeviceCpu& operator=(const OnDeviceCpu&) = delete;
};

template <typename F>
std::thread device_thread(F body) {
    return std::thread([body = std::move(body)]() mutable {
        pin_to(device_cpu);
        body();
    });
}

// ------------------------------------------------------------------ helpers

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile, p in (0, 100].
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
}

double since(Clock::time_point start) {
    return Seconds(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

void write_all(int fd, const Byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(std::string("write: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void read_exact(int fd, Byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            fail(n == 0 ? "read: end of data" : std::string("read: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

const FirmWare& carried() {
    static const FirmWare fw = [] {
        std::FILE* quiet = std::fopen("/dev/null", "w");
        const auto parsed = parse_firmware(embedded_image(), quiet);
        std::fclose(quiet);
        if (!parsed) {
            fail("the carried image does not load");
        }
        return *parsed;
    }();
    return fw;
}

// The main-code section: 91,672 bytes, 180 packets.
ByteView section() {
    return carried().maincode_data;
}

std::size_t packet_count(std::size_t size) {
    return (size + protocol::max_packet - 1) / protocol::max_packet;
}

// Bytes on the wire for `size` bytes of payload: code, count byte and payload
// of each packet, and its one-byte acknowledgement.
std::size_t wire_bytes(std::size_t size) {
    return size + 3 * packet_count(size);
}

// ------------------------------------------------------------- the peers

// The wire at 115200 baud 8N1: 11,520 bytes a second, one direction at a
// time here as the exchange is stop-and-wait. The line is busy from the
// moment the first byte of a packet shows up (or from the end of the
// previous transmission, whichever is later) for the bytes' wire time;
// idle time the tool leaves between packets is thus charged to the run.
class PacedLine {
  public:
    static constexpr double bytes_per_second = 11520;

    // `n` bytes whose first one arrived at `seen`.
    void carry(Clock::time_point seen, std::size_t n) {
        busy_until_ = std::max(busy_until_, seen) + byte_time(n);
    }
    // Sleeps until the line has carried everything so far.
    void wait() const {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(busy_until_.time_since_epoch())
                .count();
        timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }

  private:
    static Clock::duration byte_time(std::size_t n) {
        return std::chrono::duration_cast<Clock::duration>(
            Seconds(static_cast<double>(n) / bytes_per_second));
    }
    Clock::time_point busy_until_{};
};

// The device's side of one packet train on the pty master: reads each
// packet whole (code, count byte, payload; the payload lengths follow from
// the section size) and acknowledges it at once, or, with a paced line, once
// the packet and then the acknowledgement have had their wire time.
void serve_packets(int master, std::size_t size, PacedLine* line) {
    Byte buffer[2 + protocol::max_packet];
    for (std::size_t pos = 0; pos < size; pos += protocol::max_packet) {
        const std::size_t payload = std::min(protocol::max_packet, size - pos);
        read_exact(master, buffer, 1);
        const auto seen = Clock::now();
        read_exact(master, buffer + 1, 1 + payload);
        if (buffer[0] != protocol::packet_code || buffer[1] != payload / 4) {
            fail("the peer got a malformed packet");
        }
        if (line != nullptr) {
            line->carry(seen, 2 + payload);
            line->carry(seen, 1);  // the acknowledgement follows straight on
            line->wait();
        }
        write_all(master, &protocol::packet_ack, 1);
    }
}

// A pty whose slave is open raw for the minimal loop.
struct RawPty {
    test::Pty pty;
    int fd = -1;
    RawPty() {
        fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            fail("cannot open " + pty.slave_path());
        }
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    ~RawPty() { close(fd); }
};

// The floor: the same bytes in the same three writes per packet, and the
// same one-byte acknowledgement read with a plain blocking read.
void minimal_loop(int fd, ByteView data) {
    for (std::size_t pos = 0; pos < data.size(); pos += protocol::max_packet) {
        const std::size_t psize = std::min(protocol::max_packet, data.size() - pos);
        const Byte code = protocol::packet_code;
        const auto count = static_cast<Byte>(psize / 4);
        write_all(fd, &code, 1);
        write_all(fd, &count, 1);
        write_all(fd, data.data() + pos, psize);
        Byte ack = 0;
        read_exact(fd, &ack, 1);
        if (ack != protocol::packet_ack) {
            fail("the minimal loop got a wrong acknowledgement");
        }
    }
}

// Runs `transfer` against a peer serving `master`; returns its wall time.
double against_peer(int master, PacedLine* line, const std::function<void()>& transfer) {
    std::thread peer =
        device_thread([master, line] { serve_packets(master, section().size(), line); });
    const auto start = Clock::now();
    transfer();
    const double elapsed = since(start);
    peer.join();
    return elapsed;
}

void send_section(SerialPort& sp) {
    QuietStderr quiet;
    if (Error err = send_blob(sp, section())) {
        fail("send_blob: " + err.text());
    }
}

void open_port(SerialPort& sp, const std::string& path) {
    if (Error err = sp.Open(path, 115200, section_timeout)) {
        fail("cannot open " + path + ": " + err.text());
    }
}

// ------------------------------------------------------------ the figures

// One timed figure: its value in each round, and the limit of that round.
struct Figure {
    std::string name;
    std::string unit;    // of the values, e.g. "ms"
    std::string target;  // as printed
    std::string limit;   // what the value is set against, as printed
    bool worst = false;  // the run's figure is its worst round, not the median
    bool higher_is_worse = true;
    double bound = 0;  // the target as a number; NaN for information only
    std::vector<double> rounds;
    double pooled = NAN;  // when set, the run's figure, taken over all rounds' samples

    double value() const {
        if (!std::isnan(pooled)) {
            return pooled;
        }
        if (rounds.empty()) {
            return NAN;
        }
        return worst ? *std::max_element(rounds.begin(), rounds.end()) : median(rounds);
    }
    bool informative() const { return std::isnan(bound); }
    bool met() const { return informative() || value() <= bound; }
};

std::vector<Figure> figures;

Figure& figure(const std::string& name) {
    for (Figure& f : figures) {
        if (f.name == name) {
            return f;
        }
    }
    fail("no figure " + name);
}

void print_rows(const std::vector<std::vector<std::string>>& cells) {
    std::vector<std::size_t> width(cells.front().size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            width[i] = std::max(width[i], line[i].size());
        }
    }
    for (std::size_t n = 0; n < cells.size(); ++n) {
        std::string text = "|";
        for (std::size_t i = 0; i < cells[n].size(); ++i) {
            text += " " + cells[n][i] + std::string(width[i] - cells[n][i].size(), ' ') + " |";
        }
        std::printf("%s\n", text.c_str());
        if (n == 0) {
            text = "|";
            for (std::size_t w : width) {
                text += std::string(w + 2, '-') + "|";
            }
            std::printf("%s\n", text.c_str());
        }
    }
    std::printf("\n");
}

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

std::string spread(const std::vector<double>& v, const char* fmt) {
    if (v.empty()) {
        return "-";
    }
    return format(fmt, *std::min_element(v.begin(), v.end())) + " - " +
           format(fmt, *std::max_element(v.begin(), v.end()));
}

// The machine's floor: one stop-and-wait round trip of a full packet over a
// pty, from the minimal loop, per round.
std::vector<double> floor_round_trip_us;
// The same on the mocked machine, per round (see mocked_round_trip_s()).
std::vector<double> mocked_round_trip_us;

void print_figures() {
    std::printf(
        "\nFloor (raw round trip of a 512-byte packet and its acknowledgement over a pty,\n"
        "minimal loop): median %.1f us, rounds %s us\n\n",
        median(floor_round_trip_us), spread(floor_round_trip_us, "%.1f").c_str());
    std::printf(
        "Floor on the mocked machine (the same minimal loop as a process of its own\n"
        "under umockdev's preload, as the program runs in the whole run): median\n"
        "%.1f us, rounds %s us\n\n",
        median(mocked_round_trip_us), spread(mocked_round_trip_us, "%.1f").c_str());
    std::vector<std::vector<std::string>> cells{
        {"figure", "run's figure", "rounds (min - max)", "limit", "target", "met?"}};
    for (const Figure& f : figures) {
        const char* fmt = f.unit == "ratio" ? "%.4f" : f.unit == "%" ? "%.2f" : "%.1f";
        const std::string unit = f.unit == "ratio" ? "" : " " + f.unit;
        const char* how = !std::isnan(f.pooled) ? " (all rounds' samples)"
                          : f.worst             ? " (worst round)"
                                                : " (median of rounds)";
        cells.push_back({f.name + how, format(fmt, f.value()) + unit, spread(f.rounds, fmt) + unit,
                         f.limit, f.target,
                         f.informative() ? "(info)"
                         : f.met()       ? "yes"
                                         : "NO"});
    }
    print_rows(cells);
}

// ---------------------------------------------------------- packet exchange

// One round of the exchange: tool and minimal loop alternate, so that drifts
// of the machine hit both alike. Returns the round's medians in seconds.
std::pair<double, double> exchange_round(SerialPort& sp, test::Pty& tool_pty, RawPty& floor_pty) {
    std::vector<double> floor, tool;
    for (int i = 0; i < options.exchange_rounds; ++i) {
        const auto run_tool = [&] {
            tool.push_back(against_peer(tool_pty.master(), nullptr, [&] { send_section(sp); }));
        };
        if (i % 2 == 0) {
            run_tool();
        }
        floor.push_back(against_peer(floor_pty.pty.master(), nullptr,
                                     [&] { minimal_loop(floor_pty.fd, section()); }));
        if (i % 2 == 1) {
            run_tool();
        }
    }
    return {median(tool), median(floor)};
}

// The transfer over the paced line, and the minimal loop over the same kind
// of paced line, alternating. Worst of each, seconds.
std::pair<double, double> paced_round(SerialPort& sp, test::Pty& pty, RawPty& floor_pty,
                                      int round) {
    double tool = 0, floor = 0;
    for (int i = 0; i < options.paced_runs; ++i) {
        const auto run_tool = [&] {
            PacedLine line;
            tool = std::max(tool, against_peer(pty.master(), &line, [&] { send_section(sp); }));
        };
        if ((round + i) % 2 == 0) {
            run_tool();
        }
        PacedLine line;
        floor = std::max(floor, against_peer(floor_pty.pty.master(), &line,
                                             [&] { minimal_loop(floor_pty.fd, section()); }));
        if ((round + i) % 2 == 1) {
            run_tool();
        }
    }
    return {tool, floor};
}

// ----------------------------------------------------------- the whole run

// A started program whose standard output is read line by line as it comes,
// each line with the time it arrived; standard error goes to /dev/null.
struct TimedLine {
    Clock::time_point at;
    std::string text;
};

struct MeasuredRun {
    double wall = 0;  // s
    double cpu = 0;   // s, user + system
    long max_rss_kib = 0;
    int status = -1;
    Clock::time_point start;
    long voluntary = 0, involuntary = 0;  // context switches, all threads
    std::string calls;                    // measured_run's count line, if counted
    std::vector<TimedLine> lines;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string temp_path() {
    char name[] = "/tmp/fwu-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        fail("mkstemp failed");
    }
    close(fd);
    return name;
}

extern "C" char** environ;

// `argv` under measured_run, with `env` added for it alone.
MeasuredRun run_measured(std::vector<std::string> argv, const std::vector<std::string>& env,
                         bool count) {
    const std::string stats = temp_path();
    std::vector<std::string> full{FWU_MEASURED_RUN};
    if (count) {
        full.push_back("--count");
    }
    full.push_back(stats);
    full.insert(full.end(), env.begin(), env.end());
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : full) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fail("cannot start measured_run");
    }
    MeasuredRun run;
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const auto now = Clock::now();
        partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
            run.lines.push_back({now, partial.substr(0, end)});
            partial.erase(0, end + 1);
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long long wall_ns = 0, user_us = 0, system_us = 0, start_ns = 0;
    std::istringstream text(slurp(stats));
    if (!(text >> wall_ns >> user_us >> system_us >> run.max_rss_kib >> run.status >> start_ns >>
          run.voluntary >> run.involuntary)) {
        fail("measured_run reported nothing");
    }
    std::getline(text, run.calls);  // rest of the first line
    std::getline(text, run.calls);
    unlink(stats.c_str());
    run.wall = static_cast<double>(wall_ns) * 1e-9;
    run.cpu = static_cast<double>(user_us + system_us) * 1e-6;
    run.start = Clock::time_point(std::chrono::nanoseconds(start_ns));
    return run;
}

std::size_t packets_of(std::size_t bytes) {
    return (bytes + protocol::max_packet - 1) / protocol::max_packet;
}

std::size_t run_packets() {
    const FirmWare& fw = carried();
    return packets_of(fw.fwupdater_data.size()) + packets_of(fw.maincode_data.size()) +
           packets_of(fw.fpgacore_data.size());
}

// What the protocol makes every run wait, whatever the tool does: the 1 s
// pause after each pass, in each probe two drains, each at least 0.1 s of
// quiet and then the 100 ms pause before the port is opened again, and the
// stop-and-wait round trip of every data packet at this machine's floor.
constexpr double pass_pause_s = 1.0;
constexpr double drain_waits_s = 0.1 + 0.1;
constexpr double probe_waits_s = 2 * drain_waits_s;

// One part of the whole run's timeline: from one mark to the next, and the
// mandated waits in it.
struct Part {
    std::string name;
    double seconds = 0;
    double mandated = 0;
    double excess() const { return seconds - mandated; }
};

struct WholeRun {
    MeasuredRun run;
    double imposed = 0;
    double share() const { return run.wall - imposed; }
    std::vector<Part> parts;
};

// Marks: the program's output lines and the device's events, each the first
// one with that text at or after the previous mark.
class Timeline {
  public:
    void add(Clock::time_point at, std::string what) { marks_.push_back({at, std::move(what)}); }
    void sort() {
        std::stable_sort(marks_.begin(), marks_.end(),
                         [](const TimedLine& a, const TimedLine& b) { return a.at < b.at; });
    }
    // The next mark whose text starts with `prefix`, after the cursor.
    Clock::time_point next(const std::string& prefix) {
        for (; cursor_ < marks_.size(); ++cursor_) {
            if (marks_[cursor_].text.rfind(prefix, 0) == 0) {
                return marks_[cursor_++].at;
            }
        }
        fail("the timeline has no mark " + prefix);
    }

  private:
    std::vector<TimedLine> marks_;
    std::size_t cursor_ = 0;
};

double between(Clock::time_point a, Clock::time_point b) {
    return Seconds(b - a).count();
}

// The parts of a run that found the device in its main application and then
// in its updater, from its output and the device's events.
std::vector<Part> take_apart(const MeasuredRun& run, const std::vector<TimedLine>& events,
                             double round_trip_s) {
    Timeline t;
    for (const TimedLine& line : run.lines) {
        t.add(line.at, "out " + line.text);
    }
    for (const TimedLine& event : events) {
        t.add(event.at, "dev " + event.text);
    }
    t.sort();
    const FirmWare& fw = carried();
    const double trains[3] = {
        static_cast<double>(packets_of(fw.fwupdater_data.size())) * round_trip_s,
        static_cast<double>(packets_of(fw.maincode_data.size())) * round_trip_s,
        static_cast<double>(packets_of(fw.fpgacore_data.size())) * round_trip_s};
    std::vector<Part> parts;
    auto mark = run.start;
    const auto to = [&](const std::string& name, const std::string& prefix, double mandated) {
        const auto at = t.next(prefix);
        parts.push_back({name, between(mark, at), mandated});
        mark = at;
    };
    to("process start, dynamic linking (fork to first line)", "out firmware leng", 0);
    to("image check, first port list", "out Found port", 0);
    for (const char* program : {"main", "updater"}) {
        const std::string prompt = std::string("dev prompt ") + program;
        to("probe: first open, drain 1, reopen, request", prompt, drain_waits_s);
        to("probe: answer, drain 2, reopen, request", prompt, drain_waits_s);
        to("probe: prompt answered and read", std::string("out port: ") + "", 0);
        if (std::string(program) == "main") {
            to("self-update command and echo, start code", "dev start 0", 0);
            to("packet train, fwupdater (against the floor)", "dev mac 0", trains[0]);
            to("MAC acknowledged, finish code", "dev finish", 0);
            to("close and join, pass pause, port list", "out Found port", pass_pause_s);
        } else {
            to("hello and reply, start code", "dev start 1", 0);
            to("packet train, main code (against the floor)", "dev mac 1", trains[1]);
            to("MAC acknowledged, next start code", "dev start 2", 0);
            to("packet train, fpga core (against the floor)", "dev mac 2", trains[2]);
            to("MAC acknowledged, finish, ack, switch sequence", "dev switch", 0);
        }
    }
    const auto end = run.start + std::chrono::duration_cast<Clock::duration>(Seconds(run.wall));
    parts.push_back({"close and join, pass pause, exit", between(mark, end), pass_pause_s});
    return parts;
}

int count_lines_starting(const std::vector<TimedLine>& lines, const std::string& prefix) {
    int count = 0;
    for (const TimedLine& line : lines) {
        count += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// One complete run of the real program against the simulated device on a
// mocked machine, as the black-box tests set it up, with a device that is
// back at once after each restart and starts in its main application.
WholeRun whole_run(double round_trip_s, bool count) {
    std::optional<OnDeviceCpu> device_side(std::in_place);
    test::MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    test::SimConfig config;
    config.program = test::Program::main_app;
    config.expected = carried();
    config.restart_time = 0ms;
    // A device answers a request at once; the simulated one has to look for
    // the reopened slave, and every look it waits for is charged to the run.
    config.reopen_poll = 200us;
    config.on_presence = [&machine](bool present) {
        if (present) {
            machine.restore("ttyACM0");
        } else {
            machine.hide("ttyACM0");
        }
    };
    std::vector<TimedLine> events;
    events.reserve(64);
    config.on_event = [&events](const std::string& event) {
        if (event.rfind("packet ", 0) != 0) {
            events.push_back({Clock::now(), event});
        }
    };
    test::SimDevice device(machine.master_fd(path), std::move(config));
    device_side.reset();
    WholeRun whole;
    whole.run = run_measured({FWU_PROGRAM}, machine.child_env(), count);
    device.stop();
    if (whole.run.status != 0 || device.violated() || device.restarts() != 2 ||
        device.program() != test::Program::main_app) {
        fail("the whole run did not complete the update");
    }
    // Each probe prints "Found port"; each pass that finds the device visits
    // it ("port: ... - main app" / "- updater"). The device is back long
    // before the next pass, so every pass here is a visit.
    const int probes = count_lines_starting(whole.run.lines, "Found port: ");
    const int passes = count_lines_starting(whole.run.lines, "port: ");
    if (passes != 2 || probes != passes) {
        fail("the whole run took another path than two visits");
    }
    whole.imposed = passes * pass_pause_s + probes * probe_waits_s +
                    static_cast<double>(run_packets()) * round_trip_s;
    whole.parts = take_apart(whole.run, events, round_trip_s);
    return whole;
}

// ------------------------------------------------------------- time-outs

std::vector<double> timeout_overshoots(SerialPort& sp) {
    constexpr double expected = 0.5 + 0.1;  // the time-out, then the pause before reopening
    std::vector<double> overshoot;
    for (int i = 0; i < options.timeout_samples; ++i) {
        const auto start = Clock::now();
        const auto res = sp.Read(1);
        const double t = since(start);
        if (res.err || !res.data.empty()) {
            fail("the silent line gave something");
        }
        overshoot.push_back(t - expected);
    }
    return overshoot;
}

double load_image_ms = 0;

// ---------------------------------------------------------------- rounds

double mocked_round_trip_s();

struct WholeRunTotals {
    std::vector<std::vector<Part>> parts;  // per run
    std::vector<double> wall;
};
WholeRunTotals whole_totals;

void timed_rounds() {
    figures = {
        {"packet exchange: send_blob / minimal loop, 180 packets",
         "ratio",
         "<= 1.10",
         "minimal loop, same round",
         false,
         true,
         1.10,
         {}},
        {"paced line at 115200 8N1: send_blob / minimal loop",
         "ratio",
         "<= 1.01",
         "minimal loop, same paced line, same round",
         true,
         true,
         1.01,
         {}},
        {"paced line: send_blob / wire time",
         "ratio",
         "(info)",
         "8.0045 s wire time",
         true,
         true,
         NAN,
         {}},
        {"paced line: minimal loop / wire time (its floor)",
         "ratio",
         "(info)",
         "8.0045 s wire time",
         true,
         true,
         NAN,
         {}},
        {"whole run: tool's own share",
         "ms",
         "<= 50 ms",
         "wall - imposed waits (mocked machine's floor)",
         false,
         true,
         50,
         {}},
        {"whole run: CPU time / wall", "%", "<= 2 %", "wall", true, true, 2, {}},
        {"whole run: peak resident memory", "MiB", "<= 8 MiB", "8 MiB", true, true, 8, {}},
        {"time-out: Read(1), readto 0.5, overshoot p99",
         "ms",
         "<= 15 ms",
         "600 ms",
         true,
         true,
         15,
         {}},
        {"time-out: Read(1), readto 0.5, overshoot median",
         "ms",
         "(info)",
         "600 ms",
         false,
         true,
         NAN,
         {}},
    };
    RawPty floor_pty;
    test::Pty tool_pty;
    SerialPort exchange_sp;
    open_port(exchange_sp, tool_pty.slave_path());
    test::Pty timeout_pty;
    SerialPort timeout_sp;
    if (Error err = timeout_sp.Open(timeout_pty.slave_path(), 115200, 0.5)) {
        fail("cannot open the pty: " + err.text());
    }
    const double wire =
        static_cast<double>(wire_bytes(section().size())) / PacedLine::bytes_per_second;
    std::vector<double> all_overshoots;
    for (int r = 0; r < options.rounds; ++r) {
        std::fprintf(stderr, "round %d of %d\n", r + 1, options.rounds);
        const auto [tool, floor] = exchange_round(exchange_sp, tool_pty, floor_pty);
        const double round_trip = floor / static_cast<double>(packets_of(section().size()));
        floor_round_trip_us.push_back(round_trip * 1e6);
        const double mocked_round_trip = mocked_round_trip_s();
        mocked_round_trip_us.push_back(mocked_round_trip * 1e6);
        figure("packet exchange: send_blob / minimal loop, 180 packets")
            .rounds.push_back(tool / floor);
        const auto [paced_tool, paced_floor] = paced_round(exchange_sp, tool_pty, floor_pty, r);
        figure("paced line at 115200 8N1: send_blob / minimal loop")
            .rounds.push_back(paced_tool / paced_floor);
        figure("paced line: send_blob / wire time").rounds.push_back(paced_tool / wire);
        figure("paced line: minimal loop / wire time (its floor)")
            .rounds.push_back(paced_floor / wire);
        std::vector<double> shares;
        double cpu = 0, rss = 0;
        for (int i = 0; i < options.whole_runs; ++i) {
            const WholeRun w = whole_run(mocked_round_trip, false);
            shares.push_back(w.share() * 1e3);
            cpu = std::max(cpu, w.run.cpu / w.run.wall * 100);
            rss = std::max(rss, static_cast<double>(w.run.max_rss_kib) / 1024);
            whole_totals.parts.push_back(w.parts);
            whole_totals.wall.push_back(w.run.wall);
        }
        figure("whole run: tool's own share").rounds.push_back(median(shares));
        figure("whole run: CPU time / wall").rounds.push_back(cpu);
        figure("whole run: peak resident memory").rounds.push_back(rss);
        const std::vector<double> overshoot = timeout_overshoots(timeout_sp);
        all_overshoots.insert(all_overshoots.end(), overshoot.begin(), overshoot.end());
        Figure& p99 = figure("time-out: Read(1), readto 0.5, overshoot p99");
        p99.rounds.push_back(percentile(overshoot, 99) * 1e3);
        p99.pooled = percentile(all_overshoots, 99) * 1e3;
        figure("time-out: Read(1), readto 0.5, overshoot median")
            .rounds.push_back(median(overshoot) * 1e3);
    }
}

// ------------------------------------------------------------- the counts

std::string per(long long n, double of) {
    return format("%.2f", static_cast<double>(n) / of);
}

// System calls and context switches of the sending thread over one
// exchange of the section: the tool's send_blob against the minimal loop.
void count_exchange() {
    std::printf(
        "Counted: one exchange of the main-code section (180 packets), the sending\n"
        "thread alone (perf counters on raw_syscalls:sys_enter; switches from\n"
        "getrusage(RUSAGE_THREAD)):\n\n");
    RawPty floor_pty;
    test::Pty tool_pty;
    SerialPort sp;
    open_port(sp, tool_pty.slave_path());
    const double packets = static_cast<double>(packets_of(section().size()));
    struct Count {
        std::vector<std::pair<std::string, long long>> calls;
        long long total = 0;
        long voluntary = 0, involuntary = 0;
    };
    const auto count = [&](int master, const std::function<void()>& transfer) {
        Count c;
        SyscallCount calls(SyscallCount::Scope::calling_thread, exchange_calls());
        if (!calls.problem().empty()) {
            return c;
        }
        std::thread peer =
            device_thread([master] { serve_packets(master, section().size(), nullptr); });
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        calls.start();
        transfer();
        calls.stop();
        getrusage(RUSAGE_THREAD, &after);
        peer.join();
        c.calls = calls.by_call();
        c.total = calls.total();
        c.voluntary = after.ru_nvcsw - before.ru_nvcsw;
        c.involuntary = after.ru_nivcsw - before.ru_nivcsw;
        return c;
    };
    // Once each to warm up, then counted.
    (void)count(tool_pty.master(), [&] { send_section(sp); });
    const Count tool = count(tool_pty.master(), [&] { send_section(sp); });
    const Count floor =
        count(floor_pty.pty.master(), [&] { minimal_loop(floor_pty.fd, section()); });
    if (tool.calls.empty()) {
        std::printf("  not counted: %s\n\n",
                    SyscallCount(SyscallCount::Scope::calling_thread, {}).problem().c_str());
        return;
    }
    std::vector<std::vector<std::string>> cells{
        {"per packet", "send_blob", "minimal loop (floor)", "difference"}};
    cells.push_back({"system calls", per(tool.total, packets), per(floor.total, packets),
                     per(tool.total - floor.total, packets)});
    for (std::size_t i = 0; i < tool.calls.size(); ++i) {
        const long long t = tool.calls[i].second, f = floor.calls[i].second;
        if (t == 0 && f == 0) {
            continue;
        }
        cells.push_back(
            {"  " + tool.calls[i].first, per(t, packets), per(f, packets), per(t - f, packets)});
    }
    cells.push_back({"voluntary context switches", per(tool.voluntary, packets),
                     per(floor.voluntary, packets),
                     per(tool.voluntary - floor.voluntary, packets)});
    cells.push_back({"involuntary context switches", per(tool.involuntary, packets),
                     per(floor.involuntary, packets),
                     per(tool.involuntary - floor.involuntary, packets)});
    print_rows(cells);
}

std::map<std::string, long long> parse_calls(const std::string& line) {
    std::map<std::string, long long> calls;
    std::istringstream in(line);
    for (std::string field; in >> field;) {
        const auto eq = field.find('=');
        if (eq != std::string::npos && field.rfind("problem", 0) != 0) {
            calls[field.substr(0, eq)] = std::atoll(field.c_str() + eq + 1);
        }
    }
    return calls;
}

// The parts that can be run alone, each under the mock and without it.
struct PartFigure {
    double median_us = NAN, min_us = NAN, max_us = NAN;
    double calls = -1;
    double switches = -1;
};

PartFigure run_part(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{FWU_PARTS};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full_env = env;
    full_env.push_back(std::string(tracepoint_id_variable) + "=" + syscall_tracepoint_id());
    test::Process child(argv, full_env);
    const test::ProcessResult result = child.wait(std::chrono::minutes(2));
    PartFigure p;
    std::istringstream in(result.out);
    if (result.exit_status != 0 ||
        !(in >> p.median_us >> p.min_us >> p.max_us >> p.calls >> p.switches)) {
        fail("fwu_parts " + args.front() + " failed: " + result.err);
    }
    return p;
}

// A packet train in a process of its own ("train": send_blob; "loop": the
// minimal loop) against a peer in this process that acknowledges each
// packet on `master`. Times are per packet.
PartFigure train_apart(const std::string& what, const std::string& path, int master,
                       const std::vector<std::string>& env, int repeats) {
    std::thread peer = device_thread([master, repeats] {
        // Until the child has opened the slave, the master reports a hang-up.
        for (int waited = 0; waited < 20000; ++waited) {
            pollfd fds{master, POLLIN, 0};
            if (poll(&fds, 1, 0) >= 0 && (fds.revents & POLLHUP) == 0) {
                break;
            }
            std::this_thread::sleep_for(500us);
        }
        try {
            for (int i = 0; i < repeats + 2; ++i) {
                serve_packets(master, section().size(), nullptr);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "peer: %s\n", e.what());  // the child's failure follows
        }
    });
    PartFigure p;
    try {
        p = run_part({what, path, std::to_string(repeats)}, env);
    } catch (...) {
        peer.detach();
        throw;
    }
    peer.join();
    const double packets = static_cast<double>(packets_of(section().size()));
    p.median_us /= packets;
    p.min_us /= packets;
    p.max_us /= packets;
    p.calls /= packets;
    p.switches /= packets;
    return p;
}

// The floor of a packet train on the mocked machine: the minimal loop as a
// process of its own under umockdev's preload, as the program runs in the
// whole run. Seconds per packet.
double mocked_round_trip_s() {
    std::optional<OnDeviceCpu> device_side(std::in_place);
    test::MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    device_side.reset();
    return train_apart("loop", path, machine.master_fd(path), machine.child_env(), 10).median_us *
           1e-6;
}

// Process start: fork to exit of the program answering --version, which
// touches no port, timed from outside, under the preload and without.
PartFigure start_cost(const std::vector<std::string>& env) {
    std::vector<double> us;
    PartFigure p;
    for (int i = 0; i < options.parts_repeats; ++i) {
        const MeasuredRun run = run_measured({FWU_PROGRAM, "--version"}, env, i == 0);
        if (i == 0) {
            p.calls = static_cast<double>(parse_calls(run.calls)["total"]);
            p.switches = static_cast<double>(run.voluntary + run.involuntary);
        } else {
            us.push_back(run.wall * 1e6);
        }
    }
    p.median_us = median(us);
    p.min_us = *std::min_element(us.begin(), us.end());
    p.max_us = *std::max_element(us.begin(), us.end());
    return p;
}

void count_and_take_apart() {
    // ---- the whole run, counted
    const double round_trip_s = median(floor_round_trip_us) * 1e-6;
    const WholeRun counted = whole_run(round_trip_s, true);
    const auto calls = parse_calls(counted.run.calls);
    const double passes = 2;
    std::printf(
        "Counted: one whole run (2 passes, 415 packets), the program and all its\n"
        "threads (perf counters inherited through measured_run; wake-ups are the\n"
        "voluntary context switches from wait4's rusage):\n\n");
    if (calls.empty()) {
        std::printf("  not counted: %s\n\n", counted.run.calls.c_str());
    } else {
        std::vector<std::vector<std::string>> cells{
            {"whole run", "count", "per pass", "per packet"}};
        const auto row = [&](const std::string& name, long long n) {
            cells.push_back({name, std::to_string(n), per(n, passes),
                             per(n, static_cast<double>(run_packets()))});
        };
        row("system calls", calls.at("total"));
        std::vector<std::pair<long long, std::string>> sorted;
        for (const auto& [name, n] : calls) {
            if (name != "total" && n > 0) {
                sorted.emplace_back(n, name);
            }
        }
        std::sort(sorted.rbegin(), sorted.rend());
        for (const auto& [n, name] : sorted) {
            row("  " + name, n);
        }
        row("wake-ups (voluntary switches)", counted.run.voluntary);
        row("preemptions (involuntary switches)", counted.run.involuntary);
        print_rows(cells);
    }

    // ---- the parts alone, under the mock and without it
    std::printf(
        "Parts timed alone (%d repetitions each; median [min - max] us beyond the\n"
        "mandated waits; system calls and switches of one repetition), under\n"
        "umockdev's preload as in the whole run, and without it on a plain pty:\n\n",
        options.parts_repeats);
    std::optional<OnDeviceCpu> device_side(std::in_place);
    test::MockedMachine machine;
    const std::string mocked_path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    device_side.reset();
    test::Pty plain;
    const std::string n = std::to_string(options.parts_repeats);
    const std::string drains = std::to_string(std::max(3, options.parts_repeats / 4));
    struct Row {
        std::string name;
        PartFigure mocked, own;
    };
    std::vector<Row> rows{
        {"process start, image check, exit (firmware_updater --version)",
         start_cost(machine.child_env()), start_cost({})},
        {"port list (udev enumeration)", run_part({"list", n}, machine.child_env()), PartFigure{}},
        {"open with configuration, then close (Line)",
         run_part({"open", mocked_path, n}, machine.child_env()),
         run_part({"open", plain.slave_path(), n}, {})},
        {"SerialPort Open then Close (first open, watchdog start, stop, join)",
         run_part({"session", mocked_path, n}, machine.child_env()),
         run_part({"session", plain.slave_path(), n}, {})},
        {"drain on a silent line beyond its 0.2 s (firing, close, reopen)",
         run_part({"drain", mocked_path, drains}, machine.child_env()),
         run_part({"drain", plain.slave_path(), drains}, {})},
        {"packet train, per packet: minimal loop, a process of its own",
         train_apart("loop", mocked_path, machine.master_fd(mocked_path), machine.child_env(),
                     options.parts_repeats),
         train_apart("loop", plain.slave_path(), plain.master(), {}, options.parts_repeats)},
        {"packet train, per packet: send_blob, a process of its own",
         train_apart("train", mocked_path, machine.master_fd(mocked_path), machine.child_env(),
                     options.parts_repeats),
         train_apart("train", plain.slave_path(), plain.master(), {}, options.parts_repeats)},
    };
    const auto show = [](const PartFigure& p) {
        if (std::isnan(p.median_us)) {
            return std::string("-");
        }
        return format("%.2f", p.median_us) + " [" + format("%.2f", p.min_us) + " - " +
               format("%.2f", p.max_us) + "]";
    };
    const auto count_text = [](const PartFigure& p) {
        const char* fmt = p.calls < 100 ? "%.2f" : "%.0f";
        return p.calls < 0 ? std::string("-")
                           : format(fmt, p.calls) + " / " + format("%.2f", p.switches);
    };
    std::vector<std::vector<std::string>> cells{
        {"part", "under the mock, us", "calls / switches", "without, us", "calls / switches"}};
    for (const Row& r : rows) {
        cells.push_back(
            {r.name, show(r.mocked), count_text(r.mocked), show(r.own), count_text(r.own)});
    }
    print_rows(cells);

    // ---- the timeline of the timed whole runs
    std::printf(
        "The whole run taken apart (timed runs above, %zu of them; each part from one\n"
        "mark to the next: the program's output lines as they arrived, the device's\n"
        "events as it logged them; ms, median [min - max]):\n\n",
        whole_totals.parts.size());
    std::vector<std::vector<std::string>> timeline{
        {"part", "measured", "mandated", "beyond the mandated", "(min - max)"}};
    const std::size_t count = whole_totals.parts.front().size();
    std::vector<double> sum_excess(whole_totals.parts.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> seconds, excess;
        for (std::size_t k = 0; k < whole_totals.parts.size(); ++k) {
            const Part& p = whole_totals.parts[k][i];
            seconds.push_back(p.seconds * 1e3);
            excess.push_back(p.excess() * 1e3);
            sum_excess[k] += p.excess() * 1e3;
        }
        const Part& p = whole_totals.parts.front()[i];
        timeline.push_back({p.name, format("%.2f", median(seconds)),
                            format("%.1f", p.mandated * 1e3), format("%.2f", median(excess)),
                            spread(excess, "%.2f")});
    }
    timeline.push_back({"all parts", format("%.1f", median(whole_totals.wall) * 1e3), "",
                        format("%.2f", median(sum_excess)), spread(sum_excess, "%.2f")});
    print_rows(timeline);
}

void load_image(benchmark::State& state) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        auto fw = parse_firmware(embedded_image(), quiet);
        benchmark::DoNotOptimize(fw);
    }
    std::fclose(quiet);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(embedded_image().size()));
}

// Reads the time per iteration of load_image from the reporter.
class QuietReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                load_image_ms =
                    run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1
                                                 : run.time_unit == benchmark::kMicrosecond ? 1e-3
                                                 : run.time_unit == benchmark::kNanosecond  ? 1e-6
                                                                                            : 1e3);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

bool take_option(const char* arg, const char* name, int& value) {
    const std::string prefix = std::string("--") + name + "=";
    if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) {
        return false;
    }
    value = std::max(1, std::atoi(arg + prefix.size()));
    return true;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
    using namespace fwu::bench;
    std::vector<char*> rest{argv[0]};
    std::string cpus = std::thread::hardware_concurrency() >= 2 ? "0,1" : "none";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpus=", 7) == 0) {
            cpus = argv[i] + 7;
            continue;
        }
        if (!take_option(argv[i], "rounds", options.rounds) &&
            !take_option(argv[i], "exchange_rounds", options.exchange_rounds) &&
            !take_option(argv[i], "paced_runs", options.paced_runs) &&
            !take_option(argv[i], "whole_runs", options.whole_runs) &&
            !take_option(argv[i], "timeout_samples", options.timeout_samples) &&
            !take_option(argv[i], "parts_repeats", options.parts_repeats)) {
            rest.push_back(argv[i]);
        }
    }
    if (cpus != "none" && std::sscanf(cpus.c_str(), "%d,%d", &tool_cpu, &device_cpu) != 2) {
        std::fprintf(stderr, "--cpus takes TOOL,DEVICE (CPU numbers) or none\n");
        return 2;
    }
    pin_to(tool_cpu);
    // The connections opened here wait as the program's do (see its main()).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) {
        return 2;
    }
    benchmark::RegisterBenchmark("load_image", load_image)->Unit(benchmark::kMicrosecond);
    QuietReporter reporter;
    bool all_met = true;
    try {
        benchmark::RunSpecifiedBenchmarks(&reporter);
        timed_rounds();
        figures.push_back({"load: parse_firmware of the carried image",
                           "ms",
                           "< 2 ms",
                           "2 ms",
                           false,
                           true,
                           2,
                           {load_image_ms}});
        print_figures();
        for (const Figure& f : figures) {
            all_met = all_met && f.met();
        }
        count_exchange();
        count_and_take_apart();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return all_met ? 0 : 1;
}
