#pragma once
// An I/O error as the streams of the routing core report it: a kind, the operating-system error when
// there is one, and an optional message of its own that replaces the kind's text when displayed.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"

namespace tarvelo::core {

class IoError {
 public:
  enum class Kind {
    Os,                // an operating-system error, shown with its own text
    UnexpectedEof,     // the peer ended the stream before a record was complete
    WriteZero,         // a write took no bytes
    InvalidData,       // bytes that cannot be what the protocol says
    TimedOut,
    AddrNotAvailable,
    Other,
  };

  IoError() = default;
  // Takes an operating-system (or Asio) error code. Asio's end-of-file becomes UnexpectedEof.
  static IoError os(std::error_code code);
  // A kind with its standard text.
  static IoError of(Kind kind) { return IoError(kind, {}, {}); }
  // A kind with a message of its own.
  static IoError custom(Kind kind, std::string message) { return IoError(kind, {}, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::error_code& code() const { return code_; }
  std::string to_string() const;
  operator tarvelo::Error() const { return tarvelo::Error(to_string()); }

  static std::string_view kind_text(Kind kind);

 private:
  IoError(Kind kind, std::error_code code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_ = Kind::Other;
  std::error_code code_;
  std::string message_;
};

}  // namespace tarvelo::core
