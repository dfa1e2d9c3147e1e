#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "run/run_report.h"

namespace fwu {

// A run's reports to the station that started it: one JSON object a line,
// written on a descriptor the run inherits, so that the station learns what
// happened from facts, never from the run's human text.
//
// Internal to the program: the station sets the environment variable
// FWU_STATUS_FD to the descriptor's number in each run it starts. It is not
// part of the user's interface and may change with any version.
//
// The lines, each with an "event" field:
//
//   {"event":"device","usb_path":P,"serial":S|null,"node":N,"program":G}
//       the device the run first met; G is "main application" or "updater"
//   {"event":"stage","stage":T,"program":G,"bytes":B,"passes":K}
//       a visit begins: T is firmware_updater, main_code_fpga_core or
//       switch_to_main_app, B the section bytes it has to send; or, with
//       --verify, T is verify (B 0): the run waits for the updated unit
//   {"event":"pass","passes":K}
//       a pass begins with no visit of its own (the device restarting
//       between visits, or a --verify probe): at most one a second
//   {"event":"progress","stage":T,"sent":X,"bytes":B}
//       X of the visit's B bytes acknowledged; at most four a second, and
//       always the last packet's
//   {"event":"written","stage":T,"passes":K}
//       a stage is written (firmware_updater or main_code_fpga_core)
//   {"event":"end","result":R,"message":M,"stage":T|null,"other_serial":S|null,
//    "passes":K,"recorded":true|false,"record_error":E|null,
//    "port_lost":true|false,"returned_after":A|null}
//       the run's end (RunResult's names), after its record line was
//       written (recorded) or could not be (record_error); port_lost when
//       the step that ended it lost the connection (RunFacts::port_lost);
//       A the seconds the unit took to come back (--verify); the last line
inline constexpr const char* status_fd_variable = "FWU_STATUS_FD";

// How long the end report may wait, in all, for room on the descriptor.
inline constexpr std::chrono::seconds status_end_wait{2};

// Writes the reports. Thread-safe: every call takes the writer's own lock.
//
// The run never waits on the descriptor: it is made non-blocking, and a
// station that does not read costs the run its reports, never its update.
// A progress report that cannot go out whole at once is dropped (the next
// one carries the count); the other reports, and the rest of a line the
// pipe took only part of, wait in the writer (at most 64 KiB; beyond that,
// reports are dropped) and go out ahead of the next. The end report is
// never dropped for want of room: end() waits for room, status_end_wait at
// most, and then gives up. A write that fails otherwise is dropped (the
// station is gone).
class StatusWriter {
  public:
    // The descriptor FWU_STATUS_FD names, taken over (close-on-exec and
    // non-blocking from now on) and the variable removed from the
    // environment; null when it is not set, or names no pipe above
    // standard error (a file, a terminal, a descriptor not open), which is
    // then left as it was.
    static std::unique_ptr<StatusWriter> from_environment();

    explicit StatusWriter(int fd);  // owns `fd`, a pipe's writing end
    ~StatusWriter();
    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    // Reports what changed since the facts it saw last (RunReport::observe).
    // Returns at once.
    void follow(const RunFacts& facts);
    // The run's end; `record_error` empty when there was no record to write
    // or it was written (`recorded`). Returns within status_end_wait.
    void end(const RunFacts& facts, bool recorded, const std::string& record_error);

  private:
    enum class Kind { droppable, kept };
    void send(const std::string& line, Kind kind);
    // Writes what is pending, as far as the descriptor takes it now.
    void flush();

    std::mutex mutex_;
    const int fd_;
    std::string pending_;  // lines, or the rest of one, not yet written
    bool broken_ = false;  // the descriptor failed: nothing more is written
    RunFacts seen_;
    bool device_told_ = false;
    bool ended_ = false;
    std::chrono::steady_clock::time_point progress_told_{};
};

// A run as its reports tell it, as far as they have come.
struct RunStatus {
    bool device_met = false;
    std::string usb_path;
    std::optional<std::string> serial;
    std::string node;
    std::string program;         // of the first visit
    std::optional<Stage> stage;  // the current visit's, while it goes on
    std::size_t bytes = 0;
    std::size_t sent = 0;
    int passes = 0;
    bool updater_written = false;
    bool maindata_written = false;
    // Set by the end report.
    bool ended = false;
    RunResult result = RunResult::failed;
    std::string message;
    std::optional<Stage> end_stage;
    std::optional<std::string> other_serial;
    bool recorded = false;
    std::string record_error;
    bool port_lost = false;                // the device went away under the run
    std::optional<double> returned_after;  // seconds, with --verify
};

// Takes one report line (without its line end) into `status`. A line that
// is not a report, or a field of the wrong kind, is ignored (false).
bool read_status_line(std::string_view line, RunStatus& status);

}  // namespace fwu
