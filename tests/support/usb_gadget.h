#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "support/sim_device.h"

namespace fwu::test {

// The USB gadget of the test guest (tests/guest/init): a configfs gadget with
// the device's ids whose device side is /dev/ttyGS0, joined by dummy_hcd to
// the guest's own USB host, where the real cdc_acm driver lists it as a
// ttyACM port. Only inside that guest, as root.
namespace gadget {

// Plugs the gadget in (binds it to the device controller) or pulls it out.
// False when configfs refuses.
bool bind();
bool unbind();

// The name ("ttyACM0") of the host side's port once it is listed and its
// node exists, waiting at most `limit`; "" when none came.
std::string host_port(std::chrono::milliseconds limit);
// Whether no host side port is listed, waiting at most `limit` for that.
bool host_port_gone(std::chrono::milliseconds limit);

}  // namespace gadget

// The device side of the guest's USB link as a SimDevice transport. It
// starts off the bus. plug() opens a fresh /dev/ttyGS0 descriptor (raw, no
// echo), then binds the gadget, and returns the host port's name; the
// descriptor is held while the device is on the bus, because opening or
// closing it meanwhile raises or drops carrier, which the host sees. unplug()
// unbinds the gadget, which hangs the descriptor up for good, and closes it.
// The destructor unplugs.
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

    explicit GadgetPort(Carrier carrier = Carrier::steady) : carrier_(carrier) {}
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

  private:
    const Carrier carrier_;
    int fd_ = -1;
    std::atomic<bool> waiting_{false};
    std::atomic<int> opens_met_{0};
    std::atomic<int> carrier_drops_{0};
};

}  // namespace fwu::test
