#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "station/station_feed.h"

namespace fwu {

// A socket whose runs have failed this many times in a row (none updated
// between them) asks for the operator's attention.
inline constexpr int attention_after = 3;

// The shift's counts, kept from each run's end by the station (for its
// state file) and by its board alike, so that both count by the same rules:
//
//   units       runs that met a device and are not a retry (updated,
//               failed or interrupted); a unit retried once counts once
//   updated     updated runs that met a device, a retry's included
//   failed      failed runs that met a device (interrupted ones are not)
//   first_pass  updated runs labelled neither again nor retry: the unit
//               updated by its first run on this station
//   again       runs labelled again, retry  runs labelled retry (met a device)
//   cycle       the wall time of every updated run that met a device
//   failures_in_a_row  per socket: failed runs (met a device or not) since
//               its last updated run; an interrupted or busy end leaves it
//
// Header-only: the program and the board's module share it without linking
// each other. Pure; `now` is the end's wall time.
inline void tally_run_end(StationFeed::Totals& totals, const std::string& usb_path,
                          const StationFeed::RunEnd& end, StationFeed::WallTime now) {
    using Ended = StationFeed::Ended;
    if (end.how == Ended::failed) {
        ++totals.failures_in_a_row[usb_path];
    } else if (end.how == Ended::updated) {
        totals.failures_in_a_row.erase(usb_path);
    }
    if (!end.device_met || end.how == Ended::busy) {
        return;
    }
    const bool retry = end.labels.retry;
    const bool again = end.labels.again.has_value();
    totals.units += retry ? 0 : 1;
    totals.again += again ? 1 : 0;
    totals.retry += retry ? 1 : 0;
    if (end.how == Ended::updated) {
        ++totals.updated;
        totals.first_pass += retry || again ? 0 : 1;
        totals.updated_last_hour.push_back(now);
        ++totals.cycled;
        totals.cycle_seconds += std::max(0.0, end.wall_time.count());
        if (!end.record_error.empty()) {
            ++totals.record_failures;
        }
    } else if (end.how == Ended::failed) {
        ++totals.failed;
    }
}

// The failed runs in a row on `usb_path` (0 for none).
inline int failures_in_a_row(const StationFeed::Totals& totals, const std::string& usb_path) {
    const auto it = totals.failures_in_a_row.find(usb_path);
    return it == totals.failures_in_a_row.end() ? 0 : it->second;
}

// The shift's pace and yield at `now`, from its counts.
struct ShiftFigures {
    StationFeed::WallTime started_at{};
    double seconds = 0;  // since started_at (0 when the clock went back)
    int units = 0;
    int updated = 0;
    int failed = 0;
    int first_pass = 0;
    int again = 0;
    int retry = 0;
    std::optional<double> first_pass_yield;  // first_pass / units; none without units
    int per_hour_last_hour = 0;              // units updated in the hour before `now`
    // Units updated an hour since the start, over one minute at least (so
    // that the shift's first unit is not a pace of thousands).
    double per_hour_since_start = 0;
    std::optional<double> mean_cycle_seconds;  // of the updated runs; none without
};

// `updated_last_hour`: the units updated in the hour before `now`, as the
// caller counts them (its times pruned as it goes).
inline ShiftFigures shift_figures(const StationFeed::Totals& totals, int updated_last_hour,
                                  StationFeed::WallTime now) {
    ShiftFigures f;
    f.started_at = totals.shift_started;
    f.seconds = std::max(0.0, std::chrono::duration<double>(now - totals.shift_started).count());
    f.units = totals.units;
    f.updated = totals.updated;
    f.failed = totals.failed;
    f.first_pass = totals.first_pass;
    f.again = totals.again;
    f.retry = totals.retry;
    if (totals.units > 0) {
        f.first_pass_yield = static_cast<double>(totals.first_pass) / totals.units;
    }
    f.per_hour_last_hour = updated_last_hour;
    f.per_hour_since_start = totals.updated * 3600.0 / std::max(f.seconds, 60.0);
    if (totals.cycled > 0) {
        f.mean_cycle_seconds = totals.cycle_seconds / totals.cycled;
    }
    return f;
}

}  // namespace fwu
