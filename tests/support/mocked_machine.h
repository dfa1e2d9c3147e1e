#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fwu::test {

// One umockdev testbed: a mocked /sys and /dev that a child program sees when
// it runs with child_env(). Every tty in it is a pty whose master the test
// holds; ioctls on the slave (termios, TIOCEXCL) reach the real pty.
//
// Paths returned are the device nodes as the child sees them ("/dev/ttyACM0").
// Never open them from the test process itself: outside the mock they name
// the host's devices. Failures to build the testbed throw.
// A socket for the test process itself. umockdev's preload reads the
// environment in socket(), which a uevent changes (MockedMachine::uevent sets
// UMOCKDEV_DIR for its sender): made under the same lock, so that a thread of
// the test never reads the environment while another changes it.
int test_socket(int domain, int type, int protocol = 0);

class MockedMachine {
  public:
    MockedMachine();
    ~MockedMachine();
    MockedMachine(const MockedMachine&) = delete;
    MockedMachine& operator=(const MockedMachine&) = delete;

    // A USB device with these idVendor/idProduct (as sysfs writes them, e.g.
    // "0483"), its interface and the tty `tty` ("ttyACM0") under it. Each
    // device gets a port of its own on bus 1: the n-th device added is at
    // USB path "1-n". `serial`, when given, is its serial number string.
    std::string add_usb_serial(const std::string& tty, const std::string& vendor,
                               const std::string& product, const std::string& serial = "");
    // A tty with no USB above it ("ttyS0"), like a UART on the board.
    std::string add_plain_serial(const std::string& tty);
    // A USB tty that is listed but whose node cannot be opened; there is no
    // master for it.
    std::string add_unopenable_usb_serial(const std::string& tty, const std::string& vendor,
                                          const std::string& product);

    // A fresh unit on the socket at `usb_path` ("1-2"), made by
    // add_usb_serial, after the unit that was there has gone (hide()): its
    // tty `tty` (a name not used before), its serial number `serial`.
    std::string add_usb_serial_on(const std::string& usb_path, const std::string& tty,
                                  const std::string& serial);

    // The serial number that the USB device at `usb_path` reports from now
    // on, as when another unit has taken the socket.
    void set_serial(const std::string& usb_path, const std::string& serial);

    // Sends the uevent `action` ("add", "remove") of the tty `tty` to the
    // libudev monitors of the programs under the mock, as udev would.
    // Needs this process to run under umockdev's preload (started with
    // LD_PRELOAD=libumockdev-preload.so.0); the device must not have been
    // removed from the testbed (a hidden one may be).
    void uevent(const std::string& tty, const std::string& action);

    // Devices in umockdev's record format, for shapes the helpers above do
    // not make.
    void add_records(const std::string& records);

    // The pty master behind `dev_path`. Owned by the machine: do not close it.
    int master_fd(const std::string& dev_path) const;

    // Hangs up the pty behind `master_fd`: whatever the programs under the
    // mock hold open of its node reads end of file from now on and fails to
    // write, as when a USB device is pulled out under them. Needs root
    // (TIOCVHANGUP). Any thread.
    void hang_up(int master_fd);

    // The tty drops off the port list and its node fails to open, as while a
    // USB device restarts; restore() brings it back with the same master.
    void hide(const std::string& tty);
    void restore(const std::string& tty);

    // The node of `tty` leads from now on to the pty of `other`, as when the
    // kernel gives a name that a device left to another device; the tty's
    // entry stays. Both must have been added by add_usb_serial.
    void point_node_at(const std::string& tty, const std::string& other);

    // The machine's /run/lock, where its runs reserve their sockets (see
    // Process); made read-only for the children started from now on, as on
    // a system where no lock can be created.
    std::string lock_dir() const;
    void make_lock_dir_read_only();

    // "NAME=value" entries that put a child program under the mock.
    std::vector<std::string> child_env() const;
    const std::string& root_dir() const;

  private:
    // Gives the tty under `interface_path` its pty's device number, as udev
    // finds a tty from an open descriptor.
    void number_tty(const std::string& interface_path, const std::string& tty);
    struct Testbed;
    std::unique_ptr<Testbed> testbed_;
    std::string root_;
    int usb_devices_ = 0;
    std::map<std::string, std::string> ptys_;  // tty -> the pty its node leads to
    std::mutex syspaths_lock_;
    std::map<std::string, std::string> syspaths_;  // tty -> its /sys path, once found
};

}  // namespace fwu::test
