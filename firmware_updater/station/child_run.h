#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "error.h"
#include "run/run_labels.h"
#include "run/status_channel.h"

namespace fwu {

// The longest report line taken in; a longer one is cut there, and then
// read as no report. Well above the largest a run writes: its fields from
// the device are bounded where they are made (a serial number to what a USB
// string holds, 126 UTF-16 units, some 800 bytes as escaped JSON at worst),
// so a report stays under 8 KiB.
inline constexpr std::size_t status_line_limit = 64 * 1024;

// What the station passes on to each run.
struct ChildRunOptions {
    std::string usb_path;
    std::string record;   // --record FILE, passed on when not empty
    std::string log_dir;  // the run's output goes to a file in it; empty: nowhere
    // The program of the run: this one. Tests put in their own.
    std::string program = "/proc/self/exe";
    bool verify = false;  // --verify, passed on when set
    // Why the run is not the unit's plain first, passed on in FWU_RUN_LABELS
    // (run/run_labels.h) when it has a label.
    RunLabels labels;
};

// One device's update: this program started again (/proc/self/exe) as a
// child with `--usb-path P` (and `--record FILE`, `--verify`), the same run a person
// starts by hand, in a process of its own so that its failure, hang or
// crash touches nothing else.
//
// The child's stdin is /dev/null; its stdout and stderr, the human text of
// a run, go unchanged into DIR/<usb path>-<local time>.log with --log-dir,
// else to /dev/null; the station never reads them. What the station learns
// of the run comes from the run's status reports (run/status_channel.h) on
// a pipe of its own (fd()). The child is in a process group of its own, so
// a Ctrl-C at the station's terminal reaches the station alone, and starts
// with the default signal dispositions and an empty signal mask, whatever
// the station's were.
//
// Not thread-safe: one thread (the station's loop) owns it. The destructor
// kills (SIGKILL) and reaps a child that has not been reaped.
class ChildRun {
  public:
    // Starts the run. A log that cannot be made costs the log, never the
    // run: log_path() is then empty and log_problem() says why. Null, with
    // `error`, when the run cannot be started at all.
    static std::unique_ptr<ChildRun> start(const ChildRunOptions& options, Error& error);
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& usb_path() const { return usb_path_; }
    const std::string& log_path() const { return log_path_; }  // empty without a log
    const std::string& log_problem() const { return log_problem_; }
    std::time_t started_at() const { return started_at_; }

    // The status pipe, non-blocking; -1 once its end has been read.
    int fd() const { return fd_; }
    // Takes in the reports the pipe holds now. Returns true when the
    // device was met with them (status().device_met became true).
    bool read_status();
    // The run as its reports have told it so far.
    const RunStatus& status() const { return status_; }

    // Records how the child ended (a waitpid status) and takes in its last
    // reports.
    void ended(int wait_status);
    bool has_ended() const { return ended_; }
    int wait_status() const { return wait_status_; }
    std::chrono::steady_clock::duration wall_time() const { return end_ - start_; }

    // Asks a running child to stop (SIGTERM): it says it was interrupted,
    // records so, and ends.
    void terminate();
    bool terminated() const { return terminated_; }

  private:
    ChildRun() = default;

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string usb_path_;
    std::string log_path_;
    std::string log_problem_;
    std::string partial_;  // a report line not yet ended, status_line_limit at most
    RunStatus status_;
    bool ended_ = false;
    bool terminated_ = false;
    int wait_status_ = -1;
    std::time_t started_at_ = 0;
    std::chrono::steady_clock::time_point start_, end_;
};

}  // namespace fwu
