/*
 * Strings the single exchanges of the protocol into whole visits, one through the main application
 * and one through the updater. Each step runs only if the one before it succeeded, since the first
 * error is returned at once; a visit that fails early therefore never sends the finish code.
 */
#include "protocol/cycles.h"

#include "protocol/catalogue.h"
#include "protocol/transfer.h"

namespace fwu {

Error prepare_main_app(SerialPort& sp) {
    return send_and_expect_answer(sp, protocol::self_update_command, protocol::self_update_echo);
}

Error prepare_firmware_updater(SerialPort& sp) {
    return send_and_expect_answer(sp, protocol::updater_hello, protocol::updater_hello_reply);
}

Error full_cycle_main_app(SerialPort& sp, const FirmWare& fw, const PacketSent& sent) {
    if (Error err = prepare_main_app(sp)) {
        return err;
    }
    if (Error err = send_fwupdater(sp, fw, sent)) {
        return err;
    }
    send_byte(sp, protocol::finish_code);
    return Error();
}

Error full_cycle_fwupdater(SerialPort& sp, const FirmWare& fw, const PacketSent& sent) {
    if (Error err = prepare_firmware_updater(sp)) {
        return err;
    }
    if (Error err = send_maincode(sp, fw, sent)) {
        return err;
    }
    if (Error err = send_fpgacore(sp, fw, sent)) {
        return err;
    }
    send_byte(sp, protocol::finish_code);
    // Waits under the 0.5 s time-out that send_fpgacore() left in force; the switch sequence goes
    // out only once this acknowledgement has arrived.
    if (Error err = expect_ack(sp, protocol::finish_ack)) {
        return err;
    }
    (void)sp.Write(protocol::switch_sequence);
    return Error();
}

Error switch_to_main_app(SerialPort& sp) {
    (void)sp.Write(protocol::switch_sequence);
    return Error();
}

}  // namespace fwu
