// The real program, unmodified, against a simulated device that it finds
// through libudev on a mocked machine and talks to over termios.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/catalogue.h"
#include "support/expected_output.h"
#include "support/expected_wire.h"
#include "support/far_zone.h"
#include "support/mocked_device.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;
using M = Misbehaviour;

// The device ends up back in its main application after `restarts` restarts.
bool settles_in_main_app(const SimDevice& device, int restarts) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (device.restarts() == restarts && device.program() == Program::main_app) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A machine with the device plugged in, the device restarting between visits
// as a real one does: off the port list for a while, then back.
class Bench {
  public:
    explicit Bench(Program program, std::vector<Misbehaviour> misbehaviours = {},
                   std::function<void(const std::string&)> on_event = {}) {
        path = machine.add_usb_serial("ttyACM0", "0483", "5740");
        SimConfig config =
            restarting_device(machine, "ttyACM0", program, fw, std::move(misbehaviours));
        config.on_event = std::move(on_event);
        device = std::make_unique<SimDevice>(machine.master_fd(path), std::move(config));
    }

    ProcessResult run(std::chrono::milliseconds limit = 60s,
                      const std::vector<std::string>& extra_env = {}) {
        auto env = machine.child_env();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return run_process({FWU_PROGRAM}, limit, env);
    }

    const FirmWare fw = carried_firmware();
    MockedMachine machine;
    std::string path;
    std::unique_ptr<SimDevice> device;
};

// A complete run: the visits the device needs from where it starts, each
// announced, sent and received byte for byte.
struct CompleteRun {
    const char* name;
    Program start;
    std::vector<Visit> visits;
};

void PrintTo(const CompleteRun& c, std::ostream* os) {
    *os << c.name;
}

class CompleteRuns : public ::testing::TestWithParam<CompleteRun> {};

TEST_P(CompleteRuns, UpdateTheWholeImage) {
    Bench bench(GetParam().start);
    const auto result = bench.run();
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);

    const ExpectedRun expect = expected_run(bench.fw, GetParam().visits, bench.path);
    EXPECT_EQ(without_found_lines(result.out, bench.path), expect.out);
    EXPECT_EQ(result.err, expect.err);
    EXPECT_EQ(bench.device->received(), expect.wire);
    EXPECT_FALSE(bench.device->violated());
    EXPECT_TRUE(settles_in_main_app(*bench.device, static_cast<int>(GetParam().visits.size())));
}

INSTANTIATE_TEST_SUITE_P(BlackBox, CompleteRuns,
                         ::testing::Values(CompleteRun{"FromTheMainApplication",
                                                       Program::main_app,
                                                       {Visit::main_app, Visit::updater}},
                                           CompleteRun{"FromTheUpdater",
                                                       Program::updater,
                                                       {Visit::updater, Visit::main_app,
                                                        Visit::switch_only}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The line of stdout that announces what the device has just received, or ""
// for events no line announces.
std::string line_announcing(const std::string& event) {
    static const std::string sections[] = {"fwupdater", "main code", "fpga core"};
    if (event.rfind("prompt ", 0) == 0) {
        return "Found port: /dev/ttyACM0\n";
    }
    if (event == "echo") {
        return "port: /dev/ttyACM0 - main app\n";
    }
    if (event == "hello") {
        return "port: /dev/ttyACM0 - updater\n";
    }
    for (const char* step : {"start ", "mac "}) {
        if (event.rfind(step, 0) == 0) {
            const std::string& section = sections[std::stoi(event.substr(std::strlen(step)))];
            return "Sending " + section + (step[0] == 's' ? " data\n" : " hmac\n");
        }
    }
    return "";
}

// Standard output is written as it goes, not at exit: whoever reads it
// through a pipe (a line controller, a log collector) sees each line while
// its action is under way. Whenever the device receives a probe's request,
// the first byte of a cycle, a section's start code or a MAC, the line that
// announces it is already the last on the program's stdout.
TEST(BlackBox, EachLineIsOutWhileItsActionIsUnderWay) {
    OutputPipe out;
    std::mutex mutex;
    int seen = 0;
    std::vector<std::string> late;
    Bench bench(Program::main_app, {}, [&](const std::string& event) {
        const std::string line = line_announcing(event);
        if (line.empty()) {
            return;
        }
        const std::string so_far = out.so_far();
        std::lock_guard guard(mutex);
        ++seen;
        if (!so_far.ends_with(line)) {
            late.push_back(event + ": stdout so far \"" + so_far + "\"");
        }
    });
    Process program({FWU_PROGRAM}, bench.machine.child_env(), Output::capture, &out);
    const auto result = program.wait(60s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(without_found_lines(out.so_far(), bench.path),
              expected_run(bench.fw, {Visit::main_app, Visit::updater}, bench.path).out);
    std::lock_guard guard(mutex);
    // Two probes of two requests, the echo, the hello, and each of three
    // sections' start code and MAC.
    EXPECT_EQ(seen, 4 + 2 + 6);
    EXPECT_EQ(late, std::vector<std::string>{});
}

// Run in a zone 5 h 45 min east of UTC: the line's stamp is that zone's time
// of the failure.
TEST(BlackBox, FailedCycleEndsWithTheFatalLine) {
    Bench bench(Program::updater,
                {{.at = Await::packet_ack, .section = 1, .packet = 5, .kind = M::silent}});
    const std::time_t before = std::time(nullptr);
    const auto result = bench.run(60s, {std::string("TZ=") + far_zone});
    const std::time_t after = std::time(nullptr);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "firmware leng: 211240B\n"
              "Found port: /dev/ttyACM0\n"
              "port: /dev/ttyACM0 - updater\n"
              "Sending main code data\n");
    std::smatch line;
    EXPECT_TRUE(std::regex_match(result.err, line,
                                 std::regex(R"(\.{6}(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) Serial )"
                                            R"(communcation error \(received no answer\) !!!\n)")))
        << result.err;
    EXPECT_TRUE(far_zone_stamp_within(line.str(1), before, after))
        << "not " << far_zone << " time: " << result.err;

    // Nothing after the sixth packet: no retry, no MAC, no further pass.
    // The probe, the hello, the start code and six packets.
    const Bytes expect = wire_bytes(updater_visit(bench.fw), 2 + 1 + 1 + 6);
    EXPECT_EQ(bench.device->received(), expect);
}

// A second instance, as root too, must not get at a port that a running
// update holds: it announces the port, cannot open it, and finds no device.
TEST(BlackBox, SecondInstanceKeepsOffAHeldPort) {
    // The first instance waits 4 s for the start of the section to be
    // acknowledged, holding the port meanwhile.
    Bench bench(Program::main_app, {{.at = Await::start_ack, .kind = M::late, .delay = 4000ms}});
    Process first({FWU_PROGRAM}, bench.machine.child_env());
    ASSERT_TRUE(bench.device->wait_for_event("echo", 10s));

    // The first run holds the device's socket: the second passes it over
    // without a look.
    const auto second = run_process({FWU_PROGRAM}, 30s, bench.machine.child_env());
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "firmware leng: 211240B\ncan't find correct communication port\n");

    const auto result = first.wait(60s);
    EXPECT_EQ(result.exit_status, 0);
    // The device saw one run only, undisturbed.
    Bytes expect = wire_bytes(main_app_visit(bench.fw));
    append(expect, wire_bytes(updater_visit(bench.fw)));
    EXPECT_EQ(bench.device->received(), expect);
}

// The verdict on the carried image depends on nothing of the machine: a
// cryptographic library's configuration, which a FIPS policy would set, is
// none of the tool's business. Each case: what OPENSSL_CONF names.
struct ForeignConfig {
    const char* name;
    const char* contents;  // nullptr: the file does not exist
};

void PrintTo(const ForeignConfig& c, std::ostream* os) {
    *os << c.name;
}

class ImageCheck : public ::testing::TestWithParam<ForeignConfig> {};

TEST_P(ImageCheck, IgnoresTheMachinesCryptoConfiguration) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("fwu-conf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto conf = dir / "openssl.cnf";
    if (GetParam().contents != nullptr) {
        std::ofstream(conf) << GetParam().contents;
    }
    MockedMachine machine;  // no device: the run ends after its first pass
    auto env = machine.child_env();
    env.push_back("OPENSSL_CONF=" + conf.string());
    const auto result = run_process({FWU_PROGRAM}, 30s, env);
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "firmware leng: 211240B\ncan't find correct communication port\n");
}

INSTANTIATE_TEST_SUITE_P(BlackBox, ImageCheck,
                         ::testing::Values(ForeignConfig{"FipsOnly",
                                                         "openssl_conf = openssl_init\n"
                                                         "[openssl_init]\n"
                                                         "alg_section = evp_properties\n"
                                                         "[evp_properties]\n"
                                                         "default_properties = fips=yes\n"},
                                           ForeignConfig{"Missing", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlackBox, NoDeviceAtAll) {
    MockedMachine machine;
    machine.add_plain_serial("ttyS0");
    machine.add_usb_serial("ttyUSB0", "0403", "6001");  // some other USB serial adapter
    const auto result = run_process({FWU_PROGRAM}, 30s, machine.child_env());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "firmware leng: 211240B\ncan't find correct communication port\n");
    EXPECT_EQ(result.err, "");
    EXPECT_GE(result.elapsed, 5s);
}

}  // namespace
}  // namespace fwu::test
