#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "link/port_enumerator.h"
#include "link/serial_port.h"

namespace fwu {

// Which of its two programs the device runs, as its prompt tells.
enum port_kind { kind_none = 0, kind_main_app = 1, kind_updater = 2 };

struct FoundPort {
    std::unique_ptr<SerialPort> sp;  // open, watchdog running, readto 1 s; null with kind_none
    port_kind kind = kind_none;
    std::string usb_path;  // where the answering device is plugged in; empty with kind_none
};

// USB ids and line speed by which the device is found and spoken to.
inline constexpr const char* device_vendor_id = "0483";
inline constexpr const char* device_product_id = "5740";
inline constexpr std::int64_t device_baudrate = 115200;

// A USB port with the device's ids, on `usb_path` unless that is empty.
bool is_device_port(const PortInfo& port, std::string_view usb_path = {});

// Looks for the device among the ports `enumerator` lists now, in list
// order: each USB port with the device's ids (on `usb_path`, when that is
// not empty) is announced ("Found port: <path>"), opened and asked for its
// prompt. A port elsewhere is not looked at. The first that answers with a
// known prompt is handed to the caller, who owns it and must Close it; every
// other candidate is closed before the next is tried, so at most one
// connection is open at a time. Nothing read beyond the 8 prompt bytes.
//
// When the port list cannot be had, ends the process with the fatal log line.
// Runs on the caller's thread.
FoundPort serial_findport(const PortEnumerator& enumerator, std::string_view usb_path = {});

}  // namespace fwu
