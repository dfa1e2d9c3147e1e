#pragma once

// Units on sockets of a mocked machine and the flashing station among them,
// for the tests that run the real station (station_test, the board's tests).
// The including target defines FWU_PROGRAM, the station's program, and runs
// under umockdev's preload (support/preloaded_main.cpp), whose uevents the
// station's udev monitor hears.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "owned_fd.h"
#include "support/expected_output.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/station_events.h"

#ifndef FWU_PROGRAM
#error "station_bench.h needs FWU_PROGRAM, the station's program"
#endif

namespace fwu::test {

// The uevents of devices that restart, sent in order by a thread of its own.
// As on a real machine, a device is served while its event is on its way:
// sent from the device's own thread, an event waits for every other being
// sent (the mock sends one at a time), and a unit back from its restart
// would leave a run's prompt unanswered meanwhile.
class UeventCourier {
  public:
    explicit UeventCourier(MockedMachine& machine)
        : machine_(machine), thread_([this] { deliver(); }) {}
    // Events not yet sent are dropped.
    ~UeventCourier() {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    UeventCourier(const UeventCourier&) = delete;
    UeventCourier& operator=(const UeventCourier&) = delete;

    void post(const std::string& tty, const std::string& action) {
        {
            std::lock_guard guard(mutex_);
            queue_.emplace_back(tty, action);
        }
        changed_.notify_all();
    }
    // Returns once every event posted so far has been sent.
    void flush() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return stop_ || (queue_.empty() && !sending_); });
    }

  private:
    void deliver() {
        std::unique_lock guard(mutex_);
        for (;;) {
            changed_.wait(guard, [&] { return stop_ || !queue_.empty(); });
            if (stop_) {
                return;
            }
            const auto [tty, action] = queue_.front();
            queue_.pop_front();
            sending_ = true;
            guard.unlock();
            machine_.uevent(tty, action);
            guard.lock();
            sending_ = false;
            changed_.notify_all();
        }
    }

    MockedMachine& machine_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool sending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Units on sockets of a mocked machine; each one's restarts take its tty off
// the machine and back, with the uevents udev would send, and a vanish
// misbehaviour takes it off for good (its socket then empty, and the port a
// run holds hung up, as when a unit's cable comes loose mid-update) until
// come_back. Not thread-safe:
// one test thread drives it (the devices' hooks run on their own threads).
class Bench {
  public:
    ~Bench() {
        station.reset();  // before the devices its runs may be talking to
        devices.clear();
    }

    // A unit on a socket of its own: the n-th made is at USB path "1-n".
    // Its restarts take `restart_time`. Plugged in at once only for a
    // station started later; a running one hears of it by uevent(tty, "add").
    SimDevice& attach(const std::string& tty, const std::string& serial, Program program,
                      std::vector<Misbehaviour> misbehaviours = {},
                      std::chrono::milliseconds restart_time = std::chrono::milliseconds(1200)) {
        const std::string node = machine.add_usb_serial(tty, "0483", "5740", serial);
        return serve(tty, node, program, std::move(misbehaviours), restart_time);
    }

    // A fresh unit plugged into the socket at `usb_path`, its restarts
    // taking `restart_time`. Without `heard`, no uevent tells of it (as when
    // the monitor missed one): only a port list finds it.
    SimDevice& plug_on(const std::string& usb_path, const std::string& tty,
                       const std::string& serial, std::vector<Misbehaviour> misbehaviours = {},
                       std::chrono::milliseconds restart_time = std::chrono::milliseconds(1200),
                       bool heard = true) {
        const std::string node = machine.add_usb_serial_on(usb_path, tty, serial);
        SimDevice& device =
            serve(tty, node, Program::main_app, std::move(misbehaviours), restart_time);
        if (heard) {
            courier_.flush();
            machine.uevent(tty, "add");
        }
        return device;
    }

    // The unit on `tty` back after it vanished (Misbehaviour::vanish,
    // vanish_at_switch): a fresh device in `program` on the same port, listed
    // again with its "add" uevent. What the tool wrote to the vanished one
    // and nobody read is dropped first, as a device that starts afresh
    // never sees it.
    SimDevice& come_back(const std::string& tty, Program program) {
        const std::string node = "/dev/" + tty;
        const int master = machine.master_fd(node);
        for (pollfd waiting{master, POLLIN, 0};
             poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;) {
            Byte dropped[4096];
            if (read(master, dropped, sizeof dropped) <= 0) {
                break;
            }
        }
        SimDevice& device = serve(tty, node, program, {}, std::chrono::milliseconds(1200));
        courier_.flush();
        machine.restore(tty);
        machine.uevent(tty, "add");
        return device;
    }

    void unplug(const std::string& tty) {
        courier_.flush();  // after the device's own events
        machine.hide(tty);
        machine.uevent(tty, "remove");
    }

    // The station with `args`, in an environment of `extra_env` besides
    // the machine's; started through `wrapper` (a program that takes the
    // station's command line) when that is given. Its stdout goes to `out`,
    // its stderr is captured (Process::err_so_far()).
    void start(std::vector<std::string> args, std::vector<std::string> extra_env = {},
               const char* wrapper = nullptr) {
        args.insert(args.begin(), FWU_PROGRAM);
        if (wrapper != nullptr) {
            args.insert(args.begin(), wrapper);
        }
        std::vector<std::string> env = machine.child_env();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        station = std::make_unique<Process>(args, env, Output::capture, &out);
    }

    // Waits for the n-th line of `event` (on `usb_path`, when given).
    bool wait_for(const std::string& event, const std::string& usb_path = "", std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (events_of(out.so_far(), event, usb_path).size() < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The address of the board of a station started with --http, as its
    // line on stderr names it ("http://127.0.0.1:40123/"); nothing when no
    // such line came within `limit`.
    std::optional<std::string> board_url(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        static const std::string prefix = "firmware_updater: board at ";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string err = station->err_so_far();
            const auto at = err.find(prefix);
            const auto end = at == std::string::npos ? at : err.find('\n', at);
            if (end != std::string::npos) {
                return err.substr(at + prefix.size(), end - at - prefix.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    void signal(int number) const { kill(station->pid(), number); }
    // As a terminal's Ctrl-C: to the station's whole process group (started
    // through a wrapper that leads a group of its own).
    void signal_group(int number) const { kill(-station->pid(), number); }

    const FirmWare fw = carried_firmware();
    // Given to each device made from now on (SimConfig::on_event).
    std::function<void(const std::string& event)> on_event;
    // Given to each device made from now on (SimConfig::payload_byte_time).
    std::chrono::nanoseconds payload_byte_time{0};
    // Given to each device made from now on (SimConfig::vanish_at_switch).
    bool vanish_at_switch = false;
    MockedMachine machine;
    OutputPipe out;
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::unique_ptr<Process> station;

  private:
    UeventCourier courier_{machine};  // after `machine`: gone before it

    SimDevice& serve(const std::string& tty, const std::string& node, Program program,
                     std::vector<Misbehaviour> misbehaviours,
                     std::chrono::milliseconds restart_time) {
        SimConfig config;
        config.program = program;
        config.misbehaviours = std::move(misbehaviours);
        config.expected = fw;
        config.restart_time = restart_time;
        config.on_event = on_event;
        config.payload_byte_time = payload_byte_time;
        config.vanish_at_switch = vanish_at_switch;
        config.on_presence = [this, tty](bool present) {
            if (present) {
                machine.restore(tty);
                courier_.post(tty, "add");
            } else {
                machine.hide(tty);
                courier_.post(tty, "remove");
            }
        };
        // Gone as a unit pulled out: off the port list and its port hung
        // up at once, as on a real bus, so that the run loses its port.
        config.on_vanish = [this, tty, master = machine.master_fd(node)] {
            machine.hide(tty);
            machine.hang_up(master);
            courier_.post(tty, "remove");
        };
        devices.push_back(std::make_unique<SimDevice>(machine.master_fd(node), std::move(config)));
        return *devices.back();
    }
};

// The bytes a unit receives in a whole update from its main application.
inline Bytes whole_update(const FirmWare& fw) {
    Bytes wire = wire_bytes(main_app_visit(fw));
    append(wire, wire_bytes(updater_visit(fw)));
    return wire;
}

// The bytes a unit receives from a station's run, which verifies: a whole
// update, then the probe of the verifying pass that finds it back (the
// passes before it, while it restarts, find no port).
inline Bytes verified_update(const FirmWare& fw) {
    Bytes wire = whole_update(fw);
    append(wire, wire_bytes(verify_visit()));
    return wire;
}

// A unit that goes silent at the main code's fourth packet: its run fails.
inline const Misbehaviour silent_packet{
    .at = Await::packet_ack, .section = 1, .packet = 3, .kind = Misbehaviour::silent};

}  // namespace fwu::test
