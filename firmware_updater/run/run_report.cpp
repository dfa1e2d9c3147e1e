/*
 * Gives each run result and stage the fixed word that stands for it in the run's record and in the
 * status reports, whose reader matches against these same words, so changing one changes both
 * formats.
 */
#include "run/run_report.h"

namespace fwu {

const char* name(RunResult result) {
    switch (result) {
        case RunResult::updated:
            return "updated";
        case RunResult::failed:
            return "failed";
        case RunResult::not_found:
            return "not_found";
        case RunResult::stage_missing:
            return "stage_missing";
        case RunResult::interrupted:
            return "interrupted";
        case RunResult::busy:
            return "busy";
    }
    // Reached only for a value outside the enumerators, which then reads as a failure.
    return "failed";
}

const char* name(Stage stage) {
    switch (stage) {
        case Stage::search:
            return "search";
        case Stage::firmware_updater:
            return "firmware_updater";
        case Stage::main_code_fpga_core:
            return "main_code_fpga_core";
        case Stage::switch_to_main_app:
            return "switch_to_main_app";
        case Stage::verify:
            return "verify";
    }
    return "search";
}

}  // namespace fwu
