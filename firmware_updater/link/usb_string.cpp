#include "link/usb_string.h"

namespace fwu {

namespace {

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte
// that starts none), and the UTF-16 units its character takes.
std::size_t sequence_length(unsigned char lead, std::size_t& units) {
    units = 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        units = 2;
        return 4;
    }
    return 1;
}

bool continuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

}  // namespace

std::string usb_string(std::string_view text) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t takes = 1;
        std::size_t length = sequence_length(static_cast<unsigned char>(text[at]), takes);
        for (std::size_t i = 1; i < length; ++i) {
            if (at + i >= text.size() || !continuation(static_cast<unsigned char>(text[at + i]))) {
                length = 1;  // broken: the lead byte alone
                takes = 1;
                break;
            }
        }
        if (units + takes > usb_string_units) {
            break;
        }
        units += takes;
        at += length;
    }
    return std::string(text.substr(0, at));
}

}  // namespace fwu
