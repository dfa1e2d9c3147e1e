#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/port_enumerator.h"
#include "link/serial_port.h"
#include "link/socket_locks.h"

namespace fwu {

// Which of its two programs the device runs, as its prompt tells.
enum port_kind { kind_none = 0, kind_main_app = 1, kind_updater = 2 };

// Another unit on a run's socket, met where the run's device should be.
struct OtherUnit {
    std::string serial;  // its serial number
    // What ends the run: "USB path 1-1 now holds another unit (serial SN-B,
    // not SN-A)", the serial numbers made printable.
    std::string text;
};

struct FoundPort {
    std::unique_ptr<SerialPort> sp;  // open, watchdog running, readto 1 s; null with kind_none
    port_kind kind = kind_none;
    std::string usb_path;  // where the answering device is plugged in; empty with kind_none
    std::optional<std::string> serial;  // its serial number, as the port list gave it
    // The socket's reservation, when discovery took one for the answering
    // device (see serial_findport); the caller keeps it as long as it likes.
    Reservation reservation;
    Error error;  // the port list could not be had; then kind_none
    // Another unit on the run's socket (see serial_findport): met by this
    // search, then kind_none; or, on the connection handed over, by the
    // check at a later reopen, which fills it in on the connection's thread
    // (the step under way then fails as on a device that is gone). Never
    // null.
    std::shared_ptr<std::optional<OtherUnit>> other_unit =
        std::make_shared<std::optional<OtherUnit>>();
};

// Asks for a socket's reservation (SocketLocks::reserve or a stand-in).
using Reserver = std::function<Reserve(const std::string& usb_path)>;

// USB ids and line speed by which the device is found and spoken to.
inline constexpr const char* device_vendor_id = "0483";
inline constexpr const char* device_product_id = "5740";
inline constexpr std::int64_t device_baudrate = 115200;

// A USB port with the device's ids, on `usb_path` unless that is empty.
bool is_device_port(const PortInfo& port, std::string_view usb_path = {});

// Looks for the device among the ports `enumerator` lists now, in list
// order: each USB port with the device's ids (on `unit.usb_path`, when that
// is not empty) is announced ("Found port: <path>"), opened and asked for its
// prompt. A port elsewhere is not looked at. The first that answers with a
// known prompt is handed to the caller, who owns it and must Close it; every
// other candidate is closed before the next is tried, so at most one
// connection is open at a time. Nothing read beyond the 8 prompt bytes.
//
// Every open of a candidate, and every reopen of the connection handed over,
// checks through `enumerator` that the node still leads to the device on the
// candidate's USB path; one that does not counts as a port that does not
// open. `enumerator` must therefore outlive the connection.
//
// The unit: a device is known by its serial number (`unit.serial`, else the
// one listed for the candidate). A port on `unit.usb_path` listed with
// another serial number, or an open whose descriptor leads to one there, is
// another unit: nothing is written to it, and the search ends at once with
// `other_unit` (a run without `unit.usb_path` passes such a candidate over
// instead). A device without a serial number, listed or behind the
// descriptor, is checked by its USB path alone.
//
// With `reserve` and no `unit.usb_path`, each candidate's socket is reserved
// before its port is opened: a socket another run holds, or whose lock file
// refuses the run, is passed over unannounced (the caller's `reserve` may
// say so), and the answering device's reservation goes to the caller
// with it (the others are released). A place without reservations is no
// reason not to look.
//
// When the port list cannot be had, returns kind_none with the enumerator's
// error. Runs on the caller's thread.
FoundPort serial_findport(const PortEnumerator& enumerator, const DeviceIdentity& unit = {},
                          const Reserver& reserve = {});

}  // namespace fwu
