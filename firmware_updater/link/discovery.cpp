#include "link/discovery.h"

#include <algorithm>
#include <cstdio>

#include "console.h"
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

FoundPort serial_findport(const PortEnumerator& enumerator, std::string_view usb_path) {
    auto sp = std::make_unique<SerialPort>();
    const PortList ports = enumerator.list_ports();
    if (ports.error) {
        fatal_log(ports.error.text());
    }
    for (const PortInfo& port : ports.ports) {
        if (!is_device_port(port, usb_path)) {
            continue;
        }
        std::printf("Found port: %s\n", port.path.c_str());
        if (sp->Open(port.path, device_baudrate, probe_timeout)) {
            continue;
        }
        if (const port_kind kind = probe(*sp); kind != kind_none) {
            return {std::move(sp), kind, port.usb_path};
        }
        sp->Close();
    }
    return {};
}

}  // namespace fwu
