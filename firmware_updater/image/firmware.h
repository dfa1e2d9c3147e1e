#pragma once

#include <cstdio>
#include <optional>

#include "bytes.h"

namespace fwu {

// The loaded image: three sections and their MACs, opaque bytes that are
// handed to the device unchanged. Every field refers into the image bytes
// given to the parser; nothing is copied. The carried image is static, so a
// record made from it stays valid for the whole run. Read-only after loading.
struct FirmWare {
    ByteView fwupdater_hmac;  // 16 bytes
    ByteView maincode_hmac;   // 16 bytes
    ByteView fpgacore_hmac;   // 4 bytes
    ByteView fwupdater_data;
    ByteView maincode_data;
    ByteView fpgacore_data;
};

// The loader's verdict on an image, as a value.
struct ImageCheck {
    std::optional<FirmWare> firmware;  // the record, when every check passed
    // When a check failed, which: "wrong size", "wrong header" or "wrong MD5
    // sum" (static text); null when the image is valid.
    const char* problem = nullptr;
};

// Checks the container `image` and splits it into a record, printing
// nothing. The checks run in this order: length, magic, MD5 trailer, section
// sizes; the first that fails is the problem. Any byte sequence is safe to
// pass: no field is read before the checks that guard it.
ImageCheck check_firmware(ByteView image);

// check_firmware(), with the loader's console lines.
//
// Prints "firmware leng: <L>B" on `out` for every image, then, when a check
// fails, exactly one line saying which ("data integrity error: <problem>"),
// and returns no record.
std::optional<FirmWare> parse_firmware(ByteView image, std::FILE* out);

// parse_firmware() on the image built into the program, printing on stdout.
std::optional<FirmWare> load_firmware();

}  // namespace fwu
