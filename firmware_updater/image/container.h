#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace fwu::container {

// Layout of the image container. All integers are unsigned 32-bit big-endian.
//
//   0  magic "RSA0"            4  fwupdater_size    8  fwupdater MAC (16)
//  24  maincode_size          28  maincode MAC (16)
//  44  fpgacore_size          48  fpgacore MAC (4)
//  52  sections, back to back, no padding
//  L-16 MD5 of bytes 0 .. L-17
inline constexpr std::array<Byte, 4> magic{'R', 'S', 'A', '0'};
inline constexpr std::size_t fwupdater_size_at = 4;
inline constexpr std::size_t fwupdater_mac_at = 8;
inline constexpr std::size_t maincode_size_at = 24;
inline constexpr std::size_t maincode_mac_at = 28;
inline constexpr std::size_t fpgacore_size_at = 44;
inline constexpr std::size_t fpgacore_mac_at = 48;
inline constexpr std::size_t header_size = 52;
inline constexpr std::size_t digest_size = 16;
inline constexpr std::size_t min_size = header_size + digest_size;  // 68
inline constexpr std::size_t fwupdater_mac_size = 16;
inline constexpr std::size_t maincode_mac_size = 16;
inline constexpr std::size_t fpgacore_mac_size = 4;

inline std::uint32_t read_be32(ByteView bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

}  // namespace fwu::container
