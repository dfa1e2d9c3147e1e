#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "bytes.h"
#include "error.h"

namespace fwu {

// Text of the error that every operation on a closed line reports.
inline constexpr const char* port_closed_text = "Port has been closed";

// Asked of a freshly opened and locked descriptor, before its settings are
// touched or a byte is written: an error makes the open a failed one. Runs on
// the opening thread; must not keep the descriptor.
using DeviceCheck = std::function<Error(int fd)>;

// One open serial port, configured raw through termios, for exclusive use.
//
// Threads: one thread reads and writes; any other thread may close() at any
// time. A close wakes a read or write that waits on the line and returns only
// after that call has left the descriptor, so the descriptor is never closed
// (and its number never reused) under a thread that still uses it.
class Line {
  public:
    struct Opened;
    struct Transfer {
        std::size_t count = 0;
        Error error;
    };

    // Opens `path` at `baudrate` (a standard rate): read and write, not as
    // controlling terminal, without waiting for carrier; raw mode, no flow
    // control, 8N1, receiver on, modem lines ignored, VMIN 1 / VTIME 0;
    // then exclusive use (TIOCEXCL and flock). A port that another opener
    // holds under flock fails with EWOULDBLOCK's text before its settings or
    // its exclusivity are touched; so does one that `check`, when given,
    // refuses right after the flock. The descriptor is left non-blocking:
    // read and write wait in poll() instead. On any failure the device is
    // closed again and the error returned.
    static Opened open(const std::string& path, std::int64_t baudrate,
                       const DeviceCheck& check = {});

    ~Line();  // close()
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Waits without limit until at least one byte is there and reads up to
    // buffer.size() bytes. Fails with port_closed_text when the line is or
    // gets closed, or the device hangs up or reports end of data; with the
    // system's description of the error (lower case) on other errors.
    // Interrupted waits are resumed. A zero-sized buffer reads nothing and
    // returns at once.
    Transfer read(std::span<Byte> buffer);

    // Blocks until the system takes at least part of `bytes`, no time-out;
    // may take fewer than given. Fails on a closed line.
    Transfer write(ByteView bytes);

    // The first call wakes a waiting reader or writer, waits for it to leave,
    // clears exclusive use (TIOCNXCL) while the flock is still held, then
    // releases the flock and closes the device. Later calls do nothing.
    // Never blocks on anything but such a caller leaving; calls back nothing.
    Error close();

  private:
    Line(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

    // Registers the calling thread as a user of the descriptor; false when
    // the line is closed.
    bool enter();
    void leave();
    // Waits in poll() until the port reports one of `events` (or an error or
    // hang-up), which land in `revents`, or until close() wakes it.
    Error wait_until(short events, short& revents);

    const int fd_;
    const int wake_fd_;  // eventfd, readable once close() has begun
    std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    int users_ = 0;
};

struct Line::Opened {
    std::unique_ptr<Line> line;  // null on failure
    Error error;
};

}  // namespace fwu
