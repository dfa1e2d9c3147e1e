// fuzz_device: the update cycles over a real SerialPort on a pseudo-terminal,
// against a peer on the master side that answers as the input says (see
// device_input.h): right or wrong, whole or cut, with junk after it, in
// pieces, after short pauses, not at all, or by going away.
//
// The tool's side is deterministic: whatever the answers, it writes the
// cycle's messages in order and stops after the first reply it rejects. So
// the peer knows every message to expect, and a model of the byte stream it
// sent tells what each wait of the tool must have read. After every run:
//
//   - the cycle ended with success or with one of the errors it may give
//     (the two protocol errors, the port's own, a lower-case system error);
//   - unless the device went away: the outcome is the one the model gives,
//     the tool wrote exactly the messages up to the wait that failed (all of
//     them on success), and what it left unread is exactly what the model
//     leaves unread, so no wait read beyond its reply;
//   - SerialPort::Close() returns promptly.
//
// Pauses are kept well below the 0.5 s time-out. A time-out ends a cycle, so
// at most one happens per input, and only where the wait is at most 1 s (the
// 5 s waits for a section's start are always answered).
//
// Run it with -detect_leaks=0 (scripts/fuzz does): the threads each input
// starts leave glibc allocations behind that unbalance libFuzzer's malloc
// count, and it would run every input a second time looking for a leak. The
// target instead asks LeakSanitizer itself every few inputs.

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <sanitizer/lsan_interface.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_input.h"
#include "image/firmware.h"
#include "link/line.h"
#include "link/serial_port.h"
#include "protocol/catalogue.h"
#include "protocol/cycles.h"
#include "protocol/transfer.h"

namespace {

using namespace std::chrono_literals;
using fwu::Byte;
using fwu::Bytes;
using fwu::ByteView;
using Clock = std::chrono::steady_clock;

// Where failures are reported: the real stderr, which the tool's own output
// does not reach (see LLVMFuzzerInitialize).
std::FILE* report = nullptr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(report, "fuzz_device: %s\n", what.c_str());
    std::fflush(report);
    std::abort();
}

constexpr auto pause_budget = 200ms;  // of all pauses in one input
constexpr auto settle = 2ms;          // for bytes still on their way through the pty
constexpr auto arrival_limit = 1s;    // for bytes that must come
constexpr int leak_check_every = 8;

// The input, front to back; zeros once it is used up.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Byte byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::size_t be16() {
        const std::size_t high = byte();
        return high << 8 | byte();
    }
    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (Byte& b : out) {
            b = byte();
        }
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// One message of the tool and the reply it then waits for.
struct Step {
    Bytes message;
    Bytes reply;  // empty: none awaited
    double timeout = 0;
};

Bytes concat(std::initializer_list<ByteView> pieces) {
    Bytes out;
    for (const ByteView piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

void add_section(std::vector<Step>& steps, const fwu::protocol::Section& section,
                 const fwu::FirmWare& fw) {
    using namespace fwu::protocol;
    steps.push_back({{section.start_code}, {section.ack_code}, fwu::section_start_timeout});
    const ByteView data = fw.*section.data;
    for (std::size_t pos = 0; pos < data.size(); pos += max_packet) {
        const ByteView payload = data.subspan(pos, std::min(max_packet, data.size() - pos));
        const Byte head[] = {packet_code, static_cast<Byte>(payload.size() / 4)};
        steps.push_back({concat({head, payload}), {packet_ack}, fwu::section_timeout});
    }
    const Byte start[] = {section.mac_start_code};
    steps.push_back(
        {concat({start, fw.*section.hmac}), {section.mac_ack_code}, fwu::section_timeout});
}

constexpr double open_timeout = 1.0;  // as discovery hands the connection over

std::vector<Step> transcript(int cycle, const fwu::FirmWare& fw) {
    using namespace fwu::protocol;
    std::vector<Step> steps;
    if (cycle == 0) {
        steps.push_back({concat({self_update_command}), concat({self_update_echo}), open_timeout});
        add_section(steps, fwupdater_section, fw);
        steps.push_back({{finish_code}, {}, 0});
    } else if (cycle == 1) {
        steps.push_back({concat({updater_hello}), concat({updater_hello_reply}), open_timeout});
        add_section(steps, maincode_section, fw);
        add_section(steps, fpgacore_section, fw);
        steps.push_back({{finish_code}, {finish_ack}, fwu::section_timeout});
        steps.push_back({concat({switch_sequence}), {}, 0});
    } else {
        steps.push_back({concat({switch_sequence}), {}, 0});
    }
    return steps;
}

bool wait_readable(int fd, int stop_fd, Clock::duration limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
    while (true) {
        const int n = poll(fds, stop_fd >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0 && (fds[0].revents & POLLIN) != 0;
    }
}

// Reads from `fd` into `into` until it holds `want` bytes or nothing more
// comes for `limit`; then, if `extra` is set, whatever arrives within it.
void collect(int fd, Bytes& into, std::size_t want, Clock::duration limit, Clock::duration extra) {
    Byte buffer[4096];
    auto read_some = [&](std::size_t max) {
        const ssize_t n = read(fd, buffer, std::min(max, sizeof buffer));
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
        }
        return n > 0;
    };
    while (into.size() < want && wait_readable(fd, -1, limit) && read_some(want - into.size())) {
    }
    while (wait_readable(fd, -1, extra) && read_some(sizeof buffer)) {
    }
}

// The device's side: reads the tool's messages and answers each as the input
// says, on its own thread, until the transcript ends, the tool stops writing
// (stop()) or it vanishes.
class Peer {
  public:
    // A reply given: after which step, and how far the stream then reached.
    struct Replied {
        std::size_t step;
        std::size_t stream_end;
    };

    Peer(int master, const std::vector<Step>& steps, Input input)
        : master_(master), steps_(steps), input_(input), stop_fd_(eventfd(0, EFD_CLOEXEC)) {
        if (stop_fd_ < 0) {
            fail("eventfd failed");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop();
        close(stop_fd_);
    }

    void stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
    }

    // After stop():
    bool vanished() const { return vanished_; }
    Bytes& received() { return received_; }
    const Bytes& sent() const { return sent_; }
    const std::vector<Replied>& replies() const { return replies_; }

  private:
    void run() {
        std::size_t message_end = 0;
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            message_end += steps_[k].message.size();
            if (!receive(message_end)) {
                return;
            }
            if (!steps_[k].reply.empty()) {
                answer(k, steps_[k]);
                if (vanished_) {
                    return;
                }
            }
        }
    }

    bool receive(std::size_t until) {
        Byte buffer[1024];
        while (received_.size() < until) {
            if (!wait_readable(master_, stop_fd_, 5s)) {
                return false;
            }
            const ssize_t n =
                read(master_, buffer, std::min(sizeof buffer, until - received_.size()));
            if (n <= 0) {
                return false;
            }
            received_.insert(received_.end(), buffer, buffer + n);
        }
        return true;
    }

    void answer(std::size_t k, const Step& step) {
        using fwu::fuzz::Kind;
        const Byte op = input_.byte();
        const Kind kind = fwu::fuzz::kind_of(op);
        const int pieces = 1 + (op >> 4 & 3);
        auto pause = std::chrono::milliseconds(10 * (op >> 6));
        // A silent device costs the whole wait: allowed where it is short.
        const bool may_time_out = step.timeout <= open_timeout;

        Bytes out = step.reply;
        bool vanish = false;
        switch (kind) {
            case Kind::junk: {
                const Bytes junk = input_.bytes(1 + input_.byte() % 16);
                out.insert(out.end(), junk.begin(), junk.end());
                break;
            }
            case Kind::wrong:
                out = input_.bytes(step.reply.size());
                break;
            case Kind::short_reply:
                if (may_time_out) {
                    out.resize(input_.byte() % step.reply.size());
                }
                break;
            case Kind::silence:
                if (may_time_out) {
                    out.clear();
                }
                break;
            case Kind::vanish:
                out.resize(input_.byte() % (step.reply.size() + 1));
                vanish = true;
                break;
            default:
                break;
        }

        std::size_t pos = 0;
        for (int i = 0; i < pieces && pos < out.size(); ++i) {
            pause = std::min<std::chrono::milliseconds>(pause, pause_left_);
            pause_left_ -= pause;
            std::this_thread::sleep_for(pause);
            const std::size_t left = out.size() - pos;
            const std::size_t piece =
                i + 1 == pieces ? left : (left + pieces - i - 1) / (pieces - i);
            send(ByteView(out).subspan(pos, piece));
            pos += piece;
        }
        replies_.push_back({k, sent_.size()});
        if (vanish) {
            close(master_);
            vanished_ = true;
        }
    }

    void send(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail(std::string("write to the pty master failed: ") + std::strerror(errno));
            }
            sent_.insert(sent_.end(), bytes.data() + done, bytes.data() + done + n);
            done += static_cast<std::size_t>(n);
        }
    }

    const int master_;
    const std::vector<Step>& steps_;
    Input input_;
    const int stop_fd_;
    std::chrono::milliseconds pause_left_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(pause_budget);
    bool vanished_ = false;
    Bytes received_;  // from the tool
    Bytes sent_;      // to the tool
    std::vector<Replied> replies_;
    std::thread thread_;
};

bool is_system_error_text(const std::string& text) {
    for (int number = 1; number < 140; ++number) {
        std::string expected = std::strerror(number);
        std::transform(expected.begin(), expected.end(), expected.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (text == expected) {
            return true;
        }
    }
    return false;
}

bool is_allowed_error(const std::string& text) {
    return text == fwu::no_answer_text || text == fwu::wrong_answer_text ||
           text == fwu::port_closed_text || text == "port is not open" ||
           is_system_error_text(text);
}

std::string hex(ByteView bytes) {
    std::string out;
    char digits[4];
    for (const Byte b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// What the tool must have made of the stream the peer sent.
struct Expected {
    std::string error;          // empty: success
    std::size_t last_step = 0;  // the tool writes nothing after this step's message
    std::size_t consumed = 0;   // bytes of the stream its waits took
};

Expected model(const std::vector<Step>& steps, const Peer& peer) {
    Expected e;
    e.last_step = steps.size() - 1;
    const Bytes& stream = peer.sent();
    auto replied = peer.replies().begin();
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Bytes& reply = steps[k].reply;
        if (reply.empty()) {
            continue;
        }
        if (replied == peer.replies().end() || replied->step != k) {
            fail("the tool stopped before the message of step " + std::to_string(k));
        }
        // The wait takes the first reply.size() bytes there are; the peer has
        // sent all of this reply well within the time-out.
        const std::size_t there = replied->stream_end - e.consumed;
        ++replied;
        if (there >= reply.size()) {
            const auto got = stream.begin() + static_cast<long>(e.consumed);
            e.consumed += reply.size();
            if (std::equal(reply.begin(), reply.end(), got)) {
                continue;
            }
            e.error = fwu::wrong_answer_text;
        } else {
            // Timed out, having read all there was.
            e.consumed += there;
            e.error =
                reply.size() == 1 && there == 0 ? fwu::no_answer_text : fwu::wrong_answer_text;
        }
        e.last_step = k;
        break;
    }
    return e;
}

Bytes messages_through(const std::vector<Step>& steps, std::size_t last) {
    Bytes out;
    for (std::size_t k = 0; k <= last; ++k) {
        out.insert(out.end(), steps[k].message.begin(), steps[k].message.end());
    }
    return out;
}

Bytes pattern(std::size_t size, Byte seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<Byte>(seed + i * 29 + (i >> 8));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The tool prints its progress on stdout and stderr; keep it out of the
    // fuzzer's log. Sanitizer and libFuzzer reports do not go through these
    // streams.
    report = stderr;
    std::FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet == nullptr) {
        std::abort();
    }
    stdout = quiet;
    stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const int cycle = input.byte() % 3;
    Bytes sections[3];
    for (int i = 0; i < 3; ++i) {
        sections[i] = pattern(input.be16() % (fwu::fuzz::max_section + 1), static_cast<Byte>(i));
    }
    const Bytes macs[3] = {pattern(16, 0x51), pattern(16, 0x61), pattern(4, 0x71)};
    const fwu::FirmWare fw{macs[0], macs[1], macs[2], sections[0], sections[1], sections[2]};
    const std::vector<Step> steps = transcript(cycle, fw);

    int master = -1;
    int slave = -1;  // held open, so that the tty and its input survive reopens
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        fail("openpty failed");
    }
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    fwu::Error outcome;
    Peer peer(master, steps, input);
    {
        fwu::SerialPort sp;
        if (const fwu::Error err = sp.Open(name, 115200, open_timeout)) {
            fail("cannot open " + std::string(name) + ": " + err.text());
        }
        if (cycle == 0) {
            outcome = fwu::full_cycle_main_app(sp, fw);
        } else if (cycle == 1) {
            outcome = fwu::full_cycle_fwupdater(sp, fw);
        } else {
            outcome = fwu::switch_to_main_app(sp);
        }
        const auto start = Clock::now();
        sp.Close();
        if (Clock::now() - start > 500ms) {
            fail("Close() took more than 0.5 s");
        }
    }
    peer.stop();

    const std::string result = outcome ? outcome.text() : "success";
    if (outcome && !is_allowed_error(outcome.text())) {
        fail("unexpected error: " + result);
    }
    if (peer.vanished()) {
        // The tool may have seen the end or not; whatever it wrote before
        // must still be the cycle's messages.
        const Bytes all = messages_through(steps, steps.size() - 1);
        const Bytes& got = peer.received();
        if (got.size() > all.size() || !std::equal(got.begin(), got.end(), all.begin())) {
            fail("the tool wrote " + hex(got) + ", not a prefix of " + hex(all));
        }
    } else {
        const Expected e = model(steps, peer);
        if (result != (e.error.empty() ? "success" : e.error)) {
            fail("the cycle ended with \"" + result + "\" instead of \"" +
                 (e.error.empty() ? "success" : e.error) + "\"");
        }
        const Bytes written = messages_through(steps, e.last_step);
        Bytes& got = peer.received();
        collect(master, got, written.size(), arrival_limit, settle);
        if (got != written) {
            fail("the tool wrote\n  " + hex(got) + "\ninstead of\n  " + hex(written));
        }
        const Bytes& stream = peer.sent();
        const Bytes unread(stream.begin() + static_cast<long>(e.consumed), stream.end());
        Bytes left;
        collect(slave, left, unread.size(), arrival_limit, settle);
        if (left != unread) {
            fail("the tool left\n  " + hex(left) + "\nunread of\n  " + hex(stream) +
                 "\ninstead of\n  " + hex(unread));
        }
        close(master);
    }
    close(slave);
    // A leak check takes milliseconds: one every few inputs finds a leak
    // all the same, if a little after the input that caused it.
    static int runs = 0;
    if (++runs % leak_check_every == 0 && __lsan_do_recoverable_leak_check() != 0) {
        fail("memory leaked");
    }
    return 0;
}
