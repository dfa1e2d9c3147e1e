#pragma once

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
};

}  // namespace fwu
