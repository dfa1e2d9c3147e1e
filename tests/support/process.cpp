/*
 * Starts programs as child processes for tests and collects their output, exit state and run time.
 * The Process constructor prepares arguments, environment and capture files, then takes one of two
 * ways: fork() with a private mount namespace when the mocked machine has its own /run/lock,
 * posix_spawn() otherwise. Captured output lies in temporary files that wait() reads once the
 * child has ended and the destructor deletes. pid_ is positive while a child still has to be
 * reaped. OutputPipe is the alternative for stdout when a test must read while the child runs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_lock_namespace.h"

extern char** environ;

namespace fwu::test {

namespace {

std::string make_temp_file() {
    char name[] = "/tmp/fwu-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    return name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The /run/lock of the mocked machine that `extra_env` puts a child on, if
// it has one (support/run_lock_namespace.h).
std::string machine_lock_dir(const std::vector<std::string>& extra_env) {
    // An entry counts when it begins with the key, and the first such entry decides:
    // "UMOCKDEV_DIR=/tmp/m" gives "/tmp/m/run/lock", provided that this and the system's own
    // /run/lock are directories.
    static const std::string key = "UMOCKDEV_DIR=";
    for (const auto& entry : extra_env) {
        if (entry.rfind(key, 0) == 0) {
            return machine_run_lock(entry.substr(key.size()));
        }
    }
    return {};
}

}  // namespace

OutputPipe::OutputPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    read_ = ends[0];
    write_ = ends[1];
    // Only the read end is non-blocking, so so_far() returns when the pipe is empty while a child
    // writing into a full pipe still blocks. This process keeps the write end open, so an empty
    // pipe reads as EAGAIN, not end of file.
    fcntl(read_, F_SETFL, O_NONBLOCK);
}

OutputPipe::~OutputPipe() {
    if (read_ >= 0) {
        close(read_);
    }
    close(write_);
}

void OutputPipe::stop_reading() {
    std::lock_guard guard(mutex_);
    if (read_ >= 0) {
        close(read_);
        read_ = -1;
    }
}

std::string OutputPipe::so_far() {
    std::lock_guard guard(mutex_);
    char buffer[4096];
    ssize_t n;
    while (read_ >= 0 && (n = read(read_, buffer, sizeof buffer)) > 0) {
        text_.append(buffer, static_cast<std::size_t>(n));
    }
    return text_;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 Output output, const OutputPipe* out_pipe) {
    if (output == Output::capture) {
        out_path_ = make_temp_file();
        err_path_ = make_temp_file();
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // An extra entry replaces this process's own of that name: the C
    // library's getenv() takes the first it finds.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // The strings must all be in place before pointers to them are taken below, since a growing
    // vector moves them. With "A=1" in this process and "A=2" in extra_env, the child gets only
    // "A=2".
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const auto& x) {
            return name_of(x) == name_of(entry);
        });
        if (!replaced) {
            env_strings.push_back(entry);
        }
    }
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_strings) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    // Taken before the start, so the limit of wait() and the elapsed time include starting the
    // child.
    started_ = std::chrono::steady_clock::now();
    const std::string lock_dir = machine_lock_dir(extra_env);
    if (!lock_dir.empty()) {
        // Looked up before fork(): in a threaded process the child may make only async-signal-safe
        // calls until it execs, which rules out building strings there.
        const bool read_only = machine_run_lock_read_only(lock_dir);
        const int out_fd = out_pipe != nullptr ? out_pipe->write_end() : -1;
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("cannot start " + argv[0]);
        }
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) {
                _exit(127);
            }
            if (out_fd >= 0) {
                dup2(out_fd, 1);
            } else if (output == Output::capture) {
                const int fd = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0 || dup2(fd, 1) < 0) {
                    _exit(127);
                }
            }
            if (output == Output::capture) {
                const int fd = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0 || dup2(fd, 2) < 0) {
                    _exit(127);
                }
            }
            if (!enter_run_lock(lock_dir.c_str(), read_only)) {
                static const char text[] = "test process: cannot bind the machine's /run/lock\n";
                (void)!::write(2, text, sizeof text - 1);
                // _exit() skips the exit handlers and stdio buffers copied from the parent. A
                // failure in this branch reaches the test as exit status 127 from wait(), not as
                // an exception.
                _exit(127);
            }
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_pipe != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe->write_end(), 1);
    } else if (output == Output::capture) {
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    }
    if (output == Output::capture) {
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!out_path_.empty()) {
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }
}

std::string Process::err_so_far() const {
    return err_path_.empty() ? std::string() : slurp(err_path_);
}

// Polls every 5 ms, counting the limit from started_: a child started 40 ms before the call has 60
// ms left of a 100 ms limit. To be called once per child, as the pid is given up at the end.
ProcessResult Process::wait(std::chrono::milliseconds limit) {
    ProcessResult result;
    int status = 0;
    const auto deadline = started_ + limit;
    while (true) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child is reaped and its pid may be reused; without this the destructor could kill an
    // unrelated process.
    pid_ = -1;
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (!out_path_.empty()) {
        result.out = slurp(out_path_);
        result.err = slurp(err_path_);
    }
    return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& extra_env) {
    Process process(argv, extra_env);
    return process.wait(limit);
}

}  // namespace fwu::test
