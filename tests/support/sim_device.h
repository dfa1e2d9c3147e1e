#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bytes.h"
#include "image/firmware.h"

namespace fwu::test {

// The two programs the device can run.
enum class Program { main_app, updater };

// The replies the tool waits for; a misbehaviour hooks onto one of them.
enum class Await {
    prompt,
    self_update_echo,
    updater_hello_reply,
    start_ack,
    packet_ack,
    mac_ack,
    finish_ack
};

// One deliberate fault in one reply.
struct Misbehaviour {
    enum Kind {
        silent,        // no reply at all; the device goes on as if it had answered
        wrong_byte,    // the last byte of the reply XOR 0xFF
        short_answer,  // all but the last byte
        in_pieces,     // see piece_gaps
        late,          // the whole reply after `delay`
        extra_bytes,   // the reply, then `extra` straight after it
        vanish,        // no reply: calls on_vanish and stops serving for good
    };

    Await at = Await::prompt;
    int section =
        -1;           // start_ack/packet_ack/mac_ack: 0 fwupdater, 1 main code, 2 fpga core; -1 any
    int packet = -1;  // packet_ack: index within the section; -1 any
    int occurrence = 1;  // fires on the n-th reply due that matches at/section/packet
    Kind kind = silent;
    // in_pieces: k gaps cut the reply into k + 1 pieces as even as possible,
    // the earlier pieces taking the odd bytes (8 bytes, 2 gaps: 3, 3, 2).
    // Gap i is waited before piece i + 1. A reply shorter than k + 1 bytes
    // goes one byte per piece and leaves the surplus gaps unused.
    std::vector<std::chrono::milliseconds> piece_gaps{};
    std::chrono::milliseconds delay{0};  // late
    Bytes extra{};                       // extra_bytes
};

// How the device is attached to the machine the tool runs on: the descriptor
// it reads and writes, and, on a real bus, a way off it and back on. The
// device calls these on its own thread only.
class Transport {
  public:
    virtual ~Transport() = default;
    // The descriptor to serve; -1 while the device is off the bus.
    virtual int fd() const = 0;
    // Takes the device off the bus: whatever the tool holds of it breaks.
    virtual void unplug() {}
    // Puts the device (back) on the bus; returns the name under which the
    // tool's machine now lists its port ("ttyACM0"), or "" when the
    // transport cannot tell.
    virtual std::string plug() { return {}; }
};

// The master side of a pty: always there, so unplug() and plug() leave it as
// it is; closed at destruction when owned.
class PtyMaster : public Transport {
  public:
    PtyMaster(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~PtyMaster() override;
    PtyMaster(const PtyMaster&) = delete;
    PtyMaster& operator=(const PtyMaster&) = delete;
    int fd() const override { return fd_; }

  private:
    int fd_;
    bool owned_;
};

struct SimConfig {
    Program program = Program::main_app;
    // The image whose sections and MACs the device expects. Its bytes must
    // outlive the device.
    FirmWare expected{};
    // How long a restarting device stays away before it is back.
    std::chrono::milliseconds restart_time{0};
    // How long the device waits before it looks again at a slave that the
    // tool has closed (a pty master cannot wait for the slave's return). A
    // request that the tool writes right after reopening waits up to this
    // long on the device's side.
    std::chrono::microseconds reopen_poll{std::chrono::milliseconds(5)};
    // How long the device takes over each byte of a data packet's payload
    // before it acknowledges the packet: a line's pace (115200 baud 8N1 is
    // about 87 us a byte). Zero: at once.
    std::chrono::nanoseconds payload_byte_time{0};
    // Called on the device's thread when a restart takes it away (false) and
    // when it is back in its other program (true).
    std::function<void(bool present)> on_presence{};
    // Called on the device's thread by a vanish misbehaviour, before the
    // transport is unplugged; the device does not touch the fd after it
    // returns.
    std::function<void()> on_vanish{};
    // Called on the device's thread with each event as it is logged (see
    // SimDevice), before the device answers or acts on what it received.
    std::function<void(const std::string& event)> on_event{};
    std::vector<Misbehaviour> misbehaviours{};
    // Every prompt request after the first one goes unanswered.
    bool answer_only_first_prompt_request = false;
    // Close the master fd when the device stops (pty only).
    bool owns_fd = false;
    // The switch sequence takes the device away for good, as a vanish does
    // (on_vanish, then unplugged), instead of restarting it.
    bool vanish_at_switch = false;
};

// A simulated device serving a transport (the master side of a pty, or the
// device side of a real USB link) on its own thread from construction until
// stop() or destruction. A device whose transport starts off the bus plugs
// it in first. A restart unplugs the transport, waits restart_time, and
// plugs it in again.
//
// It follows the conversation byte by byte and checks what the tool sends:
// anything the protocol does not allow at that point is logged as a
// "violation: ..." event and skipped, and the device keeps waiting for what
// should come. Packets are acknowledged and MACs answered even when their
// bytes are wrong, so that one fault yields one violation, not a cascade.
//
// While the tool has the slave closed the device waits for it to come back;
// replies written meanwhile reach the reopened slave.
//
// The event log, in the order things happened:
//   "prompt main", "prompt updater"   a prompt request (main: an empty line)
//   "line <text>"                     another line in the main shell, answered with the prompt
//   "echo"                            "fwupdater self" accepted
//   "hello"                           the updater's opening handshake
//   "start <s>", "packet <s> #<i> <n>", "mac <s>"
//                                     section s (0 fwupdater, 1 main code, 2 fpga core),
//                                     packet i of n payload bytes
//   "finish", "switch"
//   "plugged <name>"                  on the bus, its port listed as <name> (when
//                                     the transport can tell)
//   "restart updater", "restart main" gone, restarting into that program
//   "back updater", "back main"       present again, idle in that program
//   "dropped <n> while away"          bytes the tool sent while the device was gone
//   "misbehave <kind> <await>"        e.g. "misbehave silent prompt"
//   "vanish"
//   "port closed", "port open"        the tool closed / reopened the slave
//   "violation: <what>"
class SimDevice {
  public:
    SimDevice(int master_fd, SimConfig config);
    SimDevice(std::unique_ptr<Transport> transport, SimConfig config);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Every byte received from the tool, in order, across all visits; bytes
    // that came while the device was away are not among them.
    Bytes received() const;
    Program program() const;
    std::vector<std::string> events() const;
    bool violated() const;
    int restarts() const;
    // Whether an event equal to `text` has been logged, waiting up to `limit`
    // for it. Events logged before the call count.
    bool wait_for_event(const std::string& text, std::chrono::milliseconds limit) const;
    // Stops serving and joins the thread; idempotent. Not from the hooks,
    // which run on that thread.
    void stop();

  private:
    enum class State;

    enum class Flow { go_on, drop_rest, stop };

    void run();
    Flow serve_byte(Byte b);
    Flow shell_byte(Byte b);
    Flow updater_idle_byte(Byte b);
    Flow switch_byte(Byte b);
    bool reply(Await what, int section, int packet, ByteView bytes);
    bool send(ByteView bytes);
    bool pause(std::chrono::microseconds time);
    Flow restart(Program into);
    Flow switch_to_main_app();
    void vanish();
    void note_port(short revents);
    void plug();
    void enter_section(int section);
    void log(std::string event);
    void violation(const std::string& what);

    std::unique_ptr<Transport> transport_;
    const SimConfig config_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};

    // Device thread only.
    State state_;
    Bytes pending_;         // shell line, or a multi-byte code being matched
    int section_ = 0;       // section in transfer
    std::size_t sent_ = 0;  // bytes of it received so far
    int packet_ = 0;
    std::size_t payload_size_ = 0;
    std::size_t unserved_ = 0;  // bytes of the current read after the one being served
    Bytes payload_;
    std::vector<int> matches_;  // per misbehaviour: replies due that matched it
    bool port_closed_ = false;
    int prompts_ = 0;
    int violations_logged_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bytes received_;
    std::vector<std::string> events_;
    Program program_;
    bool violated_ = false;
    int restarts_ = 0;

    std::thread thread_;
};

std::string_view name(Await await);
std::string_view name(Misbehaviour::Kind kind);

}  // namespace fwu::test
