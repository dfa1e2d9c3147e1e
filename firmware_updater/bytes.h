#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fwu {

using Byte = std::uint8_t;
// Owned byte sequence: what a read returns to its caller.
using Bytes = std::vector<Byte>;
// Borrowed byte sequence: the caller keeps the bytes alive.
using ByteView = std::span<const Byte>;

}  // namespace fwu
