// measured_run [--count] STATS [NAME=value...] -- PROGRAM [ARGS...]
//
// Runs PROGRAM with the NAME=value entries added to the environment and its
// standard streams inherited, waits for it and writes to STATS one line
//
//   <wall ns> <user CPU us> <system CPU us> <peak resident KiB> <exit status>
//   <start ns> <voluntary switches> <involuntary switches> <minor faults>
//   <major faults>
//
// and, with --count, a second line with the system calls of the program and
// all its threads: "total=N" and then "<call>=N" for each call of
// run_calls() and "other=N" (or "problem=<why not>").
//
// The wall time runs from just before the fork to the return of wait4;
// <start ns> is that start on CLOCK_MONOTONIC. The switches and page faults
// are the program's, all its threads summed (wait4's rusage): voluntary
// switches are its waits (each a wake-up later), involuntary ones
// preemptions; minor faults are pages it touched that needed no disk, major
// ones pages read from disk.
//
// The program is forked from this small process rather than from the
// benchmark: a child's ru_maxrss starts from the high-water mark of the
// address space it was forked from, so a child of the benchmark would be
// charged with the benchmark's own memory.
//
// When the entries put the program on a mocked machine (UMOCKDEV_DIR) that
// has a run/lock of its own, the program runs in a mount namespace in which
// that directory is /run/lock (read-only when the machine says so), as
// test::Process starts it: its socket reservations stay on that machine,
// apart from the host's and from other tests'. The namespace is entered
// before the counters start, so that its calls are not the program's. A
// system without /run/lock (the test guest's) has nothing to keep apart:
// there the program runs as it is, and reserves nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/run_lock_namespace.h"
#include "support/syscall_count.h"

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long micros(const timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

// The mocked machine's run/lock as /run/lock for this process and the
// program, if `env` puts the program on a machine that has one. False when
// that cannot be had.
bool enter_machine_run_lock(const std::vector<char*>& env) {
    static const std::string key = "UMOCKDEV_DIR=";
    std::string dir;
    for (const char* entry : env) {
        if (std::string(entry).rfind(key, 0) == 0) {
            dir = fwu::test::machine_run_lock(entry + key.size());
        }
    }
    return dir.empty() ||
           fwu::test::enter_run_lock(dir.c_str(), fwu::test::machine_run_lock_read_only(dir));
}

}  // namespace

int main(int argc, char** argv) {
    const bool count = argc > 1 && std::strcmp(argv[1], "--count") == 0;
    if (count) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fputs("usage: measured_run [--count] STATS [NAME=value...] -- PROGRAM [ARGS...]\n",
                   stderr);
        return 2;
    }
    int at = 2;
    std::vector<char*> env;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        env.push_back(argv[at]);
    }
    if (at + 1 >= argc) {
        std::fputs("measured_run: no program\n", stderr);
        return 2;
    }
    char** const program = argv + at + 1;
    if (!enter_machine_run_lock(env)) {
        std::perror("measured_run: the machine's /run/lock");
        return 2;
    }

    // Opened before the fork, so that the program inherits the counters;
    // its counts are added to ours when it ends.
    std::unique_ptr<fwu::test::SyscallCount> calls;
    if (count) {
        calls = std::make_unique<fwu::test::SyscallCount>(fwu::test::SyscallCount::Scope::inherited,
                                                          fwu::test::run_calls());
        calls->start();
    }
    const long long start = now_ns();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("measured_run: fork");
        return 2;
    }
    if (pid == 0) {
        for (char* entry : env) {
            putenv(entry);
        }
        execv(program[0], program);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("measured_run: wait4");
        return 2;
    }
    const long long wall = now_ns() - start;
    if (calls) {
        calls->stop();
    }

    std::FILE* stats = std::fopen(argv[1], "w");
    if (stats == nullptr) {
        std::perror("measured_run: stats file");
        return 2;
    }
    std::fprintf(stats, "%lld %lld %lld %ld %d %lld %ld %ld %ld %ld\n", wall,
                 micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, start, usage.ru_nvcsw,
                 usage.ru_nivcsw, usage.ru_minflt, usage.ru_majflt);
    if (calls) {
        if (!calls->problem().empty()) {
            std::fprintf(stats, "problem=%s\n", calls->problem().c_str());
        } else {
            std::fprintf(stats, "total=%lld", calls->total());
            for (const auto& [name, n] : calls->by_call()) {
                std::fprintf(stats, " %s=%lld", name.c_str(), n);
            }
            std::fprintf(stats, "\n");
        }
    }
    return std::fclose(stats) == 0 ? 0 : 2;
}
