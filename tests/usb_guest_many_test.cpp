// Several devices on one host, through the kernel's real USB serial driver in
// the test guest (tests/guest): each simulated device serves a gadget of its
// own on a USB bus of its own, so that gadget N is at USB path (N+1)-1. The
// ttyACM number a device's port gets depends on the order of plugs and on
// what is held open, so each device's names are taken from its own plugs.
//
// Only in that guest, as root: scripts/test-real-driver builds and runs it.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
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

// A device started in `start` that expects `fw`.
SimConfig device_config(Program start, const FirmWare& fw) {
    SimConfig config;
    config.program = start;
    config.expected = fw;
    // Longer than the program's 1 s pause between passes, with a margin, so
    // that a pass falls in each restart: while one device is away, a run's
    // pass sees only the others.
    config.restart_time = 1200ms;
    return config;
}

// Devices on gadgets 0, 1, ..., each started in its program, plugged in and
// listed one after the other (so the first is ttyACM0, the second ttyACM1)
// before any program starts. At the end each is pulled out and its port
// gone, so that the next case finds the names free.
class Attached {
  public:
    explicit Attached(const std::vector<Program>& starts) {
        for (int i = 0; i < static_cast<int>(starts.size()); ++i) {
            auto transport = std::make_unique<GadgetPort>(i);
            const GadgetPort* port = transport.get();
            auto sim =
                std::make_unique<SimDevice>(std::move(transport), device_config(starts[i], fw));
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

// The record `file` holds after one run that updated `device`: one line,
// each of its fields as the guest has it. The device's USB path and serial
// number are read from sysfs; its node is one its port had; the version and
// the image's MD5 sum are what the program's --version says.
void expect_recorded(const std::string& file, const Device& device) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << file << ": " << testing::PrintToString(lines);
    const auto record = nlohmann::json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(record.is_object()) << "not a JSON object: " << lines[0];
    const std::set<std::string> fields{
        "start",  "end",    "usb_path", "serial", "node",  "version", "image_md5",     "stages",
        "passes", "result", "message",  "stage",  "again", "retry",   "returned_after"};
    std::set<std::string> present;
    for (const auto& [name, value] : record.items()) {
        present.insert(name);
    }
    ASSERT_EQ(present, fields);
    const auto text = [&](const char* name) {
        return record[name].is_string() ? record[name].get<std::string>() : record[name].dump();
    };

    const std::string usb_path = gadget::usb_path(device.port->gadget());
    EXPECT_EQ(text("usb_path"), usb_path);
    EXPECT_EQ(usb_attribute(usb_path, "idVendor"), "0483");
    const std::string serial = usb_attribute(usb_path, "serial");
    EXPECT_EQ(serial, "FWU-TEST-000" + std::to_string(device.port->gadget() + 1));
    EXPECT_EQ(text("serial"), serial);
    const std::string node = text("node");
    const auto names = plugged_names(*device.sim);
    EXPECT_TRUE(node.rfind("/dev/", 0) == 0 &&
                std::find(names.begin(), names.end(), node.substr(5)) != names.end())
        << "node " << node << ", the port's names " << testing::PrintToString(names);

    const ProcessResult version = run_process({FWU_PROGRAM, "--version"}, 10s);
    std::smatch said;
    ASSERT_TRUE(std::regex_search(
        version.out, said,
        std::regex("^firmware_updater (\\S+)\nimage: \\d+ bytes, MD5 ([0-9a-f]{32})\n")))
        << version.out;
    EXPECT_EQ(text("version"), said[1].str());
    EXPECT_EQ(text("image_md5"), said[2].str());

    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))");
    EXPECT_TRUE(std::regex_match(text("start"), rfc3339)) << text("start");
    EXPECT_TRUE(std::regex_match(text("end"), rfc3339)) << text("end");
    EXPECT_LE(text("start"), text("end"));  // one offset: the guest's clock is on UTC
    EXPECT_EQ(record["stages"], nlohmann::json::array({"firmware_updater", "main_code_fpga_core"}));
    // A pass a visit, and a few that find the device away while it restarts
    // (a restart takes under 20 s, a pass a second at least).
    const auto visits = static_cast<int>(device.visits().size());
    EXPECT_TRUE(record["passes"].is_number_integer() && record["passes"] >= visits &&
                record["passes"] <= 21 * visits)
        << "passes " << record["passes"];
    EXPECT_EQ(text("result"), "updated");
    EXPECT_EQ(text("message"), "");
    EXPECT_TRUE(record["stage"].is_null()) << record["stage"];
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
    // Each run records itself with --record in a file of its own.
    bool recorded = false;
};

void PrintTo(const ManyDevices& c, std::ostream* os) {
    *os << c.name;
}

class ManyDevicesRuns : public ::testing::TestWithParam<ManyDevices> {};

TEST_P(ManyDevicesRuns, EachRunUpdatesItsDeviceAlone) {
    const ManyDevices& c = GetParam();
    Attached attached(c.devices);
    std::vector<std::unique_ptr<Process>> runs;
    std::vector<std::string> records;
    for (const auto& args : c.runs) {
        std::vector<std::string> argv{FWU_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        if (c.recorded) {
            records.push_back("/tmp/record-" + std::to_string(records.size()));
            std::remove(records.back().c_str());
            argv.insert(argv.end(), {"--record", records.back()});
        }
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
        EXPECT_TRUE(std::find(updated.begin(), updated.end(), device) == updated.end())
            << "updated by an earlier run too";
        updated.push_back(device);
        if (c.recorded) {
            expect_recorded(records[r], *device);
        }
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
                    {0, 1}},
        // Neither run is told which device: each keeps off the USB socket
        // the other holds, so each completes a device of its own.
        ManyDevices{"TwoRunsAtOnceEachFindsItsOwn",
                    {Program::main_app, Program::main_app},
                    {{}, {}},
                    {-1, -1},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run given a USB path holds its socket for the whole run, also while its
// device is away restarting and no port of it is open. A second run given the
// same path and started then names the holder and ends at once, status 1:
// it makes no pass, so it cannot meet the device when it is back. The first
// run completes the device undisturbed.
TEST(RealDriver, ASecondRunOnAHeldPathEndsAtOnce) {
    Attached attached({Program::main_app});
    const Device& device = attached.devices[0];
    Process first({FWU_PROGRAM, "--usb-path", "1-1"});
    ASSERT_TRUE(device.sim->wait_for_event("restart updater", 60s));
    const ProcessResult second = run_process({FWU_PROGRAM, "--usb-path", "1-1"}, 30s);
    const bool still_away = !device.sim->wait_for_event("back updater", 0ms);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "firmware_updater: USB path 1-1 is being updated by process " +
                              std::to_string(first.pid()) + "\n");
    // Sooner than the pause that ends every pass.
    EXPECT_LT(second.elapsed, 1000ms);
    EXPECT_TRUE(still_away) << "the device came back before the second run ended";
    expect_updated(first.wait(60s), device, attached.fw);
}

// The run's device pulled out while the run pauses to reopen its port in the
// drain before its first prompt request, and another device of the same kind
// plugged in meanwhile, listed under the name the run reopens (ttyACM0, the
// lowest free number). That node is not on the run's USB path: the reopen
// counts as a port that does not open, and the other device gets not one
// byte, where the prompt request would have come next. Its device never
// answered, so the run ends as one that found none.
//
// The run is held still (SIGSTOP) from the drain's close until the other
// device is listed; that changes no step of the program, only how long its
// pause lasts.
TEST(RealDriver, AReopenMeetsAnotherDeviceUnderThePortsName) {
    const FirmWare fw = carried_firmware();
    auto first = std::make_unique<SimDevice>(std::make_unique<GadgetPort>(0),
                                             device_config(Program::main_app, fw));
    ASSERT_TRUE(first->wait_for_event("plugged ttyACM0", 20s));
    const NodeWatch watch("/dev/ttyACM0");
    Process run({FWU_PROGRAM, "--usb-path", "1-1"});
    ASSERT_TRUE(stop_after_close(watch, run.pid(), 20s));
    first.reset();
    const bool gone = gadget::host_port_gone(0, 10s);
    auto other_port = std::make_unique<GadgetPort>(1);
    const GadgetPort& other_gadget = *other_port;
    SimDevice other(std::move(other_port), device_config(Program::main_app, fw));
    const bool listed = other.wait_for_event("plugged ttyACM0", 20s);
    kill(run.pid(), SIGCONT);
    ASSERT_TRUE(gone) << "the host kept the node";
    ASSERT_TRUE(listed) << testing::PrintToString(other.events());

    const ProcessResult result = run.wait(60s);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              "firmware leng: 211240B\nFound port: /dev/ttyACM0\n"
              "can't find correct communication port\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(other.received(), Bytes{});
    EXPECT_EQ(other.restarts(), 0);
    EXPECT_EQ(other_gadget.host_opens(), 1) << "the reopen, and nothing after it";
    other.stop();
    gadget::host_port_gone(1, 10s);
}

// The list names each attached device's port, USB path, serial number and
// holder (none), and opens neither port.
TEST(RealDriver, ManyDevicesListShowsEachAndOpensNone) {
    Attached attached({Program::main_app, Program::main_app});
    const auto result = run_process({FWU_PROGRAM, "--list"}, 30s);
    EXPECT_EQ(result.exit_status, 0);
    const auto node = [&](int i) { return "/dev/" + plugged_names(*attached.devices[i].sim)[0]; };
    EXPECT_EQ(result.out,
              node(0) + "\t1-1\tFWU-TEST-0001\t-\n" + node(1) + "\t2-1\tFWU-TEST-0002\t-\n");
    EXPECT_EQ(result.err, "");
    for (const auto& d : attached.devices) {
        expect_untouched(d);
    }
}

}  // namespace
}  // namespace fwu::test
