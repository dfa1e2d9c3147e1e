#pragma once

#include <string_view>

namespace fwu {

// The journal's MESSAGE_ID of each kind of event line (station/event_lines.h),
// fixed for good: `journalctl MESSAGE_ID=...` finds every entry of a kind
// whatever its wording, and the message catalog the package installs
// (packaging/firmware-updater.catalog, /usr/lib/systemd/catalog/) explains
// each by its id to `journalctl -x`. Made once with `systemd-id128 new`;
// an id is never changed or given to another event, and the catalog has an
// entry for every one here.
struct EventId {
    std::string_view event;
    std::string_view id;  // 32 lower-case hex digits
};

inline constexpr EventId event_ids[] = {
    {"started", "a77f6a76838c451e9a0a4a5593d37a71"},
    {"updated", "0faaf952c8c44f608e8a80543171dbd0"},
    {"failed", "7ff4c6492c3944e88c05ba71d12a7123"},
    {"not free yet", "c8877edc013e4ddcb191608ef0feac7b"},
    {"already updated", "cf26d32668444a1bbebd848bc3f9dfa9"},
    {"not started", "9c8b681ca0df4c17a0f1ad97e851e749"},
    {"busy", "d6f8f60d738b418cbb95b6e5e19a14bf"},
    {"interrupted", "1afdb58ef65f4caabc66d628444188a7"},
    {"stopping", "730757ab9c424b18969b737366a64224"},
    {"none attached", "29c2a4e404854e78bf80d6ce40bcd8b1"},
    {"summary", "0845b3d397ac476b963855bea885c2f7"},
    {"lines dropped", "19408bb698704fb8b490bab357a13178"},
    {"not unique", "04246f2152294044bb44fc696c0aafd4"},
    {"not recorded", "f06564e7090d4461adc33bf2ef1c49b4"},
};

// The id of `event`; empty for an event not in the table.
constexpr std::string_view event_id(std::string_view event) {
    for (const EventId& e : event_ids) {
        if (e.event == event) {
            return e.id;
        }
    }
    return {};
}

}  // namespace fwu
