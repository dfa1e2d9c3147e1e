/*
 * Drives Linux configfs gadgets and their dummy_hcd controllers through sysfs and device nodes, so
 * that tests can plug, unplug and observe USB serial ports. Binding writes a controller name to a
 * gadget's UDC file; the port that then appears is found by polling sysfs for a tty below the
 * gadget's USB path. GadgetPort joins these steps into a transport: it opens the device side,
 * binds, finds the host port and sets an inotify watch on its node. NodeWatch and
 * stop_after_close() use inotify separately, to catch a process between closing a node and
 * reopening it.
 */
#include "support/usb_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fwu::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* gadgets = "/sys/kernel/config/usb_gadget";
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

// The text sits in the stream's buffer until the flush, so a refusal by the kernel shows in the
// stream state only after it. A file that cannot be opened gives false too.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text << '\n';
    out.flush();
    return static_cast<bool>(out);
}

// Takes the first match in directory order, which is not sorted. A directory that cannot be opened
// gives "", the same as no match.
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

std::string udc_file(int gadget) {
    return std::string(gadgets) + "/g" + std::to_string(gadget) + "/UDC";
}

// The ttyACM port the host lists now on USB path `path`, if its node is
// there too. A port's sysfs entry lies in its USB interface's directory,
// which lies in its USB device's: <path>/<path>:1.0/tty/ttyACMn.
std::string listed_port(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
        const std::string name = entry.path().filename();
        if (name.rfind("ttyACM", 0) != 0) {
            continue;
        }
        // The class entry is a symlink; resolved, it ends in 1-1/1-1:1.0/tty/ttyACM0, so three
        // parents up is the directory 1-1. An entry that vanishes before it is resolved sets ec
        // and is skipped.
        const fs::path device = fs::canonical(entry.path(), ec);
        if (ec || device.parent_path().parent_path().parent_path().filename() != path) {
            continue;
        }
        struct stat st {};
        // The sysfs entry can be there before the node in /dev is. That gives "", and a polling
        // caller such as host_port() asks again.
        return stat(("/dev/" + name).c_str(), &st) == 0 ? name : std::string();
    }
    return {};
}

// Whether a process holds the host side's node /dev/`name` open.
bool held_open(const std::string& name) {
    namespace fs = std::filesystem;
    const std::string node = "/dev/" + name;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        // Entries of /proc that are not all digits, such as "self" or "meminfo", are not processes
        // of their own.
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that has ended meanwhile, or whose fd directory cannot be read, gives an empty
        // iteration through ec. A link that cannot be read yields an empty path, which never
        // equals the node.
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) == node) {
                return true;
            }
        }
    }
    return false;
}

// Returns the negative result of open() on failure, which callers store or test as "no
// descriptor". O_CLOEXEC keeps a program started by the test from inheriting the line and holding
// it open after close().
int open_raw_device_side(int gadget) {
    const int fd =
        open(gadget::device_side(gadget).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    // The tty starts cooked, with echo on: the tool's bytes would come
    // straight back to it.
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    // CLOCAL makes the device side ignore modem lines, CREAD enables receiving; VMIN 1 with VTIME
    // 0 lets a read return from the first byte on, with no timer.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

}  // namespace

namespace gadget {

bool bind() {
    return bind(0);
}

bool unbind() {
    return unbind(0);
}

bool bind(int gadget) {
    return write_file(udc_file(gadget), "dummy_udc." + std::to_string(gadget));
}

bool unbind(int gadget) {
    // write_file() adds a line end, so configfs gets an empty line, which unbinds the gadget.
    return write_file(udc_file(gadget), "");
}

std::string boot_serial(int gadget) {
    return "FWU-TEST-000" + std::to_string(gadget + 1);
}

bool set_serial(int gadget, const std::string& serial) {
    return write_file(
        "/sys/kernel/config/usb_gadget/g" + std::to_string(gadget) + "/strings/0x409/serialnumber",
        serial);
}

std::string usb_path(int gadget) {
    // The controller's root hub is usb<bus>; the gadget is on its port 1.
    const std::string hub =
        first_entry(("/sys/devices/platform/dummy_hcd." + std::to_string(gadget)).c_str(), "usb");
    // Cuts the three letters of "usb": a hub "usb3" gives "3-1".
    return hub.empty() ? std::string() : hub.substr(3) + "-1";
}

std::string device_side(int gadget) {
    // The function's line, numbered in the order the functions were made.
    std::ifstream in(std::string(gadgets) + "/g" + std::to_string(gadget) +
                     "/functions/acm.usb0/port_num");
    // Stands as the fallback: when port_num cannot be opened, the extraction leaves the gadget
    // number in place.
    int line = gadget;
    in >> line;
    return "/dev/ttyGS" + std::to_string(line);
}

std::string host_port(std::chrono::milliseconds limit) {
    return host_port(0, limit);
}

std::string host_port(int gadget, std::chrono::milliseconds limit) {
    const std::string path = usb_path(gadget);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The lookup comes before the deadline test, so even a zero limit looks once. Without a
        // USB path there is nothing to look up, and the loop waits out the limit.
        std::string name = path.empty() ? std::string() : listed_port(path);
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

bool host_port_gone(int gadget, std::chrono::milliseconds limit) {
    const std::string path = usb_path(gadget);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Counts as gone once either the sysfs entry or the node is missing. With an empty path
        // nothing matches, so the answer is true at once.
        if (listed_port(path).empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace gadget

std::string usb_attribute(const std::string& usb_path, const std::string& name) {
    std::ifstream in("/sys/bus/usb/devices/" + usb_path + "/" + name);
    std::string value;
    std::getline(in, value);
    return value;
}

GadgetPort::GadgetPort(int gadget, Carrier carrier)
    : gadget_(gadget), carrier_(carrier), watch_fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

GadgetPort::~GadgetPort() {
    unplug();
    if (watch_fd_ >= 0) {
        close(watch_fd_);
    }
}

// Events stay queued in the kernel until someone asks; this drains them into the running total.
// The lock covers reading and counting, so that concurrent callers do not miss each other's
// events.
int GadgetPort::host_opens() const {
    std::lock_guard lock(opens_mutex_);
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(watch_fd_, buffer, sizeof buffer)) > 0) {
        for (const char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            // Other events arrive unasked, such as IN_IGNORED when the watched node vanishes, so
            // the mask is tested.
            host_opens_ += (e->mask & IN_OPEN) != 0 ? 1 : 0;
            // Records vary in size: a fixed header, then len bytes of name.
            at += sizeof(inotify_event) + e->len;
        }
    }
    return host_opens_;
}

void GadgetPort::unplug() {
    // Unbinding comes before the close, so the host sees the device leave rather than carrier drop
    // first. Resetting fd_ makes a second call harmless and lets plug() run again.
    gadget::unbind(gadget_);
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
    // Counted before the pause, so another thread can see the drop while carrier is still down.
    ++carrier_drops_;
    std::this_thread::sleep_for(carrier_down);
    fd_ = open_raw_device_side(gadget_);
}

// Returns "" when a descriptor is already held, the port's name on success, and otherwise "none
// (<reason>)".
std::string GadgetPort::plug() {
    if (fd_ >= 0) {
        return {};
    }
    if (carrier_ == Carrier::steady) {
        fd_ = open_raw_device_side(gadget_);
        if (fd_ < 0) {
            return "none (cannot open " + gadget::device_side(gadget_) + ")";
        }
    }
    if (!gadget::bind(gadget_)) {
        return "none (the gadget does not bind)";
    }
    const std::string name = gadget::host_port(gadget_, enumeration_limit);
    if (name.empty()) {
        return "none (no host port)";
    }
    if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, ("/dev/" + name).c_str(), IN_OPEN) < 0) {
        return "none (cannot watch /dev/" + name + ")";
    }
    if (carrier_ == Carrier::dropped_at_open) {
        close(open_raw_device_side(gadget_));
        // Set after the open and close above, so a thread that reads true knows carrier has
        // already been raised and dropped.
        waiting_ = true;
        const auto deadline = std::chrono::steady_clock::now() + open_limit;
        while (!held_open(name)) {
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // The loop ends on an open or on the deadline, so the node is checked again; only a port
        // held open at this point counts as met.
        if (held_open(name)) {
            ++opens_met_;
        }
        waiting_ = false;
        fd_ = open_raw_device_side(gadget_);
        if (fd_ < 0) {
            return "none (cannot open " + gadget::device_side(gadget_) + ")";
        }
    }
    return name;
}

NodeWatch::NodeWatch(const std::string& node) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, node.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        ADD_FAILURE() << "cannot watch " << node;
    }
}

NodeWatch::~NodeWatch() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<std::uint32_t> NodeWatch::events(std::chrono::milliseconds limit) const {
    // With a limit of 0 poll() returns at once. The descriptor is non-blocking, so the read loop
    // below takes what is queued and then ends.
    pollfd ready{fd_, POLLIN, 0};
    poll(&ready, 1, static_cast<int>(limit.count()));
    std::vector<std::uint32_t> masks;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
        for (const char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            masks.push_back(e->mask);
            at += sizeof(inotify_event) + e->len;
        }
    }
    return masks;
}

::testing::AssertionResult stop_after_close(const NodeWatch& watch, pid_t pid,
                                            std::chrono::milliseconds limit) {
    bool closed = false, reopened = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        for (const auto mask : watch.events(100ms)) {
            // Tested before closed is updated, so order within a batch matters: open then close
            // leaves reopened false, close then open sets it.
            reopened = reopened || (closed && (mask & IN_OPEN) != 0);
            closed = closed || (mask & IN_CLOSE) != 0;
        }
    }
    if (!closed) {
        return ::testing::AssertionFailure() << "the node was never closed";
    }
    kill(pid, SIGSTOP);
    int status = 0;
    // SIGSTOP takes effect asynchronously; WUNTRACED makes waitpid() report the stop. A process
    // that ended instead fails WIFSTOPPED.
    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
        return ::testing::AssertionFailure() << "process " << pid << " did not stop";
    }
    // The process can open nothing more now, so this last drain catches an open that came between
    // the previous batch and the stop.
    for (const auto mask : watch.events(0ms)) {
        reopened = reopened || (mask & IN_OPEN) != 0;
    }
    if (reopened) {
        return ::testing::AssertionFailure() << "the node was opened again before the stop";
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> plugged_names(const SimDevice& device) {
    std::vector<std::string> names;
    for (const auto& e : device.events()) {
        if (e.rfind("plugged ", 0) == 0) {
            // Drops the 8 characters of "plugged ": "plugged ttyACM0" gives "ttyACM0".
            names.push_back(e.substr(8));
        }
    }
    return names;
}

}  // namespace fwu::test
