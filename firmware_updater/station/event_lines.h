#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace fwu {

// The station's lines on stdout: one per event, fields separated by tabs so
// that `awk -F'\t'` and `cut` take them apart, every line with the same
// first four fields:
//
//   TIME  USBPATH  SERIAL  EVENT  [DETAIL...]
//
// TIME is local time "YYYY-MM-DD HH:MM:SS"; USBPATH and SERIAL are "-" where
// the event belongs to no socket or the device has no serial number. The
// events and their details:
//
//   started       "main application" | "updater"   the program the device ran
//   updated       "<seconds> s"                    the run's wall time, e.g. "41.3 s"
//   failed        MESSAGE  LOGFILE                 the run's message; "-" without a log
//   not free yet  "free 3 s after the socket is left empty"
//   already updated "not started again"            a unit this station has updated
//   not started   "stopping"                       plugged in after the first stop signal
//   busy          "being updated by process <pid>"   another run holds the socket
//   interrupted   "left in the middle of its update"
//   stopping      "<n> running"                    the first SIGINT/SIGTERM
//   none attached "0483:5740"                      --all found no device
//   summary       "updated N, failed M[, interrupted K]"  FAILED-SOCKETS ("-" when none)
//
// Text from outside (a serial number, a run's message) is shown through
// printable(), so no field holds a tab or a line end.
struct EventLine {
    std::string usb_path;  // empty: "-"
    std::string serial;    // empty: "-"
    std::string event;
    std::vector<std::string> details;
};

// `line` at local time `when`, with its line end.
std::string format_event(const EventLine& line, std::chrono::system_clock::time_point when);

// Writes format_event(line, now) on stdout in one write. A lost line (a
// closed stdout) is not an error: the station goes on with its runs.
void print_event(const EventLine& line);

// "YYYYMMDD-HHMMSS" of local time `when`, for file names.
std::string file_stamp(std::chrono::system_clock::time_point when);

}  // namespace fwu
