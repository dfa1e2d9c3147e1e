// Long runs of the connection's lifecycle and time-outs, meant for
// ThreadSanitizer as much as for the plain build: nothing may fail, hang or
// leak a descriptor or a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "link/serial_port.h"
#include "support/pty.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

class Soak : public ::testing::Test {
  protected:
    void SetUp() override {
        std::thread([] {}).join();  // sanitizer runtimes start a helper thread on first use
        fds_before_ = open_descriptor_count();
        threads_before_ = thread_count();
    }
    void TearDown() override {
        EXPECT_EQ(open_descriptor_count(), fds_before_);
        EXPECT_EQ(thread_count(), threads_before_);
    }

  private:
    int fds_before_ = 0;
    int threads_before_ = 0;
};

TEST_F(Soak, ThousandsOfOpensAndCloses) {
    Pty pty;
    SerialPort sp;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_FALSE(sp.Open(pty.slave_path(), 115200, 1));
        if (i % 3 == 0) {
            ASSERT_FALSE(sp.Write(Bytes{'x'}));
        }
        sp.Close();
    }
}

// Many connections at once, each asking for two bytes that its peer sends
// 5 to 15 ms apart, around the 10 ms deadline, so that the second byte keeps
// landing just before, at and after the watchdog fires; then a quiet spell
// that covers the reopen.
TEST_F(Soak, ThousandsOfTimeoutsWithBytesAtTheDeadline) {
    constexpr int ports = 16;
    constexpr int reads_per_port = 150;
    std::atomic<int> timeouts = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int p = 0; p < ports; ++p) {
        workers.emplace_back([p, &timeouts, &failures] {
            Pty pty;
            SerialPort sp;
            if (sp.Open(pty.slave_path(), 115200, 0.01)) {
                ++failures;
                return;
            }
            std::atomic<bool> stop = false;
            std::thread peer([&pty, &stop, p] {
                std::mt19937 random(static_cast<unsigned>(p));
                std::uniform_int_distribution<int> pause_us(5000, 15000);
                while (!stop) {
                    pty.send("a");
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
                    pty.send("b");
                    std::this_thread::sleep_for(130ms);
                }
            });
            for (int i = 0; i < reads_per_port; ++i) {
                const auto got = sp.Read(2);
                if (got.err) {
                    ++failures;
                    ADD_FAILURE() << "port " << p << " read " << i << ": " << got.err.text();
                    break;
                }
                timeouts += got.data.size() < 2 ? 1 : 0;
            }
            stop = true;
            peer.join();
            sp.Close();
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, 0);
    RecordProperty("timeouts", timeouts.load());
    EXPECT_GT(timeouts, ports * reads_per_port / 5);
}

}  // namespace
}  // namespace fwu::test
