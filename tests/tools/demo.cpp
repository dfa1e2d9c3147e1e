// A complete update without hardware: the real program against the simulated
// device on a mocked machine, its output going straight to the terminal.
//
//   fwu_demo [PROGRAM]
//
// PROGRAM is the firmware_updater to run (by default the one built beside
// this demo). The device's side shows on stderr in lines that begin with
// "[device] "; a closing "[demo] " line on stdout tells the program's exit
// status and whether the device got the whole image. Exit status 0 when both
// are right, 1 when not, 2 when the demo cannot run. Needs root, as the
// mocked /sys and /dev reach the program through umockdev's preload.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "image/embedded.h"
#include "protocol/catalogue.h"
#include "support/mocked_machine.h"
#include "support/process.h"
#include "support/sim_device.h"

namespace fwu::test {
namespace {

using namespace std::chrono_literals;

constexpr auto restart_time = 1500ms;
constexpr auto run_limit = 120s;

// What the device has seen of each section, and its lines on the terminal.
// Runs on the device's thread; the totals are read once it has settled.
class DeviceLog {
  public:
    void operator()(const std::string& event) {
        std::istringstream words(event);
        std::string what;
        words >> what;
        if (what == "port" || what == "start") {
            return;  // the program closes and reopens its port often; starts are not news
        }
        if (what == "packet") {
            // "packet <s> #<i> <n>"
            int section = 0;
            std::string index;
            std::size_t size = 0;
            words >> section >> index >> size;
            std::lock_guard lock(mutex_);
            ++packets_.at(static_cast<std::size_t>(section));
            bytes_.at(static_cast<std::size_t>(section)) += size;
            return;
        }
        say(event + gloss(what, words));
    }

    bool whole_image(const FirmWare& fw) const {
        std::lock_guard lock(mutex_);
        for (std::size_t s = 0; s < protocol::sections.size(); ++s) {
            if (macs_[s] != 1 || bytes_[s] != (fw.*protocol::sections[s].data).size()) {
                return false;
            }
        }
        return true;
    }

  private:
    std::string gloss(const std::string& what, std::istringstream& words) {
        if (what == "prompt") {
            return ": answered with its prompt";
        }
        if (what == "echo") {
            return ": the self-update command, accepted";
        }
        if (what == "hello") {
            return ": the updater's handshake, answered";
        }
        if (what == "mac") {
            std::size_t s = 0;
            words >> s;
            std::lock_guard lock(mutex_);
            ++macs_.at(s);
            return ": " + std::string(protocol::sections.at(s).name) + " received, " +
                   std::to_string(packets_[s]) + " packets, " + std::to_string(bytes_[s]) +
                   " bytes";
        }
        if (what == "switch") {
            return ": told to go back to its main application";
        }
        if (what == "restart") {
            char away[64];
            std::snprintf(away, sizeof away, ": off the port list for %.1f s",
                          std::chrono::duration<double>(restart_time).count());
            return away;
        }
        if (what == "back") {
            return ": on the port list again";
        }
        return "";
    }

    static void say(const std::string& line) {
        std::fprintf(stderr, "[device] %s\n", line.c_str());
    }

    mutable std::mutex mutex_;
    std::array<int, 3> packets_{};
    std::array<std::size_t, 3> bytes_{};
    std::array<int, 3> macs_{};
};

FirmWare carried() {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const auto fw = parse_firmware(embedded_image(), quiet);
    std::fclose(quiet);
    if (!fw) {
        throw std::runtime_error("the carried image does not load");
    }
    return *fw;
}

// Waits for the device to be back in its main application after `restarts`
// restarts; the program may end while the last one is still under way.
bool settles_in_main_app(const SimDevice& device, int restarts) {
    const auto deadline = std::chrono::steady_clock::now() + restart_time + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (device.restarts() == restarts && device.program() == Program::main_app) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int demo(const std::string& program) {
    const FirmWare fw = carried();
    MockedMachine machine;
    const std::string port = machine.add_usb_serial("ttyACM0", "0483", "5740");
    auto log = std::make_shared<DeviceLog>();

    SimConfig config;
    config.program = Program::main_app;
    config.expected = fw;
    config.restart_time = restart_time;
    config.on_presence = [&machine](bool present) {
        if (present) {
            machine.restore("ttyACM0");
        } else {
            machine.hide("ttyACM0");
        }
    };
    config.on_event = [log](const std::string& event) { (*log)(event); };
    SimDevice device(machine.master_fd(port), std::move(config));

    std::printf("[demo] running %s; the simulated device is on %s, in its main application\n",
                program.c_str(), port.c_str());
    std::fflush(stdout);
    Process process({program}, machine.child_env(), Output::inherit);
    const ProcessResult result = process.wait(run_limit);
    // Two restarts: into the updater, and back into the main application.
    const bool settled = settles_in_main_app(device, 2);
    device.stop();

    const bool whole = log->whole_image(fw);
    const bool violated = device.violated();
    const std::string status = result.timed_out
                                   ? "stopped after " + std::to_string(run_limit.count()) + " s"
                                   : "exit status " + std::to_string(result.exit_status);
    std::printf("[demo] %s; device: %s, %d restarts, %s, %s\n", status.c_str(),
                whole ? "whole image received" : "image NOT complete", device.restarts(),
                violated ? "protocol VIOLATED" : "no protocol violations",
                settled ? "back in its main application" : "NOT back in its main application");
    return result.exit_status == 0 && whole && !violated && settled ? 0 : 1;
}

}  // namespace
}  // namespace fwu::test

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [PROGRAM]\n", argv[0]);
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "%s: needs root: the mocked /sys and /dev reach the program through "
                     "umockdev's preload (try sudo)\n",
                     argv[0]);
        return 2;
    }
    try {
        return fwu::test::demo(argc == 2 ? argv[1] : FWU_PROGRAM);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 2;
    }
}
