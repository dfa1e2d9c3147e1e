/*
 * Carries a run's labels from the station to the run as one line of JSON. to_json() writes it;
 * labels_from_environment() fetches the text, has labels_from_json() parse it and previous_from()
 * check its "again" part, then removes the variable. The reading side checks type and range before
 * it converts a value, so malformed text costs labels and raises no JSON exception.
 */
#include "run/run_labels.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "command_line.h"

namespace fwu {

namespace {

using Json = nlohmann::json;
using Milliseconds = std::chrono::duration<std::int64_t, std::milli>;

// Longer than any labels the station makes: a usb_path is a few bytes.
constexpr std::size_t longest_labels = 4096;

// The milliseconds a system_clock time point can hold on either side of
// 1970 (its duration is finer).
constexpr std::int64_t ms_bound =
    std::chrono::duration_cast<Milliseconds>(std::chrono::system_clock::duration::max()).count();

std::optional<RunLabels::Previous> previous_from(const Json& again) {
    if (!again.is_object()) {
        return std::nullopt;
    }
    const auto at = again.find("at");
    const auto usb_path = again.find("usb_path");
    if (at == again.end() || !at->is_number_integer() || usb_path == again.end() ||
        !usb_path->is_string()) {
        return std::nullopt;
    }
    // An unsigned beyond int64 would wrap in get<std::int64_t>.
    if (at->is_number_unsigned() &&
        at->get<std::uint64_t>() > static_cast<std::uint64_t>(ms_bound)) {
        // 18446744073709551615, for example, would turn into -1 and pass the range check below.
        return std::nullopt;
    }
    const std::int64_t ms = at->get<std::int64_t>();
    std::string path = usb_path->get<std::string>();
    // With a nanosecond clock ms_bound is 9223372036854, so the scaling to the clock's unit below
    // cannot overflow.
    if (ms > ms_bound || ms < -ms_bound || !is_usb_path(path)) {
        return std::nullopt;
    }
    RunLabels::Previous previous;
    previous.at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Milliseconds(ms)));
    previous.usb_path = std::move(path);
    return previous;
}

}  // namespace

std::string to_json(const RunLabels& labels) {
    // A default Json is null, the form a missing "again" takes in the output.
    Json again;
    if (labels.again) {
        again = {
            {"at",
             std::chrono::duration_cast<Milliseconds>(labels.again->at.time_since_epoch()).count()},
            {"usb_path", labels.again->usb_path}};
    }
    const Json json = {{"again", again}, {"retry", labels.retry}};
    // Indent -1 keeps it on one line; `replace` substitutes invalid UTF-8, where the default
    // handler would throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<RunLabels> labels_from_json(std::string_view text) {
    if (text.size() > longest_labels) {
        return std::nullopt;
    }
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    RunLabels labels;
    if (const auto again = json.find("again"); again != json.end()) {
        // A rejected "again" does not spoil the rest: {"again":{"at":5},"retry":true} still yields
        // the retry.
        labels.again = previous_from(*again);
    }
    const auto retry = json.find("retry");
    labels.retry = retry != json.end() && retry->is_boolean() && retry->get<bool>();
    return labels;
}

RunLabels labels_from_environment() {
    const char* value = std::getenv(run_labels_variable);
    if (value == nullptr) {
        return {};
    }
    std::optional<RunLabels> labels = labels_from_json(value);
    // Only after parsing, since `value` points into the environment; the labels hold their own
    // copies.
    unsetenv(run_labels_variable);
    return labels.value_or(RunLabels{});
}

}  // namespace fwu
