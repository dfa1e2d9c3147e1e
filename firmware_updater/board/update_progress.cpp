#include "board/update_progress.h"

#include <algorithm>
#include <vector>

namespace fwu {

namespace {

struct Step {
    const char* name;
    std::size_t bytes;  // what it writes
};

}  // namespace

UpdateProgress update_progress(const RunStatus& status, const UpdateSizes& sizes) {
    const bool from_updater = status.program == "updater";
    std::vector<Step> steps;
    if (from_updater) {
        steps = {{"main code and FPGA core", sizes.main},
                 {"restarting", 0},
                 {"updater", sizes.updater},
                 {"restarting", 0},
                 {"back to main application", 0}};
    } else {
        steps = {
            {"updater", sizes.updater}, {"restarting", 0}, {"main code and FPGA core", sizes.main}};
    }
    if (sizes.verify) {
        steps.push_back({"verifying", 0});
    }
    const std::size_t count = steps.size();
    const auto stage_is = [&](Stage stage) { return status.stage && *status.stage == stage; };

    // Which step goes on now; `count` when every one is done.
    std::size_t at = 0;
    if (!status.device_met) {
        at = 0;
    } else if (stage_is(Stage::verify)) {
        at = count - 1;
    } else if (from_updater) {
        if (stage_is(Stage::main_code_fpga_core) || !status.maindata_written) {
            at = 0;
        } else if (stage_is(Stage::firmware_updater)) {
            at = 2;
        } else if (!status.updater_written) {
            at = 1;
        } else if (stage_is(Stage::switch_to_main_app)) {
            at = 4;
        } else {
            at = 3;
        }
    } else {
        if (stage_is(Stage::firmware_updater) || !status.updater_written) {
            at = 0;
        } else if (stage_is(Stage::main_code_fpga_core)) {
            at = 2;
        } else if (!status.maindata_written) {
            at = 1;
        } else {
            at = sizes.verify ? count - 1 : count;
        }
    }

    // The part of the current step done: its section's acknowledged bytes.
    double within = 0;
    const bool writing = stage_is(Stage::firmware_updater) || stage_is(Stage::main_code_fpga_core);
    if (at < count && writing && status.bytes > 0) {
        within = static_cast<double>(std::min(status.sent, status.bytes)) /
                 static_cast<double>(status.bytes);
    }
    std::size_t total = 0;
    for (const Step& step : steps) {
        total += step.bytes;
    }
    double done = 0;
    if (total > 0) {
        for (std::size_t i = 0; i < at && i < count; ++i) {
            done += static_cast<double>(steps[i].bytes);
        }
        if (at < count) {
            done += within * static_cast<double>(steps[at].bytes);
        }
        done /= static_cast<double>(total);
    } else {
        done = (static_cast<double>(std::min(at, count)) + (at < count ? within : 0)) /
               static_cast<double>(count);
    }

    UpdateProgress progress;
    progress.percent = std::clamp(static_cast<int>(done * 100), 0, 100);
    if (at < count) {
        progress.percent = std::min(progress.percent, 99);
    }
    progress.step = !status.device_met ? "searching" : steps[std::min(at, count - 1)].name;
    progress.steps_done = static_cast<int>(at);
    progress.steps = static_cast<int>(count);
    return progress;
}

}  // namespace fwu
