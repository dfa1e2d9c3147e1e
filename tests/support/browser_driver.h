#pragma once

// What the board's browser tests share: whether a browser can be driven
// here, and a driver's stdout of JSON lines read as it comes. The
// including target defines FWU_SOURCE_DIR.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

#ifndef FWU_SOURCE_DIR
#error "browser_driver.h needs FWU_SOURCE_DIR, the source tree"
#endif

namespace fwu::test {

inline const char* const node_program = "/usr/bin/node";
inline const char* const chromium_program = "/usr/bin/chromium";

// What stands in the way of driving a browser here; empty when nothing.
inline std::string browser_missing() {
    if (access(node_program, X_OK) != 0) {
        return std::string(node_program) + " is missing (Debian's nodejs)";
    }
    if (access(chromium_program, X_OK) != 0) {
        return std::string(chromium_program) + " is missing (Debian's chromium)";
    }
    if (access(FWU_SOURCE_DIR "/tests/browser/node_modules/puppeteer-core/package.json", R_OK) !=
        0) {
        return "the driver's packages are missing (npm ci in tests/browser)";
    }
    return {};
}

// A driver's stdout, read as it comes on a thread of its own, so that the
// driver never waits on a full pipe while the test looks elsewhere.
class DriverLog {
  public:
    DriverLog()
        : reader_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  pipe.so_far();
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}

    // The complete lines so far, parsed; a line that is no JSON object
    // comes as {"event":"unparsed","text":...}.
    std::vector<nlohmann::json> lines() {
        const std::string text = pipe.so_far();
        std::vector<nlohmann::json> parsed;
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            nlohmann::json line =
                nlohmann::json::parse(text.substr(from, end - from), nullptr, false);
            if (!line.is_object()) {
                line =
                    nlohmann::json{{"event", "unparsed"}, {"text", text.substr(from, end - from)}};
            }
            parsed.push_back(std::move(line));
        }
        return parsed;
    }

    // Waits until some line satisfies `wanted`, at most `limit`.
    bool wait_for(const std::function<bool(const nlohmann::json&)>& wanted,
                  std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            const auto all = lines();
            if (std::any_of(all.begin(), all.end(), wanted)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // The first line of `event`, or null when none came within `limit`.
    nlohmann::json first(const std::string& event, std::chrono::milliseconds limit) {
        const auto is = [&](const nlohmann::json& line) {
            return line.value("event", "") == event;
        };
        if (!wait_for(is, limit)) {
            return nullptr;
        }
        const auto all = lines();
        return *std::find_if(all.begin(), all.end(), is);
    }

    OutputPipe pipe;

  private:
    std::jthread reader_;
};

}  // namespace fwu::test
