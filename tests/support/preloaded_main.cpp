// main() of the test programs that run the station on a mocked machine: the
// uevents need umockdev's preload in this process (MockedMachine::uevent),
// so it starts again under it when it is not there. The loader then puts
// the preload before AddressSanitizer's runtime in an instrumented build,
// which the runtime must be told to accept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
        setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
        std::string asan =
            std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        if (asan.find("verify_asan_link_order") == std::string::npos) {
            if (!asan.empty()) {
                asan += ':';
            }
            asan += "verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
        }
        execv("/proc/self/exe", argv);
        std::perror("cannot start again under umockdev's preload");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
