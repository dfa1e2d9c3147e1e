#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fwu::test {

// A line of a program's standard output, stamped when it arrived.
struct TimedLine {
    std::chrono::steady_clock::time_point at;
    std::string text;
};

// What fwu_measured_run (tests/tools/measured_run.cpp) reported of a program
// it ran, and what the program printed.
struct MeasuredRun {
    double wall = 0;       // s, from just before the fork to the return of wait4
    double cpu = 0;        // s, user + system, all threads
    long max_rss_kib = 0;  // peak resident memory, the program's alone
    int status = -1;       // exit status, -1 when it did not exit
    std::chrono::steady_clock::time_point start;  // the fork
    long voluntary = 0, involuntary = 0;          // context switches, all threads
    long minor_faults = 0, major_faults = 0;      // page faults, all threads
    // When counted: "total" and each call of run_calls() with "other" for
    // the rest; empty with count_problem saying why when counting failed.
    std::map<std::string, long long> calls;
    std::string count_problem;
    std::vector<TimedLine> lines;  // standard output, line by line
};

// Runs `argv` under `measured_run` (the path of fwu_measured_run), with `env`
// ("NAME=value") added for it alone, standard input and standard error on
// /dev/null, and waits for it; with `count`, its system calls are counted
// too. Reads the program's output on the calling thread as it comes. Throws
// std::runtime_error when the program cannot be run or measured.
MeasuredRun run_measured(const std::string& measured_run, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, bool count);

}  // namespace fwu::test
