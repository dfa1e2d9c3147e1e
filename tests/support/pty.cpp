/*
 * Gives tests a raw pseudo-terminal pair and counts of this process's descriptors and threads. The
 * constructor opens both ends and sets the line up; send() and receive() then work on the master
 * while the code under test opens the slave by path. close_master() may come earlier than the
 * destructor, which then finds -1 and closes only the slave.
 */
#include "support/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace fwu::test {

Pty::Pty() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios tio{};
    tcgetattr(slave_, &tio);
    // Raw mode stops the tty from echoing, buffering lines or translating characters, so binary
    // bytes pass unchanged.
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slave_path_ = name;
}

Pty::~Pty() {
    close_master();
    if (slave_ >= 0) {
        close(slave_);
    }
}

void Pty::close_master() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

void Pty::send(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            throw std::runtime_error("write to pty master failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Returns early only once max bytes are in; otherwise the full limit passes, even if the sender
// has long finished.
std::string Pty::receive(std::size_t max, int limit_ms) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (got.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = read(master_, buffer, std::min(sizeof buffer, max - got.size()));
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return got;
}

namespace {
int count_entries(const char* dir) {
    int count = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(d);
        --count;  // the directory stream's own descriptor, when counting fds
    }
    return count;
}
}  // namespace

int open_descriptor_count() {
    return count_entries("/proc/self/fd");
}
int thread_count() {
    // Adds back the one that count_entries() takes off: a task listing has no entry for the
    // directory stream, so 3 threads give 3 - 1 + 1.
    return count_entries("/proc/self/task") + 1;
}

}  // namespace fwu::test
