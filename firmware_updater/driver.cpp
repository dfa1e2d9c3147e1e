/*
 * Drives one device through its update as a loop over short visits, since the device restarts
 * between them. Each pass searches again, and the kind of port found selects the cycle. Two flags
 * record which stages are written, and `state` holds the loop open until the device has left its
 * updater.
 */
#include "driver.h"

#include <cstdio>
#include <thread>

#include "console.h"
#include "link/udev_port_enumerator.h"
#include "protocol/cycles.h"

namespace fwu {

Platform system_platform() {
    Platform platform;
    platform.load_firmware = [] { return load_firmware(); };
    platform.findport = [](std::string_view usb_path) {
        return serial_findport(UdevPortEnumerator(), usb_path);
    };
    platform.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return platform;
}

int run_updater(const Platform& platform, std::string usb_path) {
    const auto fw = platform.load_firmware();
    if (!fw) {
        platform.sleep(give_up_pause);
        return 1;
    }

    // From the main app, two visits suffice: the first sets updater_updated and state 1, the
    // second maindata_updated and state 0. Starting in the updater takes three: main data, then
    // the updater, then a last visit that only switches back.
    bool foundport = false;
    bool updater_updated = false;
    bool maindata_updated = false;
    int state = 0;  // 1 while the device still has to come back through its updater
    for (int i = 0; i < pass_limit && !(updater_updated && maindata_updated && state == 0); ++i) {
        FoundPort found = platform.findport(usb_path);
        SerialPort* sp = found.sp.get();
        if (usb_path.empty()) {
            // The device restarts between visits and may come back under
            // another node name, but on the same socket; another device of
            // its kind must not be taken for it.
            usb_path = found.usb_path;
        }
        Error err;
        switch (found.kind) {
            case kind_none:
                // Absence ends the run only before the first contact; later it is taken as a
                // restart, and the pass still counts towards pass_limit.
                if (!foundport) {
                    std::puts("can't find correct communication port");
                    platform.sleep(give_up_pause);
                    return 1;
                }
                break;
            case kind_main_app:
                std::printf("port: %s - main app\n", sp->Portname().c_str());
                err = full_cycle_main_app(*sp, *fw);
                // Closed before the error check, because fatal_log exits without running
                // destructors.
                sp->Close();
                if (err) {
                    fatal_log(err.text());
                }
                updater_updated = true;
                foundport = true;
                state = 1;
                break;
            case kind_updater:
                std::printf("port: %s - updater\n", sp->Portname().c_str());
                // Once the main data is written, a further visit just sends the device back to its
                // main app instead of writing again.
                err = maindata_updated ? switch_to_main_app(*sp) : full_cycle_fwupdater(*sp, *fw);
                sp->Close();
                if (err) {
                    fatal_log(err.text());
                }
                maindata_updated = true;
                foundport = true;
                state = 0;
                break;
        }
        platform.sleep(pass_pause);
    }

    if (!updater_updated) {
        std::puts("unable to update firmware updater");
    }
    if (!maindata_updated) {
        std::puts("unable to update main code and fpga core");
    }
    if (updater_updated && maindata_updated) {
        return 0;
    }
    platform.sleep(give_up_pause);
    return 1;
}

}  // namespace fwu
