#pragma once

#include <sys/stat.h>

#include "link/port_enumerator.h"

namespace fwu::test {

// The USB path and serial number of the port in `ports` whose node is the
// device that `fd` leads to (same device number); empty when none is.
inline DeviceIdentity identity_by_node(int fd, const std::vector<PortInfo>& ports) {
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        return {};
    }
    for (const PortInfo& port : ports) {
        struct stat listed {};
        if (::stat(port.path.c_str(), &listed) == 0 && listed.st_rdev == opened.st_rdev) {
            return {port.usb_path, port.serial};
        }
    }
    return {};
}

// A port list fixed by the test, or a failure to list.
class FixedPorts final : public PortEnumerator {
  public:
    explicit FixedPorts(std::vector<PortInfo> ports) : list_{std::move(ports), Error()} {}
    explicit FixedPorts(Error error) : list_{{}, std::move(error)} {}
    PortList list_ports() const override { return list_; }
    DeviceIdentity identity_of(int fd) const override { return identity_by_node(fd, list_.ports); }

  private:
    PortList list_;
};

// A port of the device: USB, ids 0483:5740, plugged in at `usb_path`.
inline PortInfo device_port(std::string path, std::string usb_path = "1-1") {
    PortInfo port;
    port.path = std::move(path);
    port.usb = true;
    port.vendor_id = "0483";
    port.product_id = "5740";
    port.usb_path = std::move(usb_path);
    return port;
}

}  // namespace fwu::test
