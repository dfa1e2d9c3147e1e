/*
 * Sets up the console streams and formats what goes to them: text from outside is escaped, and a
 * fatal message is stamped, written and followed by process exit.
 */
#include "console.h"

#include <cstdio>
#include <cstdlib>

namespace fwu {

void make_console_unbuffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::string printable(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so an escape in the result cannot be mistaken for literal
        // input: a newline (0x0a) becomes \x0a, a backslash \x5c.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            shown += digits[b >> 4];
            shown += digits[b & 15];
        }
    }
    return shown;
}

std::string fatal_line(std::string_view text, std::time_t when) {
    std::tm local{};
    char stamp[32] = "0000/00/00 00:00:00";
    // On failure the zero stamp stays, so the line keeps its shape.
    if (localtime_r(&when, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    std::string line = stamp;
    line += ' ';
    line += text;
    // Never empty here: the stamp and space come first.
    if (line.back() != '\n') {
        line += '\n';
    }
    return line;
}

void fatal_log(std::string_view text) {
    const std::string line = fatal_line(text, std::time(nullptr));
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace fwu
