/*
 * Carries a run's progress over a pipe as JSON lines, and reads such lines back into a status. On
 * the writing side, follow() compares the facts with those it saw last and passes a line for each
 * difference to send(), which queues it behind older text and flushes what the pipe takes; end()
 * adds the closing line and silences everything after it. These share the pending text and the
 * broken flag under one mutex, which flush() and send() expect their caller to hold. On the
 * reading side, read_status_line() applies one line at a time, in the order written.
 */
#include "run/status_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace fwu {

namespace {

using Json = nlohmann::json;

// Progress is told at most this often, but for a visit's last packet.
constexpr std::chrono::milliseconds progress_every{250};
// What may wait in the writer for room on the descriptor.
constexpr std::size_t pending_limit = 64 * 1024;

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json();
}

// A missing key, a JSON null and a value of another type all give nullopt, so a null serial reads
// as no serial.
std::optional<std::string> string_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Takes only integers the parser stored as unsigned: 12 passes, while -1, 1.5 and "12" give
// nullopt.
template <typename Number>
std::optional<Number> number_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return std::nullopt;
    }
    return it->get<Number>();
}

// Matches against name(), so the words are spelled in one place. A new stage must join this list
// too, or its reports read back without a stage.
std::optional<Stage> stage_named(const std::optional<std::string>& text) {
    for (const Stage stage : {Stage::search, Stage::firmware_updater, Stage::main_code_fpga_core,
                              Stage::switch_to_main_app, Stage::verify}) {
        if (text && *text == name(stage)) {
            return stage;
        }
    }
    return std::nullopt;
}

std::optional<RunResult> result_named(const std::optional<std::string>& text) {
    for (const RunResult result :
         {RunResult::updated, RunResult::failed, RunResult::not_found, RunResult::stage_missing,
          RunResult::interrupted, RunResult::busy}) {
        if (text && *text == name(result)) {
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<StatusWriter> StatusWriter::from_environment() {
    const char* value = std::getenv(status_fd_variable);
    if (value == nullptr) {
        return nullptr;
    }
    const std::string_view text = value;
    int fd = -1;
    // The whole value must be the number: "7" gives 7, while "7x" stops before its end and is
    // refused, as are 0 to 2, the standard streams.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // Removed before the value is judged, so that a refused one is not passed on to child
    // processes either.
    unsetenv(status_fd_variable);
    if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) {
        return nullptr;
    }
    // Only a pipe is a station's: reports written into a file or a terminal
    // someone left open would land among other things.
    struct stat st {};
    // Close-on-exec is set last, after the pipe test, so a descriptor refused for its type keeps
    // its flags.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return nullptr;
    }
    return std::make_unique<StatusWriter>(fd);
}

StatusWriter::StatusWriter(int fd) : fd_(fd) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        broken_ = true;  // a write could block the run: none is made
    }
}

StatusWriter::~StatusWriter() {
    ::close(fd_);
}

// Returns with nothing pending, with the pipe full and the rest kept for the next call, or with
// the writer broken and its text discarded.
void StatusWriter::flush() {
    while (!pending_.empty() && !broken_) {
        const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
        if (n > 0) {
            // A pipe may take only part of the text; the unwritten rest stays at the front, so the
            // next write resumes in mid-line.
            pending_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            broken_ = true;
            pending_.clear();
        }
    }
}

void StatusWriter::send(const std::string& line, Kind kind) {
    // Older text goes first, which keeps the lines in order and may make room for this one.
    flush();
    if (broken_) {
        return;
    }
    // A progress report goes out whole now or not at all; what cannot be
    // kept is dropped before anything of it is written.
    if ((kind == Kind::droppable && !pending_.empty()) ||
        pending_.size() + line.size() > pending_limit) {
        return;
    }
    pending_ += line;
    const std::size_t before = pending_.size();
    flush();
    // An unchanged size means the pipe took no byte, and a droppable line got this far only with
    // nothing queued before it, so clearing removes that line alone. Had part of it gone out, the
    // rest would have to stay, or the reader would get a torn line.
    if (kind == Kind::droppable && pending_.size() == before) {
        pending_.clear();  // nothing of it went out
    }
}

void StatusWriter::follow(const RunFacts& facts) {
    std::lock_guard guard(mutex_);
    if (ended_) {
        return;
    }
    const auto dump = [](const Json& json) {
        return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    };
    if (!device_told_ && !facts.node.empty()) {
        device_told_ = true;
        send(dump({{"event", "device"},
                   {"usb_path", facts.usb_path},
                   {"serial", text_or_null(facts.serial)},
                   {"node", facts.node},
                   {"program", facts.program}}),
             Kind::kept);
    }
    // A return to search is not told but is still remembered below, so firmware_updater, search,
    // firmware_updater gives two stage lines.
    if (facts.stage != seen_.stage && facts.stage != Stage::search) {
        send(dump({{"event", "stage"},
                   {"stage", name(facts.stage)},
                   {"program", facts.program},
                   {"bytes", facts.bytes},
                   {"passes", facts.passes}}),
             Kind::kept);
        // Back to the clock's epoch, so the new visit's first progress does not wait out the
        // interval of the previous visit.
        progress_told_ = {};
    }
    // When the stage changed as well, the stage line has already carried the new count.
    if (facts.passes != seen_.passes && facts.stage == seen_.stage) {
        // A pass with no visit of its own (the device restarting, the
        // unit awaited): told, so that a healthy run is never quiet long.
        send(dump({{"event", "pass"}, {"passes", facts.passes}}), Kind::droppable);
    }
    if (facts.sent != seen_.sent && facts.stage != Stage::search) {
        const auto now = std::chrono::steady_clock::now();
        // With 1000 bytes to send, a report of 400 coming 100 ms after the last one is skipped,
        // but 1000 of 1000 goes to send() however soon it comes.
        if (facts.sent >= facts.bytes || now - progress_told_ >= progress_every) {
            // Noted before sending, so a report that is then dropped uses up its interval too.
            progress_told_ = now;
            send(dump({{"event", "progress"},
                       {"stage", name(facts.stage)},
                       {"sent", facts.sent},
                       {"bytes", facts.bytes}}),
                 Kind::droppable);
        }
    }
    // Told once, when a flag turns from false to true. It comes after the progress check, so a
    // visit's last count precedes its written line, on which the reader closes the visit.
    for (const auto& [written, was, stage] :
         {std::tuple{facts.updater_written, seen_.updater_written, Stage::firmware_updater},
          std::tuple{facts.maindata_written, seen_.maindata_written, Stage::main_code_fpga_core}}) {
        if (written && !was) {
            send(dump({{"event", "written"}, {"stage", name(stage)}, {"passes", facts.passes}}),
                 Kind::kept);
        }
    }
    // Only the fields compared above are kept; the rest of seen_ stays at its defaults.
    seen_.stage = facts.stage;
    seen_.passes = facts.passes;
    seen_.sent = facts.sent;
    seen_.updater_written = facts.updater_written;
    seen_.maindata_written = facts.maindata_written;
}

// Holds the mutex throughout its wait, so a follow() on another thread blocks until the end line
// is dealt with and then finds ended_ set.
void StatusWriter::end(const RunFacts& facts, bool recorded, const std::string& record_error) {
    std::lock_guard guard(mutex_);
    if (ended_) {
        return;
    }
    ended_ = true;
    const RunResult result = facts.result.value_or(RunResult::failed);
    const Json line = {
        {"event", "end"},
        {"result", name(result)},
        {"message", facts.message},
        {"stage", result == RunResult::interrupted ? Json(name(facts.stage)) : Json()},
        {"other_serial", text_or_null(facts.other_serial)},
        {"passes", facts.passes},
        {"recorded", recorded},
        {"record_error", record_error.empty() ? Json() : Json(record_error)},
        {"port_lost", facts.port_lost},
        {"returned_after", facts.returned_after ? Json(*facts.returned_after) : Json()},
    };
    // Never dropped for want of room: after what waits, and written as the
    // reader makes room, until status_end_wait has passed.
    pending_ += line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + status_end_wait;
    // A writer already broken leaves the loop at once, without waiting for the deadline.
    for (flush(); !pending_.empty() && !broken_; flush()) {
        // Rounded up, so that 0.4 ms left polls for 1 ms rather than spinning with a time-out of
        // zero.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;  // given up: the station does not read
        }
        pollfd room{fd_, POLLOUT, 0};
        // A time-out or an interrupted poll goes round again, where the deadline decides. If the
        // reader has closed its end, poll wakes too and the next write fails, which ends the loop.
        if (poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return;
        }
    }
}

// Each false return comes before any change to the status. Apart from the event and an end's
// result, a missing or mistyped field does not reject the line: it falls back to an empty value or
// to what the status already held.
bool read_status_line(std::string_view line, RunStatus& status) {
    const Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return false;
    }
    const std::optional<std::string> event = string_field(json, "event");
    if (!event) {
        return false;
    }
    if (*event == "device") {
        status.device_met = true;
        status.usb_path = string_field(json, "usb_path").value_or("");
        status.serial = string_field(json, "serial");
        status.node = string_field(json, "node").value_or("");
        status.program = string_field(json, "program").value_or("");
    } else if (*event == "stage") {
        status.stage = stage_named(string_field(json, "stage"));
        status.bytes = number_field<std::size_t>(json, "bytes").value_or(0);
        // Sent bytes are counted per visit, so a new one starts from zero.
        status.sent = 0;
        status.passes = number_field<int>(json, "passes").value_or(status.passes);
        // The device line normally set this already; a later visit's program must not replace the
        // first one's.
        if (status.program.empty()) {
            status.program = string_field(json, "program").value_or("");
        }
    } else if (*event == "pass") {
        status.passes = number_field<int>(json, "passes").value_or(status.passes);
    } else if (*event == "progress") {
        status.sent = number_field<std::size_t>(json, "sent").value_or(status.sent);
        status.bytes = number_field<std::size_t>(json, "bytes").value_or(status.bytes);
    } else if (*event == "written") {
        const std::optional<Stage> stage = stage_named(string_field(json, "stage"));
        // An unknown stage is nullopt and equals neither, so no flag is set; a flag once set stays
        // set.
        status.updater_written |= stage == Stage::firmware_updater;
        status.maindata_written |= stage == Stage::main_code_fpga_core;
        status.stage.reset();
        status.passes = number_field<int>(json, "passes").value_or(status.passes);
    } else if (*event == "end") {
        const std::optional<RunResult> result = result_named(string_field(json, "result"));
        // Checked before ended is set, so an end line with an unknown result leaves the run open.
        if (!result) {
            return false;
        }
        status.ended = true;
        status.result = *result;
        status.message = string_field(json, "message").value_or("");
        // Kept apart from the current visit's stage, which is cleared below; the writer names it
        // only for an interrupted run.
        status.end_stage = stage_named(string_field(json, "stage"));
        status.other_serial = string_field(json, "other_serial");
        status.passes = number_field<int>(json, "passes").value_or(status.passes);
        const auto recorded = json.find("recorded");
        status.recorded = recorded != json.end() && recorded->is_boolean() && recorded->get<bool>();
        status.record_error = string_field(json, "record_error").value_or("");
        const auto lost = json.find("port_lost");
        status.port_lost = lost != json.end() && lost->is_boolean() && lost->get<bool>();
        const auto after = json.find("returned_after");
        // Any JSON number will do here, so a whole 12 reads as 12.0.
        status.returned_after = after != json.end() && after->is_number()
                                    ? std::optional<double>(after->get<double>())
                                    : std::nullopt;
        status.stage.reset();
    } else {
        return false;
    }
    return true;
}

}  // namespace fwu
