#include "support/usb_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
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
// How long a device that drops carrier at the host's open waits for one (a
// tool that looks for the device once a second opens it well within this);
// past it, the device serves without having met an open.
constexpr auto open_limit = 5s;
// How long a carrier drop lasts. The gadget keeps one line-state
// notification in flight and sends only the latest state after it, so a rise
// that came while the drop still waited to go out would hide the drop; the
// pause lets it go. Short beside the half second the tool gives an
// acknowledgement.
constexpr auto carrier_down = 20ms;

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

// Whether a process holds the host side's node /dev/`name` open.
bool held_open(const std::string& name) {
    namespace fs = std::filesystem;
    const std::string node = "/dev/" + name;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) == node) {
                return true;
            }
        }
    }
    return false;
}

int open_raw_device_side() {
    const int fd = open(device_side, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    // The tty starts cooked, with echo on: the tool's bytes would come
    // straight back to it.
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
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
    gadget::unbind();
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void GadgetPort::drop_carrier() {
    if (fd_ < 0) {
        return;
    }
    close(fd_);
    ++carrier_drops_;
    std::this_thread::sleep_for(carrier_down);
    fd_ = open_raw_device_side();
}

std::string GadgetPort::plug() {
    if (fd_ >= 0) {
        return {};
    }
    if (carrier_ == Carrier::steady) {
        fd_ = open_raw_device_side();
        if (fd_ < 0) {
            return "none (cannot open " + std::string(device_side) + ")";
        }
    }
    if (!gadget::bind()) {
        return "none (the gadget does not bind)";
    }
    const std::string name = gadget::host_port(enumeration_limit);
    if (name.empty()) {
        return "none (no host port)";
    }
    if (carrier_ == Carrier::dropped_at_open) {
        close(open_raw_device_side());
        waiting_ = true;
        const auto deadline = std::chrono::steady_clock::now() + open_limit;
        while (!held_open(name)) {
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (held_open(name)) {
            ++opens_met_;
        }
        waiting_ = false;
        fd_ = open_raw_device_side();
        if (fd_ < 0) {
            return "none (cannot open " + std::string(device_side) + ")";
        }
    }
    return name;
}

}  // namespace fwu::test
