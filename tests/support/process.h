#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace fwu::test {

// What a finished child process left behind.
struct ProcessResult {
    int exit_status = -1;    // exit code, or -1 when it did not exit normally
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timed_out = false;  // killed after the time limit
    std::string out;         // everything it wrote on stdout
    std::string err;         // everything it wrote on stderr
    std::chrono::milliseconds elapsed{0};
};

// Where a child's stdout and stderr go: into ProcessResult::out and err, or
// straight to this process's own stdout and stderr (the results then stay
// empty).
enum class Output { capture, inherit };

// A pipe for a child's standard output, read by the test while the child
// runs. Made before the child, so that whatever may run as soon as the child
// starts (a simulated device's hooks) can read it. Holds at most a pipe's
// capacity of unread output (64 KiB); the child blocks beyond that.
class OutputPipe {
  public:
    OutputPipe();  // throws when no pipe can be made
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Everything written into the pipe so far: what the pipe holds now is
    // read without waiting. Any thread.
    std::string so_far();
    // The reader goes away: this process closes its end of the pipe, and
    // writes into it fail with EPIPE from then on. so_far() keeps what was
    // read before. Any thread.
    void stop_reading();
    int write_end() const { return write_; }

  private:
    int read_ = -1;
    int write_ = -1;
    std::mutex mutex_;
    std::string text_;
};

// A child process started with `argv`, with `extra_env` ("NAME=value") added
// to this process's environment (in place of its own entries of those
// names), stdin from /dev/null and stdout and stderr as `output` says, and
// SIGPIPE at its default action as from a shell, whatever this process does
// with it. The destructor kills and reaps a child that is still running.
//
// A child put on a mocked machine (UMOCKDEV_DIR in `extra_env`) that has a
// run/lock directory gets a mount namespace of its own in which that
// directory is /run/lock, read-only when "run/lock.read-only" exists beside
// it: runs on one machine see each other's socket reservations, never the
// host's or another machine's. That needs root.
class Process {
  public:
    // With `out_pipe`, the child's stdout goes into it (ProcessResult::out
    // stays empty); stderr still as `output` says. The pipe must outlive the
    // child.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
            Output output = Output::capture, const OutputPipe* out_pipe = nullptr);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for the child to end, at most `limit`; kills it past that.
    ProcessResult wait(std::chrono::milliseconds limit);
    int pid() const { return pid_; }
    // What the child has written on stderr so far (captured only).
    std::string err_so_far() const;

  private:
    int pid_ = -1;
    std::string out_path_, err_path_;  // empty when not captured
    std::chrono::steady_clock::time_point started_;
};

// Starts `argv` and waits for it, at most `limit`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          const std::vector<std::string>& extra_env = {});

}  // namespace fwu::test
