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

#include "station/event_lines.h"

extern char** environ;

namespace fwu {

namespace {

constexpr std::size_t line_keep = 1024;

// DIR/<usb path>-<local time>.log, made new: a second run on the socket
// within the same second gets "-2", "-3"...
int create_log(const std::string& dir, const std::string& usb_path, std::string& path,
               Error& error) {
    const std::string base =
        dir + "/" + usb_path + "-" + file_stamp(std::chrono::system_clock::now());
    for (int n = 1; n < 100; ++n) {
        path = base;
        if (n > 1) {
            path += '-';
            path += std::to_string(n);
        }
        path += ".log";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    error = Error::failure("cannot create the log " + path + ": " + std::strerror(errno));
    path.clear();
    return -1;
}

// "YYYY/MM/DD HH:MM:SS " at the start of a fatal line.
bool has_fatal_stamp(std::string_view line) {
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() <= shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<ChildRun> ChildRun::start(const ChildRunOptions& options, Error& error) {
    std::unique_ptr<ChildRun> run(new ChildRun());
    run->usb_path_ = options.usb_path;
    if (!options.log_dir.empty()) {
        run->log_fd_ = create_log(options.log_dir, options.usb_path, run->log_path_, error);
        if (run->log_fd_ < 0) {
            return nullptr;
        }
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = Error::failure(std::string("cannot make a pipe: ") + std::strerror(errno));
        return nullptr;
    }
    run->fd_ = ends[0];
    (void)fcntl(run->fd_, F_SETFL, O_NONBLOCK);

    std::vector<std::string> args = {"firmware_updater", "--usb-path", options.usb_path};
    if (!options.record.empty()) {
        args.push_back("--record");
        args.push_back(options.record);
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    run->start_ = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&run->pid_, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc != 0) {
        run->pid_ = -1;
        error = Error::failure(std::string("cannot start a run: ") + std::strerror(rc));
        return nullptr;
    }
    return run;
}

ChildRun::~ChildRun() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd_ >= 0) {
        close(fd_);
    }
    if (log_fd_ >= 0) {
        close(log_fd_);
    }
}

bool ChildRun::read_output() {
    bool news = false;
    char buffer[4096];
    while (fd_ >= 0) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            const bool had_program = !program_.empty();
            take(buffer, static_cast<std::size_t>(n));
            news = news || (!had_program && !program_.empty());
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        // The end (or a pipe that cannot be read any more).
        if (!line_.empty()) {
            line_done();
        }
        close(fd_);
        fd_ = -1;
        news = true;
    }
    return news;
}

void ChildRun::take(const char* data, std::size_t size) {
    if (log_fd_ >= 0) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = write(log_fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A full disk loses the log, never the run.
                close(log_fd_);
                log_fd_ = -1;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            line_done();
        } else {
            if (line_.size() >= line_keep) {
                line_.erase(0, line_.size() - line_keep + 1);
            }
            line_ += data[i];
        }
    }
}

void ChildRun::line_done() {
    // Progress dots share the line with whatever stderr says next.
    std::string_view line = line_;
    line.remove_prefix(std::min(line.find_first_not_of('.'), line.size()));
    if (program_.empty() && line.starts_with("port: ")) {
        if (line.ends_with(" - main app")) {
            program_ = "main application";
        } else if (line.ends_with(" - updater")) {
            program_ = "updater";
        }
    }
    if (!line.empty()) {
        if (has_fatal_stamp(line)) {
            line.remove_prefix(20);
        }
        last_line_ = line;
    }
    line_.clear();
}

std::string ChildRun::last_message() const {
    if (ended_ && WIFSIGNALED(status_)) {
        return std::string("ended by signal: ") + strsignal(WTERMSIG(status_));
    }
    if (last_line_.empty() && ended_ && WIFEXITED(status_)) {
        return "exit status " + std::to_string(WEXITSTATUS(status_));
    }
    return last_line_;
}

void ChildRun::ended(int wait_status) {
    ended_ = true;
    status_ = wait_status;
    end_ = std::chrono::steady_clock::now();
    read_output();
}

bool ChildRun::updated() const {
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

void ChildRun::terminate() const {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGTERM);
    }
}

}  // namespace fwu
