#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace fwu::test {

// Counts the opens and closes of a device node from construction on, as
// inotify reports them: what the device side of a real link would see. The
// watch follows a symbolic link to the node it names. A node that cannot be
// watched fails the test. count() reads what has come so far, without
// waiting; one thread at a time.
class OpensAndCloses {
  public:
    explicit OpensAndCloses(const std::string& node)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, node.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ADD_FAILURE() << "cannot watch " << node;
        }
    }
    ~OpensAndCloses() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpensAndCloses(const OpensAndCloses&) = delete;
    OpensAndCloses& operator=(const OpensAndCloses&) = delete;

    int count() const {
        int events = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (const char* at = buffer; at < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                ++events;
                at += sizeof(inotify_event) + e->len;
            }
        }
        return events;
    }

  private:
    int fd_;
};

}  // namespace fwu::test
