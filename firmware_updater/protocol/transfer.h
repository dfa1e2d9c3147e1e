#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "image/firmware.h"
#include "link/serial_port.h"

namespace fwu {

// The transfer of image sections to the device, and the two exchanges the
// whole protocol rests on. All run on the caller's thread over an open
// connection and stop at the first failure, returning its error unchanged.
// Write failures are not reported here: they show as a missing or wrong
// answer at the next reply awaited.
//
// Error texts of the protocol itself.
inline constexpr const char* no_answer_text = "Serial communcation error (received no answer) !!!";
inline constexpr const char* wrong_answer_text =
    "Serial communcation error (received wrong answer) !!!";

// Time-outs of a section transfer: its start may take a while to be
// acknowledged (the device prepares its flash); everything after is quick.
inline constexpr double section_start_timeout = 5.0;
inline constexpr double section_timeout = 0.5;

// Told of each packet of a section the device has acknowledged, with the
// packet's size in bytes; on the caller's thread, before the next packet
// goes out. Empty: nobody is told.
using PacketSent = std::function<void(std::size_t bytes)>;

// Writes one byte; the outcome is dropped.
void send_byte(SerialPort& sp, Byte send_data);

// Waits, with the connection's time-out, for one byte equal to `ack_code`.
// A read error is returned as it is; no byte in time is the no-answer error;
// another byte is the wrong-answer error.
Error expect_ack(SerialPort& sp, Byte ack_code);

// Writes `blob_to_send` and reads exactly as many bytes as `expected_ans`
// holds, with the time-out in force; anything else, a short answer
// included, is the wrong-answer error.
Error send_and_expect_answer(SerialPort& sp, ByteView blob_to_send, ByteView expected_ans);

// Sends `buff` in packets of at most 512 bytes, each acknowledged before the
// next goes out. Shows a dot on stderr as each packet starts, and ".\n"
// after the last acknowledgement. `sent` hears of each acknowledged packet.
Error send_blob(SerialPort& sp, ByteView buff, const PacketSent& sent = {});

// Announces the section `name`, sends `start_code` and waits up to 5 s for
// `ack_code`, then sends `datablob` with a time-out of 0.5 s, which stays in
// force afterwards.
Error send_chunk(SerialPort& sp, std::string_view name, ByteView datablob, Byte start_code,
                 Byte ack_code, const PacketSent& sent = {});

// Announces the MAC of section `name`, sends `start_code` and the MAC back to
// back, and waits for `ack_code` with the time-out in force.
Error send_hmac(SerialPort& sp, std::string_view name, ByteView datablob, Byte start_code,
                Byte ack_code);

// One section of `fw` and then its MAC.
Error send_fwupdater(SerialPort& sp, const FirmWare& fw, const PacketSent& sent = {});
Error send_maincode(SerialPort& sp, const FirmWare& fw, const PacketSent& sent = {});
Error send_fpgacore(SerialPort& sp, const FirmWare& fw, const PacketSent& sent = {});

}  // namespace fwu
