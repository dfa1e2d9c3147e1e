#pragma once

#include <unistd.h>

#include <utility>

namespace fwu {

// Owns a descriptor until release(); closes it on every early return.
// Neither copyable nor movable: it lives where the descriptor is made.
class OwnedFd {
  public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace fwu
