#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fwu {

// A USB id as sysfs gives it (hex without a prefix, maybe with a trailing
// newline) in the one form the port list uses: four upper-case hex digits,
// so that ids compare as plain text. Anything that is not a 16-bit hex
// number reads as "0000", which no real device has.
inline std::string format_usb_id(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return "0000";
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return "0000";
        }
        value = value * 16 + digit;
        if (value > 0xFFFF) {
            return "0000";
        }
    }
    char out[5];
    std::snprintf(out, sizeof out, "%04X", value);
    return out;
}

}  // namespace fwu
