#include "support/mocked_machine.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace fwu::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("mocked machine: " + what);
}

// The environment is not thread-safe, and under umockdev's preload every
// file system call reads UMOCKDEV_DIR: uevent() sets it only while it holds
// this lock, and hide() and restore() (called from devices' threads) take
// it too.
std::mutex& environment_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

int test_socket(int domain, int type, int protocol) {
    const std::lock_guard guard(environment_lock());
    return socket(domain, type, protocol);
}

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
    fail(what + ": " + std::strerror(errno));
}

// umockdev's own handler refuses the ioctls it has no record of, TIOCEXCL
// among them; a program that makes its port exclusive could then never open
// it. Running each ioctl on the real pty gives the program a terminal that
// behaves like one.
gboolean pass_through(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    int err = 0;
    const int res = umockdev_ioctl_client_execute(client, &err, nullptr);
    umockdev_ioctl_client_complete(client, res, err);
    return TRUE;
}

}  // namespace

struct MockedMachine::Testbed {
    UMockdevTestbed* bed = nullptr;
    UMockdevIoctlBase* ioctls = nullptr;

    ~Testbed() {
        // The testbed stops its ioctl thread and deletes its root; the
        // handler must outlive it.
        if (bed != nullptr) {
            g_object_unref(bed);
        }
        if (ioctls != nullptr) {
            g_object_unref(ioctls);
        }
    }

    void add(const std::string& records) {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(bed, records.c_str(), &error)) {
            const std::string text = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            fail("cannot add devices: " + text);
        }
    }
};

MockedMachine::MockedMachine() : testbed_(std::make_unique<Testbed>()) {
    testbed_->bed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_->bed);
    root_ = root;
    g_free(root);
    // The testbed exports its root to this whole process, where a second
    // machine would overwrite it and the first copy would win in a child's
    // environment. Children get it from child_env() alone.
    unsetenv("UMOCKDEV_DIR");

    // The testbed creates its default ioctl socket up front; every node
    // added later falls back to whatever serves that socket.
    const std::string default_socket = root_ + "/ioctl/_default";
    if (unlink(default_socket.c_str()) != 0 && errno != ENOENT) {
        fail_errno("cannot replace " + default_socket);
    }
    testbed_->ioctls = umockdev_ioctl_base_new();
    g_signal_connect(testbed_->ioctls, "handle-ioctl", G_CALLBACK(pass_through), nullptr);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_->bed, "_default", testbed_->ioctls, &error)) {
        const std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        fail("cannot attach the ioctl handler: " + text);
    }
    for (const std::string& dir : {root_ + "/run", lock_dir()}) {
        if (mkdir(dir.c_str(), 0755) != 0 ||
            chmod(dir.c_str(), dir == lock_dir() ? 01777 : 0755) != 0) {
            fail_errno("cannot create " + dir);
        }
    }
}

MockedMachine::~MockedMachine() = default;

namespace {

// The device and its interface; the tty goes under `interface_path`.
std::string usb_device_records(int n, const std::string& vendor, const std::string& product,
                               const std::string& serial, std::string& interface_path) {
    const std::string device = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(n);
    interface_path = device + "/1-" + std::to_string(n) + ":1.0";
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", n + 1);
    return "P: " + device + "\nN: " + node +
           "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=" + vendor +
           "\nA: idProduct=" + product + (serial.empty() ? "" : "\nA: serial=" + serial) +
           "\n\nP: " + interface_path +
           "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceClass=02\n\n";
}

}  // namespace

std::string MockedMachine::add_usb_serial(const std::string& tty, const std::string& vendor,
                                          const std::string& product, const std::string& serial) {
    std::string interface_path;
    std::string records =
        usb_device_records(++usb_devices_, vendor, product, serial, interface_path);
    records += "P: " + interface_path + "/tty/" + tty + "\nN: " + tty + "\nE: DEVNAME=/dev/" + tty +
               "\nE: SUBSYSTEM=tty\n";
    testbed_->add(records);
    number_tty(interface_path, tty);
    return "/dev/" + tty;
}

void MockedMachine::number_tty(const std::string& interface_path, const std::string& tty) {
    // The program asks udev which device an open descriptor leads to, by
    // the number the kernel gives it: for a mocked tty that is its pty's.
    // The tty's entry gets that number, and the link that finds it by number.
    const std::string node = root_ + "/dev/" + tty;
    char target[256] = {};
    if (readlink(node.c_str(), target, sizeof target - 1) < 0) {
        fail_errno("cannot read " + node);
    }
    struct stat pty {};
    if (::stat(target, &pty) != 0) {
        fail_errno(std::string("cannot stat ") + target);
    }
    const std::string number =
        std::to_string(major(pty.st_rdev)) + ":" + std::to_string(minor(pty.st_rdev));
    const std::string syspath = "/sys" + interface_path + "/tty/" + tty;
    umockdev_testbed_set_property(testbed_->bed, syspath.c_str(), "MAJOR",
                                  std::to_string(major(pty.st_rdev)).c_str());
    umockdev_testbed_set_property(testbed_->bed, syspath.c_str(), "MINOR",
                                  std::to_string(minor(pty.st_rdev)).c_str());
    umockdev_testbed_set_attribute(testbed_->bed, syspath.c_str(), "dev", number.c_str());
    for (const std::string& dir : {root_ + "/sys/dev", root_ + "/sys/dev/char"}) {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            fail_errno("cannot create " + dir);
        }
    }
    const std::string by_number = root_ + "/sys/dev/char/" + number;
    (void)unlink(by_number.c_str());
    if (symlink(("../.." + interface_path + "/tty/" + tty).c_str(), by_number.c_str()) != 0) {
        fail_errno("cannot link " + by_number);
    }
    ptys_[tty] = target;
}

void MockedMachine::point_node_at(const std::string& tty, const std::string& other) {
    const std::string node = root_ + "/dev/" + tty;
    const std::string moved = node + ".new";
    if (symlink(ptys_.at(other).c_str(), moved.c_str()) != 0 ||
        rename(moved.c_str(), node.c_str()) != 0) {
        fail_errno("cannot point " + node + " elsewhere");
    }
}

std::string MockedMachine::lock_dir() const {
    return root_ + "/run/lock";
}

void MockedMachine::make_lock_dir_read_only() {
    const std::string marker = lock_dir() + ".read-only";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        fail_errno("cannot create " + marker);
    }
    ::close(fd);
}

std::string MockedMachine::add_plain_serial(const std::string& tty) {
    testbed_->add("P: /devices/platform/serial8250/tty/" + tty + "\nN: " + tty +
                  "\nE: DEVNAME=/dev/" + tty + "\nE: SUBSYSTEM=tty\n");
    return "/dev/" + tty;
}

std::string MockedMachine::add_unopenable_usb_serial(const std::string& tty,
                                                     const std::string& vendor,
                                                     const std::string& product) {
    std::string interface_path;
    std::string records = usb_device_records(++usb_devices_, vendor, product, "", interface_path);
    // No N: line, so no pty; udev still learns the node's name from DEVNAME.
    records += "P: " + interface_path + "/tty/" + tty + "\nE: DEVNAME=/dev/" + tty +
               "\nE: SUBSYSTEM=tty\n";
    testbed_->add(records);
    // A node the testbed lacks would be looked up on the host instead; a
    // directory is there and cannot be opened for reading and writing.
    const std::string dev_dir = root_ + "/dev";
    if (mkdir(dev_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fail_errno("cannot create " + dev_dir);
    }
    if (mkdir((dev_dir + "/" + tty).c_str(), 0755) != 0) {
        fail_errno("cannot create " + dev_dir + "/" + tty);
    }
    return "/dev/" + tty;
}

void MockedMachine::set_serial(const std::string& usb_path, const std::string& serial) {
    const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + usb_path;
    umockdev_testbed_set_attribute(testbed_->bed, device.c_str(), "serial", serial.c_str());
}

std::string MockedMachine::add_usb_serial_on(const std::string& usb_path, const std::string& tty,
                                             const std::string& serial) {
    set_serial(usb_path, serial);
    const std::string interface_path =
        "/devices/pci0000:00/0000:00:14.0/usb1/" + usb_path + "/" + usb_path + ":1.0";
    testbed_->add("P: " + interface_path + "/tty/" + tty + "\nN: " + tty + "\nE: DEVNAME=/dev/" +
                  tty + "\nE: SUBSYSTEM=tty\n");
    number_tty(interface_path, tty);
    return "/dev/" + tty;
}

void MockedMachine::uevent(const std::string& tty, const std::string& action) {
    // A tty's place in /sys never changes: the walk, which grows with the
    // devices, is made once for it.
    std::string syspath;
    {
        const std::lock_guard guard(syspaths_lock_);
        syspath = syspaths_[tty];
    }
    if (syspath.empty()) {
        const std::filesystem::path devices = root_ + "/sys/devices";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(devices)) {
            const auto& path = entry.path();
            if (path.filename() == tty && path.parent_path().filename() == "tty") {
                syspath = "/sys/" + std::filesystem::relative(path, root_ + "/sys").string();
                break;
            }
        }
        if (syspath.empty()) {
            fail("no tty " + tty + " for a uevent");
        }
        const std::lock_guard guard(syspaths_lock_);
        syspaths_[tty] = syspath;
    }
    // umockdev's sender reads the device through libudev, which the preload
    // points at the testbed while UMOCKDEV_DIR names it.
    const std::lock_guard guard(environment_lock());
    setenv("UMOCKDEV_DIR", root_.c_str(), 1);
    umockdev_testbed_uevent(testbed_->bed, syspath.c_str(), action.c_str());
    unsetenv("UMOCKDEV_DIR");
}

void MockedMachine::add_records(const std::string& records) {
    testbed_->add(records);
}

int MockedMachine::master_fd(const std::string& dev_path) const {
    const int fd = umockdev_testbed_get_dev_fd(testbed_->bed, dev_path.c_str());
    if (fd < 0) {
        fail("no pty behind " + dev_path);
    }
    return fd;
}

void MockedMachine::hang_up(int master_fd) {
    // The pty's slave opened outside the mock (UMOCKDEV_DIR unset meanwhile).
    const std::lock_guard guard(environment_lock());
    char slave[64];
    if (ptsname_r(master_fd, slave, sizeof slave) != 0) {
        fail_errno("no slave behind a master");
    }
    const int fd = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail_errno(std::string("cannot open ") + slave);
    }
    const bool hung_up = ioctl(fd, TIOCVHANGUP) == 0;
    const int error = errno;
    close(fd);
    if (!hung_up) {
        errno = error;
        fail_errno(std::string("cannot hang up ") + slave);
    }
}

// umockdev cannot add a tty again once removed, so the tty is taken out of
// sight instead: its class link (which udev's enumeration walks) and its node
// move to a stash, and a directory stands in for the node so that opening it
// fails rather than reaching the host's /dev. The pty itself stays.
void MockedMachine::hide(const std::string& tty) {
    const std::lock_guard guard(environment_lock());
    const std::string stash = root_ + "/hidden";
    if (mkdir(stash.c_str(), 0755) != 0 && errno != EEXIST) {
        fail_errno("cannot create " + stash);
    }
    const std::string link = root_ + "/sys/class/tty/" + tty;
    const std::string node = root_ + "/dev/" + tty;
    if (rename(link.c_str(), (stash + "/class-" + tty).c_str()) != 0) {
        fail_errno("cannot hide " + link);
    }
    if (rename(node.c_str(), (stash + "/dev-" + tty).c_str()) != 0) {
        fail_errno("cannot hide " + node);
    }
    if (mkdir(node.c_str(), 0755) != 0) {
        fail_errno("cannot block " + node);
    }
}

void MockedMachine::restore(const std::string& tty) {
    const std::lock_guard guard(environment_lock());
    const std::string stash = root_ + "/hidden";
    const std::string link = root_ + "/sys/class/tty/" + tty;
    const std::string node = root_ + "/dev/" + tty;
    if (rmdir(node.c_str()) != 0) {
        fail_errno("cannot unblock " + node);
    }
    if (rename((stash + "/dev-" + tty).c_str(), node.c_str()) != 0) {
        fail_errno("cannot restore " + node);
    }
    if (rename((stash + "/class-" + tty).c_str(), link.c_str()) != 0) {
        fail_errno("cannot restore " + link);
    }
}

std::vector<std::string> MockedMachine::child_env() const {
    return {"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + root_};
}

const std::string& MockedMachine::root_dir() const {
    return root_;
}

}  // namespace fwu::test
