// The real station with --http, on the mocked machine, under the descriptor
// limit a service gets (1,024), while far more clients than that flood its
// board: the station goes on taking units, the board answers once the flood
// is over, a scrape is answered beside every event stream it allows, and the
// station ends at once on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "owned_fd.h"
#include "support/process.h"
#include "support/station_bench.h"
#include "support/station_events.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:`port`; null when it could not be made.
std::unique_ptr<OwnedFd> connect_to(int port) {
    auto fd = std::make_unique<OwnedFd>(test_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd->get() < 0 ||
        connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return nullptr;
    }
    return fd;
}

// The status line's code of the answer to `request` on `fd`; 0 for none
// within `limit`.
int status_of(const std::unique_ptr<OwnedFd>& connection, const std::string& request,
              std::chrono::milliseconds limit) {
    if (!connection) {
        return 0;
    }
    const OwnedFd& fd = *connection;
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return 0;
    }
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (got.find("\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

TEST(BoardUnderAFlood, TheStationGoesOnAndTheBoardComesBack) {
    // This process holds the flood's ends: more than the station may.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 2048) {
        GTEST_SKIP() << "this process may not open 2,048 descriptors";
    }
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

    Bench bench;
    const std::string wrapper = bench.machine.root_dir() + "/at-1024";
    std::ofstream(wrapper) << "#!/bin/sh\nulimit -n 1024 || exit 99\nexec \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    bench.start({"--watch", "--http", "127.0.0.1:0"}, {}, wrapper.c_str());
    const std::optional<std::string> url = bench.board_url();
    ASSERT_TRUE(url) << bench.station->err_so_far();
    const int port = std::stoi(url->substr(url->rfind(':') + 1));

    // 1,500 connections open that send nothing, the oldest replaced by new
    // ones all the time.
    std::atomic<bool> flooding{true};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::deque<std::unique_ptr<OwnedFd>> open;
        while (flooding) {
            std::unique_ptr<OwnedFd> fd = connect_to(port);
            if (fd) {
                open.push_back(std::move(fd));
                ++opened;
            }
            if (open.size() >= 1500) {
                open.pop_front();
            }
        }
    });
    while (opened < 1500) {
        std::this_thread::sleep_for(10ms);
    }
    bench.attach("ttyACM0", "F1", Program::main_app);
    bench.machine.uevent("ttyACM0", "add");
    const bool updated = bench.wait_for("updated", "1-1", 1, 90s);
    flooding = false;
    flood.join();
    ASSERT_TRUE(updated) << "no run during the flood:\n"
                         << bench.out.so_far() << bench.station->err_so_far();
    EXPECT_EQ(events_of(bench.out.so_far(), "started", "1-1").size(), 1u) << bench.out.so_far();

    // Its tile, once the flood's connections are gone.
    httplib::Client board("127.0.0.1", port);
    board.set_read_timeout(5s);
    std::string body;
    for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
        const auto answer = board.Get("/api/sockets");
        if (answer && answer->status == 200) {
            body = answer->body;
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(body.find(R"("state":"updated")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("serial":"F1")"), std::string::npos) << body;

    // More event streams than allowed: the ones over get 503, a scrape 200.
    std::vector<std::unique_ptr<OwnedFd>> streams;
    int served = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        streams.push_back(connect_to(port));
        const int status = status_of(streams.back(), "GET /events HTTP/1.1\r\nHost: b\r\n\r\n", 5s);
        served += status == 200;
        refused += status == 503;
    }
    EXPECT_EQ(served, 32);
    EXPECT_EQ(refused, 8);
    const auto scrape = connect_to(port);
    EXPECT_EQ(status_of(scrape, "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n", 5s), 200);

    const auto stop = Clock::now();
    bench.signal(SIGTERM);
    const ProcessResult result = bench.station->wait(30s);
    EXPECT_LT(Clock::now() - stop, 5s) << "the station took long to end with streams open";
    EXPECT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace
}  // namespace fwu::test
