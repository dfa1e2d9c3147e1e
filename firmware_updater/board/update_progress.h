#pragma once

#include <cstddef>
#include <string>

#include "run/status_channel.h"

namespace fwu {

// What a unit's update writes, from the image the station carries: the
// updater section, and the main code with the FPGA core; and whether its
// runs wait for the unit's return (--verify).
struct UpdateSizes {
    std::size_t updater = 0;
    std::size_t main = 0;  // main code and FPGA core
    bool verify = false;
};

// One bar over a run's whole update.
struct UpdateProgress {
    int percent = 0;   // 0..100 over every section the run writes, by bytes
    std::string step;  // "updater", "main code and FPGA core", "restarting", ...
    int steps_done = 0;
    int steps = 0;
};

// The run's progress from its reports so far. The steps follow the
// program it met first:
//
//   main application: updater, restarting, main code and FPGA core
//   updater:          main code and FPGA core, restarting, updater,
//                     restarting, back to main application
//
// and "verifying" last with `sizes.verify`; "searching" before the run has
// met its device. A section's bytes count as they are acknowledged; the
// restarts and the steps that write nothing hold the bar where it is, so
// that it never falls from one step to the next. The bar stays below 100
// while a step remains. With no sizes (both 0), each step weighs the same.
// Pure: any thread.
UpdateProgress update_progress(const RunStatus& status, const UpdateSizes& sizes);

}  // namespace fwu
