/*
 * Sorts operating-system and Asio error codes into kinds and picks the display text. An error's
 * own message wins, then the standard end-of-file text, then the code's own message, and last the
 * kind's text.
 */
#include "core/io_error.hpp"

#include <cerrno>

namespace tarvelo::core {

namespace {
bool is_asio_eof(const std::error_code& code) {
  // boost::asio::error::eof lives in the "asio.misc" category with value 2; compare by name so
  // this file does not need Asio's headers.
  return code.value() == 2 && std::string_view(code.category().name()) == "asio.misc";
}
}  // namespace

IoError IoError::os(std::error_code code) {
  if (is_asio_eof(code)) return IoError(Kind::UnexpectedEof, code, {});
  // This compares against a portable condition, so a system-category ETIMEDOUT also lands here.
  if (code == std::errc::timed_out) return IoError(Kind::TimedOut, code, {});
  return IoError(Kind::Os, code, {});
}

std::string_view IoError::kind_text(Kind kind) {
  switch (kind) {
    case Kind::Os: return "os error";
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::WriteZero: return "failed to write whole buffer";
    case Kind::InvalidData: return "invalid data";
    case Kind::TimedOut: return "timed out";
    case Kind::AddrNotAvailable: return "address not available";
    case Kind::Other: return "other error";
  }
  return "other error";
}

std::string IoError::to_string() const {
  if (!message_.empty()) return message_;
  // Checked before the code, so an Asio end-of-file shows the standard text rather than Asio's
  // message for its code.
  if (kind_ == Kind::UnexpectedEof) return std::string(kind_text(kind_));
  if (code_) return code_.message();
  return std::string(kind_text(kind_));
}

}  // namespace tarvelo::core
