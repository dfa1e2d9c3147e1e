/*
 * Wraps libmd's init, update and final sequence in one call, and renders digests as text.
 */
#include "image/md5.h"

#include <md5.h>

namespace fwu {

Md5Digest md5(ByteView data) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data.data(), data.size());
    Md5Digest digest{};
    MD5Final(digest.data(), &context);
    return digest;
}

std::string to_hex(const Md5Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const Byte b : digest) {
        // High nibble first, so 0x0a becomes "0a" with its zero kept.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace fwu
