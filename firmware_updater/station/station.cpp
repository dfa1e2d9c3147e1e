#include "station/station.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "image/embedded.h"
#include "image/md5.h"
#include "link/discovery.h"
#include "link/udev_port_enumerator.h"
#include "run/run_record.h"
#include "station/board_loader.h"
#include "station/child_run.h"
#include "station/event_lines.h"
#include "station/output_queue.h"
#include "station/service_notifier.h"
#include "station/sockets.h"
#include "station/station_feed.h"
#include "version.h"

namespace fwu {

namespace {

using Clock = Sockets::Clock;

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

struct Run {
    std::unique_ptr<ChildRun> child;
    std::string serial;      // as the port list gave it when the run was started
    bool announced = false;  // its "started" line is out
};

class Station {
  public:
    Station(const StationOptions& options, const PortEnumerator& enumerator,
            const SocketLocks& locks, DeviceMonitor* monitor)
        : options_(options),
          enumerator_(enumerator),
          locks_(locks),
          monitor_(options.watch ? monitor : nullptr) {}

    int run();

  private:
    // Queued for the writer (station/output_queue.h): never waits on stdout.
    void print(const EventLine& line) const { (void)output_->push(line); }
    // The event line of a device given no run, told to the feed as well.
    void held(const EventLine& line, StationFeed::Held why) {
        print(line);
        if (options_.feed != nullptr) {
            options_.feed->held(line.usb_path, line.serial, why, line.details.at(0));
        }
    }
    void ended(const std::string& usb_path, const StationFeed::RunEnd& end) {
        if (options_.feed != nullptr) {
            options_.feed->run_ended(usb_path, end);
        }
    }
    void device_added(const PortInfo& port);
    void start(const std::string& usb_path, const std::string& serial);
    void announce(Run& run);
    void finish(Run& run);
    void record_for(const ChildRun& child, RunResult result, const std::string& message);
    void take_socket_again(const std::string& usb_path);
    void rescan();
    void reap();
    void on_signals();
    int summary();
    std::string status_line() const;

    const StationOptions& options_;
    const PortEnumerator& enumerator_;
    const SocketLocks& locks_;
    DeviceMonitor* monitor_;
    Sockets sockets_;
    std::map<std::string, Run> runs_;  // by USB path, while running
    std::vector<std::string> failed_, interrupted_;
    // The units (by serial number) this station has updated, and of those
    // the ones not yet back from the restart that closes an update, with
    // their socket.
    std::set<std::string> updated_units_;
    std::map<std::string, std::string> returning_;
    int updated_ = 0;
    int started_ = 0;  // runs started, or that could not be
    int signals_ = 0;
    int signal_fd_ = -1;
    OutputQueue* output_ = nullptr;  // run()'s, for as long as it runs
    bool rescan_due_ = false;        // the port list is to be taken again
};

std::string serial_of(const PortInfo& port) {
    return port.serial.value_or("");
}

void Station::device_added(const PortInfo& port) {
    if (!is_device_port(port)) {
        return;
    }
    const std::string serial = serial_of(port);
    if (options_.feed != nullptr) {
        options_.feed->seen(port.usb_path, serial);
    }
    const bool seen = sockets_.knows(port.usb_path, port.path);
    const Sockets::Verdict verdict =
        sockets_.device_added(port.usb_path, port.path, serial, Clock::now());
    if (!serial.empty() && updated_units_.count(serial) != 0) {
        // Updated once in this station's life is enough, however long its
        // last restart took and wherever it shows up again.
        if (verdict == Sockets::Verdict::start) {
            sockets_.hold(port.usb_path, Clock::now());
        }
        if (const auto back = returning_.find(serial);
            back != returning_.end() && back->second == port.usb_path) {
            returning_.erase(back);  // home from its update's last restart
            return;
        }
        if (!seen) {
            held({port.usb_path, serial, "already updated", {"not started again"}},
                 StationFeed::Held::already_updated);
        }
        return;
    }
    switch (verdict) {
        case Sockets::Verdict::start:
            if (signals_ == 0) {
                start(port.usb_path, serial);
            } else {
                // Stopping: the socket stays as it was, for the next station.
                held({port.usb_path, serial, "not started", {"stopping"}},
                     StationFeed::Held::not_started);
                sockets_.device_removed(port.path, Clock::now());
            }
            break;
        case Sockets::Verdict::own_device:
            break;
        case Sockets::Verdict::not_free:
            if (locks_.held(port.usb_path)) {
                break;  // the device of another process's run, restarting
            }
            held({port.usb_path,
                  serial,
                  "not free yet",
                  {"free " + std::to_string(socket_free_after.count()) +
                   " s after the socket is left empty"}},
                 StationFeed::Held::not_free);
            break;
    }
}

void Station::start(const std::string& usb_path, const std::string& serial) {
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
        sockets_.hold(usb_path, Clock::now());
        return;
    }
    ++started_;
    sockets_.run_started(usb_path);
    if (options_.feed != nullptr) {
        options_.feed->run_started(usb_path, serial, {});
    }
    Error error;
    auto child =
        ChildRun::start({usb_path, options_.record, options_.log_dir, options_.program}, error);
    if (!child) {
        print({usb_path, serial, "failed", {error.text(), "-"}});
        ended(usb_path,
              {StationFeed::Ended::failed, serial, error.text(), "", false, {}, {}, "", {}});
        failed_.push_back(usb_path);
        sockets_.run_ended(usb_path, false, serial, Clock::now());
        return;
    }
    if (!child->log_problem().empty()) {
        std::fprintf(stderr, "firmware_updater: %s: %s; the run goes on without it\n",
                     usb_path.c_str(), child->log_problem().c_str());
    }
    runs_[usb_path] = Run{std::move(child), serial, false};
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
        print({run.child->usb_path(), serial_of(run), "started", {status.program}});
    }
}

// A run's end message on one line: a verdict of two lines is joined.
std::string one_line(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text;
}

void Station::finish(Run& run) {
    announce(run);
    const ChildRun& child = *run.child;
    const RunStatus& status = child.status();
    const int wait_status = child.wait_status();
    const std::string& usb_path = child.usb_path();
    const std::string serial = serial_of(run);
    const bool exited_0 = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    const bool signalled = WIFSIGNALED(wait_status);

    if (status.ended && status.result == RunResult::busy) {
        // Another process took the socket before the run could: it is that
        // process's unit, and no run of this station's failed.
        print({usb_path, serial, "busy", {status.message}});
        ended(usb_path,
              {StationFeed::Ended::busy, serial, status.message, "", false, {}, {}, "", {}});
        sockets_.run_ended(usb_path, false, serial, Clock::now());
        return;
    }
    if (status.ended && status.result == RunResult::updated && exited_0) {
        ++updated_;
        char wall[32];
        std::snprintf(wall, sizeof wall, "%.1f s",
                      std::chrono::duration<double>(child.wall_time()).count());
        print({usb_path, serial, "updated", {wall}});
        ended(usb_path,
              {StationFeed::Ended::updated, serial, "", "", true, child.wall_time(), {}, "", {}});
        sockets_.run_ended(usb_path, true, serial, Clock::now());
        if (!serial.empty()) {
            updated_units_.insert(serial);
            returning_[serial] = usb_path;
        }
        return;
    }
    const bool cut_off = !status.ended && child.terminated() && signalled;
    if ((status.ended && status.result == RunResult::interrupted) || cut_off) {
        interrupted_.push_back(usb_path);
        print({usb_path, serial, "interrupted", {"left in the middle of its update"}});
        ended(usb_path, {StationFeed::Ended::interrupted,
                         serial,
                         "left in the middle of its update",
                         "",
                         status.device_met,
                         child.wall_time(),
                         {},
                         "",
                         {}});
        if (cut_off) {
            record_for(child, RunResult::interrupted, "interrupted");
        }
    } else {
        std::string message;
        if (status.ended) {
            message = status.result == RunResult::updated
                          ? "updated, but its record was not written: " + status.record_error
                          : one_line(status.message);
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
               status.ended && status.result != RunResult::updated ? name(status.result) : ""});
        ended(usb_path, {StationFeed::Ended::failed,
                         serial,
                         message,
                         child.log_path(),
                         status.device_met,
                         child.wall_time(),
                         {},
                         "",
                         {}});
    }
    sockets_.run_ended(usb_path, false, serial, Clock::now());
    if (status.other_serial) {
        // The unit on the socket is not the one the run was for: a new
        // unit, with a run of its own.
        take_socket_again(usb_path);
    }
}

// The record's line for a run that ended without writing it (killed,
// crashed), from what its reports told, under the same lock as the runs'.
void Station::record_for(const ChildRun& child, RunResult result, const std::string& message) {
    if (options_.record.empty()) {
        return;
    }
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
    auto opened = RecordFile::open(options_.record);
    Error error = opened.error;
    if (!error) {
        error = opened.file->append(
            record_line(facts, std::time(nullptr), to_hex(md5(embedded_image()))));
    }
    if (error) {
        std::fprintf(stderr, "firmware_updater: %s: cannot write the record: %s\n",
                     facts.usb_path.c_str(), error.text().c_str());
    }
}

void Station::take_socket_again(const std::string& usb_path) {
    sockets_.release(usb_path);
    const PortList list = enumerator_.list_ports();
    for (const PortInfo& port : list.ports) {
        if (port.usb_path == usb_path) {
            device_added(port);
        }
    }
}

// The port list taken again, for when the monitor may have missed events
// (its buffer overran, a receive failed): a device port the sockets do not
// know is added, a known one no longer listed is removed. A list that
// cannot be had now is asked for again on the loop's next turn.
void Station::rescan() {
    const PortList list = enumerator_.list_ports();
    if (list.error) {
        std::fprintf(stderr, "firmware_updater: %s\n", list.error.text().c_str());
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
        if (!sockets_.knows(port.usb_path, port.path)) {
            device_added(port);
        }
    }
    for (const std::string& node : sockets_.nodes()) {
        if (listed.count(node) == 0) {
            sockets_.device_removed(node, Clock::now());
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
    print({"", "", "summary", {counts, sockets}});
    return failed_.empty() && interrupted_.empty() ? 0 : 1;
}

std::string Station::status_line() const {
    std::string text = signals_ > 0 ? "stopping: " : "";
    text += "running " + std::to_string(runs_.size()) + ", updated " + std::to_string(updated_) +
            ", failed " + std::to_string(failed_.size());
    if (!interrupted_.empty()) {
        text += ", interrupted " + std::to_string(interrupted_.size());
    }
    return text;
}

int Station::run() {
    Error error;
    const SignalFd signals(error);
    if (error) {
        std::fprintf(stderr, "firmware_updater: %s\n", error.text().c_str());
        return cannot_run;
    }
    signal_fd_ = signals.fd();
    // After the signals are blocked, so that its thread has them blocked
    // too. Its end writes what is left (the summary) for a few seconds at
    // most, whatever the output does.
    OutputQueue output(STDOUT_FILENO, options_.journal);
    output_ = &output;

    // The monitor listens already, so a device plugged in from here on is
    // heard even when the list below misses it; one listed and heard counts
    // once.
    const PortList list = enumerator_.list_ports();
    if (list.error) {
        std::fprintf(stderr, "firmware_updater: %s\n", list.error.text().c_str());
        return cannot_run;
    }
    for (const PortInfo& port : list.ports) {
        device_added(port);
    }
    if (options_.notifier != nullptr) {
        options_.notifier->ready(status_line());
    }
    if (!options_.watch && started_ == 0) {
        // Nothing to update: no device, or every one busy with another run.
        if (sockets_.is_empty()) {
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
        // Every change of the counts is made in the loop's body, so this
        // is the one place that tells it.
        if (options_.notifier != nullptr) {
            options_.notifier->status(status_line());
        }
        const bool stopping = signals_ > 0 || !options_.watch;
        if (stopping && runs_.empty()) {
            return summary();
        }
        const auto now = Clock::now();
        freed.clear();
        const auto next_free = sockets_.expire(now, &freed);
        if (options_.feed != nullptr) {
            for (const std::string& usb_path : freed) {
                options_.feed->freed(usb_path);
            }
        }
        int timeout = -1;  // only an event wakes the station
        if (next_free && monitor_ != nullptr) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_free - now);
            timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
        }
        if (rescan_due_ && monitor_ != nullptr) {
            timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);  // the list's next try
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
            std::fprintf(stderr, "firmware_updater: poll: %s\n", std::strerror(errno));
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
                    sockets_.device_removed(event.port.path, Clock::now());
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

int station_main(const CommandLine& line) {
    StationOptions options;
    options.watch = line.watch;
    options.log_dir = line.log_dir;
    std::unique_ptr<UdevDeviceMonitor> monitor;
    if (line.watch) {
        Error error;
        monitor = UdevDeviceMonitor::open(error);
        if (!monitor) {
            std::fprintf(stderr, "firmware_updater: %s\n", error.text().c_str());
            return cannot_run;
        }
        if (!monitor->daemon_running()) {
            std::fprintf(stderr,
                         "firmware_updater: no udev daemon runs here: devices plugged in from now "
                         "on will not be heard; updating those attached now\n");
        }
    }
    options.record = line.record_path;
    const std::unique_ptr<ServiceNotifier> notifier = ServiceNotifier::from_environment();
    options.notifier = notifier.get();
    const std::unique_ptr<EventJournal> journal = journal_of_stdout();
    options.journal = journal.get();
    // The board, from its module: its state fed by the station, its server
    // on threads of its own, all gone before the station's return is.
    std::unique_ptr<LoadedBoard> board;
    if (line.http) {
        BoardConfig config;
        config.address = *line.http;
        config.image_md5 = to_hex(md5(embedded_image()));
        config.version = FWU_VERSION;
        Error error;
        board = LoadedBoard::open(config, error);
        if (!board) {
            std::fprintf(stderr, "firmware_updater: %s\n", error.text().c_str());
            return cannot_run;
        }
        std::fprintf(stderr, "firmware_updater: board at %s\n", board->url().c_str());
        options.feed = &board->feed();
    }
    return run_station(options, UdevPortEnumerator(), SocketLocks(), monitor.get());
}

}  // namespace fwu
