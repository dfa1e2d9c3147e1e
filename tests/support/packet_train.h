#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "bytes.h"
#include "support/pty.h"

namespace fwu::test {

// What a packet train needs besides the tool: the device's side, which
// acknowledges each packet, and the minimal loop, which sends the same bytes
// and does nothing else. The loop is the floor the tool's transfer is judged
// against, by the counted check and by the benchmarks alike.
//
// Failures (a read or write that fails, end of data, a malformed packet, a
// wrong acknowledgement) throw std::runtime_error; a thread that serves a
// train must catch them.

// All of `size` bytes written / exactly `size` bytes read, retrying after
// EINTR and after short transfers.
void write_all(int fd, const Byte* data, std::size_t size);
void read_exact(int fd, Byte* data, std::size_t size);

// Called with each packet once it has been read whole and checked, before its
// acknowledgement goes out: when its first byte was read, and its length on
// the wire (code, count byte, payload).
using PacketHook =
    std::function<void(std::chrono::steady_clock::time_point first_byte, std::size_t bytes)>;

// The device's side of one train of `size` payload bytes on `fd`: reads each
// packet (the code byte alone, then the count byte and the payload, whose
// length follows from `size`), checks code and count, and writes the
// acknowledgement, at once or when `on_packet` returns.
void serve_packets(int fd, std::size_t size, const PacketHook& on_packet = {});

// The floor: `data` in packets, each in the same three write()s as the tool
// makes (code, count byte, payload), its acknowledgement read with one
// blocking read().
void minimal_loop(int fd, ByteView data);

// A port opened raw (no echo, no line discipline, 8 bits, CLOCAL and CREAD,
// 115200 where the line has a speed) and blocking; closed with this object.
class RawPort {
  public:
    explicit RawPort(const std::string& path);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// A pty for the minimal loop: its slave open raw, its master for the peer.
class RawPty {
  public:
    RawPty() : port_(pty_.slave_path()) {}

    int fd() const { return port_.fd(); }
    int master() const { return pty_.master(); }

  private:
    Pty pty_;
    RawPort port_;
};

}  // namespace fwu::test
