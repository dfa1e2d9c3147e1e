#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace fwu {

// One serial port of the machine, as the enumerator sees it.
struct PortInfo {
    std::string path;        // device node to open; empty when it cannot be read
    bool usb = false;        // a USB device (not just an interface) lies above it
    std::string vendor_id;   // that device's idVendor, four upper-case hex digits
    std::string product_id;  // its idProduct, same form; both empty without usb
    // Where the device is plugged in: the kernel's name of that USB device,
    // its bus and the chain of hub ports ("1-1", "3-2.4.1"). It survives the
    // device's restarts on the same socket, while the node's name need not.
    // Empty without usb.
    std::string usb_path;
    std::optional<std::string> serial;  // the device's serial number, when it has one
};

// The USB device an open descriptor leads to, as far as it can be told.
struct DeviceIdentity {
    std::string usb_path;               // as PortInfo::usb_path; empty when it cannot be told
    std::optional<std::string> serial;  // as PortInfo::serial; none when it has none
};

struct PortList {
    std::vector<PortInfo> ports;  // in the order the system reports them
    Error error;                  // when the list as a whole cannot be had
};

// Lists the serial ports of the machine. Called on the main thread; each call
// looks afresh and remembers nothing.
class PortEnumerator {
  public:
    virtual ~PortEnumerator() = default;
    virtual PortList list_ports() const = 0;

    // The USB path and serial number of the device that the open descriptor
    // `fd` of a serial port leads to now, taken from the descriptor itself,
    // never from a name, and read as list_ports reads them. Does not keep
    // `fd`. Called on the thread that opened `fd`.
    virtual DeviceIdentity identity_of(int fd) const = 0;
};

}  // namespace fwu
