/*
 * Turns an event into a tab-separated text line or a set of journal fields, and delivers it.
 * journal_of_stdout() decides whether stdout leads to the journal and returns a sender only then.
 * print_event() tries that sender first and writes the text line to stdout when there is none or
 * it fails. Both forms come from format_event(), so the journal's MESSAGE has the same columns as
 * the terminal's line, without the time.
 */
#include "station/event_lines.h"

#include <sys/stat.h>
#include <sys/uio.h>
// Entries without the source file and line of the call that sent them.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console.h"
#include "station/event_ids.h"
#include "write_all.h"

namespace fwu {

namespace {

// The formatted time must fit in 31 characters, or strftime leaves the buffer's contents
// unspecified. The zeros stand when localtime_r cannot convert the time.
std::string local_time(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    char text[32] = "0000-00-00 00:00:00";
    if (localtime_r(&t, &local) != nullptr) {
        std::strftime(text, sizeof text, format, &local);
    }
    return text;
}

// The "-" keeps an empty field visible, so later columns stay in place.
std::string field(const std::string& text) {
    return text.empty() ? std::string("-") : printable(text);
}

}  // namespace

// For usb path 1-2, no serial number and the event "busy" the line is the time, 1-2, - and busy,
// with tabs between them. `event` is added as it is, without passing through field().
std::string format_event(const EventLine& line, std::chrono::system_clock::time_point when) {
    std::string text = local_time(when, "%Y-%m-%d %H:%M:%S");
    text += '\t' + field(line.usb_path) + '\t' + field(line.serial) + '\t' + line.event;
    for (const std::string& detail : line.details) {
        text += '\t' + field(detail);
    }
    text += '\n';
    return text;
}

namespace {

// journald, through the native protocol's socket.
class SystemJournal final : public EventJournal {
  public:
    bool send(const std::vector<std::string>& fields) override {
        std::vector<iovec> parts;
        parts.reserve(fields.size());
        for (const std::string& f : fields) {
            // The entries point into `fields` without copying. The cast is there because iovec has
            // no const form; sending only reads the bytes.
            parts.push_back({const_cast<char*>(f.data()), f.size()});
        }
        return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
    }
};

}  // namespace

std::vector<std::string> journal_fields(const EventLine& line) {
    // The line a terminal shows, from its first tab (after the time) to
    // before its line end.
    std::string message = format_event(line, std::chrono::system_clock::now());
    // Removes the time together with its tab, then the line end: "<time>\t1-2\t-\tbusy\n" becomes
    // "1-2\t-\tbusy".
    message.erase(0, message.find('\t') + 1);
    message.pop_back();
    const std::string& event = line.event;
    // A unit's trouble is a warning; the station's own errors go to stderr
    // at 3 (station/station_messages.h).
    const bool warning = event == "failed" || event == "interrupted" || event == "lines dropped" ||
                         event == "not recorded" || event == "not unique";
    // Syslog levels: 4 is warning, 6 is informational.
    const char* priority = warning ? "4" : "6";
    std::vector<std::string> fields = {
        "MESSAGE=" + message,
        std::string("PRIORITY=") + priority,
        "SYSLOG_IDENTIFIER=firmware_updater",
        "FWU_EVENT=" + event,
    };
    // An event without an entry in the id table is still sent, just without a MESSAGE_ID.
    if (const std::string_view id = event_id(event); !id.empty()) {
        fields.insert(fields.begin() + 1, "MESSAGE_ID=" + std::string(id));
    }
    if (!line.usb_path.empty()) {
        fields.push_back("FWU_USB_PATH=" + printable(line.usb_path));
    }
    if (!line.serial.empty()) {
        fields.push_back("FWU_SERIAL=" + printable(line.serial));
    }
    if (event == "updated" || event == "failed" || event == "interrupted" || event == "busy") {
        // A result given by the caller wins; otherwise the event's own name is the result.
        fields.push_back("FWU_RESULT=" + (line.result.empty() ? event : line.result));
    }
    const std::string* first = line.details.empty() ? nullptr : &line.details[0];
    if ((event == "failed" || event == "not recorded") && first != nullptr) {
        fields.push_back("FWU_MESSAGE=" + printable(*first));
    }
    // For "failed" the details are ordered: the message first, then the log's path. An empty path
    // or "-" means no log, and the field is left out.
    if (event == "failed" && line.details.size() > 1 && line.details[1] != "-" &&
        !line.details[1].empty()) {
        fields.push_back("FWU_LOG=" + printable(line.details[1]));
    }
    if (event == "updated" && first != nullptr && first->ends_with(" s")) {
        // The unit is cut off so that the field holds a bare number: "42.5 s" becomes "42.5".
        fields.push_back("FWU_WALL_TIME=" + first->substr(0, first->size() - 2));
    }
    if (!line.labels.empty()) {
        fields.push_back("FWU_LABELS=" + line.labels);
    }
    if (!line.image_md5.empty()) {
        fields.push_back("FWU_IMAGE_MD5=" + line.image_md5);
    }
    return fields;
}

bool stream_is_journal(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) {
        return false;
    }
    std::uintmax_t device = 0, inode = 0;
    int length = 0;
    // %n stores how many characters were read and is not counted in the result, so 2 means both
    // numbers were found. "8:1234" passes, while "8:1234x" is refused because text remains after
    // the second number.
    if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &length) != 2 ||
        journal_stream[length] != '\0') {
        return false;
    }
    struct stat status {};
    // The variable alone proves nothing: it is inherited even when stdout has been redirected to a
    // file or pipe. Only the same device and inode show that `fd` is the stream it names.
    return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::unique_ptr<EventJournal> journal_of_stdout() {
    if (!stream_is_journal(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO)) {
        return nullptr;
    }
    return std::make_unique<SystemJournal>();
}

void print_event(const EventLine& line, EventJournal* journal) {
    // A failed send falls through to the text line, so the event still has a way out.
    if (journal != nullptr && journal->send(journal_fields(line))) {
        return;
    }
    // A closed output loses the line; the station goes on.
    (void)write_all(STDOUT_FILENO, format_event(line, std::chrono::system_clock::now()));
}

// Has no spaces, colons or slashes, so it fits in a file name, and names with the same prefix sort
// by time.
std::string file_stamp(std::chrono::system_clock::time_point when) {
    return local_time(when, "%Y%m%d-%H%M%S");
}

}  // namespace fwu
