/*
 * Searches the listed USB ports for the device and tells from its prompt which program is running.
 * serial_findport() filters candidates with is_device_port(), reserves their socket where asked
 * to, opens them with an identity check and lets probe() judge the answer. The check outlives the
 * search: it goes with the connection and reports through a slot shared with the returned
 * FoundPort.
 */
#include "link/discovery.h"

#include <algorithm>
#include <cstdio>

#include "console.h"
#include "protocol/catalogue.h"

namespace fwu {

namespace {

constexpr double probe_timeout = 1.0;

// Compares lengths as well as bytes, so a short read is a plain mismatch.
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

// The unit at `usb_path` is `serial`; `now` is there instead.
OtherUnit other_unit(const std::string& usb_path, const std::string& now,
                     const std::string& serial) {
    return {now, "USB path " + usb_path + " now holds another unit (serial " + printable(now) +
                     ", not " + printable(serial) + ")"};
}

}  // namespace

bool is_device_port(const PortInfo& port, std::string_view usb_path) {
    return port.usb && port.vendor_id == device_vendor_id && port.product_id == device_product_id &&
           (usb_path.empty() || port.usb_path == usb_path);
}

FoundPort serial_findport(const PortEnumerator& enumerator, const DeviceIdentity& unit,
                          const Reserver& reserve) {
    auto sp = std::make_unique<SerialPort>();
    const PortList ports = enumerator.list_ports();
    if (ports.error) {
        FoundPort failed;
        failed.error = ports.error;
        return failed;
    }
    for (const PortInfo& port : ports.ports) {
        if (!is_device_port(port, unit.usb_path)) {
            continue;
        }
        // Settled from the list alone, before the port is announced or opened.
        if (!unit.usb_path.empty() && unit.serial && port.serial && *port.serial != *unit.serial) {
            FoundPort other;
            *other.other_unit = other_unit(port.usb_path, *port.serial, *unit.serial);
            return other;
        }
        // Lives for one pass of the loop, so passing the candidate over releases its socket.
        Reservation reservation;
        if (unit.usb_path.empty() && reserve && !port.usb_path.empty()) {
            Reserve asked = reserve(port.usb_path);
            if (asked.outcome == Reserve::taken || asked.outcome == Reserve::refused) {
                continue;  // another run's device, or one that may be
            }
            reservation = std::move(asked.reservation);
        }
        std::printf("Found port: %s\n", port.path.c_str());
        // Fresh for each candidate, so that a mismatch on one is not blamed on the next.
        auto met_other = std::make_shared<std::optional<OtherUnit>>();
        DeviceCheck check;
        if (!port.usb_path.empty()) {
            // Path, node and serial are copied because the port list ends with this function; the
            // enumerator is only referred to. If the list said SN-A and the descriptor leads to
            // SN-B, the slot is filled and the open fails.
            check = [&enumerator, at = port.usb_path, node = port.path,
                     serial = unit.serial ? unit.serial : port.serial, met_other](int fd) {
                const DeviceIdentity now = enumerator.identity_of(fd);
                // Tested before the serial: a node that now leads elsewhere is an ordinary failed
                // open, not another unit on this socket.
                if (now.usb_path != at) {
                    return Error::failure(node + " no longer leads to the device at " + at);
                }
                if (serial && now.serial && *now.serial != *serial) {
                    *met_other = other_unit(at, *now.serial, *serial);
                    return Error::failure((*met_other)->text);
                }
                return Error();
            };
        }
        // An Error converts to true on failure, so a port that did not open is not probed.
        const port_kind kind = sp->Open(port.path, device_baudrate, probe_timeout, std::move(check))
                                   ? kind_none
                                   : probe(*sp);
        if (kind != kind_none) {
            FoundPort found;
            found.sp = std::move(sp);
            found.kind = kind;
            found.usb_path = port.usb_path;
            found.serial = port.serial;
            found.reservation = std::move(reservation);
            found.other_unit = std::move(met_other);
            return found;
        }
        // The same object is opened again for the next candidate, so it is closed here whether the
        // open or the probe failed.
        sp->Close();
        // A filled slot tells another unit apart from a port that merely failed to open or answer.
        if (*met_other && !unit.usb_path.empty()) {
            FoundPort other;
            other.other_unit = std::move(met_other);
            return other;
        }
    }
    // List exhausted: kind_none without an error, and other_unit pointing to an empty optional.
    return {};
}

}  // namespace fwu
