#pragma once
// Records that belong to no single backend endpoint: the error body of a failed call and the
// answer whose content is not used.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace tarvelo::api {

// The body of an answer whose status is not a success.
struct ApiErrorBody {
  std::optional<std::string> error;    // taken when "message" is absent
  std::optional<std::string> message;  // taken first
  static constexpr auto describe() {
    return json::record("ApiErrorBody", json::optional("error", &ApiErrorBody::error),
                        json::optional("message", &ApiErrorBody::message));
  }
};

// An answer whose content the service does not use: any object (or the empty array) reads.
struct EmptyResponse {
  static constexpr auto describe() { return json::record("EmptyResponse"); }
  friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};

// The message of a failed call, from the raw body text: "message" when the body reads as
// `ApiErrorBody` and holds one (even empty), else "error", else the whole raw text. The caller
// decides whether that text may be shown (it can hold whatever the backend echoed).
std::string error_body_message(std::string_view raw_body);

// The service's own version text, sent as "client_version" and in the update query.
inline constexpr std::string_view kClientVersion = "0.5.0";

}  // namespace tarvelo::api
