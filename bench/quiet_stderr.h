#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace fwu::bench {

// Standard error goes to /dev/null while one of these lives (send_blob's
// dots). Not thread-safe: the process's descriptor 2 is swapped.
class QuietStderr {
  public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_;
};

}  // namespace fwu::bench
