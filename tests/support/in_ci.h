#pragma once

#include <cstdlib>
#include <string_view>

namespace fwu::test {

// Whether the tests run in CI (CI=true), where a test that cannot run here
// (a tool or a kernel feature missing) fails rather than skips.
inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace fwu::test
