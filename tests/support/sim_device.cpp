/*
 * Plays the device's side of the update protocol on a thread of its own and records what the tool
 * under test did. run() reads from the transport and hands each byte to serve_byte(), which acts
 * on state_ and answers through reply(), where configured misbehaviours are put in. The returned
 * Flow tells run() to go on, to drop the rest of its buffer after a restart, or to end. Test
 * threads see only the records guarded by mutex_; state_, pending_ and the section counters belong
 * to the serving thread. stopping_ together with wake_fd_ ends its waits.
 */
#include "support/sim_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "protocol/catalogue.h"

namespace fwu::test {

namespace pr = fwu::protocol;
using namespace std::chrono_literals;

// What the next byte has to be. A section runs from expect_start through packet, count and
// payload, repeated until its data is used up, to the MAC code and MAC. Section 0 is taken by the
// main application, 1 and 2 by the updater; expect_finish follows 0 and 2, while 1 leads straight
// into 2.
enum class SimDevice::State {
    shell,            // main application, line by line
    updater_idle,     // updater before hello
    expect_start,     // section_'s start code
    expect_packet,    // packet code
    expect_count,     // count byte
    expect_payload,   // payload_size_ bytes
    expect_mac_code,  // section_'s MAC start code
    expect_mac,       // its MAC bytes
    expect_finish,    // finish code (either program)
    expect_switch,    // updater after its finish ack
};

namespace {

// Long enough for any line the tool sends; a runaway line is cut here.
constexpr std::size_t max_line = 256;
// Repeated violations after this many say nothing new.
constexpr int max_violations_logged = 50;

std::string hex(Byte b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

std::string_view name(Program program) {
    return program == Program::main_app ? "main" : "updater";
}

// The size check has to come first, or std::equal would read past the end of a shorter whole.
bool is_prefix(ByteView part, ByteView whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

std::string_view name(Await await) {
    switch (await) {
        case Await::prompt:
            return "prompt";
        case Await::self_update_echo:
            return "self_update_echo";
        case Await::updater_hello_reply:
            return "updater_hello_reply";
        case Await::start_ack:
            return "start_ack";
        case Await::packet_ack:
            return "packet_ack";
        case Await::mac_ack:
            return "mac_ack";
        case Await::finish_ack:
            return "finish_ack";
    }
    return "?";
}

std::string_view name(Misbehaviour::Kind kind) {
    switch (kind) {
        case Misbehaviour::silent:
            return "silent";
        case Misbehaviour::wrong_byte:
            return "wrong_byte";
        case Misbehaviour::short_answer:
            return "short_answer";
        case Misbehaviour::in_pieces:
            return "in_pieces";
        case Misbehaviour::late:
            return "late";
        case Misbehaviour::extra_bytes:
            return "extra_bytes";
        case Misbehaviour::vanish:
            return "vanish";
    }
    return "?";
}

PtyMaster::~PtyMaster() {
    if (owned_) {
        close(fd_);
    }
}

SimDevice::SimDevice(int master_fd, SimConfig config)
    : SimDevice(std::make_unique<PtyMaster>(master_fd, config.owns_fd), std::move(config)) {}

SimDevice::SimDevice(std::unique_ptr<Transport> transport, SimConfig config)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      state_(config_.program == Program::main_app ? State::shell : State::updater_idle),
      matches_(config_.misbehaviours.size(), 0),
      program_(config_.program) {
    // Written once by stop() and never read, so it stays readable and also ends waits that begin
    // after the stop.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        throw std::runtime_error("eventfd failed");
    }
    // Started last, when everything the thread uses is set up.
    thread_ = std::thread([this] { run(); });
}

SimDevice::~SimDevice() {
    stop();
    close(wake_fd_);
}

// The exchange lets only the first call write the wake-up. The transport is released after the
// join because the thread uses it until it ends; later calls find nothing to join.
void SimDevice::stop() {
    if (!stopping_.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
        transport_.reset();
    }
}

Bytes SimDevice::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

Program SimDevice::program() const {
    std::lock_guard lock(mutex_);
    return program_;
}

std::vector<std::string> SimDevice::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool SimDevice::violated() const {
    std::lock_guard lock(mutex_);
    return violated_;
}

int SimDevice::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

// Searches all events from the beginning for an exact match, so one logged before the call
// satisfies it at once. To await a second event of the same text, a test needs something else,
// such as restarts().
bool SimDevice::wait_for_event(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return std::find(events_.begin(), events_.end(), text) != events_.end();
    });
}

// The hook runs on the calling thread, before the event can be seen in events() and without mutex_
// held. Once wait_for_event() has found an event, its hook has therefore returned. A slow hook
// holds up the device.
void SimDevice::log(std::string event) {
    if (config_.on_event) {
        config_.on_event(event);
    }
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void SimDevice::violation(const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        violated_ = true;
    }
    // From a count of 0, the first 50 are logged in full, the 51st logs the closing note and later
    // ones only set violated_.
    if (violations_logged_ < max_violations_logged) {
        log("violation: " + what);
    } else if (violations_logged_ == max_violations_logged) {
        log("violation: more of them, not logged");
    }
    ++violations_logged_;
}

void SimDevice::plug() {
    const std::string name = transport_->plug();
    if (!name.empty()) {
        log("plugged " + name);
    }
}

void SimDevice::note_port(short revents) {
    // A pty master reports POLLHUP while nobody has the slave open. Only a change is logged, since
    // the polling loops come by here repeatedly.
    const bool closed = (revents & POLLHUP) != 0;
    if (closed != port_closed_) {
        port_closed_ = closed;
        log(closed ? "port closed" : "port open");
    }
}

// True when the whole time has passed, false when stop() cut it short; callers then unwind. The
// loop resumes after an early wake-up by a signal. ppoll() is used for its nanosecond timeout, as
// poll() would round 200 us to whole milliseconds. A wait of 1.5 s splits into 1 s and 500000000
// ns.
bool SimDevice::pause(std::chrono::microseconds time) {
    pollfd wake{wake_fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stopping_) {
        const auto left =
            std::chrono::ceil<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ns) {
            return true;
        }
        const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        ppoll(&wake, 1, &wait, nullptr);
    }
    return false;
}

// Returns true once all bytes are written, and false when the device has to end. The descriptor is
// fetched anew in each round. A port that takes nothing is retried after reopen_poll, with no
// limit but stop(). 200 bytes go out as 64, 64, 64 and 8.
bool SimDevice::send(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const int fd = transport_->fd();
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, 50) < 0 && errno != EINTR) {
            return false;
        }
        if (stopping_ || (fds[0].revents & POLLNVAL) != 0) {
            return false;
        }
        // Small writes, each after POLLOUT, so that a tool that stops
        // reading cannot block this thread past a stop().
        if ((fds[0].revents & POLLOUT) != 0) {
            const std::size_t chunk = std::min<std::size_t>(64, bytes.size() - done);
            const ssize_t n = write(fd, bytes.data() + done, chunk);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
        }
        if (!pause(config_.reopen_poll)) {
            return false;
        }
    }
    return true;
}

// Sends an answer, or what a matching misbehaviour makes of it. False means that the serving
// thread must end, which callers turn into Flow::stop; an answer withheld on purpose is still
// true. A section or packet of -1, in the rule or in the call, matches everything.
bool SimDevice::reply(Await what, int section, int packet, ByteView bytes) {
    // Prompts are counted only with this option on, and those silenced here never reach the
    // occurrence counters below.
    if (what == Await::prompt && config_.answer_only_first_prompt_request && ++prompts_ > 1) {
        log("misbehave silent prompt");
        return true;
    }
    const Misbehaviour* fault = nullptr;
    for (std::size_t i = 0; i < config_.misbehaviours.size(); ++i) {
        const Misbehaviour& m = config_.misbehaviours[i];
        if (m.at != what || (m.section >= 0 && section >= 0 && m.section != section) ||
            (m.packet >= 0 && packet >= 0 && m.packet != packet)) {
            continue;
        }
        // The loop goes on after a hit so that the counters of later rules stay right. A rule for
        // packet_ack in section 1 with occurrence 3 strikes at the third such answer. If two rules
        // fall due together, the first in the list wins and the other is used up too.
        if (++matches_[i] == m.occurrence && fault == nullptr) {
            fault = &m;
        }
    }
    if (fault == nullptr) {
        return send(bytes);
    }
    log("misbehave " + std::string(name(fault->kind)) + " " + std::string(name(what)));
    switch (fault->kind) {
        case Misbehaviour::silent:
            return true;
        case Misbehaviour::wrong_byte: {
            Bytes wrong(bytes.begin(), bytes.end());
            // Flipping all bits guarantees a different byte, such as 0xF0 for 0x0F. This case and
            // short_answer need a non-empty answer.
            wrong.back() ^= 0xFF;
            return send(wrong);
        }
        case Misbehaviour::short_answer:
            return send(bytes.first(bytes.size() - 1));
        case Misbehaviour::in_pieces: {
            // One piece more than there are gaps, but never more than one per byte. The first
            // pieces take the remainder: 10 bytes with 2 gaps go out as 4, 3 and 3.
            const std::size_t pieces = std::min(fault->piece_gaps.size() + 1, bytes.size());
            std::size_t at = 0;
            for (std::size_t i = 0; i < pieces; ++i) {
                const std::size_t size = bytes.size() / pieces + (i < bytes.size() % pieces);
                if ((i > 0 && !pause(fault->piece_gaps[i - 1])) || !send(bytes.subspan(at, size))) {
                    return false;
                }
                at += size;
            }
            return true;
        }
        case Misbehaviour::late:
            return pause(fault->delay) && send(bytes);
        case Misbehaviour::extra_bytes:
            return send(bytes) && send(fault->extra);
        case Misbehaviour::vanish:
            vanish();
            return false;
    }
    return true;
}

void SimDevice::vanish() {
    log("vanish");
    if (config_.on_vanish) {
        config_.on_vanish();
    }
    transport_->unplug();
}

void SimDevice::run() {
    if (transport_->fd() < 0) {
        plug();
    }
    Byte buffer[4096];
    while (!stopping_) {
        const int fd = transport_->fd();
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (stopping_ || (fds[0].revents & POLLNVAL) != 0) {
            return;
        }
        note_port(fds[0].revents);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        // A closed slave: EIO once its last bytes are read, until it is back.
        // A USB link that the device was pulled from: end of data for good.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A closed port makes poll() return at once, so without this pause the loop would spin
            // until the port is open again.
            if (!pause(config_.reopen_poll)) {
                return;
            }
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(buffer[i]);
            }
            // What a restart started by this byte would lose: at i = 3 of n = 10, 6 bytes.
            // restart() adds them to its dropped count, and they never get into received_.
            unserved_ = static_cast<std::size_t>(n - i - 1);
            const Flow flow = serve_byte(buffer[i]);
            if (flow == Flow::stop) {
                return;
            }
            if (flow == Flow::drop_rest) {
                break;  // restart() counted the rest as lost
            }
        }
    }
}

// Takes the device off the port for restart_time, throws away what arrives meanwhile and comes
// back as the other program in its initial state. The order is visible to tests:
// on_presence(false) precedes the unplugging, and on_presence(true) follows the plugging in.
SimDevice::Flow SimDevice::restart(Program into) {
    log("restart " + std::string(name(into)));
    if (config_.on_presence) {
        config_.on_presence(false);
    }
    transport_->unplug();
    // Whatever the tool sends meanwhile reaches no device.
    std::size_t dropped = unserved_;
    const auto until = std::chrono::steady_clock::now() + config_.restart_time;
    Byte buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int fd = transport_->fd();
        if (fd < 0) {  // off the bus: nothing can reach the device
            if (!pause(std::max(left, 0ms))) {
                return Flow::stop;
            }
            break;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        poll(fds, 2, static_cast<int>(std::max(left, 0ms).count()));
        if (stopping_ || (fds[0].revents & POLLNVAL) != 0) {
            return Flow::stop;
        }
        note_port(fds[0].revents);
        ssize_t n = 0;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            n = read(fd, buffer, sizeof buffer);
            dropped += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        // The time being up is not enough: the port must also have nothing left to read, or the
        // new program would be served bytes sent while it was away.
        if (left <= 0ms && n <= 0) {
            break;
        }
        // A closed port fails at once, hence the pause. left is positive here, because a failed
        // read after the deadline has already ended the loop.
        if (n < 0 && !pause(std::min<std::chrono::microseconds>(config_.reopen_poll, left))) {
            return Flow::stop;
        }
    }
    {
        std::lock_guard lock(mutex_);
        program_ = into;
    }
    state_ = into == Program::main_app ? State::shell : State::updater_idle;
    pending_.clear();
    plug();
    if (dropped > 0) {
        log("dropped " + std::to_string(dropped) + " while away");
    }
    if (config_.on_presence) {
        config_.on_presence(true);
    }
    {
        // Counted before the "back" event, so a test that has waited for that event finds the new
        // count.
        std::lock_guard lock(mutex_);
        ++restarts_;
    }
    log("back " + std::string(name(into)));
    return Flow::drop_rest;
}

void SimDevice::enter_section(int section) {
    section_ = section;
    sent_ = 0;
    packet_ = 0;
    state_ = State::expect_start;
}

// Collects a line until the byte that ends it, which on its own is a prompt request. Except for
// the self-update command, a line of whatever content gets the main prompt. Byte 257 of an
// overlong line is a violation and becomes the first byte of a fresh buffer.
SimDevice::Flow SimDevice::shell_byte(Byte b) {
    if (b != pr::prompt_request[0]) {
        if (pending_.size() == max_line) {
            violation("line longer than " + std::to_string(max_line) + " bytes");
            pending_.clear();
        }
        pending_.push_back(b);
        return Flow::go_on;
    }
    const std::string line(pending_.begin(), pending_.end());
    pending_.clear();
    // Compared without its last byte, since the line end is not kept in pending_.
    const auto command =
        ByteView(pr::self_update_command).first(pr::self_update_command.size() - 1);
    bool ok = true;
    if (std::ranges::equal(ByteView(reinterpret_cast<const Byte*>(line.data()), line.size()),
                           command)) {
        log("echo");
        enter_section(0);
        ok = reply(Await::self_update_echo, -1, -1, pr::self_update_echo);
    } else {
        log(line.empty() ? "prompt main" : "line " + line);
        ok = reply(Await::prompt, -1, -1, pr::mainprompt);
    }
    return ok ? Flow::go_on : Flow::stop;
}

// Gathers bytes as long as they could still become the hello or the switch sequence. A prompt
// request counts only when nothing is pending; within a sequence the same value is an ordinary
// byte.
SimDevice::Flow SimDevice::updater_idle_byte(Byte b) {
    if (pending_.empty() && b == pr::prompt_request[0]) {
        log("prompt updater");
        return reply(Await::prompt, -1, -1, pr::updprompt) ? Flow::go_on : Flow::stop;
    }
    pending_.push_back(b);
    if (std::ranges::equal(pending_, pr::updater_hello)) {
        pending_.clear();
        log("hello");
        enter_section(1);
        return reply(Await::updater_hello_reply, -1, -1, pr::updater_hello_reply) ? Flow::go_on
                                                                                  : Flow::stop;
    }
    if (std::ranges::equal(pending_, pr::switch_sequence)) {
        pending_.clear();
        return switch_to_main_app();
    }
    if (is_prefix(pending_, pr::updater_hello) || is_prefix(pending_, pr::switch_sequence)) {
        return Flow::go_on;
    }
    std::string what = "updater idle got";
    for (Byte p : pending_) {
        what += ' ';
        what += hex(p);
    }
    violation(what);
    // The last byte may begin a proper sequence.
    const bool retry = pending_.size() > 1;
    // Clearing first limits the retry to one level: the nested call starts with an empty buffer
    // and so cannot retry again.
    pending_.clear();
    return retry ? updater_idle_byte(b) : Flow::go_on;
}

SimDevice::Flow SimDevice::switch_to_main_app() {
    log("switch");
    if (config_.vanish_at_switch) {
        vanish();
        return Flow::stop;
    }
    return restart(Program::main_app);
}

// After the finish ack only the switch sequence is accepted. A wrong byte discards the partial
// match but may itself start a new one: for a sequence A B C, the input A A B C gives one
// violation and still switches.
SimDevice::Flow SimDevice::switch_byte(Byte b) {
    pending_.push_back(b);
    if (std::ranges::equal(pending_, pr::switch_sequence)) {
        pending_.clear();
        return switch_to_main_app();
    }
    if (!is_prefix(pending_, pr::switch_sequence)) {
        violation("expected the switch sequence, got " + hex(b));
        pending_.clear();
        if (b == pr::switch_sequence[0]) {
            pending_.push_back(b);
        }
    }
    return Flow::go_on;
}

SimDevice::Flow SimDevice::serve_byte(Byte b) {
    // Looked up before the switch, so section_ must be a valid index even in states that do not
    // use it.
    const pr::Section& section = pr::sections[static_cast<std::size_t>(section_)];
    const ByteView data = config_.expected.*section.data;
    const std::string s = std::to_string(section_);
    switch (state_) {
        case State::shell:
            return shell_byte(b);
        case State::updater_idle:
            return updater_idle_byte(b);
        case State::expect_switch:
            return switch_byte(b);
        case State::expect_start:
            if (b != section.start_code) {
                // A wrong code is recorded but gets no answer, and the state stays, so the right
                // code can still follow.
                violation("expected start code " + hex(section.start_code) + " of section " + s +
                          ", got " + hex(b));
                return Flow::go_on;
            }
            log("start " + s);
            state_ = data.empty() ? State::expect_mac_code : State::expect_packet;
            return reply(Await::start_ack, section_, -1, ByteView(&section.ack_code, 1))
                       ? Flow::go_on
                       : Flow::stop;
        case State::expect_packet:
            if (b != pr::packet_code) {
                violation("expected packet code in section " + s + ", got " + hex(b));
            } else {
                state_ = State::expect_count;
            }
            return Flow::go_on;
        case State::expect_count:
            // The length comes from the expected image, not from the tool. With 12 bytes left and
            // max_packet no smaller, the count byte must be 3; another value is a violation, yet
            // 12 bytes are still taken as payload.
            payload_size_ = std::min(pr::max_packet, data.size() - sent_);
            if (b != payload_size_ / 4) {
                violation("packet " + s + " #" + std::to_string(packet_) + ": count byte " +
                          hex(b) + " for " + std::to_string(payload_size_) + " bytes");
            }
            payload_.clear();
            state_ = State::expect_payload;
            return Flow::go_on;
        case State::expect_payload: {
            payload_.push_back(b);
            if (payload_.size() < payload_size_) {
                return Flow::go_on;
            }
            const ByteView want = data.subspan(sent_, payload_size_);
            // Both ranges have payload_size_ bytes here. A difference is recorded only, and the
            // packet is acknowledged like a good one.
            const auto [mine, theirs] = std::mismatch(want.begin(), want.end(), payload_.begin());
            const int index = packet_++;
            const std::string packet = s + " #" + std::to_string(index);
            if (mine != want.end()) {
                violation("packet " + packet + ": payload differs at byte " +
                          std::to_string(mine - want.begin()));
            }
            sent_ += payload_size_;
            log("packet " + packet + " " + std::to_string(payload_size_));
            // Stands for the time the payload takes, spent in one go before the ack: 64 bytes at
            // 10 us delay it by 640 us.
            if (config_.payload_byte_time.count() > 0 &&
                !pause(std::chrono::duration_cast<std::chrono::microseconds>(
                    config_.payload_byte_time * payload_size_))) {
                return Flow::stop;
            }
            state_ = sent_ == data.size() ? State::expect_mac_code : State::expect_packet;
            return reply(Await::packet_ack, section_, index, ByteView(&pr::packet_ack, 1))
                       ? Flow::go_on
                       : Flow::stop;
        }
        case State::expect_mac_code:
            if (b != section.mac_start_code) {
                violation("expected MAC code " + hex(section.mac_start_code) + " of section " + s +
                          ", got " + hex(b));
            } else {
                pending_.clear();
                state_ = State::expect_mac;
            }
            return Flow::go_on;
        case State::expect_mac: {
            pending_.push_back(b);
            if (pending_.size() < section.mac_size) {
                return Flow::go_on;
            }
            if (!std::ranges::equal(pending_, config_.expected.*section.hmac)) {
                violation("mac " + s + " differs from the image");
            }
            pending_.clear();
            log("mac " + s);
            // Kept because enter_section() changes section_, while the ack belongs to the section
            // just finished. The reference section was bound on entry and still names that one.
            const int done = section_;
            if (done == 1) {
                enter_section(2);
            } else {
                state_ = State::expect_finish;
            }
            return reply(Await::mac_ack, done, -1, ByteView(&section.mac_ack_code, 1)) ? Flow::go_on
                                                                                       : Flow::stop;
        }
        case State::expect_finish:
            if (b != pr::finish_code) {
                violation("expected finish code, got " + hex(b));
                return Flow::go_on;
            }
            log("finish");
            // The main application gives no finish ack but restarts into the updater at once; the
            // updater acknowledges and waits for the switch sequence.
            if (program() == Program::main_app) {
                return restart(Program::updater);
            }
            state_ = State::expect_switch;
            pending_.clear();
            return reply(Await::finish_ack, -1, -1, ByteView(&pr::finish_ack, 1)) ? Flow::go_on
                                                                                  : Flow::stop;
    }
    return Flow::go_on;
}

}  // namespace fwu::test
