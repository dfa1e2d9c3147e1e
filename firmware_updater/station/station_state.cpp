/*
 * Turns the station's memory into one line of JSON and back, and keeps that line in a file across
 * restarts. Saving renders the whole state as text, writes it beside the target and renames it
 * into place. Loading checks what kind of file it is and its size, reads the text and hands it to
 * the parser, which fills a separate state and gives it to the caller only when every check has
 * passed. The writer and the parser share the key names, the words for a socket's last run and the
 * format number, so a change to one side needs the same change on the other. No state is shared
 * between calls.
 */
#include "station/station_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "owned_fd.h"
#include "write_all.h"

namespace fwu {

namespace {

using nlohmann::json;
using Last = UnitPolicy::SocketMemory::Last;
using WallTime = UnitPolicy::WallTime;

// The parser refuses every other number, and a file without one counts as 0. Raising it therefore
// makes existing files unreadable; a new field that may be absent does not need that.
constexpr int state_format = 1;

// These words are part of the file format: parse_state compares against the same four and refuses
// the file on any other, so a new value needs a branch there too.
const char* last_name(Last last) {
    switch (last) {
        case Last::none:
            return "none";
        case Last::running:
            return "running";
        case Last::updated:
            return "updated";
        case Last::failed:
            return "failed";
    }
    return "none";
}

// Goes through whole milliseconds, so anything finer is cut off: 12.3456 s is stored as 12.345.
double seconds(WallTime t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return static_cast<double>(ms) / 1000.0;
}

// Fields of the wrong kind fail the whole file: a file this program did not
// write is no state of its own.
bool read_time(const json& j, WallTime& t) {
    if (!j.is_number() || !std::isfinite(j.get<double>())) {
        return false;
    }
    // Rounding, not truncating, brings back the millisecond that was written: 1.005 * 1000.0 comes
    // out just below 1005 in a double, and a plain cast would give 1004.
    t = WallTime{} + std::chrono::milliseconds(std::llround(j.get<double>() * 1000.0));
    return true;
}

bool read_string(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Takes whole numbers from 0 to 1000000000 only, a range that fits an int, so the cast below loses
// nothing. A value such as 3.0 is refused, as JSON keeps it as a floating-point number. On failure
// `out` is untouched.
bool read_count(const json& object, const char* key, int& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer() || it->get<long long>() < 0 ||
        it->get<long long>() > 1000000000LL) {
        return false;
    }
    out = static_cast<int>(it->get<long long>());
    return true;
}

Error broken(const std::string& why) {
    return Error::failure("not a state file of this program (" + why + ")");
}

// Reads errno, so it has to be called before anything else that may change it, cleanup included.
std::string system_reason(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

std::string state_json(const StationState& state) {
    // Starts as an empty object because a default json value is null: with no sockets the file
    // would then hold null, which parse_state refuses as the wrong kind. The same goes for
    // `updated` and the `last_hour` array.
    json sockets = json::object();
    for (const auto& [usb_path, s] : state.units.sockets) {
        sockets[usb_path] = {{"serial", s.serial},
                             {"last", last_name(s.last)},
                             {"image_md5", s.image_md5},
                             {"at", seconds(s.at)},
                             {"present", s.present}};
    }
    json updated = json::object();
    for (const auto& [serial, u] : state.units.updated) {
        updated[serial] = {{"at", seconds(u.at)}, {"usb_path", u.usb_path}};
    }
    json last_hour = json::array();
    for (const WallTime t : state.totals.updated_last_hour) {
        last_hour.push_back(seconds(t));
    }
    const StationFeed::Totals& t = state.totals;
    const json j = {{"format", state_format},
                    {"sockets", sockets},
                    {"updated", updated},
                    {"warned", state.units.warned},
                    {"totals",
                     {{"updated", t.updated},
                      {"failed", t.failed},
                      {"record_failures", t.record_failures},
                      {"updated_last_hour", last_hour},
                      {"shift_started", seconds(t.shift_started)},
                      {"units", t.units},
                      {"first_pass", t.first_pass},
                      {"again", t.again},
                      {"retry", t.retry},
                      {"cycled", t.cycled},
                      {"cycle_seconds", t.cycle_seconds},
                      {"failures_in_a_row", t.failures_in_a_row}}}};
    // Serial numbers come from devices: bytes that are not UTF-8 are
    // replaced, never a reason to lose the state.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Error parse_state(const std::string& text, StationState& state) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return broken("not JSON");
    }
    if (j.value("format", 0) != state_format) {
        return broken("unknown format");
    }
    // Everything is collected here first, so a failure halfway through leaves the caller's state
    // as it was.
    StationState read;
    // A missing part is taken as empty. For the sockets, the units and the warnings that is
    // enough; empty totals still fail further down, where three counts and the last hour's list
    // are required.
    const json& sockets = j.value("sockets", json::object());
    const json& updated = j.value("updated", json::object());
    const json& warned = j.value("warned", json::array());
    const json& totals = j.value("totals", json::object());
    if (!sockets.is_object() || !updated.is_object() || !warned.is_array() || !totals.is_object()) {
        return broken("a part of the wrong kind");
    }
    for (const auto& [usb_path, s] : sockets.items()) {
        UnitPolicy::SocketMemory m;
        std::string last;
        const auto at = s.is_object() ? s.find("at") : s.end();
        const auto present = s.is_object() ? s.find("present") : s.end();
        // The order of the tests matters: each iterator is compared with end() before it is
        // dereferenced, and the object check comes before the lookups by key. One bad socket fails
        // the whole file.
        if (!s.is_object() || !read_string(s, "serial", m.serial) ||
            !read_string(s, "last", last) || !read_string(s, "image_md5", m.image_md5) ||
            at == s.end() || !read_time(*at, m.at) || present == s.end() ||
            !present->is_boolean()) {
            return broken("socket " + usb_path);
        }
        m.present = present->get<bool>();
        if (last == "none") {
            m.last = Last::none;
        } else if (last == "running") {
            m.last = Last::running;
        } else if (last == "updated") {
            m.last = Last::updated;
        } else if (last == "failed") {
            m.last = Last::failed;
        } else {
            return broken("socket " + usb_path);
        }
        read.units.sockets[usb_path] = m;
    }
    for (const auto& [serial, u] : updated.items()) {
        UnitPolicy::UnitMemory m;
        const auto at = u.is_object() ? u.find("at") : u.end();
        if (!u.is_object() || at == u.end() || !read_time(*at, m.at) ||
            !read_string(u, "usb_path", m.usb_path)) {
            return broken("unit " + serial);
        }
        read.units.updated[serial] = m;
    }
    for (const json& serial : warned) {
        if (!serial.is_string()) {
            return broken("warned");
        }
        read.units.warned.insert(serial.get<std::string>());
    }
    const auto last_hour = totals.find("updated_last_hour");
    if (!read_count(totals, "updated", read.totals.updated) ||
        !read_count(totals, "failed", read.totals.failed) ||
        !read_count(totals, "record_failures", read.totals.record_failures) ||
        last_hour == totals.end() || !last_hour->is_array()) {
        return broken("totals");
    }
    for (const json& t : *last_hour) {
        WallTime when;
        if (!read_time(t, when)) {
            return broken("totals");
        }
        read.totals.updated_last_hour.push_back(when);
    }
    // The shift's counts came later: a file without them starts them at 0,
    // and its shift at the station's start.
    StationFeed::Totals& t = read.totals;
    // An absent key passes and leaves the count at its default of 0, while a key that is present
    // with a bad value still fails the file.
    const auto optional_count = [&](const char* key, int& out) {
        return totals.find(key) == totals.end() || read_count(totals, key, out);
    };
    const auto started = totals.find("shift_started");
    const auto cycle = totals.find("cycle_seconds");
    const auto in_a_row = totals.find("failures_in_a_row");
    // The cycle time and the failure map are only checked here and stored below; the counts and
    // the shift's start are stored as they are read.
    if (!optional_count("units", t.units) || !optional_count("first_pass", t.first_pass) ||
        !optional_count("again", t.again) || !optional_count("retry", t.retry) ||
        !optional_count("cycled", t.cycled) ||
        (started != totals.end() && !read_time(*started, t.shift_started)) ||
        (cycle != totals.end() && (!cycle->is_number() || !std::isfinite(cycle->get<double>()) ||
                                   cycle->get<double>() < 0)) ||
        (in_a_row != totals.end() && !in_a_row->is_object())) {
        return broken("totals");
    }
    if (cycle != totals.end()) {
        t.cycle_seconds = cycle->get<double>();
    }
    if (in_a_row != totals.end()) {
        for (const auto& [usb_path, n] : in_a_row->items()) {
            int count = 0;
            if (!read_count(*in_a_row, usb_path.c_str(), count)) {
                return broken("totals");
            }
            // Zero counts are dropped, since the map holds only sockets that have failures:
            // {"1-1": 0, "1-2": 3} keeps just 1-2. Entries beyond remembered_sockets are left out
            // without failing the file, which bounds the map whatever the file holds.
            if (count > 0 && t.failures_in_a_row.size() < remembered_sockets) {
                t.failures_in_a_row[usb_path] = count;
            }
        }
    }
    state = std::move(read);
    return Error();
}

Error load_state(const std::string& path, StationState& state) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
    // keeps it from hanging on a FIFO without a writer, which the regular file check below then
    // turns away.
    const OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // No file yet: success, with `state` left exactly as the caller passed it.
        if (errno == ENOENT) {
            return Error();
        }
        return Error::failure(system_reason(path, "cannot read it"));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return Error::failure(system_reason(path, "cannot read it"));
    }
    if (!S_ISREG(st.st_mode)) {
        return Error::failure(path + ": not a regular file");
    }
    if (static_cast<std::size_t>(st.st_size) > state_file_limit) {
        return Error::failure(path + ": larger than a state file can be");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Error::failure(system_reason(path, "cannot read it"));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // The size from fstat was only a first check, as the file may grow while it is read.
        // Testing after each chunk keeps the text within one buffer of the limit.
        if (text.size() > state_file_limit) {
            return Error::failure(path + ": larger than a state file can be");
        }
    }
    if (const Error error = parse_state(text, state)) {
        return Error::failure(path + ": " + error.text());
    }
    return Error();
}

Error save_state(const std::string& path, const StationState& state) {
    const std::string text = state_json(state);
    const std::string temporary = path + ".new";
    // The directory is needed for the flush at the end: "state" gives ".", "/state" gives "/", and
    // "/a/b/state" gives "/a/b".
    const auto slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    {
        // O_TRUNC clears a temporary file left by an interrupted save. The enclosing block closes
        // the descriptor before the rename.
        const OwnedFd fd(
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            return Error::failure(system_reason(path, "cannot write it"));
        }
        if (!write_all(fd.get(), text)) {
            // The reason is taken before unlink, which could overwrite errno.
            const std::string why = system_reason(path, "cannot write it");
            unlink(temporary.c_str());
            return Error::failure(why);
        }
        // The data has to reach the disk before the rename; otherwise a crash could leave the new
        // name pointing at incomplete contents.
        if (fsync(fd.get()) != 0) {
            const std::string why = system_reason(path, "cannot write it");
            unlink(temporary.c_str());
            return Error::failure(why);
        }
    }
    // Being in the same directory, the temporary file is on the same file system, so rename
    // replaces the old file in one step.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = system_reason(path, "cannot replace it");
        unlink(temporary.c_str());
        return Error::failure(why);
    }
    const OwnedFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place by now, so a directory that cannot be opened or flushed
    // does not turn the save into a failure.
    if (d.get() >= 0) {
        (void)fsync(d.get());  // the rename itself, on the disk
    }
    return Error();
}

}  // namespace fwu
