#include "support/usb_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace fwu::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* udc_file = "/sys/kernel/config/usb_gadget/g/UDC";
constexpr const char* device_side = "/dev/ttyGS0";
// The host lists the port within about two seconds of the plug, slower on a
// busy machine.
constexpr auto enumeration_limit = 15s;

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text << '\n';
    out.flush();
    return static_cast<bool>(out);
}

std::string first_entry(const char* dir, const std::string& prefix) {
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return {};
    }
    std::string found;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name[0] != '.' && name.rfind(prefix, 0) == 0) {
            found = name;
            break;
        }
    }
    closedir(d);
    return found;
}

// The port the host lists now, if its node is there too.
std::string listed_port() {
    const std::string name = first_entry("/sys/class/tty", "ttyACM");
    struct stat st {};
    if (name.empty() || stat(("/dev/" + name).c_str(), &st) != 0) {
        return {};
    }
    return name;
}

}  // namespace

namespace gadget {

bool bind() {
    const std::string udc = first_entry("/sys/class/udc", "");
    return !udc.empty() && write_file(udc_file, udc);
}

bool unbind() {
    return write_file(udc_file, "");
}

std::string host_port(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string name = listed_port();
        if (!name.empty() || std::chrono::steady_clock::now() > deadline) {
            return name;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool host_port_gone(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (first_entry("/sys/class/tty", "ttyACM").empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace gadget

GadgetPort::~GadgetPort() {
    unplug();
}

void GadgetPort::unplug() {
    if (fd_ < 0) {
        return;
    }
    gadget::unbind();
    close(fd_);
    fd_ = -1;
}

std::string GadgetPort::plug() {
    if (fd_ >= 0) {
        return {};
    }
    fd_ = open(device_side, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        return "none (cannot open " + std::string(device_side) + ")";
    }
    // The tty starts cooked, with echo on: the tool's bytes would come
    // straight back to it.
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &tio);
    if (!gadget::bind()) {
        return "none (the gadget does not bind)";
    }
    const std::string name = gadget::host_port(enumeration_limit);
    return name.empty() ? "none (no host port)" : name;
}

}  // namespace fwu::test
