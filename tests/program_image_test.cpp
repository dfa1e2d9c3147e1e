// The real program built around bad images: the loader's message, the 5 s
// pause and exit status 1 (an unusable image is a failed run).
#include <gtest/gtest.h>

#include "support/process.h"

namespace fwu::test {
namespace {

struct BadProgram {
    const char* name;
    const char* path;
    const char* out;
};

void PrintTo(const BadProgram& c, std::ostream* os) {
    *os << c.name;
}

class BadImageProgram : public ::testing::TestWithParam<BadProgram> {};

TEST_P(BadImageProgram, ReportsPausesAndFails) {
    const auto result = run_process({GetParam().path}, std::chrono::seconds(20));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_GE(result.elapsed, std::chrono::milliseconds(4900));
}

INSTANTIATE_TEST_SUITE_P(
    Program, BadImageProgram,
    ::testing::Values(BadProgram{"Empty", FWU_EMPTY_IMAGE_PROGRAM,
                                 "firmware leng: 0B\ndata integrity error: wrong size\n"},
                      BadProgram{"WrongDigest", FWU_BAD_DIGEST_PROGRAM,
                                 "firmware leng: 68B\ndata integrity error: wrong MD5 sum\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwu::test
