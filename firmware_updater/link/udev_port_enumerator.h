#pragma once

#include "link/port_enumerator.h"

struct udev_device;

namespace fwu {

// The port that udev's tty device `device` is, as the port list describes
// it; a detail that cannot be read stays at its empty default. Reads the
// device's attributes and those of its USB device above it; keeps nothing.
PortInfo describe_port(udev_device* device);

// The serial ports of a Linux machine, through libudev: every device of the
// tty subsystem that has a device node and belongs to hardware (the virtual
// consoles and ptys under /sys/devices/virtual are left out), in udev's
// order. A failure to list at all gives "Error while enumerating serial
// ports: <cause>".
class UdevPortEnumerator final : public PortEnumerator {
  public:
    PortList list_ports() const override;
    // Through the descriptor's device number (fstat) and udev's entry for
    // it: the sysname and `serial` attribute of its USB device above.
    DeviceIdentity identity_of(int fd) const override;
};

}  // namespace fwu
