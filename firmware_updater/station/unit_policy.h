#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "station/station_feed.h"

namespace fwu {

// How long a socket must stay empty after its run has ended before a device
// plugged into it that may be the same unit is updated: longer than a
// device's own restart (under 2 s for the device's updater and main
// application), shorter than a person's swap of one unit for the next.
inline constexpr std::chrono::seconds socket_free_after{3};
// How long after its run has ended the unit just updated may come back from
// its update's last restart without a run (when the run did not wait for it
// itself), and how long a unit whose device went away mid-update may take
// to come back for its one automatic retry.
inline constexpr std::chrono::seconds unit_return_window{30};
// A run that lost its port while the station still sees the device on the
// socket: the device's removal is on its way; without it, the retry starts
// after this.
inline constexpr std::chrono::seconds lost_port_grace{1};

// Bounds of what the policy remembers, however many units pass.
inline constexpr std::size_t remembered_units = 10000;    // serial numbers updated
inline constexpr std::size_t remembered_sockets = 1024;   // sockets seen
inline constexpr std::size_t remembered_warnings = 1000;  // serial numbers warned of

// The station's unit table: which device on which USB socket gets a run,
// which gets none and why, and what a run is labelled. It decides from what
// the station knows for certain; where it cannot be certain, it updates:
//
//   A device on a socket with a serial number other than the socket's last
//   unit's is a new unit: its run starts at once, however soon after the
//   last unit left.
//   The unit just updated, back from its update's last restart on its own
//   socket (a run started with --verify waits for that itself; without,
//   within unit_return_window of the run's end): nothing.
//   A unit found on its socket at the start, that this station updated
//   before its restart, on that socket ever since: no run, "already
//   updated" (remembered from the station's state).
//   A serial number this station updated before, anywhere else or later:
//   a new run, labelled again, with when and where.
//   The same serial number on two sockets at once, or updated on two
//   sockets: each is updated; one warning, once per serial number.
//   A run that failed because its port went away mid-update, whose unit
//   comes back on its socket within unit_return_window: retried once,
//   labelled retry; a second such failure is final.
//   A run that failed otherwise: tried again only once its socket was
//   empty for socket_free_after (the operator's re-plug).
//   A device without a serial number: the free-socket rule alone.
//
// The free-socket rule: a socket whose run has ended (or whose device got
// no run) is taken while a device stays on it, and free once it has been
// empty for socket_free_after.
//
// Plain bookkeeping on the caller's clock (both clocks are passed in: the
// steady one for the rule's times, the wall one for what is remembered); no
// thread, no time-out of its own. Not thread-safe: the station's loop owns
// it.
class UnitPolicy {
  public:
    using Clock = std::chrono::steady_clock;
    using WallTime = std::chrono::system_clock::time_point;
    struct Now {
        Clock::time_point steady;
        WallTime wall;
    };

    enum class Action {
        none,   // its run goes on, or the updated unit is back: nothing to say
        start,  // start a run
        hold,   // no run, for `why`: say so
    };
    enum class Why { not_free, already_updated };

    struct NotUnique {
        std::string serial;
        std::vector<std::string> usb_paths;  // the sockets it was seen or updated on
    };

    struct Decision {
        Action action = Action::none;
        std::string usb_path;
        std::string serial;  // the device's; empty for none
        Why why = Why::not_free;
        StationFeed::Labels labels;  // with start
        // With already_updated: the unit as remembered.
        std::optional<StationFeed::Remembered> remembered;
        // Set once per serial number: these units' serial numbers are not
        // unique. Goes with any action.
        std::optional<NotUnique> not_unique;
    };

    // How a run ended, as the station judged it.
    enum class Outcome {
        updated,     // the unit is updated (its record line written or not)
        failed,      // failed otherwise, or interrupted
        port_lost,   // failed because its port went away mid-update
        other_unit,  // another unit took its device's place
        busy,        // another process had the socket: the run touched nothing
    };
    struct RunEnd {
        Outcome outcome = Outcome::failed;
        std::string serial;     // the unit's, as the run met it
        std::string image_md5;  // the image it was given (updated)
        bool verified = false;  // the run itself saw the unit back (--verify)
    };

    // What is kept across the station's restarts (station/station_state.h).
    struct SocketMemory {
        enum class Last { none, running, updated, failed };
        std::string serial;  // the socket's last unit
        Last last = Last::none;
        std::string image_md5;  // with updated
        WallTime at{};          // when that came about
        bool present = false;   // a device on the socket then, and since
        bool operator==(const SocketMemory&) const = default;
    };
    struct UnitMemory {
        WallTime at{};  // the serial number's last update
        std::string usb_path;
        bool operator==(const UnitMemory&) const = default;
    };
    struct Memory {
        std::map<std::string, SocketMemory> sockets;  // by USB path
        std::map<std::string, UnitMemory> updated;    // by serial number
        std::set<std::string> warned;                 // serial numbers warned of
        bool operator==(const Memory&) const = default;
    };

    // Before any event: what this station knew before its restart. Bounds
    // are applied to it.
    void restore(Memory memory);
    // The devices listed at the start have all been offered: a socket
    // remembered with a unit on it that is not there now holds nothing.
    void started();
    const Memory& memory() const { return memory_; }
    // Grows with every change of memory(): the caller saves it when it has.
    std::uint64_t generation() const { return generation_; }

    // A device's port `node` is on `usb_path` (at the start, or plugged in).
    // A node already known there counts once (action none).
    Decision device_added(const std::string& usb_path, const std::string& node,
                          const std::string& serial, Now now);
    // The port `node` is gone, wherever it was.
    void device_removed(const std::string& node, Now now);
    // A device got no run after all: the station stops (its node is
    // forgotten, the socket stays as it was for the next station).
    void declined(const std::string& node, Now now);

    // A run started on `usb_path` for the device of `serial`.
    void run_started(const std::string& usb_path, const std::string& serial,
                     const StationFeed::Labels& labels, Now now);
    // Another process holds the socket: its device is that process's, as if
    // a run had just ended there.
    void busy(const std::string& usb_path, Now now);
    // A run has ended. Returns a start for a device on the socket now that
    // is a new unit (another serial number than the run's), else none.
    Decision run_ended(const std::string& usb_path, const RunEnd& end, Now now);

    // What has come due by `now`: retries to start (a unit whose port was
    // lost, still seen on its socket after lost_port_grace), and sockets
    // free again (their USB paths added to `freed`, when given).
    std::vector<Decision> expire(Now now, std::vector<std::string>* freed = nullptr);
    // When the next thing will be due, if anything is waiting.
    std::optional<Clock::time_point> next_due() const;

    bool is_free(const std::string& usb_path) const;
    // When a socket that is not free will be, if nothing comes onto it:
    // known once it is empty with no run (socket_free_after from then);
    // none while a device or a run is on it, or when it is free.
    std::optional<Clock::time_point> free_at(const std::string& usb_path) const;
    // The socket the port `node` is known to be on.
    std::optional<std::string> socket_of(const std::string& node) const;
    // Whether the port `node` is known to be on `usb_path` now.
    bool knows(const std::string& usb_path, const std::string& node) const;
    // Every port known to be on a socket now.
    std::vector<std::string> nodes() const;
    // Whether any device of the ids has been seen on any socket.
    bool any_seen() const { return !sockets_.empty(); }

  private:
    struct Socket {
        std::map<std::string, std::string> nodes;  // ports on it now, with their serial
        bool running = false;
        bool taken = false;             // after a run, or a device held: not free yet
        Clock::time_point empty_since;  // meaningful when nodes is empty
        bool remembered = false;        // its unit is remembered from before a restart
        bool retried = false;           // its last run was the one retry
        std::optional<Clock::time_point> returning_until;  // the updated unit's return
        std::optional<Clock::time_point> retry_until;      // the lost unit's return
        std::optional<Clock::time_point> retry_at;         // lost, device still seen
    };

    Decision start(const std::string& usb_path, const std::string& serial,
                   StationFeed::Labels labels, Decision decision);
    std::optional<NotUnique> warn_if_shared(const std::string& usb_path, const std::string& serial,
                                            bool updating);
    SocketMemory& remember(const std::string& usb_path);
    void set_present(const std::string& usb_path, const Socket& socket);
    void changed() { ++generation_; }
    void bound();

    std::map<std::string, Socket> sockets_;
    std::map<std::string, std::string> node_socket_;  // every port known, and its socket
    Memory memory_;
    std::uint64_t generation_ = 0;
};

}  // namespace fwu
