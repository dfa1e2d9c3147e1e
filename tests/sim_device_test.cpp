/*
 * Runs a simulated device on one end of a pty and checks its answers, its event log and the faults
 * it is told to show. Tool owns both ends: the master goes to the SimDevice, while the test plays
 * the updating tool on the slave. image() supplies one firmware for all tests, section_messages()
 * cuts a section of it into messages paired with their answer bytes, and Tool::transfer() sends
 * these one at a time. Where no answer byte marks progress, tests wait for a named event before
 * going on. Whatever a device refers to is declared before it and so outlives it.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "image/firmware.h"
#include "image/pack.h"
#include "protocol/catalogue.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

namespace pr = fwu::protocol;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Gives a repeatable pattern in which neighbouring bytes differ, so a lost or shifted byte shows
// up in a comparison. Another `first` gives another sequence, which keeps sections and MACs apart.
Bytes filled(std::size_t size, Byte first) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the low 8 bits. With first = 1, index 36 gives 253 and index 37 gives
        // 260, stored as 4; the pattern repeats after 256 bytes.
        bytes[i] = static_cast<Byte>(first + i * 7);
    }
    return bytes;
}

// fwupdater in three packets, the last of 6 bytes (count byte 1); main code
// in two; fpga core empty, so it goes without packets.
const FirmWare& image() {
    // Local statics are built on the first call, in the order written, and each one uses those
    // above it. The references and views that tests take from the result stay valid until the
    // program ends.
    static const Bytes sections[] = {filled(1030, 1), filled(700, 2), {}};
    static const Bytes macs[] = {filled(16, 0xA0), filled(16, 0xB0), filled(4, 0xC0)};
    static const Bytes packed =
        *pack_image({sections[0], sections[1], sections[2], macs[0], macs[1], macs[2]});
    static const FirmWare fw = [] {
        // Parsing gets /dev/null as its stream, so what it writes there stays out of the test
        // output.
        std::FILE* quiet = std::fopen("/dev/null", "w");
        auto parsed = parse_firmware(packed, quiet);
        std::fclose(quiet);
        if (!parsed) {
            // An exception here leaves `fw` uninitialised, so the next call tries again and each
            // test that needs the image fails with this message instead of using a bad one.
            throw std::runtime_error("test image does not parse");
        }
        return *parsed;
    }();
    return fw;
}

// Takes the left side by value and appends to that copy, so neither operand changes and sums can
// be chained. The view on the right accepts both Bytes and the protocol's constants.
Bytes operator+(Bytes a, ByteView b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A message of a section transfer and the byte that answers it.
struct Message {
    Bytes bytes;
    Byte answer;
};

// Start code, packets and MAC of section `s`, as the tool sends them.
std::vector<Message> section_messages(int s) {
    const pr::Section& section = pr::sections[static_cast<std::size_t>(s)];
    // `section.data` is a pointer to member, so the table entry itself picks the field of the
    // image. The view points into the static image and outlives this call.
    const ByteView data = image().*section.data;
    std::vector<Message> messages{{{section.start_code}, section.ack_code}};
    // 1030 bytes give payloads of 512, 512 and 6; 700 give 512 and 188. An empty section skips the
    // loop and leaves just the start code and the MAC message.
    for (std::size_t at = 0; at < data.size(); at += pr::max_packet) {
        const ByteView payload = data.subspan(at, std::min(pr::max_packet, data.size() - at));
        // The count is in units of 4 bytes, rounded down: 512 gives 128, 188 gives 47, and the
        // 6-byte tail gives 1.
        messages.push_back({Bytes{pr::packet_code, static_cast<Byte>(payload.size() / 4)} + payload,
                            pr::packet_ack});
    }
    messages.push_back(
        {Bytes{section.mac_start_code} + image().*section.hmac, section.mac_ack_code});
    return messages;
}

// The tool's side: the slave of a pty in raw mode, closed and reopened at will.
class Tool {
  public:
    Tool() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        // The slave's path is kept because close_port() gives up the descriptor, and open_port()
        // needs a name to get the same terminal back.
        char path[128];
        ptsname_r(master_, path, sizeof path);
        path_ = path;
        make_raw();
    }
    // Both ends are closed here, so a device using the master must be gone first. Tests declare
    // the Tool before the device, and locals are destroyed in reverse order.
    ~Tool() {
        close_port();
        close(master_);
    }

    int master() const { return master_; }

    // Marking the descriptor as -1 makes a second call harmless; the destructor relies on that
    // when a test has already closed the port.
    void close_port() {
        if (slave_ >= 0) {
            close(slave_);
            slave_ = -1;
        }
    }
    void open_port() {
        // O_NOCTTY keeps the terminal from becoming the test program's controlling terminal.
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        make_raw();
    }

    // A short write counts as a failure too. The ASSERT leaves only this method: the test is
    // marked as failed but carries on with its next statement.
    void send(ByteView bytes) {
        ASSERT_EQ(write(slave_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Up to `want` bytes, whatever has come within `limit`.
    Bytes receive(std::size_t want, milliseconds limit = 2s) {
        Bytes got;
        // One deadline covers the whole call. Bytes that trickle in don't extend it, which the
        // tests with timed windows depend on.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (got.size() < want) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{slave_, POLLIN, 0};
            // `left` is cut to whole milliseconds, so less than 1 ms counts as time up. Time-out
            // and poll error both end the loop, and the caller gets the bytes collected so far.
            if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            Byte buffer[64];
            // Never reads past `want`: a surplus byte stays in the terminal and turns up at the
            // front of the next receive(), where a comparison catches it.
            const ssize_t n = read(slave_, buffer, std::min(sizeof buffer, want - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Sends `message` and expects `answer` back.
    void exchange(ByteView message, ByteView answer) {
        // Waits for exactly as many bytes as the answer has, so a correct answer returns at once
        // and a missing one costs the full 2 s limit.
        send(message);
        EXPECT_EQ(receive(answer.size()), Bytes(answer.begin(), answer.end()));
    }

    // Works in lockstep: the next message goes out only after the previous answer came or its wait
    // ran out.
    void transfer(int section) {
        for (const Message& m : section_messages(section)) {
            exchange(m.bytes, ByteView(&m.answer, 1));
        }
    }

  private:
    // Without raw mode the terminal would echo the device's bytes back to it, hold input until a
    // line ends and translate carriage returns, so binary messages would not pass unchanged.
    void make_raw() {
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Owned copies of the protocol's constants, so they compare directly with what receive() returns
// and can stand on the left of operator+.
const Bytes prompt_request(pr::prompt_request.begin(), pr::prompt_request.end());
const Bytes mainprompt(pr::mainprompt.begin(), pr::mainprompt.end());
const Bytes updprompt(pr::updprompt.begin(), pr::updprompt.end());

// Records the restart hook's calls.
struct Presence {
    // Guards `calls` inside the hook, which the device may run on a thread other than the test's.
    std::mutex mutex;
    std::vector<bool> calls;
    std::function<void(bool)> hook() {
        // The hook keeps a pointer to this object, so a Presence has to outlive the device it was
        // given to and must not be moved meanwhile.
        return [this](bool present) {
            std::lock_guard lock(mutex);
            calls.push_back(present);
        };
    }
};

TEST(SimDevice, MainApplicationTakesTheFwupdaterAndRestartsIntoTheUpdater) {
    Tool tool;
    Presence presence;
    SimDevice device(tool.master(), {.program = Program::main_app,
                                     .expected = image(),
                                     .restart_time = 50ms,
                                     .on_presence = presence.hook()});
    // `sent` collects every byte the test writes, in order, to be compared at the end with what
    // the device says it received.
    Bytes sent = prompt_request + pr::self_update_command;
    tool.exchange(prompt_request, mainprompt);
    tool.exchange(pr::self_update_command, pr::self_update_echo);
    tool.transfer(0);
    for (const Message& m : section_messages(0)) {
        sent = sent + m.bytes;
    }
    // Sent without waiting for an answer: the main application restarts on the finish code,
    // whereas the updater in the next test acknowledges it.
    tool.send(Bytes{pr::finish_code});
    sent.push_back(pr::finish_code);

    // The restart takes 50 ms here; the prompt request must wait until the updater is back to be
    // answered by it.
    ASSERT_TRUE(device.wait_for_event("back updater", 2s));
    tool.exchange(prompt_request, updprompt);
    sent = sent + prompt_request;

    EXPECT_EQ(device.program(), Program::updater);
    EXPECT_EQ(device.restarts(), 1);
    // False then true: the device went away once and came back once.
    EXPECT_EQ(presence.calls, (std::vector<bool>{false, true}));
    EXPECT_FALSE(device.violated());
    EXPECT_EQ(device.received(), sent);
    EXPECT_EQ(device.events(),
              (std::vector<std::string>{"prompt main", "echo", "start 0", "packet 0 #0 512",
                                        "packet 0 #1 512", "packet 0 #2 6", "mac 0", "finish",
                                        "restart updater", "back updater", "prompt updater"}));
}

TEST(SimDevice, UpdaterTakesMainCodeAndFpgaCoreThenSwitchesBack) {
    Tool tool;
    Presence presence;
    SimDevice device(
        tool.master(),
        {.program = Program::updater, .expected = image(), .on_presence = presence.hook()});
    tool.exchange(prompt_request, updprompt);
    tool.exchange(pr::updater_hello, pr::updater_hello_reply);
    tool.transfer(1);
    // Section 2 is empty, so its start code is followed directly by its MAC, and the log shows
    // "start 2" and "mac 2" with no packet between.
    tool.transfer(2);
    tool.exchange(Bytes{pr::finish_code}, Bytes{pr::finish_ack});
    tool.send(pr::switch_sequence);

    ASSERT_TRUE(device.wait_for_event("back main", 2s));
    tool.exchange(prompt_request, mainprompt);
    EXPECT_EQ(device.program(), Program::main_app);
    EXPECT_EQ(presence.calls, (std::vector<bool>{false, true}));
    EXPECT_FALSE(device.violated());
    EXPECT_EQ(device.events(),
              (std::vector<std::string>{"prompt updater", "hello", "start 1", "packet 1 #0 512",
                                        "packet 1 #1 188", "mac 1", "start 2", "mac 2", "finish",
                                        "switch", "restart main", "back main", "prompt main"}));
}

// Neither the hello nor any section is required before the switch: the sequence alone restarts the
// device into the main application, and no violation is logged.
TEST(SimDevice, UpdaterSwitchesStraightAwayWithoutHello) {
    Tool tool;
    SimDevice device(tool.master(), {.program = Program::updater, .expected = image()});
    tool.send(pr::switch_sequence);
    ASSERT_TRUE(device.wait_for_event("back main", 2s));
    tool.exchange(prompt_request, mainprompt);
    EXPECT_FALSE(device.violated());
}

TEST(SimDevice, VanishesAtTheSwitchWhenToldTo) {
    Tool tool;
    bool vanished = false;
    SimDevice device(tool.master(), {.program = Program::updater,
                                     .expected = image(),
                                     .on_vanish = [&] { vanished = true; },
                                     .vanish_at_switch = true});
    tool.send(pr::switch_sequence);
    ASSERT_TRUE(device.wait_for_event("vanish", 2s));
    tool.send(prompt_request);
    // Silence can only be shown by waiting, so this always takes the full 150 ms.
    EXPECT_EQ(tool.receive(mainprompt.size(), 150ms), Bytes{});
    // The device is stopped before `vanished` is read, as the flag is a plain bool that the
    // device's callback sets.
    device.stop();
    EXPECT_TRUE(vanished);
    EXPECT_EQ(device.events(), (std::vector<std::string>{"switch", "vanish"}));
    EXPECT_EQ(device.restarts(), 0);
}

TEST(SimDevice, RidesThroughTheToolClosingAndReopeningThePort) {
    Tool tool;
    SimDevice device(tool.master(), {.program = Program::main_app, .expected = image()});
    tool.exchange(prompt_request, mainprompt);
    tool.close_port();
    // Closing the last slave descriptor hangs up the master. Waiting for the event makes sure the
    // device noticed before the port is opened again.
    ASSERT_TRUE(device.wait_for_event("port closed", 2s));
    std::this_thread::sleep_for(50ms);  // the device polls a hung-up master meanwhile
    tool.open_port();
    tool.exchange(prompt_request, mainprompt);
    EXPECT_TRUE(device.wait_for_event("port open", 2s));

    tool.exchange(pr::self_update_command, pr::self_update_echo);
    const std::vector<Message> messages = section_messages(0);
    tool.exchange(messages[0].bytes, ByteView(&messages[0].answer, 1));
    // Closes the port in the middle of a transfer, after the start code's answer has been read so
    // that no byte is lost. The device must keep its place, since the remaining messages carry on
    // from the first packet.
    tool.close_port();
    std::this_thread::sleep_for(50ms);
    tool.open_port();
    for (std::size_t i = 1; i < messages.size(); ++i) {
        tool.exchange(messages[i].bytes, ByteView(&messages[i].answer, 1));
    }
    EXPECT_FALSE(device.violated());
}

// What the tool sends wrong in a fwupdater transfer, and what the device says.
struct WrongCase {
    const char* name;
    std::function<void(Bytes&)> spoil;  // on the start code, the packets and the MAC in a row
    // The exact text of the log entry, as the test looks for an equal string.
    const char* violation;
};

void PrintTo(const WrongCase& c, std::ostream* os) {
    *os << c.name;
}

class FlagsWhatTheToolGetsWrong : public ::testing::TestWithParam<WrongCase> {};

TEST_P(FlagsWhatTheToolGetsWrong, AndCarriesOn) {
    Tool tool;
    SimDevice device(tool.master(), {.program = Program::main_app, .expected = image()});
    tool.exchange(pr::self_update_command, pr::self_update_echo);
    Bytes stream;
    for (const Message& m : section_messages(0)) {
        stream = stream + m.bytes;
    }
    // The stream is 1054 bytes: 1 for the start code, 2 × 514 and 8 for the packets, 17 for the
    // MAC message. The third packet therefore starts at 1029 with its count byte at 1030, which is
    // the `2 + 2 * 514` of the count case.
    GetParam().spoil(stream);
    tool.send(stream);

    // Reaching the MAC shows that the device kept going after the error. The whole stream went out
    // in one write, so there are no single answers to wait for.
    ASSERT_TRUE(device.wait_for_event("mac 0", 2s));
    const std::vector<std::string> events = device.events();
    EXPECT_TRUE(device.violated());
    EXPECT_NE(std::find(events.begin(), events.end(), GetParam().violation), events.end())
        << ::testing::PrintToString(events);
}

// Offsets in the stream: start code at 0, first packet code at 1, its count at
// 2, its payload from 3; the MAC's 16 bytes end the stream.
INSTANTIATE_TEST_SUITE_P(
    SimDevice, FlagsWhatTheToolGetsWrong,
    ::testing::Values(WrongCase{"payload", [](Bytes& s) { s[3 + 5] ^= 1; },
                                "violation: packet 0 #0: payload differs at byte 5"},
                      WrongCase{"count", [](Bytes& s) { s[2 + 2 * 514] = 2; },
                                "violation: packet 0 #2: count byte 0x02 for 6 bytes"},
                      WrongCase{"mac", [](Bytes& s) { s.back() ^= 1; },
                                "violation: mac 0 differs from the image"},
                      WrongCase{"prompt_request_for_start_code",
                                [](Bytes& s) { s.insert(s.begin(), pr::prompt_request[0]); },
                                "violation: expected start code 0x01 of section 0, got 0x0A"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault in the prompt reply, and the replies three prompt requests get.
struct FaultCase {
    const char* name;
    Misbehaviour fault;
    // One entry for each of the three requests; an empty one means that no answer is due.
    std::vector<Bytes> replies;
    bool vanishes = false;
};

Bytes spoilt_prompt() {
    Bytes p = mainprompt;
    // Inverting all bits of the last byte guarantees that it differs, whatever its value.
    p.back() ^= 0xFF;
    return p;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class MisbehavesOnce : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MisbehavesOnce, ThenAnswersAsBefore) {
    const FaultCase& c = GetParam();
    Tool tool;
    bool vanished = false;
    SimDevice device(tool.master(), {.program = Program::main_app,
                                     .expected = image(),
                                     .on_vanish = [&] { vanished = true; },
                                     .misbehaviours = {c.fault}});
    const std::string misbehaved = "misbehave " + std::string(name(c.fault.kind)) + " prompt";
    std::vector<Bytes> replies;
    for (int i = 0; i < 3; ++i) {
        tool.send(prompt_request);
        // Occurrences count from 1 while `i` counts from 0. For a silent or vanished reply the
        // receive() below wants 0 bytes and returns at once, so this wait is what keeps the
        // requests apart.
        if (i + 1 == c.fault.occurrence) {
            // Dealt with before the next request goes, answered or not.
            EXPECT_TRUE(device.wait_for_event(misbehaved, 2s));
        }
        // Each reply whole, however late a busy machine makes it; a byte
        // more than it shows in the next reply.
        replies.push_back(tool.receive(c.replies[i].size()));
    }
    EXPECT_EQ(replies, c.replies);
    // A request of another kind last: its answer comes after all the device
    // sent for the three, so nothing came for them but the replies above.
    // Gone, the device answers nothing.
    tool.send(pr::self_update_command);
    const Bytes echo(pr::self_update_echo.begin(), pr::self_update_echo.end());
    // A device that is gone gets a short 150 ms window because the wait is always used up; a live
    // one gets 2 s but normally answers much sooner.
    EXPECT_EQ(tool.receive(echo.size(), c.vanishes ? 150ms : 2s), c.vanishes ? Bytes{} : echo);
    device.stop();
    EXPECT_EQ(vanished, c.vanishes);
}

INSTANTIATE_TEST_SUITE_P(
    SimDevice, MisbehavesOnce,
    ::testing::Values(
        FaultCase{"silent_second",
                  {.at = Await::prompt, .occurrence = 2, .kind = Misbehaviour::silent},
                  {mainprompt, {}, mainprompt}},
        FaultCase{"wrong_byte",
                  {.at = Await::prompt, .kind = Misbehaviour::wrong_byte},
                  {spoilt_prompt(), mainprompt, mainprompt}},
        FaultCase{"short_answer",
                  {.at = Await::prompt, .kind = Misbehaviour::short_answer},
                  {Bytes(mainprompt.begin(), mainprompt.end() - 1), mainprompt, mainprompt}},
        FaultCase{"extra_bytes",
                  {.at = Await::prompt, .kind = Misbehaviour::extra_bytes, .extra = {0x55, 0x66}},
                  {mainprompt + Bytes{0x55, 0x66}, mainprompt, mainprompt}},
        FaultCase{"vanish_second",
                  {.at = Await::prompt, .occurrence = 2, .kind = Misbehaviour::vanish},
                  {mainprompt, {}, {}},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimDevice, FaultHitsOnlyThePacketItNames) {
    Tool tool;
    SimDevice device(tool.master(), {.program = Program::main_app,
                                     .expected = image(),
                                     .misbehaviours = {{.at = Await::packet_ack,
                                                        .section = 0,
                                                        .packet = 1,
                                                        .kind = Misbehaviour::wrong_byte}}});
    tool.exchange(pr::self_update_command, pr::self_update_echo);
    Bytes acks;
    for (const Message& m : section_messages(0)) {
        // Sends the next message whatever the last answer was, so the spoilt acknowledgement is
        // collected rather than ending the transfer.
        tool.send(m.bytes);
        acks = acks + tool.receive(1);
    }
    const Byte spoilt = pr::packet_ack ^ 0xFF;
    // Five answers: start code, three packets, MAC. Packets count from 0, so packet 1 is the
    // second one and its acknowledgement is the third byte.
    EXPECT_EQ(acks, (Bytes{0x02, pr::packet_ack, spoilt, pr::packet_ack, 0x12}));
}

TEST(SimDevice, AnswersInPiecesOrLate) {
    Tool tool;
    SimDevice device(
        tool.master(),
        {.program = Program::main_app,
         .expected = image(),
         .misbehaviours = {
             {.at = Await::prompt, .kind = Misbehaviour::in_pieces, .piece_gaps = {150ms, 150ms}},
             {.at = Await::prompt, .occurrence = 2, .kind = Misbehaviour::late, .delay = 300ms}}});
    tool.send(prompt_request);
    // The pieces leave at about 0, 150 and 300 ms, and the three windows end at 75, 225 and 375
    // ms. Each later piece thus falls in the middle of its window, with some 75 ms to spare on
    // either side.
    EXPECT_EQ(tool.receive(8, 75ms), Bytes(mainprompt.begin(), mainprompt.begin() + 3));
    EXPECT_EQ(tool.receive(8, 150ms), Bytes(mainprompt.begin() + 3, mainprompt.begin() + 6));
    EXPECT_EQ(tool.receive(8, 150ms), Bytes(mainprompt.begin() + 6, mainprompt.end()));

    tool.send(prompt_request);
    // The answer is due 300 ms after the request: this window closes at 150 ms and must be empty,
    // and the next one runs long enough to catch the whole prompt.
    EXPECT_EQ(tool.receive(8, 150ms), Bytes{});
    EXPECT_EQ(tool.receive(8, 1s), mainprompt);
}

TEST(SimDevice, StopsPromptlyInTheMiddleOfALongPause) {
    Tool tool;
    // Held by pointer so that the test can destroy the device at a chosen moment and time it.
    auto device = std::make_unique<SimDevice>(
        tool.master(), SimConfig{.program = Program::main_app,
                                 .expected = image(),
                                 .misbehaviours = {{.at = Await::prompt,
                                                    .kind = Misbehaviour::late,
                                                    .delay = std::chrono::minutes(1)}}});
    tool.send(prompt_request);
    // Makes sure the one-minute pause has been entered; destroying the device earlier would not
    // test breaking it off.
    ASSERT_TRUE(device->wait_for_event("misbehave late prompt", 2s));
    const auto start = std::chrono::steady_clock::now();
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace fwu::test
