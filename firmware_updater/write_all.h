#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace fwu {

// Writes all of `text` to `fd` (not owned), going on after a short write and
// after a signal (EINTR). True when every byte went; false at the first
// write that failed (errno tells why) or wrote nothing. Blocks as long as
// the descriptor does: the caller picks the descriptor's mode.
inline bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace fwu
