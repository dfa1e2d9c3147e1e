#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_device.h"

namespace fwu::test {

// The USB gadgets of the test guest (tests/guest/init): configfs gadgets
// with the device's ids, numbered from 0, each on a device controller of its
// own that dummy_hcd joins to a USB bus of the guest's own host, where the
// real cdc_acm driver lists it as a ttyACM port. Gadget N's device side is
// /dev/ttyGS<N>, its serial number FWU-TEST-000<N+1>. The calls without a
// gadget number address gadget 0, the one a single-device case uses. Only
// inside that guest, as root.
namespace gadget {

// How many gadgets the guest has.
inline constexpr int count = 4;

// Plugs a gadget in (binds it to its device controller) or pulls it out.
// False when configfs refuses.
bool bind();
bool unbind();
bool bind(int gadget);
bool unbind(int gadget);

// The USB path ("1-1": bus, then port) at which the host lists the gadget
// while it is plugged, the kernel's name of its USB device; it stays the same
// across plugs. "" when the gadget's controller is not there.
std::string usb_path(int gadget);

// The device side's node of a gadget ("/dev/ttyGS0").
std::string device_side(int gadget);

// The name ("ttyACM0") of the host side's port of a gadget once it is listed
// on the gadget's USB path and its node exists, waiting at most `limit`; ""
// when none came. Which ttyACM number a port gets depends on what else is
// listed and held open, so it is looked up, never assumed.
std::string host_port(std::chrono::milliseconds limit);
std::string host_port(int gadget, std::chrono::milliseconds limit);
// Whether no host side port is listed at all, waiting at most `limit` for
// that.
bool host_port_gone(std::chrono::milliseconds limit);
// Whether the gadget's host side port is gone, waiting at most `limit`.
bool host_port_gone(int gadget, std::chrono::milliseconds limit);

// The serial number a gadget has at boot: FWU-TEST-000<gadget + 1>.
std::string boot_serial(int gadget);
// Gives a gadget another serial number, while it is unplugged: the next
// unit on its socket is another one. False when configfs refuses.
bool set_serial(int gadget, const std::string& serial);

}  // namespace gadget

// An attribute in sysfs of the USB device that the host lists on `usb_path`
// ("serial", "idVendor"), without its line end; "" when no device is listed
// there or it has no such attribute.
std::string usb_attribute(const std::string& usb_path, const std::string& name);

// The device side of one of the guest's USB gadgets (gadget 0 unless given)
// as a SimDevice transport. It starts off the bus. plug() opens a fresh
// descriptor of the gadget's device side (raw, no echo), then binds the
// gadget, and returns the name of the host port listed on its USB path; the
// descriptor is held while the device is on the bus, because opening or
// closing it meanwhile raises or drops carrier, which the host sees. unplug()
// unbinds the gadget, which hangs the descriptor up for good, and closes it.
// The destructor unplugs.
//
// From the moment plug() has found the host port until the node vanishes,
// the node is watched for opens by any process: a device plugged before the
// tool starts can tell that the tool never opened it. (An open in the few
// milliseconds between the port being listed and plug() finding it is not
// seen.)
class GadgetPort : public Transport {
  public:
    // What the device does with carrier at a plug.
    enum class Carrier {
        // The descriptor is opened before the plug and held: carrier is up
        // from the moment the host configures the device.
        steady,
        // Once the host lists the port, the device opens and closes ttyGS0
        // (carrier up, then down: the host is told when it next opens the
        // port), and opens the descriptor it serves only when a process on
        // the host side has opened the port. That open meets the drop. Bytes
        // the host sends meanwhile reach the new descriptor.
        dropped_at_open,
    };

    explicit GadgetPort(Carrier carrier = Carrier::steady) : GadgetPort(0, carrier) {}
    // Gadget `gadget` (0 to gadget::count - 1).
    explicit GadgetPort(int gadget, Carrier carrier = Carrier::steady);
    ~GadgetPort() override;
    GadgetPort(const GadgetPort&) = delete;
    GadgetPort& operator=(const GadgetPort&) = delete;

    int fd() const override { return fd_; }
    void unplug() override;
    std::string plug() override;

    // dropped_at_open: carrier has been raised and dropped at the latest
    // plug, and the device waits (at most 5 s) for the host's open; and the
    // number of plugs at which a host's open met the drop. Any thread.
    bool waiting_for_open() const { return waiting_; }
    int opens_met() const { return opens_met_; }

    // While on the bus: drops carrier and raises it again, without
    // unplugging, by closing the descriptor and opening a fresh one some
    // 20 ms later. The host is told of both, and hangs up a port it holds
    // unless the port ignores the modem lines. On the device's thread only
    // (from a SimConfig hook); does nothing off the bus.
    void drop_carrier();
    // How many times drop_carrier() has dropped it. Any thread.
    int carrier_drops() const { return carrier_drops_; }

    // How many opens of the host port's node were seen, over all plugs so
    // far. Any thread.
    int host_opens() const;

    int gadget() const { return gadget_; }

  private:
    const int gadget_;
    const Carrier carrier_;
    int fd_ = -1;
    // inotify: the host port's node at each plug, watched for IN_OPEN.
    const int watch_fd_;
    mutable std::mutex opens_mutex_;
    mutable int host_opens_ = 0;
    std::atomic<bool> waiting_{false};
    std::atomic<int> opens_met_{0};
    std::atomic<int> carrier_drops_{0};
};

// Opens and closes of one device node, as inotify reports them, from
// construction on.
class NodeWatch {
  public:
    explicit NodeWatch(const std::string& node);
    ~NodeWatch();
    NodeWatch(const NodeWatch&) = delete;
    NodeWatch& operator=(const NodeWatch&) = delete;

    // The events queued now, in order, after waiting up to `limit` for one.
    std::vector<std::uint32_t> events(std::chrono::milliseconds limit) const;

  private:
    int fd_;
};

// Waits up to `limit` for the next close of the watched node, then holds
// process `pid` (a child of the caller) still with SIGSTOP, and waits until
// it has stopped. Fails when no close came, or when the node had been opened
// again by the time the process stopped. A process that pauses between
// closing a node and reopening it, as the tool does for 100 ms after a
// time-out, is thus held inside that pause, for as long as the caller needs
// to change what the node is; SIGCONT lets it go on.
::testing::AssertionResult stop_after_close(const NodeWatch& watch, pid_t pid,
                                            std::chrono::milliseconds limit);

// The names ("ttyACM0") the device's port got at its plugs, in order, from
// its "plugged <name>" events.
std::vector<std::string> plugged_names(const SimDevice& device);

// Whether `done()` came true within `limit`, asking every millisecond.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace fwu::test
