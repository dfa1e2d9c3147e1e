#pragma once

// Another process holding a file's flock, for the tests of a record whose
// lock someone else holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace fwu::test {

// A child process holding `path`'s lock, shared, as a reader's
// `flock -s records.jsonl sleep 60` does, from its making until it is
// destroyed (killed and reaped). Throws when the lock cannot be had.
class LockHolder {
  public:
    explicit LockHolder(const std::filesystem::path& path) {
        int ready[2];
        if (pipe(ready) != 0) {
            throw std::runtime_error("no pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            // None of the test's descriptors kept: a socket or a port the
            // test closes meanwhile closes indeed.
            close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
            close_range(static_cast<unsigned>(ready[1]) + 1, ~0U, 0);
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_SH) != 0 || write(ready[1], "x", 1) != 1) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        char told = 0;
        const bool locked = read(ready[0], &told, 1) == 1;
        close(ready[0]);
        if (!locked) {
            throw std::runtime_error("the holder did not lock " + path.string());
        }
    }
    ~LockHolder() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace fwu::test
