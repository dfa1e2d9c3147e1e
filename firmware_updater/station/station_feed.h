#pragma once

#include <chrono>
#include <string>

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
    };

    virtual ~StationFeed() = default;

    // A device of the ids is on `usb_path` (at the start, or plugged in).
    virtual void seen(const std::string& usb_path, const std::string& serial) = 0;
    virtual void run_started(const std::string& usb_path, const std::string& serial) = 0;
    // The run on `usb_path` as its reports tell it now (device, stage, bytes).
    virtual void run_status(const std::string& usb_path, const RunStatus& status) = 0;
    virtual void run_ended(const std::string& usb_path, const RunEnd& end) = 0;
    // A device on `usb_path` got no run, for `why`; `detail` is the
    // station's line for it ("not started again", ...).
    virtual void held(const std::string& usb_path, const std::string& serial, Held why,
                      const std::string& detail) = 0;
    // The socket is free again: a device plugged in now gets a run.
    virtual void freed(const std::string& usb_path) = 0;
};

}  // namespace fwu
