/*
 * Exposes the bytes between two external symbols as the image and feeds them to the parser.
 */
#include "image/embedded.h"

#include "image/firmware.h"

extern "C" const fwu::Byte fwu_image_begin[];
extern "C" const fwu::Byte fwu_image_end[];

namespace fwu {

ByteView embedded_image() {
    return {fwu_image_begin, fwu_image_end};
}

std::optional<FirmWare> load_firmware() {
    return parse_firmware(embedded_image(), stdout);
}

}  // namespace fwu
