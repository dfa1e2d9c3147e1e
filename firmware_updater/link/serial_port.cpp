#include "link/serial_port.h"

#include <cmath>

namespace fwu {

namespace {

constexpr std::chrono::milliseconds watchdog_period{10};
constexpr std::chrono::milliseconds reopen_pause{100};
constexpr double drain_wait = 0.1;
constexpr std::size_t drain_buffer_size = 1024;

// now + s, with s truncated to whole nanoseconds. Saturates rather than
// overflowing for absurdly long time-outs.
std::chrono::steady_clock::time_point deadline_after(double s) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const double ns = std::trunc(s * 1e9);
    const double room = static_cast<double>((steady_clock::time_point::max() - now).count());
    if (ns >= room) {
        return steady_clock::time_point::max();
    }
    return now + nanoseconds(static_cast<nanoseconds::rep>(ns));
}

}  // namespace

SerialPort::~SerialPort() {
    Close();
}

Error SerialPort::Open(const std::string& name, std::int64_t rate, double to,
                       DeviceCheck device_check) {
    if (qchan.joinable()) {
        return Error::failure("port is already open");
    }
    auto opened = Line::open(name, rate, device_check);
    port = std::move(opened.line);
    if (opened.error) {
        return opened.error;
    }
    portname = name;
    baudrate = rate;
    check = std::move(device_check);
    readto = to;
    toset = false;
    timedout = false;
    closed = false;
    qchan = std::thread([this] { autoclose(); });
    return Error();
}

void SerialPort::arm(double s) {
    toset = s > 0;  // false for NaN too
    if (toset) {
        timeout = deadline_after(s);
    }
}

void SerialPort::settimeout(double s) {
    std::lock_guard guard(lock);
    arm(s);
    timedout = false;
}

bool SerialPort::settimeout_after_data(double s) {
    while (true) {
        {
            std::lock_guard guard(lock);
            if (!timedout) {
                if (!port) {
                    toset = false;  // the reopen below failed: nothing to wait on
                    return false;
                }
                arm(s);
                return true;
            }
        }
        (void)recover_from_timeout();
    }
}

bool SerialPort::recover_from_timeout() {
    {
        std::lock_guard guard(lock);
        if (!timedout) {
            return false;
        }
        toset = false;
        // Cleared here rather than at the next arming, so that only a firing
        // nobody has answered yet is ever seen as one.
        timedout = false;
    }
    (void)reopen();
    return true;
}

void SerialPort::autoclose() {
    std::unique_lock guard(lock);
    while (!closed) {
        if (toset && Clock::now() > timeout) {
            toset = false;
            timedout = true;
            if (port) {
                (void)port->close();
            }
        }
        // Each nap lasts one period, or ends at the armed deadline when that
        // comes first: a time-out then fires when due, not up to a period late.
        auto wake = Clock::now() + watchdog_period;
        if (toset && timeout < wake) {
            wake = timeout;
        }
        tick.wait_until(guard, wake);
    }
}

Error SerialPort::reopen() {
    std::this_thread::sleep_for(reopen_pause);
    auto opened = Line::open(portname, baudrate, check);
    std::lock_guard guard(lock);
    port = std::move(opened.line);  // the old line was closed by the watchdog
    return opened.error;
}

Error SerialPort::no_port() const {
    return Error::failure("port is not open");
}

SerialPort::ReadResult SerialPort::Read(std::size_t leng) {
    ReadResult result;
    result.data.resize(leng);
    std::size_t pos = 0;
    while (pos < leng) {
        if (pos == 0) {
            if (!port) {
                result.data.resize(0);
                result.err = no_port();
                return result;
            }
            settimeout(readto);
        } else if (!settimeout_after_data(readto)) {
            // The watchdog fired as the last bytes came and the device is
            // gone: a time-out like any other, with what has come.
            result.data.resize(pos);
            return result;
        }
        const auto got = port->read(std::span<Byte>(result.data).subspan(pos));
        if (got.error) {
            result.data.resize(pos);
            if (!recover_from_timeout()) {
                result.err = got.error;  // the deadline stays armed
            }
            return result;
        }
        pos += got.count;
    }
    if (leng == 0) {
        settimeout(0);
    } else {
        (void)settimeout_after_data(0);  // a lost port shows at the next call
    }
    return result;
}

Error SerialPort::Write(ByteView b) {
    if (!port) {
        return no_port();
    }
    std::size_t pos = 0;
    while (pos < b.size()) {
        const auto put = port->write(b.subspan(pos));
        if (put.error) {
            return put.error;
        }
        pos += put.count;
    }
    return Error();
}

Error SerialPort::ResetBuff() {
    Byte buffer[drain_buffer_size];
    bool after_data = false;
    while (true) {
        if (!after_data) {
            if (!port) {
                return no_port();
            }
            settimeout(drain_wait);
        } else if (!settimeout_after_data(drain_wait)) {
            return Error();  // timed out as the last bytes came; the device is gone
        }
        const auto got = port->read(buffer);
        if (got.error) {
            if (recover_from_timeout()) {
                return Error();
            }
            return got.error;  // the deadline stays armed
        }
        after_data = true;
    }
}

void SerialPort::Close() {
    if (!qchan.joinable()) {
        return;
    }
    {
        std::lock_guard guard(lock);
        closed = true;
    }
    tick.notify_all();
    qchan.join();
    if (port) {
        (void)port->close();
    }
}

}  // namespace fwu
