#pragma once

#include <array>
#include <string>

#include "bytes.h"

namespace fwu {

using Md5Digest = std::array<Byte, 16>;

// MD5 (RFC 1321) of `data`. Pure computation through libmd: it reads no
// configuration, environment or file, so the verdict on an image cannot
// depend on the machine it runs on. Any thread; cannot fail.
Md5Digest md5(ByteView data);

// The digest in lower-case hex, 32 digits.
std::string to_hex(const Md5Digest& digest);

}  // namespace fwu
