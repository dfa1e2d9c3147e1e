#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace fwu::test {

// What a finished child process left behind.
struct ProcessResult {
    int exit_status = -1;    // exit code, or -1 when it did not exit normally
    bool timed_out = false;  // killed after the time limit
    std::string out;         // everything it wrote on stdout
    std::string err;         // everything it wrote on stderr
    std::chrono::milliseconds elapsed{0};
};

// Where a child's stdout and stderr go: into ProcessResult::out and err, or
// straight to this process's own stdout and stderr (the results then stay
// empty).
enum class Output { capture, inherit };

// A child process started with `argv`, with `extra_env` ("NAME=value") added
// to this process's environment (in place of its own entries of those
// names), stdin from /dev/null and stdout and stderr as `output` says. The
// destructor kills and reaps a child that is still running.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
            Output output = Output::capture);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for the child to end, at most `limit`; kills it past that.
    ProcessResult wait(std::chrono::milliseconds limit);
    int pid() const { return pid_; }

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
