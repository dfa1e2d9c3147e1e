#include "board/board_json.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace fwu {

std::string utc_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace {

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
        const int percent =
            s.bytes == 0 ? 0 : static_cast<int>(std::min(s.sent, s.bytes) * 100 / s.bytes);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(view.taken - s.since).count();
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
        });
    }
    nlohmann::json warnings = nlohmann::json::array();
    for (const BoardWarning& w : view.warnings) {
        warnings.push_back({{"serial", w.serial}, {"usb_paths", w.usb_paths}});
    }
    const nlohmann::json board = {
        {"sockets", std::move(sockets)},
        {"totals",
         {{"updated", view.totals.updated},
          {"failed", view.totals.failed},
          {"last_hour", view.totals.last_hour},
          {"running", view.totals.running},
          {"record_failures", view.totals.record_failures}}},
        {"warnings", std::move(warnings)},
        {"image", {{"md5", view.image_md5}, {"version", view.version}}},
    };
    return board.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fwu
