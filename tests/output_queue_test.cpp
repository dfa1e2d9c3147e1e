// The station's event lines on their way out: a line pushed never waits on
// an output that does not take it, what the bound made it drop is counted
// once the output takes lines again, and the end is bounded however stuck
// the output is.
#include "station/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "owned_fd.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

// A pipe whose buffer is full: a blocking write into it waits until the
// test reads. Filled through its own (non-blocking for the while) write end,
// which it leaves blocking again.
struct FullPipe {
    FullPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        read_end = std::make_unique<OwnedFd>(ends[0]);
        write_end = std::make_unique<OwnedFd>(ends[1]);
        const int flags = fcntl(ends[1], F_GETFL);
        fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '#');
        while (write(ends[1], filler.data(), filler.size()) > 0) {
            filled += filler.size();
        }
        fcntl(ends[1], F_SETFL, flags);
    }
    // What the pipe brings within `limit`, up to the first line that holds
    // `until`, the filler left out.
    std::string read_until(const std::string& until, std::chrono::milliseconds limit) const {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.find(until) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{read_end->get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char chunk[8192];
            const ssize_t n = read(read_end->get(), chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] != '#') {
                    text += chunk[i];
                }
            }
        }
        return text;
    }
    std::unique_ptr<OwnedFd> read_end, write_end;
    std::size_t filled = 0;
};

EventLine numbered(int n) {
    std::string serial = std::to_string(n);
    serial.insert(serial.begin(), 'S');
    return {"1-1", serial, "started", {"updater"}};
}

// The output stuck: pushes return at once, the bound keeps three lines (and
// the one the writer holds), the rest are dropped. Once the output is read,
// the kept lines come in order, then one count of the dropped, then what was
// pushed after.
TEST(OutputQueue, NeverWaitsOnTheOutputAndCountsWhatTheBoundDropped) {
    for (const bool by_bytes : {false, true}) {
        SCOPED_TRACE(by_bytes ? "bound by bytes" : "bound by lines");
        const FullPipe pipe;
        ASSERT_GT(pipe.filled, 0u);
        const std::size_t line_size = format_event(numbered(0), {}).size();
        const OutputQueue::Bounds bounds =
            by_bytes ? OutputQueue::Bounds{1000, 3 * line_size} : OutputQueue::Bounds{3, 1 << 20};
        OutputQueue queue(pipe.write_end->get(), nullptr, bounds, 5s);
        int kept = 0;
        for (int n = 0; n < 10; ++n) {
            kept += queue.push(numbered(n)) ? 1 : 0;
        }
        // 3 queued, and the first when the writer had taken it already.
        EXPECT_TRUE(kept == 3 || kept == 4) << kept;
        EXPECT_EQ(queue.dropped(), static_cast<std::size_t>(10 - kept));
        EXPECT_FALSE(queue.drain(100ms));  // the output takes nothing

        const std::string out =
            pipe.read_until("\tlines dropped\t" + std::to_string(10 - kept) + "\n", 10s);
        EXPECT_TRUE(queue.drain(10s));
        EXPECT_TRUE(queue.push({"1-1", "after", "started", {"updater"}}));
        const std::string rest = pipe.read_until("\tafter\t", 10s);
        const std::vector<Fields> lines = event_lines(out + rest);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kept + 2)) << out << rest;
        for (int n = 0; n < kept; ++n) {
            EXPECT_EQ(lines[n][2], numbered(n).serial);
        }
        EXPECT_EQ(Fields(lines[kept].begin() + 1, lines[kept].end()),
                  (Fields{"-", "-", "lines dropped", std::to_string(10 - kept)}));
        EXPECT_EQ(lines[kept + 1][2], "after");
        EXPECT_EQ(queue.dropped(), static_cast<std::size_t>(10 - kept));
    }
}

// An output that never takes its line: the queue's end gives up after its
// last words' time, its writer cut off in the middle of its write.
TEST(OutputQueue, ItsEndIsBoundedWhateverTheOutputDoes) {
    const FullPipe pipe;
    const auto start = std::chrono::steady_clock::now();
    {
        OutputQueue queue(pipe.write_end->get(), nullptr, {}, 300ms);
        for (int n = 0; n < 100; ++n) {
            queue.push(numbered(n));
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("the end of a queue on a stuck output took %.3f s\n",
                std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 10s);
    EXPECT_EQ(pipe.read_until("\t", 200ms), "");  // nothing half-written went after
}

}  // namespace
}  // namespace fwu::test
