/*
 * Plays both ends of a packet exchange over a file descriptor, on top of two loops that turn
 * partial transfers into whole ones or an exception. Sender and peer cut the same byte total into
 * packets by the same rule, so the total itself never travels and both must be given the same one.
 * Each side blocks on the other once per packet, so the two have to run concurrently.
 */
#include "support/packet_train.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/catalogue.h"

namespace fwu::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

}  // namespace

void write_all(int fd, const Byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(std::string("write: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void read_exact(int fd, Byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        // Zero is end of data and must end the loop too: `size` would never shrink, and the loop
        // would spin.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            fail(n == 0 ? "read: end of data" : std::string("read: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void serve_packets(int fd, std::size_t size, const PacketHook& on_packet) {
    Byte buffer[2 + protocol::max_packet];
    for (std::size_t pos = 0; pos < size; pos += protocol::max_packet) {
        const std::size_t payload = std::min(protocol::max_packet, size - pos);
        // Read alone so that the time taken next marks the packet's start, not the arrival of its
        // payload.
        read_exact(fd, buffer, 1);
        const auto first_byte = std::chrono::steady_clock::now();
        read_exact(fd, buffer + 1, 1 + payload);
        // The count is in units of four bytes: an 8-byte payload must carry 2.
        if (buffer[0] != protocol::packet_code || buffer[1] != payload / 4) {
            fail("the peer got a malformed packet");
        }
        if (on_packet) {
            on_packet(first_byte, 2 + payload);
        }
        write_all(fd, &protocol::packet_ack, 1);
    }
}

void minimal_loop(int fd, ByteView data) {
    for (std::size_t pos = 0; pos < data.size(); pos += protocol::max_packet) {
        const std::size_t psize = std::min(protocol::max_packet, data.size() - pos);
        const Byte code = protocol::packet_code;
        const auto count = static_cast<Byte>(psize / 4);
        write_all(fd, &code, 1);
        write_all(fd, &count, 1);
        write_all(fd, data.data() + pos, psize);
        Byte ack = 0;
        // Waiting here keeps a single packet in flight.
        read_exact(fd, &ack, 1);
        if (ack != protocol::packet_ack) {
            fail("the minimal loop got a wrong acknowledgement");
        }
    }
}

RawPort::RawPort(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // A constructor that throws gets no destructor call, which is fine here as there is no
    // descriptor to close.
    if (fd_ < 0) {
        fail("cannot open " + path + ": " + std::strerror(errno));
    }
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines; CREAD enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(fd_, TCSANOW, &tio);
}

RawPort::~RawPort() {
    ::close(fd_);
}

}  // namespace fwu::test
