#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fwu {

// The most a USB string descriptor holds: 255 bytes, two of them its
// header, in UTF-16.
inline constexpr std::size_t usb_string_units = 126;

// A string the device gave (its serial number, as the system read it), cut
// to what a USB string descriptor can hold: usb_string_units UTF-16 units,
// a character beyond the Basic Multilingual Plane counting two. Cut between
// characters only; a byte that is no part of valid UTF-8 counts as one
// unit and is kept as it is (JSON output replaces it).
std::string usb_string(std::string_view text);

}  // namespace fwu
