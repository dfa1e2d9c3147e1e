#include "driver.h"

#include <thread>

namespace fwu {

namespace {
constexpr std::chrono::seconds give_up_pause{5};
}  // namespace

Platform system_platform() {
    Platform platform;
    platform.load_firmware = [] { return load_firmware(); };
    platform.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return platform;
}

int run_updater(const Platform& platform) {
    const auto fw = platform.load_firmware();
    if (!fw) {
        platform.sleep(give_up_pause);
        return 1;
    }
    return 0;
}

}  // namespace fwu
