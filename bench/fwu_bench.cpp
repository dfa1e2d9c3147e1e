// The tool's performance figures, each set against the limit it is held to,
// with the limit taken in the same run. docs/performance.md says what each
// figure means and what it is compared with; scripts/bench runs this program.
//
// Own options (the usual --benchmark_* ones work too):
//   --exchange_rounds=N   rounds of the packet exchange (default 30)
//   --paced_runs=N        transfers over the paced line (default 1, 8 s each)
//   --whole_runs=N        complete runs of the program (default 5, ~3 s each)
//   --timeout_samples=N   timed-out reads (default 60, 0.6 s each)
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <memory>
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
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sim_device.h"

namespace fwu::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

struct Options {
    int exchange_rounds = 30;
    int paced_runs = 1;
    int whole_runs = 5;
    int timeout_samples = 60;
};
Options options;

// ---------------------------------------------------------------- the table

struct Row {
    std::string figure;
    std::string measured;
    std::string limit;
    std::string share;
    std::string target;
    bool met = false;
};
std::vector<Row> rows;

// Records a row; a benchmark that runs again replaces its own rows.
void record(Row row) {
    for (Row& r : rows) {
        if (r.figure == row.figure) {
            r = std::move(row);
            return;
        }
    }
    rows.push_back(std::move(row));
}

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

void print_table() {
    const std::vector<std::string> head{"figure",      "measured", "limit",
                                        "ratio/share", "target",   "met?"};
    std::vector<std::vector<std::string>> cells{head};
    for (const Row& r : rows) {
        cells.push_back({r.figure, r.measured, r.limit, r.share, r.target, r.met ? "yes" : "NO"});
    }
    std::vector<std::size_t> width(head.size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            width[i] = std::max(width[i], line[i].size());
        }
    }
    std::printf("\n");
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

// Standard error goes to /dev/null while one of these lives (send_blob's dots).
class QuietStderr {
  public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_;
};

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
    std::thread peer(serve_packets, master, section().size(), line);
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

// ---------------------------------------------------------- the benchmarks

// One stop-and-wait round trip of a full packet at this machine's floor, from
// the minimal loop of packet_exchange (0 until that has run).
double floor_round_trip_s = 0;

std::size_t packets_of(std::size_t bytes) {
    return (bytes + 511) / 512;
}

void packet_exchange(benchmark::State& state) {
    RawPty floor_pty;
    test::Pty tool_pty;
    SerialPort sp;
    open_port(sp, tool_pty.slave_path());
    std::vector<double> floor, tool;
    bool tool_first = false;
    for (auto _ : state) {
        // Alternating the order keeps drifts of the machine out of the ratio.
        tool_first = !tool_first;
        double t = 0, f = 0;
        if (tool_first) {
            t = against_peer(tool_pty.master(), nullptr, [&] { send_section(sp); });
        }
        f = against_peer(floor_pty.pty.master(), nullptr,
                         [&] { minimal_loop(floor_pty.fd, section()); });
        if (!tool_first) {
            t = against_peer(tool_pty.master(), nullptr, [&] { send_section(sp); });
        }
        tool.push_back(t);
        floor.push_back(f);
        state.SetIterationTime(t);
    }
    const double ratio = median(tool) / median(floor);
    floor_round_trip_s = median(floor) / static_cast<double>(packets_of(section().size()));
    state.counters["floor_ms"] = median(floor) * 1e3;
    state.counters["ratio"] = ratio;
    record({"packet exchange: send_blob, 180 packets (median)",
            format("%.2f ms", median(tool) * 1e3),
            format("%.2f ms (minimal loop)", median(floor) * 1e3), format("%.3f", ratio), "<= 1.10",
            ratio <= 1.10});
}

void paced_line(benchmark::State& state) {
    test::Pty pty;
    SerialPort sp;
    open_port(sp, pty.slave_path());
    const double wire =
        static_cast<double>(wire_bytes(section().size())) / PacedLine::bytes_per_second;
    std::vector<double> times;
    for (auto _ : state) {
        PacedLine line;
        const double t = against_peer(pty.master(), &line, [&] { send_section(sp); });
        times.push_back(t);
        state.SetIterationTime(t);
    }
    const double worst = *std::max_element(times.begin(), times.end());
    state.counters["wire_s"] = wire;
    state.counters["ratio"] = worst / wire;
    record({"paced line: send_blob at 115200 8N1 (worst)", format("%.4f s", worst),
            format("%.4f s (wire time)", wire), format("%.4f", worst / wire), "<= 1.01",
            worst / wire <= 1.01});
}

struct MeasuredRun {
    double wall = 0;  // s
    double cpu = 0;   // s, user + system
    long max_rss_kib = 0;
    int status = -1;
    std::string out;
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

// The real program, under measured_run, with `env` added for it alone.
MeasuredRun run_program(const std::vector<std::string>& env) {
    const std::string stats = temp_path();
    std::vector<std::string> argv{FWU_MEASURED_RUN, stats};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"--", FWU_PROGRAM});
    test::Process child(argv);
    const test::ProcessResult result = child.wait(std::chrono::minutes(2));
    if (result.timed_out) {
        fail("the measured run did not end");
    }
    MeasuredRun run;
    long long wall_ns = 0, user_us = 0, system_us = 0;
    std::istringstream line(slurp(stats));
    if (!(line >> wall_ns >> user_us >> system_us >> run.max_rss_kib >> run.status)) {
        fail("measured_run reported nothing");
    }
    run.wall = static_cast<double>(wall_ns) * 1e-9;
    run.cpu = static_cast<double>(user_us + system_us) * 1e-6;
    run.out = result.out;
    unlink(stats.c_str());
    return run;
}

int count_lines_starting(const std::string& text, const std::string& prefix) {
    int count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// What the protocol makes every run wait, whatever the tool does: the 1 s
// pause after each pass, in each probe two drains, each at least 0.1 s of
// quiet and then the 100 ms pause before the port is opened again, and the
// stop-and-wait round trip of every data packet, at the floor that the
// minimal loop of packet_exchange measured on this machine in this run.
constexpr double pass_pause_s = 1.0;
constexpr double probe_waits_s = 2 * (0.1 + 0.1);

void whole_run(benchmark::State& state) {
    struct Sample {
        double wall, imposed, trains, cpu, round_trips;
        double share() const { return wall - imposed; }
    };
    std::vector<Sample> samples;
    long max_rss_kib = 0;
    for (auto _ : state) {
        // As the black-box tests set it up, with a device that is back at once
        // after each restart.
        test::MockedMachine machine;
        const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
        test::SimConfig config;
        config.program = test::Program::main_app;
        config.expected = carried();
        config.restart_time = 0ms;
        config.on_presence = [&machine](bool present) {
            if (present) {
                machine.restore("ttyACM0");
            } else {
                machine.hide("ttyACM0");
            }
        };
        // The device's side of each section, from its start code to its MAC.
        std::vector<Clock::time_point> starts, macs;
        config.on_event = [&starts, &macs](const std::string& event) {
            if (event.rfind("start ", 0) == 0) {
                starts.push_back(Clock::now());
            } else if (event.rfind("mac ", 0) == 0) {
                macs.push_back(Clock::now());
            }
        };
        test::SimDevice device(machine.master_fd(path), std::move(config));
        const MeasuredRun run = run_program(machine.child_env());
        device.stop();
        if (run.status != 0 || device.violated() || device.restarts() != 2 ||
            device.program() != test::Program::main_app) {
            state.SkipWithError("the run did not complete the update");
            return;
        }
        // Each probe prints "Found port"; each pass that finds the device
        // visits it ("port: ... - main app" / "- updater"). A pass without the
        // device would leave no line, but the device is back long before the
        // tool's next pass, so every pass here is a visit.
        const int probes = count_lines_starting(run.out, "Found port: ");
        const int passes = count_lines_starting(run.out, "port: ");
        if (passes != 2 || probes != passes || starts.size() != 3 || macs.size() != 3) {
            state.SkipWithError("the run took another path than two visits");
            return;
        }
        double trains = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            trains += Seconds(macs[i] - starts[i]).count();
        }
        const FirmWare fw = carried();
        const std::size_t packets = packets_of(fw.fwupdater_data.size()) +
                                    packets_of(fw.maincode_data.size()) +
                                    packets_of(fw.fpgacore_data.size());
        const double round_trips = static_cast<double>(packets) * floor_round_trip_s;
        samples.push_back({run.wall, passes * pass_pause_s + probes * probe_waits_s + round_trips,
                           trains, run.cpu / run.wall, round_trips});
        max_rss_kib = std::max(max_rss_kib, run.max_rss_kib);
        state.SetIterationTime(run.wall);
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.share() < b.share(); });
    const Sample& mid = samples[(samples.size() - 1) / 2];
    const Sample& worst = samples.back();
    state.counters["share_ms"] = mid.share() * 1e3;
    state.counters["worst_share_ms"] = worst.share() * 1e3;
    const bool floor_known = floor_round_trip_s > 0;
    record(
        {"whole run: tool's own share (median)", format("%.4f s wall", mid.wall),
         format(floor_known ? "%.4f s (imposed waits)" : "%.4f s (imposed waits, no packet floor)",
                mid.imposed),
         format("%.1f ms", mid.share() * 1e3), "<= 50 ms", mid.share() <= 0.050});
    record({"whole run: tool's own share (worst)", format("%.4f s wall", worst.wall),
            format("%.4f s (imposed waits)", worst.imposed), format("%.1f ms", worst.share() * 1e3),
            "(info)", true});
    record({"whole run: of the imposed waits, 415 packet round trips at the floor",
            format("%.1f ms", mid.round_trips * 1e3),
            format("%.1f us a round trip (minimal loop)", floor_round_trip_s * 1e6),
            format("%.1f ms", mid.round_trips * 1e3), "(info)", true});
    record({"whole run: the 3 sections' packet trains as the device saw them (median run)",
            format("%.1f ms", mid.trains * 1e3), "415 packets through the simulated device",
            format("%.1f ms", mid.trains * 1e3), "(info)", true});
    double cpu_worst = 0;
    const Sample* heaviest = &samples.front();
    for (const Sample& s : samples) {
        if (s.cpu >= cpu_worst) {
            cpu_worst = s.cpu;
            heaviest = &s;
        }
    }
    state.counters["cpu_percent"] = cpu_worst * 100;
    state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib);
    record({"whole run: CPU time / wall (worst)",
            format("%.1f ms CPU", cpu_worst * heaviest->wall * 1e3),
            format("%.4f s (wall)", heaviest->wall), format("%.2f %%", cpu_worst * 100), "<= 2 %",
            cpu_worst <= 0.02});
    record({"whole run: peak resident memory (max)",
            format("%.2f MiB", static_cast<double>(max_rss_kib) / 1024), "8 MiB",
            format("%.2f", static_cast<double>(max_rss_kib) / 8192), "<= 8 MiB",
            max_rss_kib <= 8192});
}

void timeout_precision(benchmark::State& state) {
    test::Pty pty;
    SerialPort sp;
    if (Error err = sp.Open(pty.slave_path(), 115200, 0.5)) {
        fail("cannot open the pty: " + err.text());
    }
    constexpr double expected = 0.5 + 0.1;  // the time-out, then the pause before reopening
    std::vector<double> overshoot;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto res = sp.Read(1);
        const double t = since(start);
        if (res.err || !res.data.empty()) {
            state.SkipWithError("the silent line gave something");
            return;
        }
        overshoot.push_back(t - expected);
        state.SetIterationTime(t);
    }
    const double p50 = median(overshoot);
    const double p99 = percentile(overshoot, 99);
    state.counters["overshoot_p50_ms"] = p50 * 1e3;
    state.counters["overshoot_p99_ms"] = p99 * 1e3;
    record({"time-out: Read(1), readto 0.5, overshoot median",
            format("%.1f ms", (expected + p50) * 1e3), "600 ms (0.5 s + 100 ms)",
            format("+%.2f ms", p50 * 1e3), "(info)", true});
    record({"time-out: Read(1), readto 0.5, overshoot p99",
            format("%.1f ms", (expected + p99) * 1e3), "600 ms (0.5 s + 100 ms)",
            format("+%.2f ms", p99 * 1e3), "<= 15 ms", p99 <= 0.015});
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
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.benchmark_name().rfind("load_image", 0) == 0 && !run.error_occurred &&
                run.run_type == Run::RT_Iteration) {
                const double ms =
                    run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1
                                                 : run.time_unit == benchmark::kMicrosecond ? 1e-3
                                                 : run.time_unit == benchmark::kNanosecond  ? 1e-6
                                                                                            : 1e3);
                record({"load: parse_firmware of the carried image", format("%.3f ms", ms), "2 ms",
                        format("%.3f", ms / 2), "< 2 ms", ms < 2});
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
    for (int i = 1; i < argc; ++i) {
        if (!take_option(argv[i], "exchange_rounds", options.exchange_rounds) &&
            !take_option(argv[i], "paced_runs", options.paced_runs) &&
            !take_option(argv[i], "whole_runs", options.whole_runs) &&
            !take_option(argv[i], "timeout_samples", options.timeout_samples)) {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) {
        return 2;
    }
    using benchmark::kMillisecond;
    benchmark::RegisterBenchmark("packet_exchange", packet_exchange)
        ->Iterations(options.exchange_rounds)
        ->UseManualTime()
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark("paced_line", paced_line)
        ->Iterations(options.paced_runs)
        ->UseManualTime()
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark("whole_run", whole_run)
        ->Iterations(options.whole_runs)
        ->UseManualTime()
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark("timeout_precision", timeout_precision)
        ->Iterations(options.timeout_samples)
        ->UseManualTime()
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark("load_image", load_image)->Unit(benchmark::kMicrosecond);

    TableReporter reporter;
    try {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    print_table();
    for (const Row& r : rows) {
        if (!r.met) {
            return 1;
        }
    }
    return 0;
}
