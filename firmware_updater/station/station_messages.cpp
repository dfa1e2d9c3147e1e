#include "station/station_messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "station/event_lines.h"

namespace fwu {

std::string station_message(Severity severity, std::string_view text, bool journal) {
    std::string line;
    if (journal) {
        const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(severity)), '>'};
        line.append(prefix, sizeof prefix);
    }
    line += "firmware_updater: ";
    line += text;
    line += '\n';
    return line;
}

void tell(Severity severity, std::string_view text) {
    static const bool journal = stream_is_journal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    const std::string line = station_message(severity, text, journal);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace fwu
