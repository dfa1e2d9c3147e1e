#include "link/udev_port_enumerator.h"

#include <libudev.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "link/usb_id.h"
#include "link/usb_string.h"

namespace fwu {

namespace {

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
};
struct EnumerateUnref {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
struct DeviceUnref {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, EnumerateUnref>;
using DevicePtr = std::unique_ptr<udev_device, DeviceUnref>;

// Consoles and ptys live here; none of them is a port a device can be on.
constexpr std::string_view virtual_devices = "/sys/devices/virtual/";

Error enumeration_failure(int code) {
    // libudev does not always set errno when it returns nothing; running out
    // of memory is then the only cause it has.
    std::string cause = std::strerror(code != 0 ? code : ENOMEM);
    for (char& c : cause) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return Error::failure("Error while enumerating serial ports: " + cause);
}

std::string usb_id(udev_device* usb_device, const char* attribute) {
    const char* value = udev_device_get_sysattr_value(usb_device, attribute);
    return format_usb_id(value != nullptr ? value : "");
}

}  // namespace

PortInfo describe_port(udev_device* device) {
    PortInfo port;
    if (const char* node = udev_device_get_devnode(device)) {
        port.path = node;
    }
    // The parent is owned by `device`; an interface alone is not enough,
    // the ids belong to the whole device.
    udev_device* usb_device =
        udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (usb_device == nullptr) {
        return port;
    }
    port.usb = true;
    port.vendor_id = usb_id(usb_device, "idVendor");
    port.product_id = usb_id(usb_device, "idProduct");
    if (const char* name = udev_device_get_sysname(usb_device)) {
        port.usb_path = name;
    }
    if (const char* serial = udev_device_get_sysattr_value(usb_device, "serial")) {
        port.serial = usb_string(serial);
    }
    return port;
}

DeviceIdentity UdevPortEnumerator::identity_of(int fd) const {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    const UdevPtr context(udev_new());
    if (!context) {
        return {};
    }
    const DevicePtr device(udev_device_new_from_devnum(context.get(), 'c', st.st_rdev));
    if (!device) {
        return {};
    }
    // The USB device above, as describe_port finds it; no other attribute
    // is read, as this runs at every open of the port.
    udev_device* usb_device =
        udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
    if (usb_device == nullptr) {
        return {};
    }
    DeviceIdentity identity;
    if (const char* name = udev_device_get_sysname(usb_device)) {
        identity.usb_path = name;
    }
    if (const char* serial = udev_device_get_sysattr_value(usb_device, "serial")) {
        identity.serial = usb_string(serial);
    }
    return identity;
}

PortList UdevPortEnumerator::list_ports() const {
    PortList list;
    errno = 0;
    const UdevPtr context(udev_new());
    if (!context) {
        list.error = enumeration_failure(errno);
        return list;
    }
    errno = 0;
    const EnumeratePtr enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) {
        list.error = enumeration_failure(errno);
        return list;
    }
    if (const int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0) {
        list.error = enumeration_failure(-rc);
        return list;
    }
    if (const int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) {
        list.error = enumeration_failure(-rc);
        return list;
    }

    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        if (syspath == nullptr || std::string_view(syspath).starts_with(virtual_devices)) {
            continue;
        }
        const DevicePtr device(udev_device_new_from_syspath(context.get(), syspath));
        PortInfo port;
        if (device) {
            // Without a node there is nothing to open.
            if (udev_device_get_devnode(device.get()) == nullptr) {
                continue;
            }
            port = describe_port(device.get());
        }
        list.ports.push_back(std::move(port));
    }
    return list;
}

}  // namespace fwu
