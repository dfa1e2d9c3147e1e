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
#include <vector>

#include "link/discovery.h"
#include "link/udev_port_enumerator.h"
#include "station/child_run.h"
#include "station/event_lines.h"
#include "station/sockets.h"

namespace fwu {

namespace {

using Clock = Sockets::Clock;

// SIGINT, SIGTERM and SIGCHLD blocked and read from a descriptor for as
// long as it lives; the mask is restored after.
class SignalFd {
  public:
    explicit SignalFd(Error& error) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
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

// How long the station leaves a run's output in the pipe after reading it,
// so that a run's progress dots (one write each, hundreds a run) wake the
// station a few times a second instead of once a dot. A line waits at most
// this long; the pipe holds far more than a run writes meanwhile.
constexpr std::chrono::milliseconds output_pause{100};

struct Run {
    std::unique_ptr<ChildRun> child;
    std::string serial;
    bool announced = false;          // its "started" line is out
    Clock::time_point read_again{};  // its output is not read before
};

class Station {
  public:
    Station(const StationOptions& options, const SocketLocks& locks, DeviceMonitor* monitor)
        : options_(options), locks_(locks), monitor_(options.watch ? monitor : nullptr) {}

    int run(const PortEnumerator& enumerator);

  private:
    void device_added(const PortInfo& port);
    void start(const std::string& usb_path, const std::string& serial);
    void announce(Run& run);
    void finish(Run& run);
    void reap();
    void on_signals();
    int summary();

    const StationOptions& options_;
    const SocketLocks& locks_;
    DeviceMonitor* monitor_;
    Sockets sockets_;
    std::map<std::string, Run> runs_;  // by USB path, while running
    std::vector<std::string> failed_, interrupted_;
    int updated_ = 0;
    int started_ = 0;  // runs started, or that could not be
    int signals_ = 0;
    int signal_fd_ = -1;
};

std::string serial_of(const PortInfo& port) {
    return port.serial.value_or("");
}

void Station::device_added(const PortInfo& port) {
    if (!is_device_port(port)) {
        return;
    }
    const std::string serial = serial_of(port);
    switch (sockets_.device_added(port.usb_path, port.path, serial, Clock::now())) {
        case Sockets::Verdict::start:
            if (signals_ == 0) {
                start(port.usb_path, serial);
            } else {
                // Stopping: the socket stays as it was, for the next station.
                sockets_.device_removed(port.path, Clock::now());
            }
            break;
        case Sockets::Verdict::own_device:
            break;
        case Sockets::Verdict::not_free:
            if (locks_.holder(port.usb_path)) {
                break;  // the device of another process's run, restarting
            }
            print_event({port.usb_path,
                         serial,
                         "not free yet",
                         {"free " + std::to_string(socket_free_after.count()) +
                          " s after the socket is left empty"}});
            break;
    }
}

void Station::start(const std::string& usb_path, const std::string& serial) {
    if (const std::optional<int> holder = locks_.holder(usb_path)) {
        // Another run has the unit: it is that run's, as if this station's
        // run had just ended.
        print_event(
            {usb_path, serial, "busy", {"being updated by process " + std::to_string(*holder)}});
        sockets_.run_ended(usb_path, false, serial, Clock::now());
        return;
    }
    ++started_;
    sockets_.run_started(usb_path);
    Error error;
    auto child = ChildRun::start({usb_path, options_.record, options_.log_dir}, error);
    if (!child) {
        print_event({usb_path, serial, "failed", {error.text(), "-"}});
        failed_.push_back(usb_path);
        sockets_.run_ended(usb_path, false, serial, Clock::now());
        return;
    }
    runs_[usb_path] = Run{std::move(child), serial, false};
}

void Station::announce(Run& run) {
    if (!run.announced && !run.child->program().empty()) {
        run.announced = true;
        print_event({run.child->usb_path(), run.serial, "started", {run.child->program()}});
    }
}

void Station::finish(Run& run) {
    announce(run);
    const ChildRun& child = *run.child;
    if (signals_ >= 2 && !child.updated()) {
        interrupted_.push_back(child.usb_path());
        print_event(
            {child.usb_path(), run.serial, "interrupted", {"left in the middle of its update"}});
    } else if (child.updated()) {
        ++updated_;
        char wall[32];
        std::snprintf(wall, sizeof wall, "%.1f s",
                      std::chrono::duration<double>(child.wall_time()).count());
        print_event({child.usb_path(), run.serial, "updated", {wall}});
    } else {
        failed_.push_back(child.usb_path());
        print_event({child.usb_path(),
                     run.serial,
                     "failed",
                     {child.last_message(), child.log_path().empty() ? "-" : child.log_path()}});
    }
    sockets_.run_ended(child.usb_path(), child.updated(), run.serial, Clock::now());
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
                it->second.child->ended(status);
                finish(it->second);
                runs_.erase(it);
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
            print_event({"", "", "stopping", {std::to_string(runs_.size()) + " running"}});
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
    print_event({"", "", "summary", {counts, sockets}});
    return failed_.empty() && interrupted_.empty() ? 0 : 1;
}

int Station::run(const PortEnumerator& enumerator) {
    Error error;
    const SignalFd signals(error);
    if (error) {
        std::fprintf(stderr, "firmware_updater: %s\n", error.text().c_str());
        return 1;
    }
    signal_fd_ = signals.fd();

    // The monitor listens already, so a device plugged in from here on is
    // heard even when the list below misses it; one listed and heard counts
    // once.
    const PortList list = enumerator.list_ports();
    if (list.error) {
        std::fprintf(stderr, "firmware_updater: %s\n", list.error.text().c_str());
        return 1;
    }
    for (const PortInfo& port : list.ports) {
        device_added(port);
    }
    if (!options_.watch && started_ == 0) {
        // Nothing to update: no device, or every one busy with another run.
        if (sockets_.is_empty()) {
            print_event({"",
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
    for (;;) {
        const bool stopping = signals_ > 0 || !options_.watch;
        if (stopping && runs_.empty()) {
            return summary();
        }
        const auto now = Clock::now();
        const auto next_free = sockets_.expire(now);
        std::optional<Clock::time_point> wake;  // none: only an event wakes the station
        if (next_free && monitor_ != nullptr) {
            wake = *next_free;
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
            if (run.child->fd() < 0) {
                continue;
            }
            if (run.read_again > now) {
                wake = wake ? std::min(*wake, run.read_again) : run.read_again;
                continue;
            }
            fds.push_back({run.child->fd(), POLLIN, 0});
            owners.push_back(&run);
        }
        int timeout = -1;
        if (wake) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - now);
            timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "firmware_updater: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (ready <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (owners[i] != nullptr && fds[i].revents != 0) {
                if (owners[i]->child->read_output()) {
                    announce(*owners[i]);
                }
                owners[i]->read_again = Clock::now() + output_pause;
            }
        }
        if (monitor_ != nullptr && fds[1].revents != 0) {
            for (const DeviceEvent& event : monitor_->receive()) {
                if (event.kind == DeviceEvent::added) {
                    device_added(event.port);
                } else {
                    sockets_.device_removed(event.port.path, Clock::now());
                }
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
    return Station(options, locks, monitor).run(enumerator);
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
            return 1;
        }
    }
    options.record = line.record_path;
    return run_station(options, UdevPortEnumerator(), SocketLocks(), monitor.get());
}

}  // namespace fwu
