#include "link/discovery.h"

#include <algorithm>
#include <cstdio>

#include "protocol/catalogue.h"

namespace fwu {

namespace {

constexpr double probe_timeout = 1.0;

template <std::size_t N>
bool equals(const Bytes& got, const std::array<Byte, N>& expected) {
    return std::equal(got.begin(), got.end(), expected.begin(), expected.end());
}

// The prompt exchange: drain, ask, drain what the first question brought,
// ask again, and read the prompt. Only the final read is judged.
port_kind probe(SerialPort& sp) {
    (void)sp.ResetBuff();
    (void)sp.Write(protocol::prompt_request);
    (void)sp.ResetBuff();
    (void)sp.Write(protocol::prompt_request);
    const auto res = sp.Read(protocol::prompt_size);
    if (res.err) {
        return kind_none;
    }
    if (equals(res.data, protocol::mainprompt)) {
        return kind_main_app;
    }
    if (equals(res.data, protocol::updprompt)) {
        return kind_updater;
    }
    return kind_none;
}

}  // namespace

bool is_device_port(const PortInfo& port, std::string_view usb_path) {
    return port.usb && port.vendor_id == device_vendor_id && port.product_id == device_product_id &&
           (usb_path.empty() || port.usb_path == usb_path);
}

FoundPort serial_findport(const PortEnumerator& enumerator, std::string_view usb_path,
                          const Reserver& reserve) {
    auto sp = std::make_unique<SerialPort>();
    const PortList ports = enumerator.list_ports();
    if (ports.error) {
        FoundPort failed;
        failed.error = ports.error;
        return failed;
    }
    for (const PortInfo& port : ports.ports) {
        if (!is_device_port(port, usb_path)) {
            continue;
        }
        Reservation reservation;
        if (usb_path.empty() && reserve && !port.usb_path.empty()) {
            Reserve asked = reserve(port.usb_path);
            if (asked.outcome == Reserve::taken || asked.outcome == Reserve::refused) {
                continue;  // another run's device, or one that may be
            }
            reservation = std::move(asked.reservation);
        }
        std::printf("Found port: %s\n", port.path.c_str());
        DeviceCheck check;
        if (!port.usb_path.empty()) {
            check = [&enumerator, at = port.usb_path, node = port.path](int fd) {
                if (enumerator.usb_path_of(fd) != at) {
                    return Error::failure(node + " no longer leads to the device at " + at);
                }
                return Error();
            };
        }
        if (sp->Open(port.path, device_baudrate, probe_timeout, std::move(check))) {
            continue;
        }
        if (const port_kind kind = probe(*sp); kind != kind_none) {
            FoundPort found;
            found.sp = std::move(sp);
            found.kind = kind;
            found.usb_path = port.usb_path;
            found.serial = port.serial;
            found.reservation = std::move(reservation);
            return found;
        }
        sp->Close();
    }
    return {};
}

}  // namespace fwu
