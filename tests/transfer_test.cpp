/*
 * Runs the sending side of the update protocol against a simulated device at the other end of a
 * pty and checks the bytes sent, the console text and the error returned. Image or carried()
 * supplies the firmware; Visit joins it to a device and an open port, and can be told to spoil
 * chosen replies. The device runs beside the tool and logs what it sees, so several tests wait for
 * an event before they read that log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "image/embedded.h"
#include "image/pack.h"
#include "protocol/catalogue.h"
#include "protocol/cycles.h"
#include "protocol/transfer.h"
#include "support/console_capture.h"
#include "support/pty.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using M = Misbehaviour;

// Each byte is 13 more than the one before, modulo 256: seed 1 gives 1, 14, 27. The different
// seeds keep the parts of one Image distinct, so data taken from the wrong section shows.
Bytes pattern(std::size_t size, Byte seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<Byte>(seed + i * 13);
    }
    return bytes;
}

// An image packed in memory, with sections of the given sizes.
struct Image {
    // a, b and c size the updater, main code and FPGA sections, which the device's events number
    // 0, 1 and 2. Zero leaves a section empty. The MACs are plain patterns and are not computed
    // from the data.
    Image(std::size_t a, std::size_t b, std::size_t c) {
        const Bytes s1 = pattern(a, 1), s2 = pattern(b, 2), s3 = pattern(c, 3);
        const Bytes m1 = pattern(16, 0x51), m2 = pattern(16, 0x61), m3 = pattern(4, 0x71);
        bytes = *pack_image({s1, s2, s3, m1, m2, m3});
        std::FILE* quiet = std::fopen("/dev/null", "w");
        fw = *parse_firmware(bytes, quiet);
        std::fclose(quiet);
    }
    // Kept next to fw because fw's main code is a span, which owns no bytes: the buffer it was
    // parsed from has to last as long as fw is used.
    Bytes bytes;
    FirmWare fw;
};

FirmWare carried() {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const auto fw = parse_firmware(embedded_image(), quiet);
    std::fclose(quiet);
    return *fw;
}

// A connection to a simulated device over a pty, as discovery would hand it
// over (readto 1 s, prompt already read).
class Visit {
  public:
    Visit(Program program, const FirmWare& fw, std::vector<Misbehaviour> misbehaviours = {}) {
        SimConfig config;
        config.program = program;
        config.expected = fw;
        config.misbehaviours = std::move(misbehaviours);
        // Closing the master breaks the line under the open port. The hook holds this, so a Visit
        // must stay where it was built; its unique_ptr member and declared destructor rule out
        // copies and moves.
        config.on_vanish = [this] { pty.close_master(); };
        device = std::make_unique<SimDevice>(pty.master(), std::move(config));
        EXPECT_FALSE(sp.Open(pty.slave_path(), 115200, 1.0));
    }
    ~Visit() {
        sp.Close();
        device->stop();
    }

    // What the tool wrote after `skip` bytes, as the device received it.
    Bytes wire(std::size_t skip) const {
        const Bytes all = device->received();
        return Bytes(all.begin() + static_cast<long>(std::min(skip, all.size())), all.end());
    }
    // Matches by prefix: "start" finds the start of any section, and "packet 0 #3" would also find
    // #38. Add the size, as in "packet 0 #38 16", where the exact packet matters.
    bool saw(const std::string& event) const {
        for (const auto& e : device->events()) {
            if (e.rfind(event, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Members are destroyed in reverse order, so the pty outlasts both the port and the device,
    // whose on_vanish hook reaches into it.
    Pty pty;
    SerialPort sp;
    std::unique_ptr<SimDevice> device;
};

// The main-code section of a given size, framed: start code, packets, MAC.
struct FramingCase {
    std::size_t size;
    std::vector<std::size_t> payloads;
    std::vector<Byte> count_bytes;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of its type;
// without it a failure would show the case as raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, PacketsCarryCountByteAndWholePayload) {
    const FramingCase& c = GetParam();
    const Image image(0, c.size, 0);
    Visit visit(Program::updater, image.fw);
    ASSERT_FALSE(prepare_firmware_updater(visit.sp));

    ConsoleCapture console;
    const Error err = send_maincode(visit.sp, image.fw);
    const auto [out, err_text] = console.take();
    ASSERT_FALSE(err) << err.text();

    Bytes expect{protocol::maincode_section.start_code};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
        expect.push_back(protocol::packet_code);
        expect.push_back(c.count_bytes[i]);
        const auto payload = image.fw.maincode_data.subspan(pos, c.payloads[i]);
        expect.insert(expect.end(), payload.begin(), payload.end());
        pos += c.payloads[i];
    }
    ASSERT_EQ(pos, c.size);
    expect.push_back(protocol::maincode_section.mac_start_code);
    expect.insert(expect.end(), image.fw.maincode_hmac.begin(), image.fw.maincode_hmac.end());

    EXPECT_EQ(visit.wire(protocol::updater_hello.size()), expect);
    EXPECT_EQ(out, "Sending main code data\nSending main code hmac\n");
    // One dot per packet and one more that closes the section: 514 bytes make two packets and so
    // three dots, and an empty section still prints one.
    EXPECT_EQ(err_text, std::string(c.payloads.size(), '.') + ".\n");
    EXPECT_FALSE(visit.device->violated());
}

// The count byte is the payload length divided by 4, rounded down: 512 gives 0x80, 13 gives 3 and
// 2 gives 0, though the whole payload follows. 1024 shows that an exact multiple of 512 brings no
// empty last packet, and 0 that the MAC then follows the start code directly.
INSTANTIATE_TEST_SUITE_P(Sections, Framing,
                         ::testing::Values(FramingCase{0, {}, {}}, FramingCase{13, {13}, {3}},
                                           FramingCase{512, {512}, {0x80}},
                                           FramingCase{514, {512, 2}, {0x80, 0}},
                                           FramingCase{1024, {512, 512}, {0x80, 0x80}}));

// Packets count from 0, so a last packet #38 of 16 bytes means 39 packets and 38 * 512 + 16 =
// 19472 bytes. Looking for the next number as well proves that the last one really is the last.
// The dots expected at the end follow from the same counts.
TEST(CarriedImage, BothCyclesSendEveryPacketOfEverySection) {
    const FirmWare fw = carried();
    ConsoleCapture console;
    {
        Visit main(Program::main_app, fw);
        ASSERT_FALSE(full_cycle_main_app(main.sp, fw));
        // The cycle can return before the device has read its final bytes. Once this event is
        // logged, the packet events that precede it are there to be checked.
        EXPECT_TRUE(main.device->wait_for_event("restart updater", 2s));
        EXPECT_TRUE(main.saw("packet 0 #38 16"));
        EXPECT_FALSE(main.saw("packet 0 #39"));
        EXPECT_FALSE(main.device->violated());
    }
    {
        Visit updater(Program::updater, fw);
        ASSERT_FALSE(full_cycle_fwupdater(updater.sp, fw));
        EXPECT_TRUE(updater.device->wait_for_event("restart main", 2s));
        EXPECT_TRUE(updater.saw("packet 1 #179 24"));
        EXPECT_FALSE(updater.saw("packet 1 #180"));
        EXPECT_TRUE(updater.saw("packet 2 #195 188"));
        EXPECT_FALSE(updater.saw("packet 2 #196"));
        EXPECT_FALSE(updater.device->violated());
    }
    const auto [out, err] = console.take();
    EXPECT_EQ(out,
              "Sending fwupdater data\nSending fwupdater hmac\n"
              "Sending main code data\nSending main code hmac\n"
              "Sending fpga core data\nSending fpga core hmac\n");
    EXPECT_EQ(err, std::string(39, '.') + ".\n" + std::string(180, '.') + ".\n" +
                       std::string(196, '.') + ".\n");
}

// One awaited reply spoiled; the cycle must fail with the right text and send
// nothing after the failing step.
struct FaultCase {
    const char* name;
    Program program;
    Misbehaviour fault;
    const char* error;           // nullptr: any error of the connection
    const char* must_not_reach;  // an event that would mean the tool went on
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, CycleStopsWithTheStepsError) {
    const FaultCase& c = GetParam();
    // 1030 bytes travel as packets of 512, 512 and 6, numbered 0 to 2, and 600 bytes as 512 and
    // 88. Packet 1 is thus in mid-section for the first two sections but the last of section 2.
    const Image image(1030, 1030, 600);
    Visit visit(c.program, image.fw, {c.fault});
    ConsoleCapture console;
    const Error err = c.program == Program::main_app ? full_cycle_main_app(visit.sp, image.fw)
                                                     : full_cycle_fwupdater(visit.sp, image.fw);
    console.take();
    ASSERT_TRUE(err);
    if (c.error != nullptr) {
        EXPECT_EQ(err.text(), c.error);
    } else {
        EXPECT_NE(err.text(), no_answer_text);
        EXPECT_NE(err.text(), wrong_answer_text);
    }
    // Lets the device read and log anything the tool wrote just before it gave up. Checked at
    // once, a step too many could be missed and the test would pass.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(visit.saw(c.must_not_reach)) << c.must_not_reach;
}

// A silent or short echo counts as a wrong answer, while a silent acknowledgement counts as none.
// Each last field names the step after the spoiled one: with packet 0 unanswered, "packet 1 #1"
// must not appear. PacketAckLate answers after 600 ms, past the 500 ms limit that Deadlines checks
// for packets.
INSTANTIATE_TEST_SUITE_P(
    Replies, Faults,
    ::testing::Values(
        FaultCase{"EchoSilent",
                  Program::main_app,
                  {.at = Await::self_update_echo, .kind = M::silent},
                  wrong_answer_text,
                  "start"},
        FaultCase{"EchoShort",
                  Program::main_app,
                  {.at = Await::self_update_echo, .kind = M::short_answer},
                  wrong_answer_text,
                  "start"},
        FaultCase{"HelloWrong",
                  Program::updater,
                  {.at = Await::updater_hello_reply, .kind = M::wrong_byte},
                  wrong_answer_text,
                  "start"},
        FaultCase{"HelloShort",
                  Program::updater,
                  {.at = Await::updater_hello_reply, .kind = M::short_answer},
                  wrong_answer_text,
                  "start"},
        FaultCase{"StartAckWrong",
                  Program::updater,
                  {.at = Await::start_ack, .section = 1, .kind = M::wrong_byte},
                  wrong_answer_text,
                  "packet"},
        FaultCase{"StartAckSilent",
                  Program::main_app,
                  {.at = Await::start_ack, .kind = M::silent},
                  no_answer_text,
                  "packet"},
        FaultCase{"FirstPacketAckSilent",
                  Program::updater,
                  {.at = Await::packet_ack, .section = 1, .packet = 0, .kind = M::silent},
                  no_answer_text,
                  "packet 1 #1"},
        FaultCase{"LastPacketAckWrong",
                  Program::updater,
                  {.at = Await::packet_ack, .section = 2, .packet = 1, .kind = M::wrong_byte},
                  wrong_answer_text,
                  "mac 2"},
        FaultCase{"PacketAckLate",
                  Program::main_app,
                  {.at = Await::packet_ack, .packet = 1, .kind = M::late, .delay = 600ms},
                  no_answer_text,
                  "packet 0 #2"},
        FaultCase{"MacAckSilent",
                  Program::updater,
                  {.at = Await::mac_ack, .section = 1, .kind = M::silent},
                  no_answer_text,
                  "start 2"},
        FaultCase{"MacAckWrong",
                  Program::main_app,
                  {.at = Await::mac_ack, .kind = M::wrong_byte},
                  wrong_answer_text,
                  "finish"},
        FaultCase{"FinishAckSilent",
                  Program::updater,
                  {.at = Await::finish_ack, .kind = M::silent},
                  no_answer_text,
                  "switch"},
        FaultCase{"FinishAckWrong",
                  Program::updater,
                  {.at = Await::finish_ack, .kind = M::wrong_byte},
                  wrong_answer_text,
                  "switch"},
        FaultCase{"VanishesMidSection",
                  Program::updater,
                  {.at = Await::packet_ack, .section = 1, .packet = 1, .kind = M::vanish},
                  nullptr,
                  "mac 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every awaited reply with a time-out of its own: one that comes just inside
// the limit is taken, one that comes just past it fails the cycle.
//
// The device counts a reply's delay from the moment it has read the request,
// the tool its time-out from the moment it has written it, and on a busy
// machine either of them may run a good while late. Each reply is placed
// `margin` away from the limit on either side: far enough for the inside one
// to be taken and the past one refused while the machine is loaded, near
// enough to tell the 0.5 s, 1 s and 5 s time-outs apart.
struct DeadlineCase {
    const char* name;
    Program program;
    Misbehaviour late;  // kind late; its delay set by the test
    std::chrono::milliseconds limit;
    std::chrono::milliseconds margin;
    const char* error_past;  // what a reply past the limit yields
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
    *os << c.name;
}

class Deadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadlines, ReplyJustInsideIsTakenJustPastFails) {
    const DeadlineCase& c = GetParam();
    const Image image(20, 20, 8);
    for (const bool past : {false, true}) {
        Misbehaviour late = c.late;
        late.kind = M::late;
        // A limit of 1000 ms with a margin of 400 ms gives delays of 600 and 1400 ms: a 0.5 s
        // time-out would refuse the first and a 5 s one would take the second. With 500 and 250 ms
        // the late reply comes at 750 ms, which a 1 s time-out would take.
        late.delay = past ? c.limit + c.margin : c.limit - c.margin;
        Visit visit(c.program, image.fw, {late});
        ConsoleCapture console;
        const Error err = c.program == Program::main_app ? full_cycle_main_app(visit.sp, image.fw)
                                                         : full_cycle_fwupdater(visit.sp, image.fw);
        console.take();
        if (past) {
            ASSERT_TRUE(err) << "a reply " << late.delay.count() << " ms late was taken";
            EXPECT_EQ(err.text(), c.error_past);
        } else {
            EXPECT_FALSE(err) << late.delay.count() << " ms late: " << err.text();
        }
    }
}

// A margin must stay below its limit, or the delay of the inside reply drops to zero or less. The
// sections are small enough for one packet each, so a cycle has few other replies to wait for.
INSTANTIATE_TEST_SUITE_P(
    Replies, Deadlines,
    ::testing::Values(
        DeadlineCase{"Echo",
                     Program::main_app,
                     {.at = Await::self_update_echo},
                     1000ms,
                     400ms,
                     wrong_answer_text},
        DeadlineCase{"Hello",
                     Program::updater,
                     {.at = Await::updater_hello_reply},
                     1000ms,
                     400ms,
                     wrong_answer_text},
        DeadlineCase{
            "StartAck", Program::main_app, {.at = Await::start_ack}, 5000ms, 500ms, no_answer_text},
        DeadlineCase{"PacketAck",
                     Program::updater,
                     {.at = Await::packet_ack, .section = 2},
                     500ms,
                     250ms,
                     no_answer_text},
        DeadlineCase{
            "MacAck", Program::main_app, {.at = Await::mac_ack}, 500ms, 250ms, no_answer_text},
        DeadlineCase{"FinishAck",
                     Program::updater,
                     {.at = Await::finish_ack},
                     500ms,
                     250ms,
                     no_answer_text}),
    [](const auto& info) { return std::string(info.param.name); });

// The 700 ms gap lies within the 1 s allowed for the hello, so the tool has to go on reading after
// the first piece instead of judging it as a short answer. The 4500 ms likewise lie within the 5 s
// for a start acknowledgement.
TEST(Replies, AnswersInPiecesAndLateStartAckAreAccepted) {
    const Image image(0, 40, 8);
    Visit visit(Program::updater, image.fw,
                {{.at = Await::updater_hello_reply, .kind = M::in_pieces, .piece_gaps = {700ms}},
                 {.at = Await::start_ack, .section = 1, .kind = M::late, .delay = 4500ms}});
    ConsoleCapture console;
    const Error err = full_cycle_fwupdater(visit.sp, image.fw);
    console.take();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(visit.device->wait_for_event("switch", 1s));
}

// No reply to the finish is awaited here, so success says only that it was written; the wait below
// shows that it also arrived.
TEST(Replies, MainCycleIsDoneOnceFinishIsWritten) {
    const Image image(16, 0, 0);
    Visit visit(Program::main_app, image.fw);
    ConsoleCapture console;
    const Error err = full_cycle_main_app(visit.sp, image.fw);
    console.take();
    EXPECT_FALSE(err);
    EXPECT_TRUE(visit.device->wait_for_event("finish", 1s));
}

// The received bytes are compared from the very first one, so a hello or a section sent ahead of
// the sequence would fail the test. Waiting for the event first makes sure the device has read the
// sequence.
TEST(Replies, SwitchAloneSendsOnlyTheSwitchSequence) {
    const Image image(0, 0, 0);
    Visit visit(Program::updater, image.fw);
    EXPECT_FALSE(switch_to_main_app(visit.sp));
    EXPECT_TRUE(visit.device->wait_for_event("switch", 1s));
    EXPECT_EQ(visit.device->received(),
              Bytes(protocol::switch_sequence.begin(), protocol::switch_sequence.end()));
}

}  // namespace
}  // namespace fwu::test
