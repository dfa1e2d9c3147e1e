/*
 * Builds the messages of each kind of visit as an ordered list of steps, each with the reply to
 * wait for, if any. Every visit begins with the same probe; those that carry firmware then add
 * whole sections, and the order of the pushes is the order on the wire. wire_bytes() joins the
 * leading steps of such a list into one run of bytes, dropping the replies.
 */
#include "support/expected_wire.h"

#include <algorithm>
#include <string_view>

namespace fwu::test {

namespace {

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

void add_probe(std::vector<WireStep>& steps) {
    steps.push_back({{0x0A}, std::nullopt});  // answered, but drained
    steps.push_back({{0x0A}, Await::prompt});
}

// Start code (acknowledged), packets of at most 512 bytes each led by 0x1D
// and the payload length / 4 (acknowledged), then the MAC (acknowledged).
void add_section(std::vector<WireStep>& steps, int index, Byte start_code, ByteView data,
                 ByteView mac) {
    steps.push_back({{start_code}, Await::start_ack, index});
    int packet = 0;
    // Packet numbers restart at 0 in each section. Empty data gives no packet, so the MAC follows
    // the start code directly.
    for (std::size_t pos = 0; pos < data.size(); pos += 512, ++packet) {
        const std::size_t size = std::min<std::size_t>(512, data.size() - pos);
        // A full packet gives 512 / 4 = 128, which still fits the byte; a last one of 100 bytes
        // gives 25.
        Bytes sent{0x1D, static_cast<Byte>(size / 4)};
        const auto payload = data.subspan(pos, size);
        sent.insert(sent.end(), payload.begin(), payload.end());
        steps.push_back({std::move(sent), Await::packet_ack, index, packet});
    }
    // Start codes 0x01, 0x03 and 0x05 give 0x11, 0x13 and 0x15.
    Bytes mac_message{static_cast<Byte>(start_code + 0x10)};
    mac_message.insert(mac_message.end(), mac.begin(), mac.end());
    steps.push_back({std::move(mac_message), Await::mac_ack, index});
}

}  // namespace

std::vector<WireStep> main_app_visit(const FirmWare& fw) {
    std::vector<WireStep> steps;
    add_probe(steps);
    steps.push_back({text("fwupdater self\n"), Await::self_update_echo});
    add_section(steps, 0, 0x01, fw.fwupdater_data, fw.fwupdater_hmac);
    // No reply is awaited here, while updater_visit() waits for finish_ack after the same byte.
    steps.push_back({{0x0F}, std::nullopt});
    return steps;
}

std::vector<WireStep> updater_visit(const FirmWare& fw) {
    std::vector<WireStep> steps;
    add_probe(steps);
    steps.push_back({{0xAA, 0x55, 0xFF, 0x01}, Await::updater_hello_reply});
    add_section(steps, 1, 0x03, fw.maincode_data, fw.maincode_hmac);
    add_section(steps, 2, 0x05, fw.fpgacore_data, fw.fpgacore_hmac);
    steps.push_back({{0x0F}, Await::finish_ack});
    steps.push_back({{0xAA, 0x55, 0x5A}, std::nullopt});
    return steps;
}

std::vector<WireStep> switch_visit() {
    std::vector<WireStep> steps;
    add_probe(steps);
    steps.push_back({{0xAA, 0x55, 0x5A}, std::nullopt});
    return steps;
}

std::vector<WireStep> verify_visit() {
    std::vector<WireStep> steps;
    add_probe(steps);
    return steps;
}

Bytes wire_bytes(const std::vector<WireStep>& steps, std::size_t count) {
    Bytes wire;
    // `count` is in steps, not bytes; one past the end takes them all.
    for (std::size_t i = 0; i < steps.size() && i < count; ++i) {
        wire.insert(wire.end(), steps[i].sent.begin(), steps[i].sent.end());
    }
    return wire;
}

}  // namespace fwu::test
