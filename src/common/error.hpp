#pragma once
// Errors as values: a message with an optional chain of underlying causes.
//
// Displayed with a plain placeholder an error shows only its own (outermost) message; `report()`
// adds the causes in the form the process prints on failure:
//
//     outer message
//
//     Caused by:
//         inner message
//
// (with several causes each line is numbered from 0: "    0: first", "    1: second").

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvelo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // This error under a new label: the label becomes the message, this error its cause.
  Error context(std::string label) const& { return Error(std::move(label), *this); }
  Error context(std::string label) && { return Error(std::move(label), std::move(*this)); }

  // The messages of the causes, nearest first (the error's own message not included).
  std::vector<std::string> causes() const;

  // The message followed by the "Caused by:" section when there are causes.
  std::string report() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("bad thing: {}", x);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace tarvelo

template <>
struct fmt::formatter<tarvelo::Error> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
