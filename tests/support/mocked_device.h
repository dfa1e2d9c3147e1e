#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/mocked_machine.h"
#include "support/sim_device.h"

namespace fwu::test {

// The configuration of a simulated device on `machine`'s tty `tty` that
// expects `fw` and restarts between visits as a real one does: off the port
// list for 1.2 s (longer than the program's pause between passes), then
// back under the same name. The machine must outlive the device.
inline SimConfig restarting_device(MockedMachine& machine, const std::string& tty, Program program,
                                   const FirmWare& fw,
                                   std::vector<Misbehaviour> misbehaviours = {}) {
    SimConfig config;
    config.program = program;
    config.expected = fw;
    config.restart_time = std::chrono::milliseconds(1200);
    config.misbehaviours = std::move(misbehaviours);
    config.on_presence = [&machine, tty](bool present) {
        if (present) {
            machine.restore(tty);
        } else {
            machine.hide(tty);
        }
    };
    return config;
}

// Whether the program has opened the device's port at all: every probe
// drains the line, which closes and reopens it.
inline bool opened(const SimDevice& device) {
    const auto events = device.events();
    return !device.received().empty() || std::count(events.begin(), events.end(), "port open") != 0;
}

}  // namespace fwu::test
