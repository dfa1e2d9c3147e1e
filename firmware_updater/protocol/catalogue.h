#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "bytes.h"
#include "image/firmware.h"

namespace fwu::protocol {

// Every message of the byte conversation with the device. The device sends
// nothing unasked that the tool relies on; each awaited reply has a fixed
// length and fixed bytes, except the packet train's count byte.

// Tool to device: asks for the prompt (a bare line feed).
inline constexpr std::array<Byte, 1> prompt_request{0x0A};
// Device to tool: the prompts of the main application and of the updater.
inline constexpr std::array<Byte, 8> mainprompt{'\r', '\n', 'c', 'm', 'd', ' ', ':', '>'};
inline constexpr std::array<Byte, 8> updprompt{'\r', '\n', 'u', 'p', 'd', ' ', ':', '>'};
inline constexpr std::size_t prompt_size = mainprompt.size();

// Main application: "fwupdater self" LF, echoed with CR LF.
inline constexpr std::array<Byte, 15> self_update_command{'f', 'w', 'u', 'p', 'd', 'a', 't', 'e',
                                                          'r', ' ', 's', 'e', 'l', 'f', '\n'};
inline constexpr std::array<Byte, 16> self_update_echo{'f', 'w', 'u', 'p', 'd', 'a', 't',  'e',
                                                       'r', ' ', 's', 'e', 'l', 'f', '\r', '\n'};

// Updater: opening handshake.
inline constexpr std::array<Byte, 4> updater_hello{0xAA, 0x55, 0xFF, 0x01};
inline constexpr std::array<Byte, 4> updater_hello_reply{0xAA, 0x55, 0xFF, 0x02};

// Data packets: packet_code, count byte (payload length / 4, remainder
// dropped), payload of 1 to max_packet bytes; answered by packet_ack.
inline constexpr Byte packet_code = 0x1D;
inline constexpr Byte packet_ack = 0x1E;
inline constexpr std::size_t max_packet = 512;

// End of a cycle; the updater acknowledges it, the main application does not.
inline constexpr Byte finish_code = 0x0F;
inline constexpr Byte finish_ack = 0x10;

// Sends the updater back to the main application. No reply.
inline constexpr std::array<Byte, 3> switch_sequence{0xAA, 0x55, 0x5A};

// One section of the image and its four codes.
struct Section {
    std::string_view name;  // as printed in "Sending <name> data"
    ByteView FirmWare::*data;
    ByteView FirmWare::*hmac;
    Byte start_code;
    Byte ack_code;
    Byte mac_start_code;
    Byte mac_ack_code;
    std::size_t mac_size;
};

inline constexpr Section fwupdater_section{
    "fwupdater", &FirmWare::fwupdater_data, &FirmWare::fwupdater_hmac, 0x01, 0x02, 0x11, 0x12, 16};
inline constexpr Section maincode_section{
    "main code", &FirmWare::maincode_data, &FirmWare::maincode_hmac, 0x03, 0x04, 0x13, 0x14, 16};
inline constexpr Section fpgacore_section{
    "fpga core", &FirmWare::fpgacore_data, &FirmWare::fpgacore_hmac, 0x05, 0x06, 0x15, 0x16, 4};

// In the order they travel: fwupdater through the main application, then
// main code and fpga core through the updater.
inline constexpr std::array<Section, 3> sections{fwupdater_section, maincode_section,
                                                 fpgacore_section};

}  // namespace fwu::protocol
