/*
 * Turns one snapshot of the board into one line of JSON text. board_json() walks the sockets, then
 * the warnings, and sets both beside the totals, the shift's figures and the image. Ages are
 * counted against view.taken, not the clock, so a view gives the same text however late it is
 * written. A value that does not apply becomes null and keeps its key, so a reader finds the same
 * keys in each socket.
 */
#include "board/board_json.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

namespace fwu {

// gmtime_r fills the caller's own struct, where gmtime would share one between threads. A
// four-digit year makes 20 characters, which fit the buffer with the closing zero.
std::string utc_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace {

// Seconds from `from` to `to`, to the tenth.
double seconds_between(std::chrono::system_clock::time_point from,
                       std::chrono::system_clock::time_point to) {
    // Both steps cut toward zero: 2570 ms gives 25 tenths, so 2.5. A `to` before `from` gives a
    // negative number, which the callers raise to 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return static_cast<double>(ms / 100) / 10.0;
}

// There is no default case, so a compiler can warn when a label is added but not handled here.
// `none` leaves the switch and becomes null.
nlohmann::json label_json(BoardSocket::Label label) {
    switch (label) {
        case BoardSocket::Label::again:
            return "again";
        case BoardSocket::Label::retry:
            return "retry";
        case BoardSocket::Label::none:
            break;
    }
    return nullptr;
}

}  // namespace

std::string board_json(const BoardView& view) {
    nlohmann::json sockets = nlohmann::json::array();
    for (const BoardSocket& s : view.sockets) {
        // Zero bytes gives 0 instead of a division by zero. Capping sent at bytes holds the result
        // to 100, and multiplying first keeps small shares from vanishing: 300 of 456 is 30000 /
        // 456, so 65.
        const int percent =
            s.bytes == 0 ? 0 : static_cast<int>(std::min(s.sent, s.bytes) * 100 / s.bytes);
        // Both are wall-clock times, so a clock set back between them makes this negative; it is
        // written as 0 below.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(view.taken - s.since).count();
        // Outside this state quiet and progress are null, even if the socket still holds values
        // from a run.
        const bool updating = s.state == SocketState::updating;
        // The library makes an object of a list whose entries are all pairs starting with a
        // string, and sorts its keys, so the order here is not that of the text. Both arms of each
        // conditional must be json, and an empty nlohmann::json() is the null. log_file only
        // decides whether there is a link; the link is built from usb_path.
        sockets.push_back({
            {"usb_path", s.usb_path},
            {"serial", s.serial},
            {"state", name(s.state)},
            {"stage", s.stage},
            {"sent", s.sent},
            {"bytes", s.bytes},
            {"percent", percent},
            {"message", s.message},
            {"since", utc_stamp(s.since)},
            {"seconds", seconds < 0 ? 0 : seconds},
            {"log", s.log_file.empty() ? nlohmann::json() : nlohmann::json("/logs/" + s.usb_path)},
            {"label", label_json(s.label)},
            {"again", s.again ? nlohmann::json{{"at", utc_stamp(s.again->at)},
                                               {"usb_path", s.again->usb_path}}
                              : nlohmann::json()},
            {"record_error",
             s.record_error.empty() ? nlohmann::json() : nlohmann::json(s.record_error)},
            {"returned_after",
             s.returned_after ? nlohmann::json(*s.returned_after) : nlohmann::json()},
            {"image_md5", s.image_md5.empty() ? nlohmann::json() : nlohmann::json(s.image_md5)},
            {"stalled", s.stalled},
            {"quiet",
             updating ? nlohmann::json(std::max(0.0, seconds_between(s.last_report, view.taken)))
                      : nlohmann::json()},
            {"progress", updating && s.progress
                             ? nlohmann::json{{"percent", s.progress->percent},
                                              {"step", s.progress->step},
                                              {"steps_done", s.progress->steps_done},
                                              {"steps", s.progress->steps}}
                             : nlohmann::json()},
            {"last_failure",
             s.failure
                 ? nlohmann::json{{"serial", s.failure->serial},
                                  {"message", s.failure->message},
                                  {"at", utc_stamp(s.failure->at)},
                                  {"log", s.failure->has_log ? nlohmann::json("/logs/" + s.usb_path)
                                                             : nlohmann::json()}}
                 : nlohmann::json()},
            {"failures_in_a_row", s.failures_in_a_row},
            {"attention", s.failures_in_a_row >= attention_after},
            {"free_in", s.free_at
                            ? nlohmann::json(std::max(0.0, seconds_between(view.taken, *s.free_at)))
                            : nlohmann::json()},
        });
    }
    // Made an array at once, so that no warnings gives [] and not null.
    nlohmann::json warnings = nlohmann::json::array();
    for (const BoardWarning& w : view.warnings) {
        warnings.push_back({{"serial", w.serial}, {"usb_paths", w.usb_paths}});
    }
    const ShiftFigures& f = view.shift;
    const nlohmann::json board = {
        {"sockets", std::move(sockets)},
        {"totals",
         {{"updated", view.totals.updated},
          {"failed", view.totals.failed},
          {"last_hour", view.totals.last_hour},
          {"running", view.totals.running},
          {"record_failures", view.totals.record_failures}}},
        {"now",
         {{"updating", view.now.updating},
          {"stalled", view.now.stalled},
          {"verifying", view.now.verifying},
          {"updated", view.now.updated},
          {"failed", view.now.failed},
          {"waiting", view.now.waiting},
          {"idle", view.now.idle}}},
        {"shift",
         {{"started_at", utc_stamp(f.started_at)},
          {"seconds", static_cast<long long>(f.seconds)},
          {"units", f.units},
          {"updated", f.updated},
          {"failed", f.failed},
          {"first_pass", f.first_pass},
          {"first_pass_yield",
           f.first_pass_yield ? nlohmann::json(*f.first_pass_yield) : nlohmann::json()},
          {"per_hour_last_hour", f.per_hour_last_hour},
          {"per_hour_since_start", f.per_hour_since_start},
          {"mean_cycle_seconds",
           f.mean_cycle_seconds ? nlohmann::json(*f.mean_cycle_seconds) : nlohmann::json()},
          {"again", f.again},
          {"retry", f.retry}}},
        {"warnings", std::move(warnings)},
        {"image", {{"md5", view.image_md5}, {"version", view.version}}},
    };
    // -1 keeps everything on one line, and line breaks inside strings are escaped, so the text
    // fits one data line of an event. With the default error handler a bad byte would throw.
    return board.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fwu
