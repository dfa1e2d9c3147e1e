#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "image/firmware.h"

namespace fwu {

// The platform parts the driver stands on. The shipped program uses the real
// ones (system_platform); tests put in their own to run many passes quickly.
struct Platform {
    std::function<std::optional<FirmWare>()> load_firmware;
    std::function<void(std::chrono::milliseconds)> sleep;
};

Platform system_platform();

// The whole run. Returns the process exit status: 0 for a complete update,
// 1 when it did not come about.
int run_updater(const Platform& platform);

}  // namespace fwu
