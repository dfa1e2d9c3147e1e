/*
 * Builds a message line with an optional syslog level in front and sends it to stderr in a single
 * write_all call.
 */
#include "station/station_messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "station/event_lines.h"
#include "write_all.h"

namespace fwu {

std::string station_message(Severity severity, std::string_view text, bool journal) {
    std::string line;
    if (journal) {
        // The level must stay a single digit for this arithmetic: error is 3, so '0' + 3 gives '3'
        // and the prefix "<3>".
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
    (void)write_all(STDERR_FILENO, station_message(severity, text, journal));
}

}  // namespace fwu
