#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "link/port_enumerator.h"

struct udev;
struct udev_monitor;

namespace fwu {

// A serial port that came or went while the station watched, or word that
// such events may have been missed.
struct DeviceEvent {
    // lost: events may have been missed since the last receive (the
    // monitor's receive buffer overran, or a receive failed); only the port
    // list now tells which ports there are. `port` is empty.
    enum Kind { added, removed, lost } kind = added;
    // For added: the port as the port list would show it (node, USB ids,
    // USB path, serial number). For removed: only `port.path`, the node
    // that went; the rest cannot be read from a device that is gone.
    PortInfo port;
};

// Where the station hears of devices plugged in and out. The station polls
// fd() for input and then calls receive(), which must not block. Owned and
// used by one thread.
class DeviceMonitor {
  public:
    virtual ~DeviceMonitor() = default;
    virtual int fd() const = 0;
    // The events ready now, in the order they came; none when a message
    // was not for the station. Ends with a `lost` event when some may have
    // been missed; the monitor goes on listening.
    virtual std::vector<DeviceEvent> receive() = 0;
};

// libudev's monitor on udev's own events ("udev", not the kernel's raw
// ones: those come before udev has given the node its group and mode),
// filtered to the tty subsystem in the kernel. Wakes the station only when
// a tty comes or goes: no timer of its own.
class UdevDeviceMonitor final : public DeviceMonitor {
  public:
    // Listening from the moment it returns.
    static std::unique_ptr<UdevDeviceMonitor> open(Error& error);
    ~UdevDeviceMonitor() override;
    UdevDeviceMonitor(const UdevDeviceMonitor&) = delete;
    UdevDeviceMonitor& operator=(const UdevDeviceMonitor&) = delete;

    int fd() const override;
    std::vector<DeviceEvent> receive() override;

    // Whether a udev daemon runs to send the events listened for: without
    // one (a container, a minimal system) nothing is ever heard.
    bool daemon_running() const;

  private:
    UdevDeviceMonitor() = default;
    ::udev* udev_ = nullptr;
    ::udev_monitor* monitor_ = nullptr;
};

}  // namespace fwu
