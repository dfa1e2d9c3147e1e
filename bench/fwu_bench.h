#pragma once

// fwu_bench, room by room: each figure is measured in a file named for it,
//   exchange.cpp     the packet exchange against the minimal loop
//   paced_line.cpp   the same transfer over a line paced at 115200 baud
//   whole_run.cpp    complete runs of the real program, and their timeline
//   timeouts.cpp     how late a read's time-out ends it
//   counts.cpp       system calls and context switches, counted
//   parts.cpp        parts of a whole run timed alone, with and without the mock
//   load.cpp         the image check
// around the harness (harness.h) and the rig declared here (rig.cpp), which
// they share. fwu_bench.cpp runs them in rounds and prints the figures.
// docs/performance.md says what each figure means.
//
// Everything runs on the main thread except the device's side of each
// exchange, which runs on threads of its own (device_thread()). Failures
// throw (fail()).

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.h"
#include "harness.h"
#include "image/firmware.h"
#include "link/serial_port.h"
#include "support/measured_run.h"
#include "support/packet_train.h"
#include "support/pty.h"

namespace fwu::bench {

// ---------------------------------------------------------------- the rig

struct Options {
    int rounds = 5;
    int exchange_rounds = 30;
    int paced_runs = 1;
    int whole_runs = 3;
    int timeout_samples = 20;
    int parts_repeats = 20;
};
extern Options options;

// Where the two ends of every exchange run. The tool's side (the main
// thread, the connections' watchdogs, the programs started) keeps to one CPU
// and the device's side (peers, the simulated device, umockdev's ioctl
// thread) to another: left to the scheduler, the two ends sometimes share a
// CPU and sometimes not, and a round trip then takes 11 or 50-110 us by
// chance. That lottery, not the tool, was most of the spread between runs.
// -1: not pinned.
extern int tool_cpu, device_cpu;
void pin_to(int cpu);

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

// The carried image as the program loads it, and its main-code section:
// 91,672 bytes, 180 packets, the train every exchange figure sends.
const FirmWare& carried();
ByteView section();
std::size_t packets_of(std::size_t bytes);
// The data packets of a whole run: 39 + 180 + 196.
std::size_t run_packets();

// Runs `transfer` against a peer that serves one train of the section on
// `master` (see test::serve_packets); returns the transfer's wall time.
double against_peer(int master, const std::function<void()>& transfer,
                    const test::PacketHook& on_packet = {});

// send_blob of the section over `sp`, its dots to /dev/null.
void send_section(SerialPort& sp);
// `sp` opened on `path` at 115200 with the sections' read time-out.
void open_port(SerialPort& sp, const std::string& path);

// `argv` under fwu_measured_run, with `env` added.
test::MeasuredRun run_measured(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, bool count);

// ---------------------------------------------------------------- the rooms

// exchange.cpp
class PacketExchange {
  public:
    PacketExchange();
    // One round: --exchange_rounds trains of the tool and of the minimal
    // loop, alternating.
    void round();
    // Time added a packet (against its budget), and the ratio beside it.
    std::vector<Figure> figures() const;
    // The machine's floor in each round: the minimal loop's round trip, s.
    const std::vector<double>& floor_round_trips() const { return floor_s_; }

  private:
    test::Pty tool_pty_;
    test::RawPty floor_pty_;
    SerialPort sp_;
    std::vector<double> added_us_, ratio_, floor_s_;
};

// paced_line.cpp
class PacedLine {
  public:
    PacedLine();
    void round(int round);
    std::vector<Figure> figures() const;

  private:
    test::Pty tool_pty_;
    test::RawPty floor_pty_;
    SerialPort sp_;
    std::vector<double> tool_floor_, tool_wire_, floor_wire_;
};

// whole_run.cpp
//
// One part of a whole run's timeline: from one mark to the next, and the
// mandated waits in it.
struct Part {
    std::string name;
    double seconds = 0;
    double mandated = 0;
    double excess() const { return seconds - mandated; }
};

struct WholeRun {
    test::MeasuredRun run;
    double imposed = 0;  // s: the waits the protocol makes every run wait
    double share() const { return run.wall - imposed; }
    std::vector<Part> parts;
};

// One complete run of the real program against the simulated device on a
// mocked machine, its data packets charged `round_trip_s` each.
WholeRun whole_run(double round_trip_s, bool count);

class WholeRuns {
  public:
    // --whole_runs runs, their packets at the mocked machine's floor.
    void round(double mocked_round_trip_s);
    // The tool's share, its CPU (less umockdev's preload, `preload_cpu_s`
    // a run) and its peak memory.
    std::vector<Figure> figures(double preload_cpu_s) const;
    // Every run taken apart, part by part.
    void print_timeline() const;

  private:
    struct Round {
        std::vector<double> share, cpu, wall, rss_mib;
    };
    std::vector<Round> rounds_;
    std::vector<std::vector<Part>> parts_;  // per run
    std::vector<double> wall_;              // per run
};

// timeouts.cpp
class TimeOuts {
  public:
    TimeOuts();
    void round();
    std::vector<Figure> figures() const;

  private:
    test::Pty pty_;
    SerialPort sp_;
    std::vector<double> all_;
    std::vector<double> p99_ms_, median_ms_;
};

// counts.cpp
void count_exchange();
void count_whole_run(double round_trip_s);

// parts.cpp
//
// The floor of a packet train on the mocked machine: the minimal loop as a
// process of its own under umockdev's preload, as the program runs in the
// whole run. Seconds a packet.
double mocked_round_trip_s();

class Parts {
  public:
    // Every part, --parts_repeats times, under the mock and without it.
    void measure();
    // What umockdev's preload adds to a whole run's CPU time, s: the parts'
    // CPU under the mock less without it, times how often a run does each.
    double preload_cpu_s() const { return preload_cpu_s_; }
    void print() const;

  private:
    struct PartFigure {
        double median_us = NAN, min_us = NAN, max_us = NAN;
        double calls = -1, switches = -1;
        double cpu_us = NAN;  // CPU time of one repetition
    };
    struct Row {
        std::string name;
        PartFigure mocked, own;
        // How often a whole run does this part, its preload share taken out
        // of the run's CPU time; negative: shown, but left with the tool.
        int per_run = 0;
    };
    static PartFigure run_part(const std::vector<std::string>& args,
                               const std::vector<std::string>& env);
    static PartFigure train_apart(const std::string& what, const std::string& path, int master,
                                  const std::vector<std::string>& env, int repeats);
    static PartFigure start_cost(const std::vector<std::string>& env);
    friend double mocked_round_trip_s();

    std::vector<Row> rows_;
    double preload_cpu_s_ = 0;
};

// load.cpp: the image check, timed by Google Benchmark (its flags are
// passed on by main()).
Figure image_load();

}  // namespace fwu::bench
