// Several devices on one host, through the kernel's real USB serial driver in
// the test guest (tests/guest): each simulated device serves a gadget of its
// own on a USB bus of its own, so that gadget N is at USB path (N+1)-1. The
// ttyACM number a device's port gets depends on the order of plugs and on
// what is held open, so each device's names are taken from its own plugs.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_output.h"
#include "support/process.h"
#include "support/sim_device.h"
#include "support/usb_gadget.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

struct Device {
    Program start;
    const GadgetPort* port;  // owned by sim
    std::unique_ptr<SimDevice> sim;

    // The visits a complete update makes from where the device started.
    std::vector<Visit> visits() const {
        if (start == Program::main_app) {
            return {Visit::main_app, Visit::updater};
        }
        return {Visit::updater, Visit::main_app, Visit::switch_only};
    }
};

// Devices on gadgets 0, 1, ..., each started in its program, plugged in and
// listed one after the other (so the first is ttyACM0, the second ttyACM1)
// before any program starts. At the end each is pulled out and its port
// gone, so that the next case finds the names free.
class Attached {
  public:
    explicit Attached(const std::vector<Program>& starts) {
        for (int i = 0; i < static_cast<int>(starts.size()); ++i) {
            SimConfig config;
            config.program = starts[i];
            config.expected = fw;
            // Longer than the program's 1 s pause between passes, with a
            // margin, so that a pass falls in each restart: while one device
            // is away, a run's pass sees only the others.
            config.restart_time = 1200ms;
            auto transport = std::make_unique<GadgetPort>(i);
            const GadgetPort* port = transport.get();
            auto sim = std::make_unique<SimDevice>(std::move(transport), std::move(config));
            const bool listed = wait_until([&] { return !plugged_names(*sim).empty(); }, 20s) &&
                                plugged_names(*sim)[0].rfind("ttyACM", 0) == 0;
            if (!listed) {
                ADD_FAILURE() << "gadget " << i
                              << " is not listed: " << testing::PrintToString(sim->events());
            }
            devices.push_back({starts[i], port, std::move(sim)});
        }
    }
    ~Attached() {
        for (auto& d : devices) {
            const int gadget = d.port->gadget();  // the port goes with the stop
            d.sim->stop();
            gadget::host_port_gone(gadget, 10s);
        }
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    // The device whose port was named `node` ("/dev/ttyACM0") at its first
    // plug; nullptr when none.
    const Device* first_named(const std::string& node) const {
        for (const auto& d : devices) {
            if ("/dev/" + plugged_names(*d.sim).at(0) == node) {
                return &d;
            }
        }
        return nullptr;
    }

    const FirmWare fw = carried_firmware();
    std::vector<Device> devices;
};

// The node of the first "port: <node> - ..." line of a run's output.
std::string first_visited(const std::string& out) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("port: ", 0) == 0) {
            return line.substr(6, line.find(" - ") - 6);
        }
    }
    return {};
}

// `result` is the complete update of `device` alone: every visit announced
// on the name the device's port had at that plug (visit k at plug k), every
// "Found port" line naming one of the device's names, the dots, and the
// device's bytes, those of one run and nothing else.
void expect_updated(const ProcessResult& result, const Device& device, const FirmWare& fw) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<Visit> visits = device.visits();
    // The device ends in its main application; its last plug follows the run.
    EXPECT_TRUE(wait_until(
        [&] {
            return device.sim->restarts() == static_cast<int>(visits.size()) &&
                   device.sim->program() == Program::main_app;
        },
        20s));
    const std::vector<std::string> names = plugged_names(*device.sim);
    ASSERT_EQ(names.size(), visits.size() + 1) << testing::PrintToString(names);

    ExpectedRun expect = expected_run(fw, {}, "");
    const std::size_t header = expect.out.size();
    for (std::size_t k = 0; k < visits.size(); ++k) {
        const ExpectedRun visit = expected_run(fw, {visits[k]}, "/dev/" + names[k]);
        expect.out += visit.out.substr(header);
        expect.err += visit.err;
        append(expect.wire, visit.wire);
    }
    std::string out;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Found port: /dev/", 0) == 0) {
            EXPECT_TRUE(std::find(names.begin(), names.end(), line.substr(17)) != names.end())
                << line << ": not the device's port";
        } else {
            out += line + "\n";
        }
    }
    EXPECT_EQ(out, expect.out);
    EXPECT_EQ(result.err, expect.err);
    EXPECT_EQ(device.sim->received(), expect.wire);
    EXPECT_FALSE(device.sim->violated());
}

// A device no run was meant to touch: its port never opened, not one byte.
void expect_untouched(const Device& device) {
    EXPECT_EQ(device.port->host_opens(), 0) << "gadget " << device.port->gadget();
    EXPECT_EQ(device.sim->received(), Bytes{}) << "gadget " << device.port->gadget();
    EXPECT_EQ(device.sim->restarts(), 0) << "gadget " << device.port->gadget();
}

// Runs started together, each with its arguments, against devices on the
// first gadgets. A run stays with the device it began with: it completes
// that device, through its restarts and re-enumerations, and leaves every
// other one alone, whether it chose the device itself (no option: the first
// it visits) or was given its USB path.
struct ManyDevices {
    const char* name;
    std::vector<Program> devices;  // on gadgets 0, 1, ...
    std::vector<std::vector<std::string>> runs;
    // Per run, the gadget it updates; -1: the first device it visits.
    std::vector<int> updates;
};

void PrintTo(const ManyDevices& c, std::ostream* os) {
    *os << c.name;
}

class ManyDevicesRuns : public ::testing::TestWithParam<ManyDevices> {};

TEST_P(ManyDevicesRuns, EachRunUpdatesItsDeviceAlone) {
    const ManyDevices& c = GetParam();
    Attached attached(c.devices);
    std::vector<std::unique_ptr<Process>> runs;
    for (const auto& args : c.runs) {
        std::vector<std::string> argv{FWU_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        runs.push_back(std::make_unique<Process>(argv));
    }
    std::vector<const Device*> updated;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const ProcessResult result = runs[r]->wait(120s);
        const Device* device = c.updates[r] >= 0 ? &attached.devices.at(c.updates[r])
                                                 : attached.first_named(first_visited(result.out));
        ASSERT_NE(device, nullptr) << "run " << r << " visited no device:\n" << result.out;
        SCOPED_TRACE("run " + std::to_string(r) + ", gadget " +
                     std::to_string(device->port->gadget()));
        expect_updated(result, *device, attached.fw);
        updated.push_back(device);
    }
    for (const auto& d : attached.devices) {
        if (std::find(updated.begin(), updated.end(), &d) == updated.end()) {
            expect_untouched(d);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    RealDriver, ManyDevicesRuns,
    ::testing::Values(
        ManyDevices{
            "BothInTheMainApplicationOneRun", {Program::main_app, Program::main_app}, {{}}, {-1}},
        ManyDevices{
            "TheOtherInItsUpdaterOneRun", {Program::main_app, Program::updater}, {{}}, {-1}},
        ManyDevices{"TwoRunsInParallelEachOnItsPath",
                    {Program::main_app, Program::updater},
                    {{"--usb-path", "1-1"}, {"--usb-path", "2-1"}},
                    {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The list names each attached device's port, USB path and serial number,
// and opens neither port.
TEST(RealDriver, ManyDevicesListShowsEachAndOpensNone) {
    Attached attached({Program::main_app, Program::main_app});
    const auto result = run_process({FWU_PROGRAM, "--list"}, 30s);
    EXPECT_EQ(result.exit_status, 0);
    const auto node = [&](int i) { return "/dev/" + plugged_names(*attached.devices[i].sim)[0]; };
    EXPECT_EQ(result.out, node(0) + "\t1-1\tFWU-TEST-0001\n" + node(1) + "\t2-1\tFWU-TEST-0002\n");
    EXPECT_EQ(result.err, "");
    for (const auto& d : attached.devices) {
        expect_untouched(d);
    }
}

}  // namespace
}  // namespace fwu::test
