#pragma once

#include <string>

namespace fwu::test {

// A pseudo-terminal for tests: the master side plays the device, the slave
// path is what the code under test opens. RAII; closes what is still open.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    // A descriptor of the slave side held open for the pty's life; for looks
    // at the tty's state (TIOCGEXCL, tcgetattr) that bypass opening it again.
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }
    // The device hangs up: the master side goes away.
    void close_master();
    // Writes all of `bytes` on the master side.
    void send(const std::string& bytes) const;
    // Bytes that arrived on the master side within `limit_ms`, up to `max`.
    std::string receive(std::size_t max, int limit_ms = 1000) const;

  private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the master never sees a hang-up between reopens
    std::string slave_path_;
};

// How many descriptors and threads this process has now.
int open_descriptor_count();
int thread_count();

}  // namespace fwu::test
