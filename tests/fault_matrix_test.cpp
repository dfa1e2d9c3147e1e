// Every reply the real program awaits in a whole run, spoiled in each way a
// device can spoil it: the run must end with the failing step's text on the
// fatal line, status 1, nothing sent after the failing step, and the port
// let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "image/embedded.h"
#include "support/expected_wire.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using M = Misbehaviour;
using Clock = std::chrono::steady_clock;

const char* const no_answer = "Serial communcation error (received no answer) !!!";
const char* const wrong_answer = "Serial communcation error (received wrong answer) !!!";

struct Reply {
    const char* name;
    Program program;  // the program the device runs when the reply is due
    Await at;
    int section = -1;
    int packet = -1;
};

// How long the tool waits for each reply.
std::chrono::milliseconds limit(Await at) {
    switch (at) {
        case Await::start_ack:
            return 5000ms;
        case Await::packet_ack:
        case Await::mac_ack:
        case Await::finish_ack:
            return 500ms;
        default:
            return 1000ms;  // prompt, echo, hello
    }
}

// The awaited replies of a run; packets early and late in each section.
const Reply replies[] = {
    {"Prompt", Program::main_app, Await::prompt},
    {"Echo", Program::main_app, Await::self_update_echo},
    {"Hello", Program::updater, Await::updater_hello_reply},
    {"FwupdaterStart", Program::main_app, Await::start_ack, 0},
    {"FwupdaterFirstPacket", Program::main_app, Await::packet_ack, 0, 0},
    {"FwupdaterLastPacket", Program::main_app, Await::packet_ack, 0, 38},
    {"FwupdaterMac", Program::main_app, Await::mac_ack, 0},
    {"MainCodeStart", Program::updater, Await::start_ack, 1},
    {"MainCodeFirstPacket", Program::updater, Await::packet_ack, 1, 0},
    {"MainCodeLastPacket", Program::updater, Await::packet_ack, 1, 179},
    {"MainCodeMac", Program::updater, Await::mac_ack, 1},
    {"FpgaCoreStart", Program::updater, Await::start_ack, 2},
    {"FpgaCoreFirstPacket", Program::updater, Await::packet_ack, 2, 0},
    {"FpgaCoreLastPacket", Program::updater, Await::packet_ack, 2, 195},
    {"FpgaCoreMac", Program::updater, Await::mac_ack, 2},
    {"Finish", Program::updater, Await::finish_ack},
};

const M::Kind faults[] = {M::silent, M::wrong_byte, M::short_answer, M::vanish};

struct Cell {
    Reply reply;
    M::Kind fault;
};

std::string cell_name(const Cell& cell) {
    static const char* const fault_names[] = {"Silent", "WrongByte", "Short", "InPieces",
                                              "Late",   "Extra",     "Vanish"};
    return std::string(cell.reply.name) + fault_names[cell.fault];
}

void PrintTo(const Cell& cell, std::ostream* os) {
    *os << cell_name(cell);
}

std::vector<Cell> all_cells() {
    std::vector<Cell> cells;
    for (const Reply& reply : replies) {
        for (M::Kind fault : faults) {
            cells.push_back({reply, fault});
        }
    }
    return cells;
}

// The text the run must end with. A multi-byte opening answer that is not
// there in full is a wrong answer; a missing acknowledgement is no answer.
const char* expected_error(const Cell& cell) {
    if (cell.reply.at == Await::self_update_echo || cell.reply.at == Await::updater_hello_reply) {
        return wrong_answer;
    }
    return cell.fault == M::wrong_byte ? wrong_answer : no_answer;
}

bool matches(const WireStep& step, const Reply& reply) {
    return step.awaits == reply.at && step.section == reply.section &&
           (reply.packet < 0 || step.packet == reply.packet);
}

// Bytes still waiting on the master side: sent, but never read by the device.
Bytes leftover(int master) {
    Bytes rest;
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    Byte buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) {
        rest.insert(rest.end(), buffer, buffer + n);
    }
    fcntl(master, F_SETFL, flags);
    return rest;
}

// Nobody holds the tty any more: the master sees a hang-up.
bool port_released(int master) {
    pollfd fd{master, 0, 0};
    return poll(&fd, 1, 0) >= 0 && (fd.revents & POLLHUP) != 0;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, RunEndsAtTheFailingStep) {
    const Cell& cell = GetParam();
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const FirmWare fw = *parse_firmware(embedded_image(), quiet);
    std::fclose(quiet);

    MockedMachine machine;
    const std::string path = machine.add_usb_serial("ttyACM0", "0483", "5740");
    const int master = machine.master_fd(path);
    SimConfig config;
    config.program = cell.reply.program;
    config.expected = fw;
    config.misbehaviours = {{.at = cell.reply.at,
                             .section = cell.reply.section,
                             .packet = cell.reply.packet,
                             // The first prompt is drained; the second one counts.
                             .occurrence = cell.reply.at == Await::prompt ? 2 : 1,
                             .kind = cell.fault}};
    // Gone from the port list, so that the reopen after the time-out fails.
    config.on_vanish = [&machine] { machine.hide("ttyACM0"); };
    // When the device kept silent, and when the tool then let go of the port.
    std::mutex times_mutex;
    std::condition_variable let_go_seen;
    std::optional<Clock::time_point> silenced, let_go;
    config.on_event = [&](const std::string& event) {
        std::lock_guard guard(times_mutex);
        if (event.rfind("misbehave silent", 0) == 0) {
            silenced = Clock::now();
        } else if (event == "port closed" && silenced && !let_go) {
            let_go = Clock::now();
            let_go_seen.notify_all();
        }
    };
    SimDevice device(master, std::move(config));

    const auto result = run_process({FWU_PROGRAM}, 60s, machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    if (cell.fault == M::silent) {
        // The program has ended, so the port is closed for good; the device
        // sees that when it next looks, which a busy machine may delay.
        std::unique_lock guard(times_mutex);
        let_go_seen.wait_for(guard, 10s, [&] { return let_go.has_value(); });
    }
    // What the device has not read by now is read from the master below.
    device.stop();
    Bytes received = device.received();
    const Bytes rest = leftover(master);
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_TRUE(port_released(master));

    const auto steps =
        cell.reply.program == Program::main_app ? main_app_visit(fw) : updater_visit(fw);
    std::size_t failing = 0;
    while (failing < steps.size() && !matches(steps[failing], cell.reply)) {
        ++failing;
    }
    ASSERT_LT(failing, steps.size());
    EXPECT_EQ(received, wire_bytes(steps, failing + 1)) << "bytes sent past the failing step";

    if (cell.fault == M::silent) {
        // The tool waited its time-out for this reply, not another one's
        // (0.5 s, 1 s and 5 s are told apart). Both moments are taken on the
        // device's thread, which a busy machine may hold up at either: the
        // silence noted late shortens the wait seen, the close noted late
        // lengthens it (by the tool's 100 ms before its reopen and more when
        // the device misses that close and sees only the one at the end).
        std::lock_guard guard(times_mutex);
        ASSERT_TRUE(silenced && let_go);
        const auto waited = *let_go - *silenced;
        EXPECT_GE(waited, limit(cell.reply.at) - 250ms);
        EXPECT_LE(waited, limit(cell.reply.at) + 350ms);
    }

    if (cell.reply.at == Await::prompt) {
        // The candidate is skipped silently, and there is no other.
        EXPECT_EQ(result.out,
                  "firmware leng: 211240B\nFound port: /dev/ttyACM0\n"
                  "can't find correct communication port\n");
        EXPECT_EQ(result.err, "");
        return;
    }
    const std::string visit = cell.reply.program == Program::main_app ? "main app" : "updater";
    EXPECT_EQ(result.out.rfind("firmware leng: 211240B\nFound port: /dev/ttyACM0\nport: "
                               "/dev/ttyACM0 - " +
                                   visit + "\n",
                               0),
              0u)
        << result.out;
    EXPECT_EQ(result.out.find("unable"), std::string::npos);
    const std::regex fatal(
        std::string(R"((^|[.\n])\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )") +
        std::regex_replace(expected_error(cell), std::regex(R"([()!])"), R"(\$&)") + "\n$");
    EXPECT_TRUE(std::regex_search(result.err, fatal)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(all_cells()),
                         [](const auto& info) { return cell_name(info.param); });

}  // namespace
}  // namespace fwu::test
