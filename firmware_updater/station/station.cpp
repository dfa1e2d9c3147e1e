#include "station/station.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "image/embedded.h"
#include "image/firmware.h"
#include "image/md5.h"
#include "link/discovery.h"
#include "link/udev_port_enumerator.h"
#include "run/run_record.h"
#include "station/board_loader.h"
#include "station/child_run.h"
#include "station/event_lines.h"
#include "station/output_queue.h"
#include "station/record_writer.h"
#include "station/service_notifier.h"
#include "station/shift_tally.h"
#include "station/station_feed.h"
#include "station/station_messages.h"
#include "station/station_state.h"
#include "station/unit_policy.h"
#include "version.h"

namespace fwu {

namespace {

using Clock = UnitPolicy::Clock;

// SIGINT, SIGTERM, SIGHUP (a closed terminal: a stop like the others) and
// SIGCHLD blocked and read from a descriptor for as long as it lives; the
// mask is restored after.
class SignalFd {
  public:
    explicit SignalFd(Error& error) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        sigaddset(&set_, SIGCHLD);
        if (sigprocmask(SIG_BLOCK, &set_, &old_) != 0) {
            error = Error::failure(std::string("cannot block signals: ") + std::strerror(errno));
            return;
        }
        blocked_ = true;
        fd_ = signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd_ < 0) {
            error = Error::failure(std::string("cannot read signals: ") + std::strerror(errno));
        }
    }
    ~SignalFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (blocked_) {
            sigprocmask(SIG_SETMASK, &old_, nullptr);
        }
    }
    SignalFd(const SignalFd&) = delete;
    SignalFd& operator=(const SignalFd&) = delete;
    int fd() const { return fd_; }

  private:
    sigset_t set_{}, old_{};
    bool blocked_ = false;
    int fd_ = -1;
};

// The exit status of a station that could not run: its own error, not a
// unit's.
constexpr int cannot_run = 3;
// Every unit updated, but some record line could not be written.
constexpr int records_not_written = 4;
// How often a board whose address is taken is tried again, while it is.
constexpr std::chrono::seconds board_retry{5};

struct Run {
    std::unique_ptr<ChildRun> child;
    std::string serial;  // as the port list gave it when the run was started
    StationFeed::Labels labels;
    bool announced = false;  // its "started" line is out
};

class Station {
  public:
    Station(const StationOptions& options, const PortEnumerator& enumerator,
            const SocketLocks& locks, DeviceMonitor* monitor)
        : options_(options),
          enumerator_(enumerator),
          locks_(locks),
          monitor_(options.watch ? monitor : nullptr),
          image_md5_(to_hex(md5(embedded_image()))) {}

    int run();

  private:
    // Queued for the writer (station/output_queue.h): never waits on stdout.
    void print(const EventLine& line) const { (void)output_->push(line); }
    // The event line of a device given no run, told to the feed as well.
    void held(const EventLine& line, StationFeed::Held why) {
        print(line);
        if (options_.feed != nullptr) {
            options_.feed->held(line.usb_path, line.serial, why, line.details.at(0),
                                free_at(line.usb_path));
        }
    }
    // Every run's end is counted here, for the state file, by the rules
    // the board counts by.
    void ended(const std::string& usb_path, const StationFeed::RunEnd& end) {
        tally_run_end(totals_, usb_path, end, std::chrono::system_clock::now());
        totals_changed_ = true;
        if (options_.feed != nullptr) {
            options_.feed->run_ended(usb_path, end);
        }
    }
    // When the socket will be free, on the wall clock, once the policy knows.
    std::optional<StationFeed::WallTime> free_at(const std::string& usb_path) const {
        const auto at = policy_.free_at(usb_path);
        if (!at) {
            return std::nullopt;
        }
        const Now n = now();
        return n.wall +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*at - n.steady);
    }
    void device_removed(const std::string& node);
    using Now = UnitPolicy::Now;
    static UnitPolicy::Now now() { return {Clock::now(), std::chrono::system_clock::now()}; }
    void restore();
    void save();
    void device_added(const PortInfo& port);
    // Carries out what the unit table decided; `node`, the port it was
    // decided for, if any.
    void act(const UnitPolicy::Decision& decision, const std::string* node);
    void start(const std::string& usb_path, const std::string& serial,
               const StationFeed::Labels& labels);
    void announce(Run& run);
    void finish(Run& run);
    void count_updated(bool recorded);
    void record_for(const ChildRun& child, RunResult result, const std::string& message);
    void rescan();
    void reap();
    void on_signals();
    int summary();
    std::string status_line() const;
    void try_board();
    bool board_down() const { return options_.board != nullptr && !options_.board->listening(); }

    const StationOptions& options_;
    RecordWriter records_{options_.record};  // the station's own lines, off its loop
    const PortEnumerator& enumerator_;
    const SocketLocks& locks_;
    DeviceMonitor* monitor_;
    const std::string image_md5_;
    UnitPolicy policy_;
    std::map<std::string, Run> runs_;  // by USB path, while running
    std::vector<std::string> failed_, interrupted_;
    int updated_ = 0;
    int not_recorded_ = 0;  // updated units whose record line could not be written
    int started_ = 0;       // runs started, or that could not be
    int signals_ = 0;
    int signal_fd_ = -1;
    // The totals over the station's restarts (with --state), for its board.
    StationFeed::Totals totals_;
    std::uint64_t saved_ = 0;  // the policy's generation last saved
    bool totals_changed_ = false;
    std::string save_problem_;        // the last one told, so that it is told once
    OutputQueue* output_ = nullptr;   // run()'s, for as long as it runs
    bool rescan_due_ = false;         // the port list is to be taken again
    std::string board_problem_;       // why the board is not served now, if it is not
    Clock::time_point board_try_at_;  // the next bind, while the board is down
};

std::string serial_of(const PortInfo& port) {
    return port.serial.value_or("");
}

// Local time as the event lines show it.
std::string local_time_text(std::chrono::system_clock::time_point when) {
    const std::string line = format_event({"", "", "", {}}, when);
    return line.substr(0, line.find('\t'));
}

// A run's labels by name, for the journal's FWU_LABELS.
std::string label_names(const StationFeed::Labels& labels) {
    std::string names = labels.retry ? "retry" : "";
    if (labels.again) {
        names += names.empty() ? "again" : " again";
    }
    return names;
}

// What a run's labels add to its "started" line.
std::string label_text(const StationFeed::Labels& labels) {
    std::string text;
    if (labels.retry) {
        text = "retry";
    }
    if (labels.again) {
        text += text.empty() ? "" : "; ";
        text +=
            "again: updated " + local_time_text(labels.again->at) + " on " + labels.again->usb_path;
    }
    return text;
}

void Station::restore() {
    if (options_.state.empty()) {
        return;
    }
    StationState state;
    if (const Error error = load_state(options_.state, state)) {
        tell(Severity::warning, error.text() + "; starting afresh");
        return;
    }
    policy_.restore(std::move(state.units));
    totals_ = std::move(state.totals);
    if (totals_.shift_started == StationFeed::WallTime{}) {
        totals_.shift_started = std::chrono::system_clock::now();  // the shift begins
        totals_changed_ = true;
    }
    if (options_.feed != nullptr) {
        options_.feed->restored(totals_);
    }
}

void Station::save() {
    if (options_.state.empty() || (policy_.generation() == saved_ && !totals_changed_)) {
        return;
    }
    saved_ = policy_.generation();
    totals_changed_ = false;
    // Only the last hour's update times are worth keeping.
    const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
    auto& times = totals_.updated_last_hour;
    times.erase(times.begin(), std::find_if(times.begin(), times.end(),
                                            [&](const auto& t) { return t >= hour_ago; }));
    const Error error = save_state(options_.state, {policy_.memory(), totals_});
    const std::string problem = error ? error.text() : "";
    if (problem != save_problem_ && !problem.empty()) {
        tell(Severity::error, "cannot keep the station's state: " + problem);
    }
    save_problem_ = problem;
}

void Station::device_added(const PortInfo& port) {
    if (!is_device_port(port)) {
        return;
    }
    const std::string serial = serial_of(port);
    if (options_.feed != nullptr) {
        options_.feed->seen(port.usb_path, serial);
    }
    act(policy_.device_added(port.usb_path, port.path, serial, now()), &port.path);
}

void Station::act(const UnitPolicy::Decision& decision, const std::string* node) {
    if (const auto& shared = decision.not_unique) {
        std::string sockets;
        for (const std::string& path : shared->usb_paths) {
            sockets += (sockets.empty() ? "" : " ") + path;
        }
        print({decision.usb_path,
               shared->serial,
               "not unique",
               {"serial numbers of these units are not unique", sockets}});
        if (options_.feed != nullptr) {
            options_.feed->not_unique(shared->serial, shared->usb_paths);
        }
    }
    const std::string& usb_path = decision.usb_path;
    switch (decision.action) {
        case UnitPolicy::Action::none:
            break;
        case UnitPolicy::Action::start:
            if (signals_ == 0) {
                start(usb_path, decision.serial, decision.labels);
            } else {
                // Stopping: the socket stays as it was, for the next station.
                held({usb_path, decision.serial, "not started", {"stopping"}},
                     StationFeed::Held::not_started);
                if (node != nullptr) {
                    policy_.declined(*node, now());
                }
            }
            break;
        case UnitPolicy::Action::hold:
            if (decision.why == UnitPolicy::Why::already_updated && decision.remembered) {
                print({usb_path,
                       decision.serial,
                       "already updated",
                       {"not started again",
                        "updated " + local_time_text(decision.remembered->updated_at)}});
                if (options_.feed != nullptr) {
                    options_.feed->remembered(usb_path, *decision.remembered);
                }
                break;
            }
            if (locks_.held(usb_path)) {
                break;  // the device of another process's run, restarting
            }
            held({usb_path,
                  decision.serial,
                  "not free yet",
                  {"free " + std::to_string(socket_free_after.count()) +
                   " s after the socket is left empty"}},
                 StationFeed::Held::not_free);
            break;
    }
}

void Station::start(const std::string& usb_path, const std::string& serial,
                    const StationFeed::Labels& labels) {
    if (locks_.held(usb_path)) {
        // Another run has the unit: it is that run's, as if this station's
        // run had just ended. Its pid is a detail, where the system names it.
        const std::optional<int> holder = locks_.holder(usb_path);
        held({usb_path,
              serial,
              "busy",
              {holder ? "being updated by process " + std::to_string(*holder)
                      : std::string("being updated by another process")}},
             StationFeed::Held::busy);
        policy_.busy(usb_path, now());
        return;
    }
    ++started_;
    policy_.run_started(usb_path, serial, labels, now());
    if (options_.feed != nullptr) {
        options_.feed->run_started(usb_path, serial, labels);
    }
    Error error;
    auto child = ChildRun::start(
        {usb_path, options_.record, options_.log_dir, options_.program, options_.verify, labels},
        error);
    if (!child) {
        RunFacts facts;
        facts.start = std::time(nullptr);
        facts.usb_path = usb_path;
        facts.serial = serial.empty() ? std::nullopt : std::optional<std::string>(serial);
        facts.result = RunResult::failed;
        facts.message = error.text();
        records_.add(facts);
        print(
            {usb_path, serial, "failed", {error.text(), "-"}, "", label_names(labels), image_md5_});
        StationFeed::RunEnd end;
        end.serial = serial;
        end.message = error.text();
        end.labels = labels;
        ended(usb_path, end);
        failed_.push_back(usb_path);
        act(policy_.run_ended(usb_path, {UnitPolicy::Outcome::failed, serial, "", false}, now()),
            nullptr);
        return;
    }
    if (!child->log_problem().empty()) {
        tell(Severity::warning,
             usb_path + ": " + child->log_problem() + "; the run goes on without it");
    }
    runs_[usb_path] = Run{std::move(child), serial, labels, false};
}

// The serial number to name a run by: the unit's as the run met it, else as
// the port list gave it when the run started.
std::string serial_of(const Run& run) {
    const RunStatus& status = run.child->status();
    return status.device_met ? status.serial.value_or("") : run.serial;
}

void Station::announce(Run& run) {
    const RunStatus& status = run.child->status();
    if (!run.announced && status.device_met) {
        run.announced = true;
        EventLine line{run.child->usb_path(),   serial_of(run), "started", {status.program}, "",
                       label_names(run.labels), image_md5_};
        if (const std::string label = label_text(run.labels); !label.empty()) {
            line.details.push_back(label);
        }
        print(line);
    }
}

// A run's end message on one line: a verdict of two lines is joined.
std::string one_line(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text;
}

void Station::count_updated(bool recorded) {
    ++updated_;
    if (!recorded) {
        ++not_recorded_;
    }
}

void Station::device_removed(const std::string& node) {
    const std::optional<std::string> usb_path = policy_.socket_of(node);
    policy_.device_removed(node, now());
    if (usb_path && options_.feed != nullptr) {
        if (const auto at = free_at(*usb_path)) {
            options_.feed->leaving(*usb_path, *at);
        }
    }
}

void Station::finish(Run& run) {
    announce(run);
    const ChildRun& child = *run.child;
    const RunStatus& status = child.status();
    const int wait_status = child.wait_status();
    const std::string& usb_path = child.usb_path();
    const std::string serial = serial_of(run);
    const bool signalled = WIFSIGNALED(wait_status);
    StationFeed::RunEnd end;
    end.serial = serial;
    end.log_path = child.log_path();
    end.device_met = status.device_met;
    end.wall_time = child.wall_time();
    end.labels = run.labels;
    UnitPolicy::RunEnd judged{UnitPolicy::Outcome::failed, serial, "", false};

    if (status.ended && status.result == RunResult::busy) {
        // Another process took the socket before the run could: it is that
        // process's unit, and no run of this station's failed.
        print({usb_path, serial, "busy", {status.message}, "busy"});
        end.how = StationFeed::Ended::busy;
        end.message = status.message;
        end.log_path.clear();
        end.device_met = false;
        end.wall_time = {};
        ended(usb_path, end);
        judged.outcome = UnitPolicy::Outcome::busy;
        act(policy_.run_ended(usb_path, judged, now()), nullptr);
        return;
    }
    if (status.ended && status.result == RunResult::updated) {
        // The unit is updated, whether or not its record line could be
        // written: a record that failed is reported on its own, and never
        // makes the unit be updated again.
        const bool recorded = options_.record.empty() || status.recorded;
        count_updated(recorded);
        if (run.labels.retry) {
            // The run it retried failed only for the port it lost.
            if (const auto it = std::find(failed_.rbegin(), failed_.rend(), usb_path);
                it != failed_.rend()) {
                failed_.erase(std::next(it).base());
            }
        }
        char wall[32];
        std::snprintf(wall, sizeof wall, "%.1f s",
                      std::chrono::duration<double>(child.wall_time()).count());
        print(
            {usb_path, serial, "updated", {wall}, "updated", label_names(run.labels), image_md5_});
        if (!recorded) {
            const std::string why = status.record_error.empty()
                                        ? std::string("its record line was not written")
                                        : status.record_error;
            print({usb_path, serial, "not recorded", {why}, "not_recorded"});
            end.record_error = why;
        }
        end.how = StationFeed::Ended::updated;
        if (status.returned_after) {
            end.returned_after = std::chrono::duration<double>(*status.returned_after);
        }
        ended(usb_path, end);
        judged.outcome = UnitPolicy::Outcome::updated;
        judged.image_md5 = image_md5_;
        judged.verified = status.returned_after.has_value();
        act(policy_.run_ended(usb_path, judged, now()), nullptr);
        return;
    }
    const bool cut_off = !status.ended && child.terminated() && signalled;
    if ((status.ended && status.result == RunResult::interrupted) || cut_off) {
        interrupted_.push_back(usb_path);
        print({usb_path,
               serial,
               "interrupted",
               {"left in the middle of its update"},
               "interrupted",
               label_names(run.labels),
               image_md5_});
        end.how = StationFeed::Ended::interrupted;
        end.message = "left in the middle of its update";
        end.log_path.clear();
        ended(usb_path, end);
        if (cut_off) {
            record_for(child, RunResult::interrupted, "interrupted");
        }
    } else {
        std::string message;
        if (status.ended) {
            message = one_line(status.message);
        } else if (signalled) {
            message = std::string("ended by signal: ") + strsignal(WTERMSIG(wait_status));
        } else {
            message = "ended without saying how, exit status " +
                      std::to_string(WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
        }
        if (!status.ended) {
            record_for(child, RunResult::failed, message);
        }
        failed_.push_back(usb_path);
        print({usb_path,
               serial,
               "failed",
               {message, child.log_path().empty() ? "-" : child.log_path()},
               status.ended ? name(status.result) : "",
               label_names(run.labels),
               image_md5_});
        end.how = StationFeed::Ended::failed;
        end.message = message;
        ended(usb_path, end);
        if (status.ended && status.other_serial) {
            judged.outcome = UnitPolicy::Outcome::other_unit;
        } else if (status.ended && status.port_lost) {
            judged.outcome = UnitPolicy::Outcome::port_lost;
        }
    }
    act(policy_.run_ended(usb_path, judged, now()), nullptr);
}

// The record's line for a run that ended without writing it (killed,
// crashed), from what its reports told; written off the loop.
void Station::record_for(const ChildRun& child, RunResult result, const std::string& message) {
    const RunStatus& status = child.status();
    RunFacts facts;
    facts.start = child.started_at();
    facts.usb_path = status.device_met ? status.usb_path : child.usb_path();
    facts.serial = status.serial;
    facts.node = status.node;
    facts.updater_written = status.updater_written;
    facts.maindata_written = status.maindata_written;
    facts.passes = status.passes;
    facts.stage = status.stage.value_or(Stage::search);
    facts.result = result;
    facts.message = message;
    records_.add(facts);
}

// The port list taken again, for when the monitor may have missed events
// (its buffer overran, a receive failed): a device port the sockets do not
// know is added, a known one no longer listed is removed. A list that
// cannot be had now is asked for again on the loop's next turn.
void Station::rescan() {
    const PortList list = enumerator_.list_ports();
    if (list.error) {
        tell(Severity::error, list.error.text());
        rescan_due_ = true;
        return;
    }
    rescan_due_ = false;
    std::set<std::string> listed;
    for (const PortInfo& port : list.ports) {
        if (!is_device_port(port)) {
            continue;
        }
        listed.insert(port.path);
        if (!policy_.knows(port.usb_path, port.path)) {
            device_added(port);
        }
    }
    for (const std::string& node : policy_.nodes()) {
        if (listed.count(node) == 0) {
            device_removed(node);
        }
    }
}

void Station::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        for (auto it = runs_.begin(); it != runs_.end(); ++it) {
            if (it->second.child->pid() == pid) {
                // Out of the table first: judging it may start the socket's
                // next run, under the same USB path.
                Run run = std::move(it->second);
                runs_.erase(it);
                run.child->ended(status);
                finish(run);
                break;
            }
        }
    }
}

void Station::on_signals() {
    signalfd_siginfo info{};
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            continue;  // reaped below, whichever signal came
        }
        ++signals_;
        if (signals_ == 1) {
            print({"", "", "stopping", {std::to_string(runs_.size()) + " running"}});
            if (options_.notifier != nullptr) {
                options_.notifier->stopping(status_line());
            }
        } else if (signals_ == 2) {
            for (auto& [path, run] : runs_) {
                run.child->terminate();
            }
        }
    }
    reap();
}

int Station::summary() {
    std::string sockets;
    for (const std::string& path : failed_) {
        sockets += (sockets.empty() ? "" : " ") + path;
    }
    std::string counts =
        "updated " + std::to_string(updated_) + ", failed " + std::to_string(failed_.size());
    if (!interrupted_.empty()) {
        counts += ", interrupted " + std::to_string(interrupted_.size());
        for (const std::string& path : interrupted_) {
            sockets += (sockets.empty() ? "" : " ") + path;
        }
    }
    if (not_recorded_ > 0) {
        counts += ", not recorded " + std::to_string(not_recorded_);
    }
    print({"", "", "summary", {counts, sockets}});
    if (!failed_.empty() || !interrupted_.empty()) {
        return 1;
    }
    return not_recorded_ > 0 ? records_not_written : 0;
}

// A bind of the board's address, at once: a few system calls, no wait.
// Its first failure is told, and any other after it; the same one again
// every few seconds is not.
void Station::try_board() {
    if (!board_down()) {
        return;
    }
    Error error;
    if (options_.board->listen(error)) {
        board_problem_.clear();
        const std::vector<std::string> urls = options_.board->urls();
        for (std::size_t i = 0; i < urls.size(); ++i) {
            tell(Severity::info, (i == 0 ? "board at " : "board also at ") + urls[i]);
        }
        return;
    }
    board_try_at_ = Clock::now() + board_retry;
    if (error.text() != board_problem_) {
        tell(Severity::error, error.text() +
                                  "; updating units without the board, trying it again every " +
                                  std::to_string(board_retry.count()) + " s");
    }
    board_problem_ = error.text();
}

std::string Station::status_line() const {
    std::string text = signals_ > 0 ? "stopping: " : "";
    text += "running " + std::to_string(runs_.size()) + ", updated " + std::to_string(updated_) +
            ", failed " + std::to_string(failed_.size());
    if (!interrupted_.empty()) {
        text += ", interrupted " + std::to_string(interrupted_.size());
    }
    if (not_recorded_ > 0) {
        text += ", not recorded " + std::to_string(not_recorded_);
    }
    if (!board_problem_.empty()) {
        text += "; no board: " + board_problem_;
    }
    return text;
}

int Station::run() {
    Error error;
    const SignalFd signals(error);
    if (error) {
        tell(Severity::error, error.text());
        return cannot_run;
    }
    signal_fd_ = signals.fd();
    // After the signals are blocked, so that its thread has them blocked
    // too. Its end writes what is left (the summary) for a few seconds at
    // most, whatever the output does.
    OutputQueue output(STDOUT_FILENO, options_.journal);
    output_ = &output;
    if (!options_.board_missing.empty()) {
        board_problem_ = options_.board_missing;
        tell(Severity::error, board_problem_ + "; updating units without it");
    }
    try_board();

    // The monitor listens already, so a device plugged in from here on is
    // heard even when the list below misses it; one listed and heard counts
    // once.
    const PortList list = enumerator_.list_ports();
    if (list.error) {
        tell(Severity::error, list.error.text());
        return cannot_run;
    }
    restore();
    for (const PortInfo& port : list.ports) {
        device_added(port);
    }
    policy_.started();
    save();
    if (options_.notifier != nullptr) {
        options_.notifier->ready(status_line());
    }
    if (!options_.watch && started_ == 0) {
        // Nothing to update: no device, or every one busy with another run.
        if (!policy_.any_seen()) {
            print({"",
                   "",
                   "none attached",
                   {std::string(device_vendor_id) + ":" + device_product_id}});
        } else {
            (void)summary();
        }
        return 1;
    }

    std::vector<pollfd> fds;
    std::vector<Run*> owners;
    std::vector<std::string> freed;
    for (;;) {
        if (board_down() && Clock::now() >= board_try_at_) {
            try_board();
        }
        // Every change of the counts is made in the loop's body, so this
        // is the one place that tells it.
        if (options_.notifier != nullptr) {
            options_.notifier->status(status_line());
        }
        const bool stopping = signals_ > 0 || !options_.watch;
        if (stopping && runs_.empty()) {
            save();
            return summary();
        }
        freed.clear();
        for (const UnitPolicy::Decision& due : policy_.expire(now(), &freed)) {
            act(due, nullptr);
        }
        if (options_.feed != nullptr) {
            for (const std::string& usb_path : freed) {
                options_.feed->freed(usb_path);
            }
        }
        save();
        const auto next_due = policy_.next_due();
        int timeout = -1;  // only an event wakes the station
        if (next_due && monitor_ != nullptr) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*next_due - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
        }
        if (rescan_due_ && monitor_ != nullptr) {
            timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);  // the list's next try
        }
        if (board_down()) {
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(board_try_at_ - Clock::now());
            const int until = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
            timeout = timeout < 0 ? until : std::min(timeout, until);  // the board's next bind
        }
        fds.clear();
        owners.clear();
        fds.push_back({signal_fd_, POLLIN, 0});
        owners.push_back(nullptr);
        if (monitor_ != nullptr) {
            fds.push_back({monitor_->fd(), POLLIN, 0});
            owners.push_back(nullptr);
        }
        for (auto& [path, run] : runs_) {
            if (run.child->fd() >= 0) {
                fds.push_back({run.child->fd(), POLLIN, 0});
                owners.push_back(&run);
            }
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            tell(Severity::error, std::string("poll: ") + std::strerror(errno));
            return cannot_run;
        }
        if (ready <= 0) {
            if (rescan_due_ && monitor_ != nullptr) {
                rescan();
            }
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (owners[i] == nullptr || fds[i].revents == 0) {
                continue;
            }
            if (owners[i]->child->read_status()) {
                announce(*owners[i]);
            }
            if (options_.feed != nullptr) {
                options_.feed->run_status(owners[i]->child->usb_path(), owners[i]->child->status());
            }
        }
        if (monitor_ != nullptr && fds[1].revents != 0) {
            for (const DeviceEvent& event : monitor_->receive()) {
                if (event.kind == DeviceEvent::added) {
                    device_added(event.port);
                } else if (event.kind == DeviceEvent::removed) {
                    device_removed(event.port.path);
                } else {
                    rescan_due_ = true;  // events lost: the list is the truth
                }
            }
            if (rescan_due_) {
                rescan();
            }
        }
        if (fds[0].revents != 0) {
            on_signals();
        }
    }
}

}  // namespace

int run_station(const StationOptions& options, const PortEnumerator& enumerator,
                const SocketLocks& locks, DeviceMonitor* monitor) {
    return Station(options, enumerator, locks, monitor).run();
}

// A station holds a descriptor or two for each run and for each client of
// its board: the soft limit goes up to the hard one, so that a flood of
// clients meets the board's own bound first. Its runs inherit it.
static void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit is no reason to stop
    }
}

int station_main(const CommandLine& line) {
    raise_descriptor_limit();
    StationOptions options;
    options.watch = line.watch;
    options.log_dir = line.log_dir;
    std::unique_ptr<UdevDeviceMonitor> monitor;
    if (line.watch) {
        Error error;
        monitor = UdevDeviceMonitor::open(error);
        if (!monitor) {
            tell(Severity::error, error.text());
            return cannot_run;
        }
        if (!monitor->daemon_running()) {
            tell(Severity::warning,
                 "no udev daemon runs here: devices plugged in from now on will not be heard; "
                 "updating those attached now");
        }
    }
    options.record = line.record_path;
    // A station's update counts once the unit is back, unless told otherwise.
    options.verify = !line.no_verify;
    options.state = line.state_path;
    const std::unique_ptr<ServiceNotifier> notifier = ServiceNotifier::from_environment();
    options.notifier = notifier.get();
    const std::unique_ptr<EventJournal> journal = journal_of_stdout();
    options.journal = journal.get();
    // The board, from its module: its state fed by the station from the
    // start, its server on threads of its own once it listens (the station
    // sees to that), all gone before the station's return is. A board that
    // cannot be had is the station's loss alone: it goes on with the units.
    std::unique_ptr<LoadedBoard> board;
    if (line.http) {
        BoardConfig config;
        config.address = *line.http;
        config.image_md5 = to_hex(md5(embedded_image()));
        config.version = FWU_VERSION;
        if (const auto image = check_firmware(embedded_image()).firmware) {
            config.updater_bytes = image->fwupdater_data.size();
            config.main_bytes = image->maincode_data.size() + image->fpgacore_data.size();
        }
        config.verify = !line.no_verify;
        Error error;
        board = LoadedBoard::open(config, error);
        if (board) {
            options.board = board.get();
            options.feed = &board->feed();
        } else {
            options.board_missing = error.text();
        }
    }
    return run_station(options, UdevPortEnumerator(), SocketLocks(), monitor.get());
}

}  // namespace fwu
