#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image/firmware.h"
#include "link/discovery.h"
#include "run/run_report.h"

namespace fwu {

// The platform parts the driver stands on. The shipped program uses the real
// ones (system_platform); tests put in their own to run a thousand passes in
// milliseconds.
struct Platform {
    std::function<std::optional<FirmWare>()> load_firmware;
    // Discovery limited to the unit's USB path, or over every port when the
    // path is empty (see serial_findport for the unit's serial number and
    // `reserve`).
    std::function<FoundPort(const DeviceIdentity& unit, const Reserver& reserve)> findport;
    // The machine's socket reservations; empty where there are none.
    Reserver reserve;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The clock a verification (--verify) counts its time by; the steady
    // clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// load_firmware() of the carried image, serial_findport() over libudev,
// reservations in /run/lock, and the real clock.
Platform system_platform();

inline constexpr int pass_limit = 1000;
inline constexpr std::chrono::seconds pass_pause{1};
inline constexpr std::chrono::seconds give_up_pause{5};
// How long a verified run waits for its unit to answer again, from the end
// of the update's last visit.
inline constexpr std::chrono::seconds verify_limit{30};

// The whole run, on the calling thread: loads the image, then makes passes,
// each finding the device, running the cycle its prompt calls for and
// closing the connection, until both stages are written and the device is
// back in its main application, or the passes run out.
//
// The run stays with one device: from the first pass on when `usb_path`
// names its socket, else from the first pass whose device answered, every
// pass looks only at ports on that device's USB path, and every open of its
// port checks that the node still leads there. Another device of the same
// kind on the machine is never opened, so one run cannot leave one device
// half updated while it completes another.
//
// A socket is not a unit: the run stays with the unit it first met, by the
// serial number the port list gave for it. Another unit on the socket, found
// at a later pass or at an open of the port, gets nothing, and the run ends
// at once with the fatal log line naming both serial numbers (`report` with
// `other_serial`). A device without a serial number, then or now, is known
// by its socket alone.
//
// The run holds its socket's reservation from the moment it has the socket
// until it returns: a `usb_path` that another run holds ends the run at
// once, before anything else, with one line on stderr; without `usb_path`,
// sockets that other runs hold are passed over. A socket whose lock file
// refuses the run (Reserve::refused) is left alone the same way, with one
// line on stderr naming the file: with `usb_path`, the run ends at once as
// failed. Where no reservation can be had, one line on stderr says so and
// the run goes on.
//
// With `verify`, an update counts once the unit is back: where the run would
// end updated, it keeps its socket's reservation and makes passes, a pass
// pause apart, each only asking its own unit (its USB path and serial
// number) for its prompt, until the unit answers or verify_limit has passed
// since the end of the last visit (the last pass is made at or after it).
// Its answer from the main application ends the run updated, with the time
// it took in `returned_after`; from the updater, failed ("came back in its
// updater"); no answer in time, failed ("did not come back in 30 s after its
// update"); another unit on the socket, failed as at any pass. A failure
// gets the fatal log line.
//
// Returns the exit status: 0 when the update came about (or both stages were
// written when the passes ran out); 1, after a 5 s pause, when the image is
// unusable, the device was never found, or a stage is missing; 1 at once
// after the fatal log line when a cycle failed, another unit took the
// device's place, or the port list could not be had; 1 at once after its one
// line when the `usb_path` socket is held or refused. `report` follows the
// run as it goes, and holds its result and message when it returns.
//
// With `kept`, the socket's reservation is not let go when the run returns
// but moved into `*kept`, so that the caller holds the socket until it has
// written the run's record line.
int run_updater(const Platform& platform, std::string usb_path, RunReport& report,
                bool verify = false, Reservation* kept = nullptr);
int run_updater(const Platform& platform, std::string usb_path = {});

}  // namespace fwu
