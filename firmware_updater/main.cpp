#include <sys/prctl.h>

#include "command_line.h"
#include "console.h"
#include "driver.h"
#include "link/udev_port_enumerator.h"
#include "station/station.h"

int main(int argc, char* argv[]) {
    fwu::make_console_unbuffered();
    const fwu::CommandLine line = fwu::answer_arguments(argc, argv, fwu::UdevPortEnumerator());
    if (line.status) {
        return *line.status;
    }
    if (line.all || line.watch) {
        return fwu::station_main(line);
    }
    // Timed waits end when they are due, not up to the kernel's default
    // slack of 50 us later: each drain ends with two of them (the watchdog's
    // nap to the deadline, the pause before the reopen), and every one of
    // them is time the device waits. Set before any thread starts, which
    // inherit it. A failure only leaves the default.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return fwu::run_updater(fwu::system_platform(), line.usb_path);
}
