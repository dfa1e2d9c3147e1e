/*
 * Runs a command under a separate measuring program and gathers two streams of results. The
 * command's stdout comes through a pipe and is stamped line by line as it arrives, while the
 * figures come from a temporary file that the measuring program fills. The pipe is drained to its
 * end first, then the child is reaped, and only then is the file read. Failures to start or to get
 * figures are thrown as runtime errors.
 */
#include "support/measured_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" char** environ;

namespace fwu::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// mkstemp() creates the file, so the name is already taken when it is returned; the caller must
// unlink it.
std::string temp_path() {
    char name[] = "/tmp/fwu-measured-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        fail("mkstemp failed");
    }
    close(fd);
    return name;
}

// Reads fields such as "read=12 write=3" into a map, skipping those without an equals sign. A line
// starting with "problem=" gives an empty map and its remaining text in `problem`.
std::map<std::string, long long> parse_calls(const std::string& line, std::string& problem) {
    std::map<std::string, long long> calls;
    if (line.rfind("problem=", 0) == 0) {
        problem = line.substr(8);
        return calls;
    }
    std::istringstream in(line);
    for (std::string field; in >> field;) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) {
            calls[field.substr(0, eq)] = std::atoll(field.c_str() + eq + 1);
        }
    }
    return calls;
}

}  // namespace

MeasuredRun run_measured(const std::string& measured_run, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, bool count) {
    const std::string stats = temp_path();
    std::vector<std::string> full{measured_run};
    if (count) {
        full.push_back("--count");
    }
    full.push_back(stats);
    full.insert(full.end(), env.begin(), env.end());
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    // These pointers lead into the strings of `full`, which must not change or go away before the
    // spawn.
    std::vector<char*> args;
    for (std::string& a : full) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes on its
    // stdout does not carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        unlink(stats.c_str());
        fail("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below would never see the end of the
    // pipe.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        unlink(stats.c_str());
        fail("cannot start " + measured_run);
    }
    MeasuredRun run;
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Taken once per read, so lines that arrive together share a time, and a line split over
        // two reads gets the time of the read that brought its newline. Text after the last
        // newline is not kept.
        const auto now = Clock::now();
        partial.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
            run.lines.push_back({now, partial.substr(0, end)});
            partial.erase(0, end + 1);
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(stats);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    in.close();
    // Removed before parsing, so that a failure below leaves no file behind.
    unlink(stats.c_str());
    long long wall_ns = 0, user_us = 0, system_us = 0, start_ns = 0;
    std::istringstream text(first);
    // All ten numbers must be there, in this order; a file left empty fails at the first.
    if (!(text >> wall_ns >> user_us >> system_us >> run.max_rss_kib >> run.status >> start_ns >>
          run.voluntary >> run.involuntary >> run.minor_faults >> run.major_faults)) {
        fail(measured_run + " reported nothing");
    }
    if (count) {
        run.calls = parse_calls(second, run.count_problem);
    }
    run.wall = static_cast<double>(wall_ns) * 1e-9;
    run.cpu = static_cast<double>(user_us + system_us) * 1e-6;
    // The count is taken as time since the steady clock's epoch, so it compares with the lines'
    // times only if it was read from that same clock.
    run.start = Clock::time_point(std::chrono::nanoseconds(start_ns));
    return run;
}

}  // namespace fwu::test
