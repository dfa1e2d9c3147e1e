#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "bytes.h"
#include "image/embedded.h"
#include "image/firmware.h"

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

// The progress dots of the carried image's visits: one a packet, and a last
// one with the line end after each section.
inline const std::string dots_main = std::string(39, '.') + ".\n";
inline const std::string dots_updater =
    std::string(180, '.') + ".\n" + std::string(196, '.') + ".\n";

}  // namespace fwu::test
