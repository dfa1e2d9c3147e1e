/*
 * Validates an image in memory and cuts it into views. check_firmware() does the work silently and
 * returns either a record or a static problem text; parse_firmware() wraps it with console output.
 * Each check makes the reads after it legal, so their order matters.
 */
#include "image/firmware.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <limits>
#include <utility>

#include "image/container.h"
#include "image/md5.h"

namespace fwu {

ImageCheck check_firmware(ByteView image) {
    using namespace container;

    // The length is a 32-bit quantity in the format. An image too long to be
    // counted that way cannot be a valid one: it is refused as the wrong size
    // rather than having its length wrap around.
    const bool too_long = image.size() > std::numeric_limits<std::uint32_t>::max();
    // The cast may wrap, so the result counts only once too_long has been ruled out below.
    const auto length = static_cast<std::uint32_t>(image.size());

    if (too_long || length < min_size) {
        return {std::nullopt, "wrong size"};
    }
    if (!std::equal(magic.begin(), magic.end(), image.begin())) {
        return {std::nullopt, "wrong header"};
    }
    // At least 68 bytes are present here, so the subtraction cannot go below zero.
    const ByteView covered = image.first(length - digest_size);
    const auto digest = md5(covered);
    if (!std::equal(digest.begin(), digest.end(), image.begin() + covered.size())) {
        return {std::nullopt, "wrong MD5 sum"};
    }

    // Widened to 64 bits so that the sum cannot wrap: sizes of 0xFFFFFFFF and 1 would add up to 0
    // in 32 bits.
    const std::uint64_t fwupdater_size = read_be32(image, fwupdater_size_at);
    const std::uint64_t maincode_size = read_be32(image, maincode_size_at);
    const std::uint64_t fpgacore_size = read_be32(image, fpgacore_size_at);
    // Exact equality rules out surplus bytes and bounds every subspan below. With sizes 10, 20 and
    // 4 the length must be 102, and the sections start at 52, 62 and 82.
    if (fwupdater_size + maincode_size + fpgacore_size + min_size != length) {
        return {std::nullopt, "wrong size"};
    }

    FirmWare fw;
    fw.fwupdater_hmac = image.subspan(fwupdater_mac_at, fwupdater_mac_size);
    fw.maincode_hmac = image.subspan(maincode_mac_at, maincode_mac_size);
    fw.fpgacore_hmac = image.subspan(fpgacore_mac_at, fpgacore_mac_size);
    fw.fwupdater_data = image.subspan(header_size, fwupdater_size);
    fw.maincode_data = image.subspan(header_size + fwupdater_size, maincode_size);
    fw.fpgacore_data = image.subspan(header_size + fwupdater_size + maincode_size, fpgacore_size);
    return {fw, nullptr};
}

std::optional<FirmWare> parse_firmware(ByteView image, std::FILE* out) {
    std::fprintf(out, "firmware leng: %" PRIu64 "B\n", static_cast<std::uint64_t>(image.size()));
    ImageCheck check = check_firmware(image);
    if (check.problem != nullptr) {
        std::fprintf(out, "data integrity error: %s\n", check.problem);
    }
    return std::move(check.firmware);
}

}  // namespace fwu
