// The tool's performance through the kernel's real USB serial driver, in the
// test guest (tests/guest), each figure against a limit taken in the same run
// in the same guest. scripts/bench-real-driver runs it; docs/performance.md
// says what each figure means.
//
//   usb_guest_bench [--rounds=N] [--runs=N] [--host-pty-share-ms=X]
//   usb_guest_bench --host [--runs=N]
//
// In the guest (root, the gadget of tests/guest/init unbound):
//   - packet exchange: send_blob of the main-code section (180 packets) over
//     a SerialPort on /dev/ttyACM0 against a minimal stop-and-wait loop of
//     raw write()s and read()s over the same link, N rounds (default 20);
//   - whole runs of the real program against the simulated device, N of
//     them (default 5) through cdc_acm and as many over a pty on a mocked
//     machine, each with its share above the imposed waits.
// With --host, only the whole runs over a pty, on this machine: the same
// work without emulation. Its median share, passed back as
// --host-pty-share-ms, gives what emulation costs: the pty share in the guest
// minus that.
//
// Rounds, medians and the table come from the benchmarks' shared harness
// (harness.h), the peer and the minimal loop from the test support
// (support/packet_train.h), as in fwu_bench.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "image/embedded.h"
#include "image/firmware.h"
#include "link/serial_port.h"
#include "protocol/catalogue.h"
#include "protocol/transfer.h"
#include "quiet_stderr.h"
#include "support/expected_output.h"
#include "support/mocked_machine.h"
#include "support/packet_train.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::bench {
namespace {

using namespace std::chrono_literals;

const FirmWare& carried() {
    static const FirmWare fw = test::carried_firmware();
    return fw;
}

ByteView section() {
    return carried().maincode_data;
}

std::size_t packets_of(std::size_t bytes) {
    return (bytes + protocol::max_packet - 1) / protocol::max_packet;
}

// ------------------------------------------------------- packet exchange

// The device's side acknowledges each packet at once (test::serve_packets).
template <typename Transfer>
double against_peer(int peer_fd, Transfer transfer) {
    std::thread peer([peer_fd] { test::serve_packets(peer_fd, section().size()); });
    const auto start = Clock::now();
    transfer();
    const double elapsed = since(start);
    peer.join();
    return elapsed;
}

struct Exchange {
    Spread tool, floor;
    std::vector<double> ratios;  // per round
    double round_trip_s;         // the floor's, per packet
};

// send_blob through a SerialPort and the minimal loop through a raw
// descriptor of the same port, in alternating order, against one peer.
Exchange packet_exchange(const std::string& port, int peer_fd, int rounds) {
    SerialPort sp;
    if (Error err = sp.Open(port, 115200, 0.5)) {
        fail("cannot open " + port + ": " + err.text());
    }
    const test::RawPort raw(port);
    std::vector<double> tool, floor, ratios;
    for (int i = 0; i < rounds; ++i) {
        const auto send = [&] {
            QuietStderr quiet;
            if (Error err = send_blob(sp, section())) {
                fail("send_blob: " + err.text());
            }
        };
        const auto loop = [&] { test::minimal_loop(raw.fd(), section()); };
        double t = 0, f = 0;
        if (i % 2 == 0) {
            t = against_peer(peer_fd, send);
            f = against_peer(peer_fd, loop);
        } else {
            f = against_peer(peer_fd, loop);
            t = against_peer(peer_fd, send);
        }
        tool.push_back(t);
        floor.push_back(f);
        ratios.push_back(t / f);
    }
    sp.Close();
    const Spread fs = spread_of(floor);
    return {spread_of(tool), fs, ratios,
            fs.median / static_cast<double>(packets_of(section().size()))};
}

// The minimal loop alone over a pty: the packet floor of the pty runs.
double pty_round_trip(int rounds) {
    test::RawPty pty;
    std::vector<double> floor;
    for (int i = 0; i < rounds; ++i) {
        floor.push_back(
            against_peer(pty.master(), [&] { test::minimal_loop(pty.fd(), section()); }));
    }
    return median(floor) / static_cast<double>(packets_of(section().size()));
}

// One Open and Close of a SerialPort on `path`: the open with its line
// configuration, exclusivity and watchdog, as every probe does three times.
Spread open_close(const std::string& path, int samples) {
    std::vector<double> v;
    for (int i = 0; i < samples; ++i) {
        SerialPort sp;
        const auto start = Clock::now();
        if (Error err = sp.Open(path, 115200, 1)) {
            fail("cannot open " + path + ": " + err.text());
        }
        sp.Close();
        v.push_back(since(start));
    }
    return spread_of(v);
}

// ------------------------------------------------------------- whole runs

int count_lines_starting(const std::string& text, const std::string& prefix) {
    int count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

// What the protocol makes every run wait whatever the tool does: the 1 s
// pause after each pass; in each probe two drains, each at least 0.1 s of
// quiet and then the 100 ms pause before the reopen; and one stop-and-wait
// round trip per data packet at the floor measured on the same link.
constexpr double pass_pause_s = 1.0;
constexpr double probe_waits_s = 2 * (0.1 + 0.1);

struct WholeRun {
    double wall, imposed, cpu;
    double away = 0;  // how long the device was off the list at its first restart
    int empty_passes = 0;
    double share() const { return wall - imposed; }
};

// The real program under fwu_measured_run, which reports its wall and CPU
// time; its stdout comes back through `out`.
WholeRun measured(const std::vector<std::string>& env, double round_trip_s) {
    char stats_path[] = "/tmp/fwu-bench-XXXXXX";
    const int stats_fd = mkstemp(stats_path);
    if (stats_fd < 0) {
        fail("mkstemp");
    }
    close(stats_fd);
    std::vector<std::string> argv{FWU_MEASURED_RUN, stats_path};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("--");
    argv.push_back(FWU_PROGRAM);
    const test::ProcessResult result = test::run_process(argv, 60s);
    std::ifstream in(stats_path);
    long long wall_ns = 0, user_us = 0, sys_us = 0, rss = 0;
    int status = -1;
    in >> wall_ns >> user_us >> sys_us >> rss >> status;
    unlink(stats_path);
    if (result.timed_out || status != 0) {
        fail("the program did not complete the update");
    }
    // Each probe prints "Found port"; each pass that finds the device visits
    // it. The device is back long before the next pass, so every pass is a
    // visit; a pass without it would print nothing and show as a share of a
    // second or more.
    const int probes = count_lines_starting(result.out, "Found port: ");
    const int passes = count_lines_starting(result.out, "port: ");
    if (passes != 2 || probes != 2) {
        fail("the run took another path than two visits:\n" + result.out);
    }
    const FirmWare& fw = carried();
    const std::size_t packets = packets_of(fw.fwupdater_data.size()) +
                                packets_of(fw.maincode_data.size()) +
                                packets_of(fw.fpgacore_data.size());
    const double imposed = passes * pass_pause_s + probes * probe_waits_s +
                           static_cast<double>(packets) * round_trip_s;
    return {static_cast<double>(wall_ns) * 1e-9, imposed,
            static_cast<double>(user_us + sys_us) * 1e-6};
}

void check_device(const test::SimDevice& device) {
    if (device.violated() || device.restarts() != 2 ||
        device.program() != test::Program::main_app) {
        fail("the device did not see a clean update");
    }
}

test::SimConfig config() {
    test::SimConfig c;
    c.program = test::Program::main_app;
    c.expected = carried();
    c.restart_time = 0ms;
    return c;
}

// As the black-box tests set it up: a mocked machine, the device on a pty,
// back at once after each restart.
WholeRun pty_run(double round_trip_s) {
    test::MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    test::SimConfig c = config();
    c.on_presence = [&machine](bool present) {
        if (present) {
            machine.restore("ttyACM0");
        } else {
            machine.hide("ttyACM0");
        }
    };
    test::SimDevice device(machine.master_fd(path), std::move(c));
    const WholeRun run = measured(machine.child_env(), round_trip_s);
    device.stop();
    check_device(device);
    return run;
}

// Through cdc_acm: the device on the gadget, a restart a real re-enumeration.
// That takes the device off the list for a while even with a restart time of
// 0: the time from its unplug to its port being listed again. When that is
// longer than the pause after the pass, the program's next pass finds no
// device and the run takes one more pass a second: imposed too.
WholeRun usb_run(double round_trip_s) {
    test::SimConfig c = config();
    std::vector<Clock::time_point> restarts, plugs;
    std::mutex times;
    c.on_event = [&](const std::string& event) {
        std::lock_guard guard(times);
        if (event.rfind("restart ", 0) == 0) {
            restarts.push_back(Clock::now());
        } else if (event.rfind("plugged ", 0) == 0) {
            plugs.push_back(Clock::now());
        }
    };
    test::SimDevice device(std::make_unique<test::GadgetPort>(), std::move(c));
    if (!device.wait_for_event("plugged ttyACM0", 20s)) {
        fail("the device's port is not listed as ttyACM0");
    }
    WholeRun run = measured({}, round_trip_s);
    {
        std::lock_guard guard(times);
        if (restarts.empty() || plugs.size() < 2) {
            fail("the device did not come back after its first restart");
        }
        run.away = Seconds(plugs[1] - restarts[0]).count();
    }
    run.empty_passes = static_cast<int>(run.away / pass_pause_s);
    run.imposed += run.empty_passes * pass_pause_s;
    // The last restart re-enumerates after the program has ended.
    for (int i = 0; i < 2000 && device.restarts() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    device.stop();
    check_device(device);
    test::gadget::host_port_gone(10s);
    return run;
}

template <typename Run>
std::vector<WholeRun> runs(int n, Run run) {
    std::vector<WholeRun> all;
    for (int i = 0; i < n; ++i) {
        all.push_back(run());
    }
    return all;
}

Spread shares(const std::vector<WholeRun>& all) {
    std::vector<double> v;
    for (const auto& r : all) {
        v.push_back(r.share());
    }
    return spread_of(v);
}

// ------------------------------------------------------------------ table

struct Row {
    std::string figure, measured, limit, ratio, target;
    bool met;
};

void print(const std::vector<Row>& rows) {
    std::vector<std::vector<std::string>> cells{
        {"figure", "measured", "limit", "ratio/share", "target", "met?"}};
    for (const auto& r : rows) {
        cells.push_back({r.figure, r.measured, r.limit, r.ratio, r.target, r.met ? "yes" : "NO"});
    }
    print_table(cells);
}

std::string ms_spread(const Spread& s) {
    return format("%.1f ms ", s.median * 1e3) + format("(%.1f-", s.low * 1e3) +
           format("%.1f)", s.high * 1e3);
}

int run(int argc, char** argv) {
    int rounds = 20;
    int whole = 5;
    bool host = false;
    bool have_host_share = false;
    double host_pty_share_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        } else if (a.rfind("--runs=", 0) == 0) {
            whole = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--host-pty-share-ms=", 0) == 0) {
            host_pty_share_ms = std::atof(a.c_str() + 20);
            have_host_share = true;
        } else if (a == "--host") {
            host = true;
        } else {
            fail("unknown argument " + a);
        }
    }

    if (host) {
        const Spread s = shares(runs(whole, [rt = pty_round_trip(rounds)] { return pty_run(rt); }));
        std::printf("host pty share: %s\n", ms_spread(s).c_str());
        std::printf("host_pty_share_ms=%.2f\n", s.median * 1e3);
        return 0;
    }

    std::vector<Row> rows;
    bool all_met = true;
    const auto record = [&](Row row) {
        all_met = all_met && row.met;
        rows.push_back(std::move(row));
    };

    // The link: the gadget plugged with a peer descriptor held on its side.
    std::optional<test::RawPort> peer(std::in_place, "/dev/ttyGS0");
    if (!test::gadget::bind() || test::gadget::host_port(20s) != "ttyACM0") {
        fail("the gadget's port is not listed as ttyACM0");
    }
    const Exchange ex = packet_exchange("/dev/ttyACM0", peer->fd(), rounds);
    const Spread usb_open = open_close("/dev/ttyACM0", rounds);
    test::gadget::unbind();
    peer.reset();
    test::gadget::host_port_gone(10s);

    const Spread ratio = spread_of(ex.ratios);
    const double r = ex.tool.median / ex.floor.median;
    record({"cdc_acm packet exchange: send_blob, 180 packets (median)", ms_spread(ex.tool),
            "minimal loop " + ms_spread(ex.floor),
            format("%.3f", r) + format(" (%.3f-", ratio.low) + format("%.3f)", ratio.high),
            "<= 1.10", r <= 1.10});

    const double pty_rt = pty_round_trip(rounds);
    Spread pty_open{};
    {
        test::Pty pty;
        pty_open = open_close(pty.slave_path(), rounds);
    }
    record({"guest: SerialPort Open + Close, cdc_acm (median, min-max)", ms_spread(usb_open),
            "pty " + ms_spread(pty_open), "", "(info)", true});
    const Spread pty = shares(runs(whole, [&] { return pty_run(pty_rt); }));
    const std::vector<WholeRun> usb_all = runs(whole, [&] { return usb_run(ex.round_trip_s); });
    const Spread usb = shares(usb_all);
    const WholeRun& first = usb_all[0];
    double cpu = 0;
    for (const auto& u : usb_all) {
        cpu = std::max(cpu, u.cpu);
    }

    record({"guest, pty: tool's own share (median, min-max)", ms_spread(pty),
            format("%.1f us a packet round trip (minimal loop)", pty_rt * 1e6), "", "(info)",
            true});
    std::string limit_text = "50 ms + emulation (no host figure)";
    double limit = 0.050;
    std::string target = "<= 50 ms";
    if (have_host_share) {
        const double emulation = pty.median - host_pty_share_ms * 1e-3;
        limit = 0.050 + std::max(0.0, emulation);
        limit_text = format("50 ms + %.1f ms emulation ", std::max(0.0, emulation) * 1e3) +
                     format("(guest pty %.1f ms - ", pty.median * 1e3) +
                     format("host pty %.1f ms)", host_pty_share_ms);
        target = format("<= %.1f ms", limit * 1e3);
    }
    record({"cdc_acm whole run: tool's own share (median, min-max)", ms_spread(usb), limit_text,
            format("%.1f ms", usb.median * 1e3), target, usb.median <= limit});
    const double trips = first.imposed - 2 * (pass_pause_s + probe_waits_s);
    record({"cdc_acm whole run: imposed waits, of which packet round trips",
            format("%.4f s", first.imposed),
            format("%.1f us a packet round trip (minimal loop)", ex.round_trip_s * 1e6),
            format("%.1f ms", trips * 1e3), "(info)", true});
    std::vector<double> away;
    int empty = 0;
    for (const auto& u : usb_all) {
        away.push_back(u.away);
        empty += u.empty_passes;
    }
    record({"cdc_acm whole run: device off the list at its restart (median, min-max)",
            ms_spread(spread_of(away)),
            format("%.0f empty passes counted as imposed, all runs", empty), "", "(info)", true});
    record({"cdc_acm whole run: CPU time (worst)", format("%.1f ms", cpu * 1e3), "", "", "(info)",
            true});
    print(rows);
    return all_met ? 0 : 1;
}

}  // namespace
}  // namespace fwu::bench

int main(int argc, char** argv) {
    try {
        return fwu::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb_guest_bench: %s\n", e.what());
        return 1;
    }
}
