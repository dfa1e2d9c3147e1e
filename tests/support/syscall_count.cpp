/*
 * Turns system call names into kernel counters and reads them back as counts. The constructor
 * opens an unfiltered counter for the total, then one per requested name, narrowed to the number
 * the table gives for it. The first failure is kept in problem_, after which no further counter is
 * opened and start() and stop() do nothing, so callers check problem() before using the counts.
 * The order of use is construct, start(), the work, stop(), then total() or by_call().
 */
#include "support/syscall_count.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fwu::test {

namespace {

struct Call {
    const char* name;
    long number;
};

#define FWU_CALL(name) \
    { #name, SYS_##name }
// A breakdown may name only calls listed here; the numbers are those of the architecture being
// built for.
constexpr Call calls[] = {
    FWU_CALL(read),    FWU_CALL(write),    FWU_CALL(openat),
    FWU_CALL(close),   FWU_CALL(ioctl),    FWU_CALL(poll),
    FWU_CALL(ppoll),   FWU_CALL(futex),    FWU_CALL(clock_nanosleep),
    FWU_CALL(flock),   FWU_CALL(eventfd2), FWU_CALL(sendmsg),
    FWU_CALL(recvmsg), FWU_CALL(sendto),   FWU_CALL(recvfrom),
    FWU_CALL(socket),  FWU_CALL(connect),  FWU_CALL(newfstatat),
    FWU_CALL(fstat),   FWU_CALL(readlink), FWU_CALL(getdents64),
    FWU_CALL(mmap),    FWU_CALL(mprotect), FWU_CALL(munmap),
    FWU_CALL(brk),     FWU_CALL(clone3),   FWU_CALL(access),
    FWU_CALL(fcntl),   FWU_CALL(pread64),  FWU_CALL(rt_sigprocmask),
    FWU_CALL(madvise), FWU_CALL(getpid),
};
#undef FWU_CALL

long number_of(const std::string& name) {
    for (const Call& c : calls) {
        if (name == c.name) {
            return c.number;
        }
    }
    return -1;
}

std::string tracepoint_id(std::string& problem) {
    // Under umockdev's preload /sys is the mocked one: the benchmark hands
    // its children the id it read.
    if (const char* id = std::getenv(tracepoint_id_variable)) {
        return id;
    }
    bool mounted = false;
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        const std::string events = std::string(root) + "/events";
        // EACCES counts as mounted, since a directory closed to this user must exist; errno is
        // looked at only when access() has just failed. One hit under either root decides which
        // explanation is given below.
        mounted = mounted || access(events.c_str(), F_OK) == 0 || errno == EACCES;
        std::ifstream in(events + "/raw_syscalls/sys_enter/id");
        std::string id;
        if (in >> id) {
            return id;
        }
    }
    problem = mounted ? "the syscall tracepoint cannot be read here (needs root)"
                      : "no tracefs (as root: mount -t tracefs nodev /sys/kernel/tracing)";
    return "";
}

}  // namespace

std::string syscall_tracepoint_id() {
    std::string problem;
    return tracepoint_id(problem);
}

const std::vector<std::string>& exchange_calls() {
    static const std::vector<std::string> names{"read",  "write", "poll",
                                                "ppoll", "futex", "clock_nanosleep"};
    return names;
}

const std::vector<std::string>& run_calls() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const Call& c : calls) {
            all.emplace_back(c.name);
        }
        return all;
    }();
    return names;
}

SyscallCount::SyscallCount(Scope scope, const std::vector<std::string>& breakdown) : scope_(scope) {
    total_fd_ = open_counter("");
    for (const std::string& name : breakdown) {
        if (!problem_.empty()) {
            break;
        }
        const long number = number_of(name);
        if (number < 0) {
            problem_ = "unknown system call " + name;
            break;
        }
        // The number becomes a filter on the tracepoint's id field: on x86-64, where write is 1,
        // "id == 1". A counter that fails to open is stored as -1, and the next pass ends the
        // loop.
        fds_.emplace_back(name, open_counter("id == " + std::to_string(number)));
    }
}

SyscallCount::~SyscallCount() {
    for (const auto& [name, fd] : fds_) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (total_fd_ >= 0) {
        close(total_fd_);
    }
}

int SyscallCount::open_counter(const std::string& filter) {
    if (!problem_.empty()) {
        return -1;
    }
    // Looked up once per process; the reason is static too, so that later counters can report the
    // same failure.
    static std::string id_problem;
    static const std::string id = tracepoint_id(id_problem);
    if (id.empty()) {
        problem_ = id_problem;
        return -1;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = std::stoull(id);
    attr.disabled = 1;
    attr.inherit = scope_ == Scope::inherited ? 1 : 0;
    // Pid 0 with cpu -1 follows the calling thread on whichever CPU it runs.
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0) {
        problem_ = std::string("perf_event_open: ") + std::strerror(errno);
        return -1;
    }
    if (!filter.empty() && ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
        problem_ = std::string("tracepoint filter: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void SyscallCount::start() {
    if (!problem_.empty()) {
        return;
    }
    for (const auto& [name, fd] : fds_) {
        ioctl(fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    // The total is enabled last here and disabled first in stop(), which keeps the ioctls that
    // switch the per-call counters out of it.
    ioctl(total_fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(total_fd_, PERF_EVENT_IOC_ENABLE, 0);
}

void SyscallCount::stop() {
    if (!problem_.empty()) {
        return;
    }
    ioctl(total_fd_, PERF_EVENT_IOC_DISABLE, 0);
    for (const auto& [name, fd] : fds_) {
        ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    }
}

namespace {

// With read_format left at zero, a read yields a single 64-bit count; a missing descriptor or a
// short read gives -1.
long long value(int fd) {
    std::uint64_t v = 0;
    if (fd < 0 || read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
        return -1;
    }
    return static_cast<long long>(v);
}

}  // namespace

long long SyscallCount::total() const {
    return value(total_fd_);
}

std::vector<std::pair<std::string, long long>> SyscallCount::by_call() const {
    std::vector<std::pair<std::string, long long>> out;
    // What the named calls leave over: a total of 10 with 4 reads and 3 writes gives "other" 3.
    long long rest = total();
    for (const auto& [name, fd] : fds_) {
        const long long n = value(fd);
        out.emplace_back(name, n);
        rest -= n;
    }
    out.emplace_back("other", rest);
    return out;
}

}  // namespace fwu::test
