#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.h"

namespace fwu {

// What the station passes on to each run.
struct ChildRunOptions {
    std::string usb_path;
    std::string record;   // --record FILE, passed on when not empty
    std::string log_dir;  // the run's output goes to a file in it; empty: nowhere
};

// One device's update: this program started again (/proc/self/exe) as a
// child with `--usb-path P` (and `--record FILE`), the same run a person
// starts by hand, in a process of its own so that its failure, hang or
// crash touches nothing else. The child's stdin is /dev/null; its stdout
// and stderr go into one pipe that the station reads (fd()) and copies,
// byte for byte, into DIR/<usb path>-<local time>.log with --log-dir. The
// child is in a process group of its own, so a Ctrl-C at the station's
// terminal reaches the station alone, and starts with the default signal
// dispositions and an empty signal mask.
//
// Not thread-safe: one thread (the station's loop) owns it. The destructor
// kills (SIGKILL) and reaps a child that has not been reaped.
class ChildRun {
  public:
    static std::unique_ptr<ChildRun> start(const ChildRunOptions& options, Error& error);
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& usb_path() const { return usb_path_; }
    const std::string& log_path() const { return log_path_; }  // empty without --log-dir

    // The output pipe, non-blocking; -1 once its end has been read.
    int fd() const { return fd_; }
    // Reads what the pipe holds now, copying it to the log. Returns true
    // when the program line or the pipe's end came with it.
    bool read_output();

    // "main application" or "updater": the program the device answered
    // with first ("port: <node> - main app" / "- updater"); empty until then.
    const std::string& program() const { return program_; }
    // The run's last message: its last line that is not progress dots, the
    // fatal line's time stamp taken off; for a child ended by a signal,
    // "ended by signal: <name>"; without any line, "exit status <n>".
    std::string last_message() const;

    // Records how the child ended (a waitpid status) and reads the rest of
    // its output.
    void ended(int wait_status);
    bool has_ended() const { return ended_; }
    bool updated() const;  // exited with status 0
    std::chrono::steady_clock::duration wall_time() const { return end_ - start_; }

    // Asks a running child to stop (SIGTERM): it records its run as
    // interrupted and ends.
    void terminate() const;

  private:
    ChildRun() = default;
    void take(const char* data, std::size_t size);
    void line_done();

    pid_t pid_ = -1;
    int fd_ = -1;
    int log_fd_ = -1;
    std::string usb_path_;
    std::string log_path_;
    std::string line_;  // the line being read, its last 1 KiB at most
    std::string last_line_;
    std::string program_;
    bool ended_ = false;
    int status_ = -1;
    std::chrono::steady_clock::time_point start_, end_;
};

}  // namespace fwu
