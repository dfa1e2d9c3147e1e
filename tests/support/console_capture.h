#pragma once

#include <gtest/gtest.h>

#include <string>

namespace fwu::test {

// Captures what the code under test writes on stdout and stderr, from
// construction until take() or destruction; what is not taken is dropped.
class ConsoleCapture {
  public:
    struct Text {
        std::string out;
        std::string err;
    };

    ConsoleCapture() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~ConsoleCapture() {
        if (!taken_) {
            take();
        }
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    Text take() {
        taken_ = true;
        Text text;
        text.out = ::testing::internal::GetCapturedStdout();
        text.err = ::testing::internal::GetCapturedStderr();
        return text;
    }

  private:
    bool taken_ = false;
};

}  // namespace fwu::test
