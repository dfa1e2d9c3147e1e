#pragma once

#include <optional>
#include <vector>

#include "bytes.h"
#include "image/firmware.h"
#include "support/sim_device.h"

namespace fwu::test {

// One message the tool sends in a visit, and the reply it then waits for.
struct WireStep {
    Bytes sent;
    std::optional<Await> awaits;
    int section = -1;  // for section replies: 0 fwupdater, 1 main code, 2 fpga core
    int packet = -1;   // for packet acknowledgements: index within the section
};

// What the device must receive in each kind of visit, written out from the
// protocol independently of the code under test: the probe's two prompt
// requests, then the cycle.
std::vector<WireStep> main_app_visit(const FirmWare& fw);
std::vector<WireStep> updater_visit(const FirmWare& fw);
std::vector<WireStep> switch_visit();
// What a verifying pass (--verify) sends the updated unit it finds: the
// probe's two prompt requests, and nothing more.
std::vector<WireStep> verify_visit();

// The bytes of `steps`, the first `count` of them (all by default).
Bytes wire_bytes(const std::vector<WireStep>& steps, std::size_t count = SIZE_MAX);

}  // namespace fwu::test
