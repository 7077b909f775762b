#pragma once
// The error of every backend call, with the texts the user interface shows.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/http_client.hpp"
#include "common/error.hpp"

namespace tarvelo::api {

class ApiError {
 public:
  enum class Kind : std::uint8_t {
    NoCredentials,  // "no credentials: device not registered"
    Http,           // "HTTP {status}: {message}"
    Network,        // "network error: {transport's description}"
    Decode,         // "decode error: {text}"
    Unauthorized,   // "auth required"
    RateLimited,    // "rate limited"
    // An identifier that cannot stand as one URL path segment ("", "." or ".."): the request is
    // refused before anything is sent, so no caller-supplied id can redirect the credentials.
    InvalidId,      // "invalid identifier: \"{id}\""
  };

  static ApiError no_credentials() { return ApiError(Kind::NoCredentials); }
  static ApiError http(std::uint16_t status, std::string message);
  static ApiError network(HttpError error);
  static ApiError decode(std::string text);
  static ApiError unauthorized() { return ApiError(Kind::Unauthorized); }
  static ApiError rate_limited() { return ApiError(Kind::RateLimited); }
  static ApiError invalid_id(std::string id);

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // Http: the status code; 0 for the other kinds.
  std::uint16_t status() const { return status_; }
  // Http: the message; Decode: the text; InvalidId: the identifier; empty otherwise.
  const std::string& message() const { return text_; }
  // Network: the transport's error (the error's cause).
  const std::optional<HttpError>& network_error() const { return network_; }

  // The display text.
  std::string to_string() const;
  // The diagnostic form: the variant name, with its payload ("Http { status: 500, message: \"x\" }").
  std::string debug_string() const;
  // As a general error value; Network keeps the transport's error as its cause.
  Error to_error() const;
  operator Error() const { return to_error(); }  // NOLINT: convertible by design

  friend bool operator==(const ApiError& a, const ApiError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_ &&
           a.network_.has_value() == b.network_.has_value() &&
           (!a.network_ || (a.network_->code == b.network_->code && a.network_->message == b.network_->message));
  }

 private:
  explicit ApiError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::optional<HttpError> network_;
};

}  // namespace tarvelo::api

template <>
struct fmt::formatter<tarvelo::api::ApiError> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::api::ApiError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
