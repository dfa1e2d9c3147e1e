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

namespace fwu {

namespace {

std::string local_time(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    char text[32] = "0000-00-00 00:00:00";
    if (localtime_r(&t, &local) != nullptr) {
        std::strftime(text, sizeof text, format, &local);
    }
    return text;
}

std::string field(const std::string& text) {
    return text.empty() ? std::string("-") : printable(text);
}

}  // namespace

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
    message.erase(0, message.find('\t') + 1);
    message.pop_back();
    std::vector<std::string> fields = {
        "MESSAGE=" + message,
        std::string("PRIORITY=") +
            (line.event == "failed" || line.event == "lines dropped" ? "4" : "6"),
        "SYSLOG_IDENTIFIER=firmware_updater",
        "FWU_EVENT=" + line.event,
    };
    if (!line.usb_path.empty()) {
        fields.push_back("FWU_USB_PATH=" + printable(line.usb_path));
    }
    if (!line.serial.empty()) {
        fields.push_back("FWU_SERIAL=" + printable(line.serial));
    }
    if (line.event == "updated" || line.event == "failed" || line.event == "interrupted" ||
        line.event == "busy") {
        fields.push_back("FWU_RESULT=" + (line.result.empty() ? line.event : line.result));
    }
    return fields;
}

bool stream_is_journal(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) {
        return false;
    }
    std::uintmax_t device = 0, inode = 0;
    int length = 0;
    if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &length) != 2 ||
        journal_stream[length] != '\0') {
        return false;
    }
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::unique_ptr<EventJournal> journal_of_stdout() {
    if (!stream_is_journal(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO)) {
        return nullptr;
    }
    return std::make_unique<SystemJournal>();
}

void print_event(const EventLine& line, EventJournal* journal) {
    if (journal != nullptr && journal->send(journal_fields(line))) {
        return;
    }
    const std::string text = format_event(line, std::chrono::system_clock::now());
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string file_stamp(std::chrono::system_clock::time_point when) {
    return local_time(when, "%Y%m%d-%H%M%S");
}

}  // namespace fwu
