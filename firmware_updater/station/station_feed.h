#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run/run_labels.h"
#include "run/status_channel.h"

namespace fwu {

// What the station tells, socket by socket and as it happens, to whatever
// shows its sockets (the board, board/board_state.h): a socket seen, a run
// started, what its reports say, how it ended, a device given no run, a
// socket free again.
//
// Called on the station's thread from its loop, in the order things happen.
// Every call must return at once: copy what it needs and go, never waiting
// on anything that a reader of the copy does. The station keeps nothing of
// it and owns nothing of it.
class StationFeed {
  public:
    using WallTime = std::chrono::system_clock::time_point;

    // When and where this station updated a unit of the same serial number
    // before, and why a run is not a unit's plain first (run/run_labels.h):
    // the labels the station hands the run, which its record names.
    using Previous = RunLabels::Previous;
    using Labels = RunLabels;

    // Why a device on a socket got no run.
    enum class Held {
        busy,             // another process holds the socket
        already_updated,  // a unit this station has updated
        not_free,         // the socket's run has ended and it is not free yet
        not_started,      // plugged in while the station stops
    };
    // How a run ended.
    enum class Ended { updated, failed, interrupted, busy };

    struct RunEnd {
        Ended how = Ended::failed;
        std::string serial;       // the unit's, as the station names it; empty for none
        std::string message;      // the station's detail for it ("" when updated)
        std::string log_path;     // the run's log file, or empty
        bool device_met = false;  // the run met a device: a unit, for the counts
        std::chrono::duration<double> wall_time{};
        Labels labels;  // as the run was started with
        // Updated, but its record line could not be written: why. The unit
        // counts as updated; the record's failure is reported on its own.
        std::string record_error;
        // With --verify: how long the unit took to come back into its main
        // application after its update's last visit; none without.
        std::optional<std::chrono::duration<double>> returned_after;
    };
    // A unit on a socket as the station remembers it from before its own
    // restart (the state file): updated there, with that image, and on its
    // socket ever since.
    struct Remembered {
        std::string serial;
        WallTime updated_at{};
        std::string image_md5;
    };
    // The totals carried over a restart of the station: the shift's
    // counts, as station/shift_tally.h keeps them from each run's end.
    struct Totals {
        int updated = 0;          // updated runs that met a device (a retry's included)
        int failed = 0;           // failed runs that met a device
        int record_failures = 0;  // updated units whose record line was not written
        std::vector<WallTime> updated_last_hour;  // when, for the last hour's count
        // When the shift began: the first start of a station with this
        // state; none (the epoch) until it is set.
        WallTime shift_started{};
        int units = 0;       // runs that met a device, not a retry (interrupted ones too)
        int first_pass = 0;  // updated runs with neither label
        int again = 0;       // runs labelled again that met a device
        int retry = 0;       // runs labelled retry that met a device
        int cycled = 0;      // updated runs whose wall time is in cycle_seconds
        double cycle_seconds = 0;
        // Failed runs on a socket since its last updated one, for the
        // sockets that have any (by USB path).
        std::map<std::string, int> failures_in_a_row;
    };

    virtual ~StationFeed() = default;

    // A device of the ids is on `usb_path` (at the start, or plugged in).
    virtual void seen(const std::string& usb_path, const std::string& serial) = 0;
    virtual void run_started(const std::string& usb_path, const std::string& serial,
                             const Labels& labels) = 0;
    // The run on `usb_path` as its reports tell it now (device, stage, bytes).
    virtual void run_status(const std::string& usb_path, const RunStatus& status) = 0;
    virtual void run_ended(const std::string& usb_path, const RunEnd& end) = 0;
    // A device on `usb_path` got no run, for `why`; `detail` is the
    // station's line for it ("not started again", ...). `free_at`: when the
    // socket will be free, if it is known (station/unit_policy.h: a socket
    // with a device on it is free only once it has been left empty for
    // socket_free_after); none while a device stays on it.
    virtual void held(const std::string& usb_path, const std::string& serial, Held why,
                      const std::string& detail,
                      std::optional<WallTime> free_at = std::nullopt) = 0;
    // The device on a socket that is not free has left it: the socket is
    // free at `free_at` unless a device comes back first.
    virtual void leaving(const std::string& usb_path, WallTime free_at) = 0;
    // The socket is free again: a device plugged in now gets a run.
    virtual void freed(const std::string& usb_path) = 0;

    // At the start, before any other call: the totals the station had
    // before its restart.
    virtual void restored(const Totals& totals) = 0;
    // At the start: the unit on `usb_path` is one this station updated
    // before its restart and that has stayed on its socket since (it gets
    // no run; its tile shows it updated, with the image it got).
    virtual void remembered(const std::string& usb_path, const Remembered& unit) = 0;
    // Units with the same serial number were seen on several sockets at
    // once, or one serial number was updated on several: serial numbers of
    // these units are not unique. Told once per serial number.
    virtual void not_unique(const std::string& serial,
                            const std::vector<std::string>& usb_paths) = 0;
};

}  // namespace fwu
