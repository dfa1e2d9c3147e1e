#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fwu::test {

// Counts system calls as the kernel enters them, by call, through perf
// counters on the raw_syscalls:sys_enter tracepoint: no ptrace, no stop per
// call, exact whatever the machine's load. Needs root (or a permissive
// perf_event_paranoid) and tracefs at /sys/kernel/tracing.
//
// Each counter adds a little to every system call while it is enabled (a
// filter test per call), so counted runs are kept apart from timed ones.
class SyscallCount {
  public:
    enum class Scope {
        calling_thread,  // the thread that constructs the counter, alone
        inherited,       // it and every thread and process it starts afterwards;
                         // theirs are added in when they end
    };

    // Counters for the total and for each call named in `breakdown` (names
    // as in syscall_names()). Counting starts with start().
    SyscallCount(Scope scope, const std::vector<std::string>& breakdown);
    ~SyscallCount();
    SyscallCount(const SyscallCount&) = delete;
    SyscallCount& operator=(const SyscallCount&) = delete;

    // Empty when counting works here; otherwise why not.
    const std::string& problem() const { return problem_; }

    void start();
    void stop();

    long long total() const;
    // Each named call with its count, then "other" for the rest.
    std::vector<std::pair<std::string, long long>> by_call() const;

  private:
    int open_counter(const std::string& filter);

    Scope scope_;
    std::string problem_;
    int total_fd_ = -1;
    std::vector<std::pair<std::string, int>> fds_;
};

// The environment variable through which a process under umockdev's preload
// (which hides the real /sys) learns the tracepoint's id, and that id ("" when
// there is none).
inline constexpr const char* tracepoint_id_variable = "FWU_SYSCALL_ENTER_ID";
std::string syscall_tracepoint_id();

// The calls that counts are broken down into: those of a packet exchange, and
// those of a whole run.
const std::vector<std::string>& exchange_calls();
const std::vector<std::string>& run_calls();

}  // namespace fwu::test
