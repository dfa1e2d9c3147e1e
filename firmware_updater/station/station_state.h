#pragma once

#include <cstddef>
#include <string>

#include "error.h"
#include "station/station_feed.h"
#include "station/unit_policy.h"

namespace fwu {

// What a station keeps across its own restarts (--state FILE): each
// socket's last unit and whether it has stayed there, the serial numbers
// it has updated, the ones it warned of, and the totals its board shows.
struct StationState {
    UnitPolicy::Memory units;
    StationFeed::Totals totals;
};

// A state file larger than this is not read (the policy's bounds keep a
// real one far below it).
inline constexpr std::size_t state_file_limit = 8 * 1024 * 1024;

// The file, as one JSON object:
//
//   {"format": 1,
//    "sockets": {"1-1.2": {"serial": S, "last": "none"|"running"|"updated"|"failed",
//                          "image_md5": M, "at": T, "present": true|false}, ...},
//    "updated": {S: {"at": T, "usb_path": P}, ...},
//    "warned": [S, ...],
//    "totals": {"updated": N, "failed": N, "record_failures": N,
//               "updated_last_hour": [T, ...], "shift_started": T,
//               "units": N, "first_pass": N, "again": N, "retry": N,
//               "cycled": N, "cycle_seconds": X, "failures_in_a_row": {P: N, ...}}}
//
// T is seconds since the epoch (UTC), with milliseconds. The totals from
// "shift_started" on (station/shift_tally.h) may be missing, as in the
// files of earlier versions: they are 0 then, and the shift starts anew.
std::string state_json(const StationState& state);
// The state in `text`; fails, with why, when it is not one (the station
// then starts afresh).
Error parse_state(const std::string& text, StationState& state);

// Reads `path`. A missing file is a fresh start (no error); an unreadable,
// oversized or broken one fails with "<path>: <why>".
Error load_state(const std::string& path, StationState& state);

// Writes `path` so that a crash at any moment leaves the old state or the
// new whole, never a broken one: a temporary file beside it, written and
// flushed to the disk, renamed over it, the directory flushed. The file is
// the station's alone (mode 0600, less the umask). Fails with
// "<path>: <why>", the old file left as it was. Blocks for the writes
// (a few hundred KiB at most); no lock is taken.
Error save_state(const std::string& path, const StationState& state);

}  // namespace fwu
