/*
 * Moves a section to the device as a start code, acknowledged packets and then its MAC. The three
 * section senders differ only in the catalogue entry they hand to send_section(), which runs
 * send_chunk() and then send_hmac(). The time-out is state held by the port: send_chunk() sets it
 * twice, and send_hmac() works under the value left behind.
 */
#include "protocol/transfer.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "protocol/catalogue.h"

namespace fwu {

namespace {

Error send_section(SerialPort& sp, const protocol::Section& section, const FirmWare& fw,
                   const PacketSent& sent) {
    if (Error err = send_chunk(sp, section.name, fw.*section.data, section.start_code,
                               section.ack_code, sent)) {
        return err;
    }
    return send_hmac(sp, section.name, fw.*section.hmac, section.mac_start_code,
                     section.mac_ack_code);
}

}  // namespace

void send_byte(SerialPort& sp, Byte send_data) {
    (void)sp.Write(ByteView(&send_data, 1));
}

Error expect_ack(SerialPort& sp, Byte ack_code) {
    const auto res = sp.Read(1);
    if (res.err) {
        return res.err;
    }
    // A read with neither error nor data means that no byte came in time. This test has to precede
    // data[0], which needs at least one byte.
    if (res.data.empty()) {
        return Error::failure(no_answer_text);
    }
    if (res.data[0] != ack_code) {
        return Error::failure(wrong_answer_text);
    }
    return Error();
}

Error send_and_expect_answer(SerialPort& sp, ByteView blob_to_send, ByteView expected_ans) {
    (void)sp.Write(blob_to_send);
    const auto res = sp.Read(expected_ans.size());
    if (res.err) {
        return res.err;
    }
    // The four-iterator form compares lengths as well, so an answer cut off after 10 correct bytes
    // of 16 is rejected instead of passing as a matching prefix.
    if (!std::equal(res.data.begin(), res.data.end(), expected_ans.begin(), expected_ans.end())) {
        return Error::failure(wrong_answer_text);
    }
    return Error();
}

Error send_blob(SerialPort& sp, ByteView buff, const PacketSent& sent) {
    std::size_t pos = 0;
    while (pos < buff.size()) {
        std::fputs(".", stderr);
        const std::size_t psize = std::min(protocol::max_packet, buff.size() - pos);
        send_byte(sp, protocol::packet_code);
        // A full packet of 512 bytes gives 128. A blob of 1030 bytes travels as 512, 512 and 6
        // bytes, with counts 128, 128 and 1.
        send_byte(sp, static_cast<Byte>(psize / 4));
        (void)sp.Write(buff.subspan(pos, psize));
        if (Error err = expect_ack(sp, protocol::packet_ack)) {
            return err;
        }
        pos += psize;
        // Calling an empty std::function throws std::bad_function_call, so the default argument
        // depends on this test.
        if (sent) {
            sent(psize);
        }
    }
    std::fputs(".\n", stderr);
    return Error();
}

Error send_chunk(SerialPort& sp, std::string_view name, ByteView datablob, Byte start_code,
                 Byte ack_code, const PacketSent& sent) {
    // A string_view need not end in a null byte, which %s requires; the temporary string supplies
    // it and lives until printf returns.
    std::printf("Sending %s data\n", std::string(name).c_str());
    sp.SetTimeout(section_start_timeout);
    send_byte(sp, start_code);
    if (Error err = expect_ack(sp, ack_code)) {
        return err;
    }
    sp.SetTimeout(section_timeout);
    return send_blob(sp, datablob, sent);
}

Error send_hmac(SerialPort& sp, std::string_view name, ByteView datablob, Byte start_code,
                Byte ack_code) {
    std::printf("Sending %s hmac\n", std::string(name).c_str());
    send_byte(sp, start_code);
    (void)sp.Write(datablob);
    return expect_ack(sp, ack_code);
}

Error send_fwupdater(SerialPort& sp, const FirmWare& fw, const PacketSent& sent) {
    return send_section(sp, protocol::fwupdater_section, fw, sent);
}

Error send_maincode(SerialPort& sp, const FirmWare& fw, const PacketSent& sent) {
    return send_section(sp, protocol::maincode_section, fw, sent);
}

Error send_fpgacore(SerialPort& sp, const FirmWare& fw, const PacketSent& sent) {
    return send_section(sp, protocol::fpgacore_section, fw, sent);
}

}  // namespace fwu
