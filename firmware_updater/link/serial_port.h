#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bytes.h"
#include "error.h"
#include "link/line.h"

namespace fwu {

// One connection to the device over a serial port, whose reads time out.
//
// Reads of the line wait without limit; the time-out is enforced from
// outside: a watchdog thread, started by Open and stopped by Close, closes
// the line once the deadline of the current wait has passed (checked every
// 10 ms on the monotonic clock, and at the deadline itself when it falls
// between two checks). The reader then sees that the watchdog
// fired, reopens the device after 100 ms and hands back what it has, with no
// error. A caller learns of a time-out only by getting fewer bytes.
//
// Threads: every operation runs on the owner's thread; only the watchdog
// runs beside it. `lock` is never held across a read, a write or the pause
// and open of a reopen.
//
// Ownership: the caller owns the record. It is neither copyable nor movable
// (the watchdog refers to it); hand it over in a unique_ptr. One record may be
// opened, closed and opened again. Destroying an open record closes it.
class SerialPort {
  public:
    struct ReadResult {
        Bytes data;  // new bytes, owned by the caller
        Error err;
    };

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens `portname` at `baudrate` and starts the watchdog; `timeout` (in
    // seconds) becomes the time-out of each wait in Read. `check`, when
    // given, is asked at this open and at every reopen (Line::open): a
    // reopen it refuses leaves the record without a port, as a failed
    // reopen does. On failure the record has no port and no watchdog and
    // may be opened again.
    Error Open(const std::string& portname, std::int64_t baudrate, double timeout,
               DeviceCheck check = {});

    // Reads exactly `leng` bytes. Each wait for more bytes gets a fresh
    // deadline `readto` seconds ahead (none when `readto` <= 0 or NaN).
    // Returns all `leng` bytes; or fewer and no error after a time-out (the
    // port has then been reopened); or the bytes so far and the line's error.
    ReadResult Read(std::size_t leng);

    // Writes all of `b`, or stops at the first error. No time-out.
    Error Write(ByteView b);

    // Discards input until one wait of 0.1 s sees nothing; that wait ends by
    // time-out, so the port is closed and reopened every time.
    Error ResetBuff();

    // Stops the watchdog, waiting for it to end, then closes the port. Does
    // nothing on a record that is not open.
    void Close();

    const std::string& Portname() const { return portname; }

    // Sets `readto`, in seconds, for the following waits of Read.
    void SetTimeout(double timeout) { readto = timeout; }

  private:
    using Clock = std::chrono::steady_clock;

    // Sets or clears the deadline for a wait of `s` seconds; `lock` held.
    void arm(double s);
    void settimeout(double s);
    // settimeout() for a wait that follows a successful read. The watchdog
    // may have fired just as that read returned: the line is then closed
    // though no wait timed out. That is caught here, under the same lock
    // that arms the next deadline, and the port reopened first. False when
    // that reopen failed: there is no port left to wait on.
    bool settimeout_after_data(double s);
    // After a failed read: true when the watchdog caused it. The port has
    // then been reopened (or lost) and the deadline disarmed.
    bool recover_from_timeout();
    void autoclose();
    Error reopen();
    Error no_port() const;

    std::unique_ptr<Line> port;  // replaced by reopen under `lock`
    std::string portname;
    std::int64_t baudrate = 0;
    DeviceCheck check;          // asked at every open of the port
    Clock::time_point timeout;  // deadline of the current wait, while `toset`
    std::mutex lock;
    bool toset = false;
    bool timedout = false;
    double readto = 0;
    bool closed = false;
    // The watchdog. Close sets `closed` and joins it: the join is the
    // rendezvous that guarantees no watchdog outlives its connection.
    std::thread qchan;
    std::condition_variable tick;  // lets Close cut the watchdog's 10 ms nap short
};

}  // namespace fwu
