/*
 * Builds ApiError values through named factories, each setting the kind and only the payload
 * fields that kind reads, and renders them three ways: a display text, a diagnostic text naming
 * the variant, and a general Error.
 */
#include "api/client_error.hpp"

namespace tarvelo::api {

ApiError ApiError::http(std::uint16_t status, std::string message) {
  ApiError e(Kind::Http);
  e.status_ = status;
  e.text_ = std::move(message);
  return e;
}

ApiError ApiError::network(HttpError error) {
  ApiError e(Kind::Network);
  e.network_ = std::move(error);
  return e;
}

ApiError ApiError::decode(std::string text) {
  ApiError e(Kind::Decode);
  e.text_ = std::move(text);
  return e;
}

ApiError ApiError::invalid_id(std::string id) {
  ApiError e(Kind::InvalidId);
  e.text_ = std::move(id);
  return e;
}

std::string ApiError::to_string() const {
  switch (kind_) {
    case Kind::NoCredentials: return "no credentials: device not registered";
    case Kind::Http: return fmt::format("HTTP {}: {}", status_, text_);
    case Kind::Network: return fmt::format("network error: {}", network_ ? network_->message : std::string());
    case Kind::Decode: return fmt::format("decode error: {}", text_);
    case Kind::Unauthorized: return "auth required";
    case Kind::RateLimited: return "rate limited";
    case Kind::InvalidId: return fmt::format("invalid identifier: \"{}\"", text_);
  }
  return {};
}

std::string ApiError::debug_string() const {
  switch (kind_) {
    case Kind::NoCredentials: return "NoCredentials";
    // Doubled braces print literal braces, and {:?} prints the text quoted and escaped, so status
    // 500 with message x gives Http { status: 500, message: "x" }.
    case Kind::Http: return fmt::format("Http {{ status: {}, message: {:?} }}", status_, text_);
    case Kind::Network: return fmt::format("Network({:?})", network_ ? network_->message : std::string());
    case Kind::Decode: return fmt::format("Decode({:?})", text_);
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::RateLimited: return "RateLimited";
    case Kind::InvalidId: return fmt::format("InvalidId({:?})", text_);
  }
  return {};
}

Error ApiError::to_error() const {
  // The cause is the transport's own message, chained under the display text that already quotes
  // it.
  if (kind_ == Kind::Network && network_) return Error(to_string(), Error(network_->message));
  return Error(to_string());
}

}  // namespace tarvelo::api
