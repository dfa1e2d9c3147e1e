#include "station/event_lines.h"

#include <unistd.h>

#include <cerrno>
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

void print_event(const EventLine& line) {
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
