// The whole run: the real program against the simulated device on a mocked
// machine, as the black-box tests set it up, from its main application (two
// visits). Its own share is the wall time less what the protocol makes
// every run wait; its CPU is the run's less what umockdev's preload costs in
// it where that can be measured apart (parts.cpp: the start, the opens and
// the drains); its peak memory is its own. The timeline
// takes each run apart, from the program's output lines and the device's
// events.
#include <algorithm>
#include <optional>

#include "fwu_bench.h"
#include "support/mocked_machine.h"
#include "support/sim_device.h"

namespace fwu::bench {

namespace {

using namespace std::chrono_literals;
using test::TimedLine;

// What the protocol makes every run wait, whatever the tool does: the 1 s
// pause after each pass, in each probe two drains, each at least 0.1 s of
// quiet and then the 100 ms pause before the port is opened again, and the
// stop-and-wait round trip of every data packet at the mocked machine's
// floor.
constexpr double pass_pause_s = 1.0;
constexpr double drain_waits_s = 0.1 + 0.1;
constexpr double probe_waits_s = 2 * drain_waits_s;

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
std::vector<Part> take_apart(const test::MeasuredRun& run, const std::vector<TimedLine>& events,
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
        to("probe: prompt answered and read", "out port: ", 0);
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

}  // namespace

// The device is back at once after each restart and starts in its main
// application.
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

void WholeRuns::round(double mocked_round_trip_s) {
    Round r;
    for (int i = 0; i < options.whole_runs; ++i) {
        const WholeRun w = whole_run(mocked_round_trip_s, false);
        r.share.push_back(w.share() * 1e3);
        r.cpu.push_back(w.run.cpu);
        r.wall.push_back(w.run.wall);
        r.rss_mib.push_back(static_cast<double>(w.run.max_rss_kib) / 1024);
        parts_.push_back(w.parts);
        wall_.push_back(w.run.wall);
    }
    rounds_.push_back(r);
}

std::vector<Figure> WholeRuns::figures(double preload_cpu_s) const {
    std::vector<double> share, own_cpu, cpu, rss;
    for (const Round& r : rounds_) {
        share.push_back(median(r.share));
        // A run's CPU share, like its own share, moves with the machine's
        // hiccups (quiet runs elsewhere: worst rounds of 3.3-4.2 % beside
        // rounds of 1.0 %): each round gives the median of its runs, and the
        // run's figure is the median of the rounds, the worst round beside it.
        std::vector<double> own, all;
        for (std::size_t i = 0; i < r.cpu.size(); ++i) {
            own.push_back((r.cpu[i] - preload_cpu_s) / r.wall[i] * 100);
            all.push_back(r.cpu[i] / r.wall[i] * 100);
        }
        own_cpu.push_back(median(own));
        cpu.push_back(median(all));
        rss.push_back(*std::max_element(r.rss_mib.begin(), r.rss_mib.end()));
    }
    return {
        {.name = "whole run: tool's own share",
         .unit = "ms",
         .target = "<= 50 ms",
         .limit = "wall - imposed waits (mocked machine's floor)",
         .bound = 50,
         .rounds = share},
        {.name = "whole run: tool's CPU time / wall",
         .unit = "%",
         .target = "<= 2 %",
         .limit = format("wall; CPU less the preload's %.1f ms a run", preload_cpu_s * 1e3),
         .worst_beside = true,
         .bound = 2,
         .rounds = own_cpu},
        {.name = "whole run: CPU time / wall, preload included",
         .unit = "%",
         .target = "(info)",
         .limit = "wall",
         .worst_beside = true,
         .rounds = cpu},
        {.name = "whole run: peak resident memory",
         .unit = "MiB",
         .target = "<= 8 MiB",
         .limit = "8 MiB",
         .worst = true,
         .bound = 8,
         .rounds = rss},
    };
}

void WholeRuns::print_timeline() const {
    std::printf(
        "The whole run taken apart (timed runs above, %zu of them; each part from one\n"
        "mark to the next: the program's output lines as they arrived, the device's\n"
        "events as it logged them; ms, median [min - max]):\n\n",
        parts_.size());
    std::vector<std::vector<std::string>> timeline{
        {"part", "measured", "mandated", "beyond the mandated", "(min - max)"}};
    const std::size_t count = parts_.front().size();
    std::vector<double> sum_excess(parts_.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> seconds, excess;
        for (std::size_t k = 0; k < parts_.size(); ++k) {
            const Part& p = parts_[k][i];
            seconds.push_back(p.seconds * 1e3);
            excess.push_back(p.excess() * 1e3);
            sum_excess[k] += p.excess() * 1e3;
        }
        const Part& p = parts_.front()[i];
        timeline.push_back({p.name, format("%.2f", median(seconds)),
                            format("%.1f", p.mandated * 1e3), format("%.2f", median(excess)),
                            range_text(excess, "%.2f")});
    }
    timeline.push_back({"all parts", format("%.1f", median(wall_) * 1e3), "",
                        format("%.2f", median(sum_excess)), range_text(sum_excess, "%.2f")});
    print_table(timeline);
}

}  // namespace fwu::bench
