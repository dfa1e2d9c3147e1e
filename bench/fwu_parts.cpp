// fwu_parts WHAT [PATH] N
//
// Times one part of the tool's whole run, N times over, in a process of its
// own, so that the benchmark can run it both under umockdev's preload (as
// the whole run is) and without it, and tell the mock's cost from the
// tool's. Prints one line:
//
//   <median us> <min us> <max us> <system calls per repetition> <switches per repetition>
//   <CPU us per repetition>
//
// The CPU time is the process's, all its threads, user and system, over the
// timed repetitions; with and without the preload, its difference is what
// the preload costs the part.
//
// WHAT is one of
//   nothing        an empty repetition: what the measuring itself costs
//   open PATH      Line::open at 115200 and Line::close: one open with its
//                  configuration and one close, as at a reopen
//   list           UdevPortEnumerator::list_ports(): one pass's port list
//   drain PATH     SerialPort::ResetBuff on a silent line, minus its two
//                  mandated waits (0.1 s of quiet and the 100 ms pause): the
//                  watchdog's firing latency, the close and the reopen
//   session PATH   SerialPort::Open and Close: first open, watchdog start,
//                  stop and join, close
//   train PATH     send_blob of the main-code section (180 packets) over a
//                  SerialPort; a peer must acknowledge the packets on the
//                  master side (N + 2 trains)
//   loop PATH      the same packets in a minimal loop on a raw descriptor:
//                  the floor of a packet train between two processes
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "image/embedded.h"
#include "image/firmware.h"
#include "link/line.h"
#include "link/serial_port.h"
#include "link/udev_port_enumerator.h"
#include "protocol/transfer.h"
#include "support/packet_train.h"
#include "support/syscall_count.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "fwu_parts: %s\n", why.c_str());
    std::exit(2);
}

long switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

double cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs `part` n times; `mandated` seconds of each are subtracted. `setup`
// runs once first, after the counters are in place, so that threads it
// starts are counted too.
void measure(
    int n, double mandated, const std::function<void()>& part,
    const std::function<void()>& setup = [] {}) {
    std::vector<double> us;
    fwu::test::SyscallCount calls(fwu::test::SyscallCount::Scope::inherited, {});
    setup();
    // Counted apart from the timed repetitions, which the counters would slow.
    part();
    calls.start();
    const long switches_before = switches();
    part();
    const long counted_switches = switches() - switches_before;
    calls.stop();
    const double cpu_before = cpu_us();
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        part();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() -
                     mandated * 1e6);
    }
    const double cpu = (cpu_us() - cpu_before) / n;
    const fwu::bench::Spread s = fwu::bench::spread_of(us);
    std::printf("%.1f %.1f %.1f %lld %ld %.1f\n", s.median, s.low, s.high,
                calls.problem().empty() ? calls.total() : -1LL, counted_switches, cpu);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        die("usage: fwu_parts WHAT [PATH] N");
    }
    const std::string what = argv[1];
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the program's main() does
    const int n = std::max(1, std::atoi(argv[argc - 1]));
    const std::string path = argc > 3 ? argv[2] : "";
    if (what == "nothing") {
        measure(n, 0, [] {});
    } else if (what == "open") {
        measure(n, 0, [&] {
            auto opened = fwu::Line::open(path, 115200);
            if (opened.error) {
                die("cannot open " + path + ": " + opened.error.text());
            }
            (void)opened.line->close();
        });
    } else if (what == "list") {
        measure(n, 0, [] {
            const auto list = fwu::UdevPortEnumerator().list_ports();
            if (list.error) {
                die("cannot list the ports: " + list.error.text());
            }
        });
    } else if (what == "drain") {
        fwu::SerialPort sp;
        measure(
            n, 0.2,
            [&] {
                if (fwu::Error err = sp.ResetBuff()) {
                    die("drain: " + err.text());
                }
            },
            [&] {
                if (fwu::Error err = sp.Open(path, 115200, 1.0)) {
                    die("cannot open " + path + ": " + err.text());
                }
            });
    } else if (what == "session") {
        measure(n, 0, [&] {
            fwu::SerialPort sp;
            if (fwu::Error err = sp.Open(path, 115200, 1.0)) {
                die("cannot open " + path + ": " + err.text());
            }
            sp.Close();
        });
    } else if (what == "train" || what == "loop") {
        std::FILE* quiet = std::fopen("/dev/null", "w");
        const auto fw = fwu::parse_firmware(fwu::embedded_image(), quiet);
        std::fclose(quiet);
        if (!fw) {
            die("the carried image does not load");
        }
        const fwu::ByteView data = fw->maincode_data;
        if (what == "train") {
            // The dots go where the whole run sends them, to /dev/null.
            const int saved_stderr = dup(STDERR_FILENO);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDERR_FILENO);
            ::close(null);
            fwu::SerialPort sp;
            measure(
                n, 0,
                [&] {
                    if (fwu::Error err = fwu::send_blob(sp, data)) {
                        die("send_blob: " + err.text());
                    }
                },
                [&] {
                    if (fwu::Error err = sp.Open(path, 115200, 0.5)) {
                        die("cannot open " + path + ": " + err.text());
                    }
                });
            dup2(saved_stderr, STDERR_FILENO);
            ::close(saved_stderr);
        } else {
            try {
                const fwu::test::RawPort port(path);
                measure(n, 0, [&] { fwu::test::minimal_loop(port.fd(), data); });
            } catch (const std::exception& e) {
                die(e.what());
            }
        }
    } else {
        die("unknown part " + what);
    }
    return 0;
}
