#include "link/line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "owned_fd.h"

namespace fwu {

namespace {

Error system_error(int number) {
    std::string text = strerror(number);
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return Error::failure(std::move(text));
}

Error closed_error() {
    return Error::failure(port_closed_text);
}

speed_t speed_for(std::int64_t baudrate) {
    static constexpr std::array<std::pair<std::int64_t, speed_t>, 19> rates{{
        {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
    }};
    for (const auto& [rate, speed] : rates) {
        if (rate == baudrate) {
            return speed;
        }
    }
    return B0;
}

}  // namespace

Line::Opened Line::open(const std::string& path, std::int64_t baudrate, const DeviceCheck& check) {
    const speed_t speed = speed_for(baudrate);
    if (speed == B0) {
        return {nullptr, Error::failure("unsupported baud rate")};
    }
    // Non-blocking so that the open does not wait for carrier.
    OwnedFd port(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (port.get() < 0) {
        return {nullptr, system_error(errno)};
    }
    const int fd = port.get();
    // Exclusive use takes two locks. TIOCEXCL makes the kernel refuse further
    // opens of the tty, but not to processes with CAP_SYS_ADMIN, and an update
    // tool usually runs as root. flock() binds everyone who asks for it, root
    // included, so a second instance of this tool backs off too.
    //
    // The flock comes first, before the terminal is touched in any way others
    // can see: TIOCEXCL is a flag of the tty, not of this descriptor, and so
    // are the line settings. An opener that finds the port held backs off
    // here, having changed neither. The flock goes with the descriptor.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return {nullptr, system_error(errno)};
    }
    // A name is only a name: the node may belong to another device by now.
    if (check) {
        if (Error refused = check(fd)) {
            return {nullptr, std::move(refused)};
        }
    }
    // What close() uses to wake a thread waiting in poll(). Made before the
    // tty is made exclusive, so that no failure after that has to undo it.
    OwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return {nullptr, system_error(errno)};
    }

    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return {nullptr, system_error(errno)};
    }
    // Raw mode, flow control off.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR |
                                          IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                                          ECHOPRT | ECHOKE | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return {nullptr, system_error(errno)};
    }
    // No parity, 8 data bits, one stop bit, receiver on, modem lines ignored.
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        return {nullptr, system_error(errno)};
    }
    // The descriptor stays non-blocking: every wait happens in poll(), where
    // close() can wake it, and a write is tried before any wait, as the line
    // nearly always has room (a poll first would cost a system call each).
    if (ioctl(fd, TIOCEXCL) != 0) {
        return {nullptr, system_error(errno)};
    }
    return {std::unique_ptr<Line>(new Line(port.release(), wake.release())), Error()};
}

Line::~Line() {
    (void)close();
}

bool Line::enter() {
    std::lock_guard guard(mutex_);
    if (closed_) {
        return false;
    }
    ++users_;
    return true;
}

void Line::leave() {
    std::lock_guard guard(mutex_);
    if (--users_ == 0) {
        left_.notify_all();
    }
}

Error Line::wait_until(short events, short& revents) {
    while (true) {
        pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error(errno);
        }
        if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) {
            return closed_error();
        }
        revents = fds[0].revents;
        return Error();
    }
}

Line::Transfer Line::read(std::span<Byte> buffer) {
    if (!enter()) {
        return {0, closed_error()};
    }
    if (buffer.empty()) {
        leave();
        return {};  // nothing asked for: no wait, nothing read
    }
    Transfer result;
    while (true) {
        short revents = 0;
        if ((result.error = wait_until(POLLIN, revents))) {
            break;
        }
        if ((revents & (POLLIN | POLLERR)) == 0) {
            result.error = closed_error();  // hung up with nothing left to read
            break;
        }
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            result.count = static_cast<std::size_t>(n);
            break;
        }
        if (n == 0) {
            result.error = closed_error();  // end of data: the device is gone
            break;
        }
        if (errno != EINTR && errno != EAGAIN) {
            result.error = system_error(errno);
            break;
        }
    }
    leave();
    return result;
}

Line::Transfer Line::write(ByteView bytes) {
    if (!enter()) {
        return {0, closed_error()};
    }
    Transfer result;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n >= 0) {
            result.count = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            result.error = system_error(errno);
            break;
        }
        // No room: wait for some. On POLLOUT, or on POLLERR/POLLHUP, the next
        // write says what is wrong.
        short revents = 0;
        if ((result.error = wait_until(POLLOUT, revents))) {
            break;
        }
    }
    leave();
    return result;
}

Error Line::close() {
    {
        std::unique_lock guard(mutex_);
        if (closed_) {
            return Error();
        }
        closed_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        left_.wait(guard, [this] { return users_ == 0; });
    }
    // Exclusive use is cleared while the lock is still held: once the lock
    // is free, a successor may take the port and make it exclusive, and a
    // TIOCNXCL after that would clear the successor's. The explicit unlock
    // releases the lock also where a forked child still shares the
    // descriptor; the close alone would leave it held.
    ioctl(fd_, TIOCNXCL);
    flock(fd_, LOCK_UN);
    ::close(wake_fd_);
    if (::close(fd_) != 0) {
        return system_error(errno);
    }
    return Error();
}

}  // namespace fwu
