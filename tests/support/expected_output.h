#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "image/embedded.h"
#include "image/firmware.h"
#include "support/expected_wire.h"

namespace fwu::test {

// The carried image as the program loads it. Needs the embedded image
// linked in (firmware_updater_image).
inline FirmWare carried_firmware() {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const auto fw = parse_firmware(embedded_image(), quiet);
    std::fclose(quiet);
    return *fw;
}

inline void append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// A complete run's stdout without the "Found port" lines, whose number
// depends on how the passes fall against the device's restarts; and a check
// that those lines name `port`.
inline std::string without_found_lines(const std::string& out, const std::string& port) {
    std::string rest;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Found port: ", 0) == 0) {
            EXPECT_EQ(line, "Found port: " + port);
        } else {
            rest += line + "\n";
        }
    }
    return rest;
}

// The visits a complete run makes, from where the device starts.
enum class Visit { main_app, updater, switch_only };

// What a complete run of `visits` over `port` must print (stdout without the
// "Found port" lines; the progress dots on stderr) and send, byte for byte.
struct ExpectedRun {
    std::string out;
    std::string err;
    Bytes wire;
};

inline ExpectedRun expected_run(const FirmWare& fw, const std::vector<Visit>& visits,
                                const std::string& port) {
    // One dot a packet, and a last one with the line end after each section.
    const std::string dots_main = std::string(39, '.') + ".\n";
    const std::string dots_updater = std::string(180, '.') + ".\n" + std::string(196, '.') + ".\n";
    ExpectedRun run{"firmware leng: 211240B\n", "", {}};
    for (const Visit visit : visits) {
        switch (visit) {
            case Visit::main_app:
                run.out += "port: " + port +
                           " - main app\n"
                           "Sending fwupdater data\nSending fwupdater hmac\n";
                run.err += dots_main;
                append(run.wire, wire_bytes(main_app_visit(fw)));
                break;
            case Visit::updater:
                run.out += "port: " + port +
                           " - updater\n"
                           "Sending main code data\nSending main code hmac\n"
                           "Sending fpga core data\nSending fpga core hmac\n";
                run.err += dots_updater;
                append(run.wire, wire_bytes(updater_visit(fw)));
                break;
            case Visit::switch_only:
                run.out += "port: " + port + " - updater\n";
                append(run.wire, wire_bytes(switch_visit()));
                break;
        }
    }
    return run;
}

}  // namespace fwu::test
