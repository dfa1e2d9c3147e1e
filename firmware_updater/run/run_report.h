#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "run/run_labels.h"

namespace fwu {

// How a run ended.
enum class RunResult {
    updated,        // both stages written, the device back in its main application
    failed,         // a step failed, or the run could not start
    not_found,      // no device answered in the first pass
    stage_missing,  // the passes ran out with a stage not written
    interrupted,    // ended by SIGINT or SIGTERM
    busy,           // its socket was reserved by another run: it touched nothing
};

// What the run was doing: looking for its device, one of the three kinds of
// visit, or (--verify) waiting for the updated unit to answer again.
enum class Stage { search, firmware_updater, main_code_fpga_core, switch_to_main_app, verify };

const char* name(RunResult result);
const char* name(Stage stage);

// The facts of one run as far as it has come, for its record.
struct RunFacts {
    std::time_t start = 0;
    std::string usb_path;               // empty while the run has no device
    std::optional<std::string> serial;  // as the port list gave it when the run took its device
    std::string node;                   // the device's node then
    // The serial number of another unit found on the socket in the device's
    // place, which ended the run; none otherwise.
    std::optional<std::string> other_serial;
    bool updater_written = false;   // the firmware-updater stage
    bool maindata_written = false;  // the main-code and FPGA-core stage
    int passes = 0;                 // passes begun
    Stage stage = Stage::search;
    std::string program;              // what the device ran at the latest visit, in words
    std::size_t bytes = 0;            // section bytes the current visit has to send
    std::size_t sent = 0;             // of which the device has acknowledged
    std::optional<RunResult> result;  // set when the run has ended
    std::string message;              // what the run printed for its end ("" when updated)
    // The step that ended the run failed with the connection's own error
    // (the port closed, hung up, could not be reopened), not with one of the
    // protocol's answers, another unit or a verification's outcome: the
    // device went away under the run.
    bool port_lost = false;
    // With --verify: seconds from the end of the update's last visit to the
    // unit's answer from its main application; none otherwise.
    std::optional<double> returned_after;
    RunLabels labels;  // as the station gave them (run/run_labels.h); none by hand
};

// The facts of the current run, shared between the thread that runs the
// update and one that may have to report it when a signal ends the process.
// Every call takes the report's own lock for its duration only.
class RunReport {
  public:
    using Observer = std::function<void(const RunFacts&)>;

    explicit RunReport(std::time_t start = std::time(nullptr)) { facts_.start = start; }
    void update(const std::function<void(RunFacts&)>& change) {
        std::lock_guard guard(mutex_);
        change(facts_);
        if (observer_) {
            observer_(facts_);
        }
    }
    // `observer` is told of the facts after every update, on the updating
    // thread and under the report's lock, so that it sees changes one at a
    // time and in order; it must not call back into the report. Set before
    // the run starts.
    void observe(Observer observer) {
        std::lock_guard guard(mutex_);
        observer_ = std::move(observer);
    }
    RunFacts snapshot() const {
        std::lock_guard guard(mutex_);
        return facts_;
    }

  private:
    mutable std::mutex mutex_;
    RunFacts facts_;
    Observer observer_;
};

}  // namespace fwu
