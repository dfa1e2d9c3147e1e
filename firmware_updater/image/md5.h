#pragma once

#include <array>
#include <optional>

#include "bytes.h"

namespace fwu {

using Md5Digest = std::array<Byte, 16>;

// MD5 (RFC 1321) of `data`, through libcrypto's EVP interface. Empty only when
// libcrypto cannot compute MD5 at all (out of memory, or a policy forbids it).
std::optional<Md5Digest> md5(ByteView data);

}  // namespace fwu
