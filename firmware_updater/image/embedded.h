#pragma once

#include "bytes.h"

namespace fwu {

// The firmware image built into this program ("firmware.bin"), read-only and
// alive for the whole process. Provided by the object that the build makes
// from the image file (see add_firmware_image in the CMake files).
ByteView embedded_image();

}  // namespace fwu
