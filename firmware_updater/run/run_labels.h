#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fwu {

// Why a run is not a unit's plain first run, as the station that starts it
// knows: its serial number was updated by the station before (again), or it
// is the one automatic retry of a run whose device went away mid-update
// (retry). A run by hand has none. The run writes them into its record line.
struct RunLabels {
    // When and where the station updated a unit of the same serial number
    // before.
    struct Previous {
        std::chrono::system_clock::time_point at{};
        std::string usb_path;
        bool operator==(const Previous&) const = default;
    };

    std::optional<Previous> again;
    bool retry = false;

    bool any() const { return again.has_value() || retry; }
    bool operator==(const RunLabels&) const = default;
};

// The station hands a run its labels in this environment variable, as the
// JSON of to_json. Internal to the program, like FWU_STATUS_FD: set by the
// station only for a run that has a label, not part of the user's interface,
// and it may change with any version.
inline constexpr const char* run_labels_variable = "FWU_RUN_LABELS";

// The labels as one line of JSON without a line end:
//   {"again":{"at":MS,"usb_path":P}|null,"retry":true|false}
// MS is the time in whole milliseconds since 1970-01-01 UTC (what is finer is
// dropped).
std::string to_json(const RunLabels& labels);

// The labels that `text` (to_json's form) holds. None when it is not that
// JSON object or longer than 4 KiB; throws nothing. Within an object, what
// cannot be taken as it is is dropped, not guessed at: an "again" without an
// integral "at" in range, or whose "usb_path" is not a USB path
// (is_usb_path), is none; a "retry" that is not a boolean is false.
std::optional<RunLabels> labels_from_json(std::string_view text);

// The labels FWU_RUN_LABELS holds, and the variable removed from the
// environment, so that nothing the run starts inherits it. No labels when it
// is not set or malformed. Call on the main thread before any other starts.
RunLabels labels_from_environment();

}  // namespace fwu
