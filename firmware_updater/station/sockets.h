#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fwu {

// How long a socket must stay empty after its run has ended before a device
// plugged into it is updated: longer than a device's own restart (under 2 s
// for the device's updater and main application), shorter than a person's
// swap of one unit for the next.
inline constexpr std::chrono::seconds socket_free_after{3};

// The station's free-socket rule: which USB sockets may get a run now.
//
// A socket is free until a run starts on it. It then stays taken while the
// run goes on (the device's restarts during its own update are its own) and
// after the run has ended, updated or failed, for as long as a device is on
// it: a unit is updated once per plug, and a failed one is reported, never
// retried in a loop. Once no device has been on it for socket_free_after
// (counted from the later of the run's end and the last device leaving), it
// is free again.
//
// A device that appears on a socket whose run has ended and that is not
// free yet is reported (not_free), except the unit that was just updated
// there coming back from the restart into its main application that closes
// every update (the same serial number, or none when the system could not
// read one at that enumeration; the first time a device appears after the
// run): that is not a new unit.
//
// Plain bookkeeping on the caller's clock; no thread, no time-out of its own.
class Sockets {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        start,       // free: start a run
        own_device,  // its run goes on, or the updated unit is back: nothing to do
        not_free,    // the run has ended and the socket is not free yet: say so
    };

    // A device's port `node` is on `usb_path` (at the start, or plugged in).
    // A node seen before counts once.
    Verdict device_added(const std::string& usb_path, const std::string& node,
                         const std::string& serial, Clock::time_point now);
    // The port `node` is gone, wherever it was.
    void device_removed(const std::string& node, Clock::time_point now);

    // Whether the port `node` is known to be on `usb_path` now.
    bool knows(const std::string& usb_path, const std::string& node) const;
    // Every port known to be on a socket now.
    std::vector<std::string> nodes() const;

    // A socket whose device gets no run (a unit already updated, or one
    // another process has) is taken as if a run had just ended there.
    void hold(const std::string& usb_path, Clock::time_point now);
    // The unit on `usb_path` is not the one whose run has ended there: the
    // socket is free at once, whoever is on it.
    void release(const std::string& usb_path);

    void run_started(const std::string& usb_path);
    void run_ended(const std::string& usb_path, bool updated, const std::string& serial,
                   Clock::time_point now);

    // Frees the sockets whose time has come (their USB paths added to
    // `freed`, when given). Returns when the next one will be due, if any is
    // waiting.
    std::optional<Clock::time_point> expire(Clock::time_point now,
                                            std::vector<std::string>* freed = nullptr);

    bool is_free(const std::string& usb_path) const;
    // Whether every socket is free.
    bool is_empty() const { return taken_.empty(); }

  private:
    struct Socket {
        bool running = false;
        std::set<std::string> nodes;    // ports on it now
        Clock::time_point empty_since;  // meaningful when nodes is empty
        std::string returning_serial;   // the updated unit, until it is back
    };
    std::map<std::string, Socket> taken_;
    std::map<std::string, std::string> node_socket_;  // every port seen, and its socket
};

}  // namespace fwu
