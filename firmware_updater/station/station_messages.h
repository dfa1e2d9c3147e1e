#pragma once

#include <string>
#include <string_view>

namespace fwu {

// The station's own lines on stderr (its problems and the board's address,
// apart from the event lines on stdout), each "firmware_updater: TEXT".
//
// When stderr is the journal's stream (stream_is_journal of JOURNAL_STREAM
// and stderr, station/event_lines.h) each line starts with its syslog level
// in angle brackets, "<3>firmware_updater: ...", which journald takes off
// and keeps as the entry's PRIORITY (a service's SyslogLevelPrefix=, on by
// default), so that `journalctl -p err` shows the station's errors and
// `-p warning` its warnings too. Elsewhere (a terminal, a file) the line is
// as it always was, without the prefix.
enum class Severity {
    error = 3,    // something the station wanted and does not have
    warning = 4,  // something it goes on without
    info = 6,     // for the record (the board's address)
};

// The line for `text` at `severity`, with its line end; `journal`: with the
// level's prefix.
std::string station_message(Severity severity, std::string_view text, bool journal);

// Writes station_message(severity, text, stderr is the journal) on stderr
// in one write. Whether stderr is the journal is found once, on the first
// call. Any thread; a lost line is not an error.
void tell(Severity severity, std::string_view text);

}  // namespace fwu
