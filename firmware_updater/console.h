#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace fwu {

// Makes stdout and stderr unbuffered, so that every message and every
// progress dot shows the moment it is written. Call first thing in main().
void make_console_unbuffered();

// `text` as it can be shown on one line of a terminal: bytes other than
// printable ASCII, and the backslash, as \xNN. For text from outside (an
// argument, a device's serial number) that could otherwise move the cursor
// or start a line of its own.
std::string printable(std::string_view text);

// The fatal log line for `text` at local time `when`:
// "YYYY/MM/DD HH:MM:SS <text>", with a line end added only when missing.
std::string fatal_line(std::string_view text, std::time_t when);

// Writes fatal_line(text, now) on stderr and ends the process with status 1.
// Callers must have closed their connections first: no destructor runs.
[[noreturn]] void fatal_log(std::string_view text);

}  // namespace fwu
