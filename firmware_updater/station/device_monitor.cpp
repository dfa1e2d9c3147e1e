/*
 * Listens through libudev for tty devices and turns its messages into DeviceEvents for a polling
 * loop. open() makes the context, the monitor on it and the filter, and only then starts
 * receiving. When fd() becomes readable, receive() takes a batch of messages, and a failed receive
 * becomes a `lost` event. daemon_running() is a separate question, answered without touching the
 * monitor.
 */
#include "station/device_monitor.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "link/udev_port_enumerator.h"

namespace fwu {

namespace {

// Callers zero errno before a call that returns null, so code 0 means that libudev gave no reason;
// it is then reported as out of memory.
Error monitor_failure(const char* what, int code) {
    return Error::failure(std::string("cannot watch for devices: ") + what + ": " +
                          std::strerror(code != 0 ? code : ENOMEM));
}

}  // namespace

// A failed step returns null and destroys `m`, whose destructor releases just the parts already
// made.
std::unique_ptr<UdevDeviceMonitor> UdevDeviceMonitor::open(Error& error) {
    std::unique_ptr<UdevDeviceMonitor> m(new UdevDeviceMonitor());
    errno = 0;
    m->udev_ = udev_new();
    if (m->udev_ == nullptr) {
        error = monitor_failure("udev_new", errno);
        return nullptr;
    }
    errno = 0;
    m->monitor_ = udev_monitor_new_from_netlink(m->udev_, "udev");
    if (m->monitor_ == nullptr) {
        error = monitor_failure("udev_monitor_new_from_netlink", errno);
        return nullptr;
    }
    // Added before receiving is enabled, so that no message of another subsystem is queued first.
    // These calls return a negative errno value, hence -rc.
    if (const int rc = udev_monitor_filter_add_match_subsystem_devtype(m->monitor_, "tty", nullptr);
        rc < 0) {
        error = monitor_failure("udev_monitor_filter_add_match_subsystem_devtype", -rc);
        return nullptr;
    }
    if (const int rc = udev_monitor_enable_receiving(m->monitor_); rc < 0) {
        error = monitor_failure("udev_monitor_enable_receiving", -rc);
        return nullptr;
    }
    return m;
}

UdevDeviceMonitor::~UdevDeviceMonitor() {
    // The monitor was made from the context, so it is released first.
    if (monitor_ != nullptr) {
        udev_monitor_unref(monitor_);
    }
    if (udev_ != nullptr) {
        udev_unref(udev_);
    }
}

bool UdevDeviceMonitor::daemon_running() const {
    udev_queue* queue = udev_queue_new(udev_);
    if (queue == nullptr) {
        return true;  // cannot tell: no reason to alarm anyone
    }
    const bool active = udev_queue_get_udev_is_active(queue) != 0;
    udev_queue_unref(queue);
    return active;
}

int UdevDeviceMonitor::fd() const {
    return udev_monitor_get_fd(monitor_);
}

std::vector<DeviceEvent> UdevDeviceMonitor::receive() {
    std::vector<DeviceEvent> events;
    // The socket is non-blocking: receive_device returns null once it is
    // empty (EAGAIN), or with the error of a failed receive: ENOBUFS when
    // the socket's buffer overran and the kernel dropped messages.
    for (int i = 0; i < 64; ++i) {
        // A call takes at most 64 messages, so a burst cannot hold up the station's loop. What is
        // left keeps fd() readable for the next poll. errno is zeroed because an old value would
        // look like a failed receive.
        errno = 0;
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (device == nullptr) {
            // An empty socket or an interrupted call ends the batch without claiming a loss.
            if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                events.push_back({DeviceEvent::lost, {}});
            }
            break;
        }
        const char* action = udev_device_get_action(device);
        const std::string_view what = action != nullptr ? action : "";
        // Other actions, such as "change", and a message without an action give no event.
        if (what == "add") {
            events.push_back({DeviceEvent::added, describe_port(device)});
        } else if (what == "remove") {
            DeviceEvent event{DeviceEvent::removed, {}};
            // The node's text belongs to `device`, so it is copied before the unref below. A
            // removal without a node is still reported, with an empty path.
            if (const char* node = udev_device_get_devnode(device)) {
                event.port.path = node;
            }
            events.push_back(std::move(event));
        }
        udev_device_unref(device);
    }
    return events;
}

}  // namespace fwu
