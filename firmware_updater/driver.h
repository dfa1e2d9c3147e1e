#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image/firmware.h"
#include "link/discovery.h"

namespace fwu {

// The platform parts the driver stands on. The shipped program uses the real
// ones (system_platform); tests put in their own to run a thousand passes in
// milliseconds.
struct Platform {
    std::function<std::optional<FirmWare>()> load_firmware;
    // Discovery limited to ports on a USB path, or over every port when the
    // path is empty.
    std::function<FoundPort(std::string_view usb_path)> findport;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// load_firmware() of the carried image, serial_findport() over libudev, and
// the real clock.
Platform system_platform();

inline constexpr int pass_limit = 1000;
inline constexpr std::chrono::seconds pass_pause{1};
inline constexpr std::chrono::seconds give_up_pause{5};

// The whole run, on the calling thread: loads the image, then makes passes,
// each finding the device, running the cycle its prompt calls for and
// closing the connection, until both stages are written and the device is
// back in its main application, or the passes run out.
//
// The run stays with one device: from the first pass on when `usb_path`
// names its socket, else from the first pass whose device answered, every
// pass looks only at ports on that device's USB path. Another device of the
// same kind on the machine is never opened, so one run cannot leave one
// device half updated while it completes another.
//
// Returns the exit status: 0 when the update came about (or both stages were
// written when the passes ran out); 1, after a 5 s pause, when the image is
// unusable, the device was never found, or a stage is missing. A failed
// cycle ends the process through the fatal log line (status 1).
int run_updater(const Platform& platform, std::string usb_path = {});

}  // namespace fwu
