/*
 * Starts one update as a child process, follows its status reports through a pipe, and stops or
 * reaps it. start() prepares the log, pipe, arguments and environment before the spawn, and the
 * parent then keeps only the pipe's read end. read_status() turns the bytes that have arrived into
 * lines that update status_, and ended() calls it a last time. ended() does not wait for the
 * child: it takes a status the caller already got from waitpid, and from then on the pid is never
 * signalled again.
 */
#include "station/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "owned_fd.h"
#include "station/event_lines.h"

extern char** environ;

namespace fwu {

namespace {

// Where the run finds its status descriptor.
constexpr int child_status_fd = 3;

// DIR/<usb path>-<local time>.log, made new: a second run on the socket
// within the same second gets "-2", "-3"...
int create_log(const std::string& dir, const std::string& usb_path, std::string& path,
               std::string& problem) {
    // With usb path 1-2 the names tried are 1-2-<stamp>.log, then 1-2-<stamp>-2.log, up to -99.
    const std::string base =
        dir + "/" + usb_path + "-" + file_stamp(std::chrono::system_clock::now());
    for (int n = 1; n < 100; ++n) {
        path = base;
        if (n > 1) {
            path += '-';
            path += std::to_string(n);
        }
        path += ".log";
        // O_EXCL makes the check and the creation one step, so an existing log is never opened or
        // overwritten. O_NOFOLLOW refuses a symbolic link in the last part of the path.
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            return fd;
        }
        // Only a taken name is worth another number; any other error would meet the next name too.
        // When all 99 are taken, the problem text names the last one.
        if (errno != EEXIST) {
            break;
        }
    }
    problem = "cannot create the log " + path + ": " + std::strerror(errno);
    path.clear();
    return -1;
}

// The environment of a run: the station's, with the status descriptor's
// number in place of any it had, and the run's labels when it has one (none
// of the station's own).
std::vector<std::string> child_environment(const RunLabels& labels) {
    std::vector<std::string> env;
    // The "=" belongs to the prefix compared, so a variable whose longer name merely begins the
    // same way is kept.
    const std::string name = std::string(status_fd_variable) + "=";
    const std::string labels_name = std::string(run_labels_variable) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (!entry.starts_with(name) && !entry.starts_with(labels_name)) {
            env.emplace_back(entry);
        }
    }
    env.push_back(name + std::to_string(child_status_fd));
    if (labels.any()) {
        env.push_back(labels_name + to_json(labels));
    }
    return env;
}

// The result points into `texts`, which must outlive it and stay unchanged. exec finds the end of
// the list by the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace

std::unique_ptr<ChildRun> ChildRun::start(const ChildRunOptions& options, Error& error) {
    std::unique_ptr<ChildRun> run(new ChildRun());
    run->usb_path_ = options.usb_path;
    OwnedFd log(options.log_dir.empty() ? -1
                                        : create_log(options.log_dir, options.usb_path,
                                                     run->log_path_, run->log_problem_));
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = Error::failure(std::string("cannot make a pipe: ") + std::strerror(errno));
        return nullptr;
    }
    OwnedFd reading(ends[0]);
    // pipe2 hands out the lowest free numbers, read end first, so the write end can be 3 when one
    // of descriptors 0 to 2 was closed.
    if (ends[1] == child_status_fd) {
        // dup2 onto itself would leave close-on-exec set.
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, child_status_fd + 1);
        close(ends[1]);
        ends[1] = moved;
        if (moved < 0) {
            error = Error::failure(std::string("cannot make a pipe: ") + std::strerror(errno));
            return nullptr;
        }
    }
    // Closed in the parent when start() returns. Were it kept open, read_status() would never see
    // the pipe's end after the child has gone.
    OwnedFd writing(ends[1]);
    (void)fcntl(reading.get(), F_SETFL, O_NONBLOCK);

    std::vector<std::string> args = {"firmware_updater", "--usb-path", options.usb_path};
    if (!options.record.empty()) {
        args.push_back("--record");
        args.push_back(options.record);
    }
    if (options.verify) {
        args.push_back("--verify");
    }
    std::vector<std::string> env = child_environment(options.labels);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in the order they are added. stderr is a copy of
    // stdout's target, so both share one file offset and do not overwrite each other.
    if (log.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, log.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, log.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // Must come after the log's copies: with only 0 to 2 open before, the log itself is descriptor
    // 3 and is replaced here. The copy made by dup2 has no close-on-exec, so it survives into the
    // run.
    posix_spawn_file_actions_adddup2(&actions, writing.get(), child_status_fd);
    // Nothing else of the station's: a descriptor opened without
    // close-on-exec by a library on another thread (the board's sockets)
    // would otherwise outlive the station in its runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, child_status_fd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited through exec. A station that blocks SIGTERM would
    // otherwise start runs that terminate() cannot reach.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    // The attributes set above take effect only with their flags. Process group 0 means a new
    // group numbered by the child's own pid.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // The steady clock serves wall_time(), which a change of the system time must not disturb; the
    // calendar time serves started_at().
    run->start_ = std::chrono::steady_clock::now();
    run->started_at_ = std::time(nullptr);
    // posix_spawn returns its error number instead of setting errno. The strings behind argv and
    // envp must still be alive here.
    const int rc =
        posix_spawn(&run->pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling or
        // waiting for some other process.
        run->pid_ = -1;
        error = Error::failure(std::string("cannot start a run: ") + std::strerror(rc));
        return nullptr;
    }
    run->fd_ = reading.release();
    return run;
}

ChildRun::~ChildRun() {
    // Once ended() has been called the child is reaped and its pid may belong to another process,
    // so it is left alone. Otherwise the wait after SIGKILL blocks until the child is gone,
    // leaving no zombie.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Reads until the pipe is empty or at its end, keeping an unfinished line in partial_ for the next
// call. "ab" followed by "c\nd" gives the line "abc" and leaves "d".
bool ChildRun::read_status() {
    const bool had_device = status_.device_met;
    char buffer[4096];
    while (fd_ >= 0) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    // Bytes beyond the limit are dropped up to the next line end, so a child that
                    // never ends its line cannot grow the station's memory.
                    if (partial_.size() < status_line_limit) {
                        partial_ += buffer[i];
                    }
                    continue;
                }
                (void)read_status_line(partial_, status_);
                partial_.clear();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The pipe is empty but a writer still has it open: fd_ stays valid for the next poll.
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        // The end (or a pipe that cannot be read any more). A line cut
        // short by a crash is no report.
        close(fd_);
        fd_ = -1;
    }
    // True only for the call in which device_met turned true; later calls return false.
    return !had_device && status_.device_met;
}

// The child may have written reports after the last poll, and they stay readable in the pipe after
// its death. If another process still holds the write end, the read stops at an empty pipe and fd_
// stays open until the destructor.
void ChildRun::ended(int wait_status) {
    ended_ = true;
    wait_status_ = wait_status;
    end_ = std::chrono::steady_clock::now();
    (void)read_status();
}

// Only sends the signal: the run counts as running until ended() is called. terminated_ records
// that a stop was asked for, not that it caused the end.
void ChildRun::terminate() {
    if (pid_ > 0 && !ended_) {
        terminated_ = true;
        kill(pid_, SIGTERM);
    }
}

}  // namespace fwu
