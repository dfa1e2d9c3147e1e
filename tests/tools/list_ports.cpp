// Prints what the udev enumerator finds, one port a line:
//   <path> <usb 0|1> <vendor> <product> <usb path> <serial>
// (an empty or absent field shows as "-"). With --open PATH it instead opens PATH as the
// program opens its port (raw termios, exclusive), sends "hi" and prints the
// reply it gets within a few seconds as "reply <bytes>".
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "link/udev_port_enumerator.h"

namespace {

const char* field(const std::string& text) {
    return text.empty() ? "-" : text.c_str();
}

int list() {
    const fwu::PortList list = fwu::UdevPortEnumerator().list_ports();
    if (list.error) {
        std::fprintf(stderr, "%s\n", list.error.text().c_str());
        return 1;
    }
    for (const fwu::PortInfo& port : list.ports) {
        std::printf("%s %d %s %s %s %s\n", field(port.path), port.usb ? 1 : 0,
                    field(port.vendor_id), field(port.product_id), field(port.usb_path),
                    field(port.serial.value_or("")));
    }
    return 0;
}

int failed(const char* step) {
    std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
    return 1;
}

int talk(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return failed("open");
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return failed("tcgetattr");
    }
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return failed("tcsetattr");
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        return failed("ioctl TIOCEXCL");
    }
    if (write(fd, "hi", 2) != 2) {
        return failed("write");
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reply.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return failed("read");
        }
    }
    close(fd);
    std::printf("reply %s\n", reply.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0) {
        return talk(argv[2]);
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--open PATH]\n", argv[0]);
        return 2;
    }
    return list();
}
