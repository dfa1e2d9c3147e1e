/*
 * Assembles a container in memory from separately supplied sections and MACs. pack_image()
 * validates MAC widths and the total size before it allocates, writes header fields and sections
 * in file order, then leaves the trailer to seal_image(). The latter also works alone, to refresh
 * the digest after bytes have changed.
 */
#include "image/pack.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "image/container.h"
#include "image/md5.h"

namespace fwu {

namespace {

// Most significant byte first: 0x00000102 is appended as 00 00 01 02, the cast keeping the low
// byte of each shift.
void append_be32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<Byte>(value >> shift));
    }
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::optional<Bytes> pack_image(const ImageParts& parts, std::string* why) {
    using namespace container;
    auto fail = [why](const char* text) -> std::optional<Bytes> {
        if (why != nullptr) {
            *why = text;
        }
        return std::nullopt;
    };
    if (parts.fwupdater_hmac.size() != fwupdater_mac_size ||
        parts.maincode_hmac.size() != maincode_mac_size) {
        return fail("the fwupdater and main code MACs must be 16 bytes each");
    }
    if (parts.fpgacore_hmac.size() != fpgacore_mac_size) {
        return fail("the fpga core MAC must be 4 bytes");
    }
    // Once this 64-bit sum fits into 32 bits, each section size does too, so the casts below lose
    // nothing.
    const std::uint64_t total = std::uint64_t{parts.fwupdater_data.size()} +
                                parts.maincode_data.size() + parts.fpgacore_data.size() + min_size;
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        return fail("the sections do not fit into a 32-bit image");
    }

    Bytes image;
    image.reserve(total);
    append(image, magic);
    append_be32(image, static_cast<std::uint32_t>(parts.fwupdater_data.size()));
    append(image, parts.fwupdater_hmac);
    append_be32(image, static_cast<std::uint32_t>(parts.maincode_data.size()));
    append(image, parts.maincode_hmac);
    append_be32(image, static_cast<std::uint32_t>(parts.fpgacore_data.size()));
    append(image, parts.fpgacore_hmac);
    append(image, parts.fwupdater_data);
    append(image, parts.maincode_data);
    append(image, parts.fpgacore_data);
    // Adds 16 zero bytes as room for the digest. seal_image() overwrites the last 16 bytes it is
    // given, which would otherwise be section data.
    image.resize(total);
    seal_image(image);
    return image;
}

void seal_image(Bytes& image) {
    const auto covered = ByteView(image).first(image.size() - container::digest_size);
    const Md5Digest digest = md5(covered);
    std::copy(digest.begin(), digest.end(), image.end() - container::digest_size);
}

}  // namespace fwu
