#pragma once

#include <optional>
#include <string>
#include <utility>

namespace fwu {

// The outcome of a routine: absent on success, or one line of text saying
// what went wrong. Errors travel up unchanged; nothing adds to their text.
class [[nodiscard]] Error {
  public:
    Error() = default;  // success
    static Error failure(std::string text) { return Error(std::move(text)); }

    explicit operator bool() const { return text_.has_value(); }
    // Only meaningful on a failure.
    const std::string& text() const { return *text_; }

    friend bool operator==(const Error&, const Error&) = default;

  private:
    explicit Error(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> text_;
};

}  // namespace fwu
