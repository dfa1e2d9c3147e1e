#pragma once

#include <optional>
#include <string>

#include "bytes.h"

namespace fwu {

// What goes into an image: the three sections and their MACs.
struct ImageParts {
    ByteView fwupdater_data, maincode_data, fpgacore_data;
    ByteView fwupdater_hmac, maincode_hmac, fpgacore_hmac;  // 16, 16 and 4 bytes
};

// Builds a well-formed container from `parts`. Fails, with the reason in
// `why`, when a MAC has the wrong width or a section exceeds 32 bits.
std::optional<Bytes> pack_image(const ImageParts& parts, std::string* why = nullptr);

// Rewrites the MD5 trailer of `image` (at least 16 bytes) to match the rest.
void seal_image(Bytes& image);

}  // namespace fwu
