#pragma once

#include "error.h"
#include "image/firmware.h"
#include "link/serial_port.h"
#include "protocol/transfer.h"

namespace fwu {

// The conversations held with the device in one visit. Each returns the
// error of its first failing step unchanged, or none; nothing is retried,
// nothing printed beyond what the transfers print, and the connection is
// left open for the caller to close.

// Main application: "fwupdater self" and its echo, within the 1 s time-out.
Error prepare_main_app(SerialPort& sp);
// Updater: the hello handshake, within the 1 s time-out.
Error prepare_firmware_updater(SerialPort& sp);

// Through the main application: writes the firmware-updater section, then
// finish_code, after which the device restarts into its updater. `sent`
// hears of each acknowledged packet of the section.
Error full_cycle_main_app(SerialPort& sp, const FirmWare& fw, const PacketSent& sent = {});

// Through the updater: writes main code and fpga core, finishes, and sends
// the device back to its main application. `sent` hears of each acknowledged
// packet of both sections.
Error full_cycle_fwupdater(SerialPort& sp, const FirmWare& fw, const PacketSent& sent = {});

// Sends the updater back to the main application. Always succeeds: no reply
// is awaited and the write is not checked.
Error switch_to_main_app(SerialPort& sp);

}  // namespace fwu
