#pragma once
// Authentication: start-up validation and registration of the device, the one-time-code and OAuth
// logins, the merge confirmation and the logout.
//
// Every flow that changes the device's credentials (the start-up authentication and its
// background retries, registration, the logins, the logout) runs under one asynchronous lock, so
// two of them never interleave their writes to the credential store and the client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "api/records.hpp"
#include "common/error.hpp"
#include "service/auth/auth_tokens.hpp"  // IWYU pragma: export

namespace tarvelo::service::auth {

// The error of an authentication step: its own text names the step; the backend client's error,
// when there is one, is its cause. Log lines and replies show the own text only.
class AuthError {
 public:
  enum class Kind : std::uint8_t {
    DeviceRegistrationFailed,  // "device registration failed"
    SessionExpired,            // "session expired"
    TokenRefreshFailed,        // "token refresh failed"
    SendOtp,                   // "send OTP"
    VerifyOtp,                 // "verify OTP"
    FetchProfileAfterOtp,      // "fetch profile after OTP login"
    GoogleOAuthExchange,       // "Google OAuth exchange"
    GitHubOAuthExchange,       // "GitHub OAuth exchange"
    OAuthMergeConfirm,         // "OAuth merge confirm"
  };

  AuthError(Kind kind, std::optional<api::ApiError> cause = std::nullopt) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::optional<api::ApiError>& cause() const { return cause_; }
  // The own text of the step.
  std::string_view message() const;
  std::string to_string() const { return std::string(message()); }
  // As a general error: the own text with the client's error as its cause.
  Error to_error() const;
  operator Error() const { return to_error(); }  // NOLINT: convertible by design

 private:
  Kind kind_;
  std::optional<api::ApiError> cause_;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// What the flows need of the outside world besides the client; tests replace the clock.
struct AuthContext {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// How a start-up authentication ended, for the background retry.
struct Validation {
  enum class Kind : std::uint8_t {
    Validated,    // the backend accepted the stored key
    Registered,   // a new key was registered
    Unconfirmed,  // the backend could not be asked (network or server error); the stored key stays
  };
  Kind kind = Kind::Validated;
  std::string detail;  // Unconfirmed: the display text of the error that left the key unchecked
};

// The start-up authentication. Fails only when a registration was needed and failed ("device
// registration failed"); a stored key that could not be checked counts as success.
boost::asio::awaitable<AuthResult<void>> ensure_registered(std::shared_ptr<api::ApiClient> client,
                                                           AuthContext context = {});
// The same, telling how it ended.
boost::asio::awaitable<AuthResult<Validation>> ensure_registered_checked(std::shared_ptr<api::ApiClient> client,
                                                                         AuthContext context = {});

// Renews the stored token pair when its expiry is less than 5 minutes ahead (or unparsable).
// "session expired" when the backend refuses the refresh token, "token refresh failed" otherwise.
// Runs inside the start-up authentication (which holds the lock).
boost::asio::awaitable<AuthResult<void>> refresh_tokens_if_needed(std::shared_ptr<api::ApiClient> client,
                                                                  AuthContext context = {});

// Registers this device as a guest; one more attempt after a 409 when `retry_on_conflict`.
boost::asio::awaitable<AuthResult<void>> register_device(std::shared_ptr<api::ApiClient> client,
                                                         bool retry_on_conflict);

// The first 8 bytes of a key (cut back to a whole UTF-8 character) followed by "…".
std::optional<std::string> redact_api_key(const std::optional<std::string>& key);

// Parses an RFC 3339 date and time (fraction and any offset allowed) to UTC.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// ---- commands

boost::asio::awaitable<AuthResult<api::OtpSendResponse>> send_otp(std::shared_ptr<api::ApiClient> client,
                                                                  std::string email);
// The user's e-mail as the backend's profile gives it.
boost::asio::awaitable<AuthResult<std::string>> verify_otp(std::shared_ptr<api::ApiClient> client, std::string email,
                                                           std::string code);
boost::asio::awaitable<AuthResult<std::string>> oauth_google_exchange(std::shared_ptr<api::ApiClient> client,
                                                                      std::string code, std::string code_verifier,
                                                                      std::string redirect_uri);
boost::asio::awaitable<AuthResult<std::string>> oauth_github_exchange(std::shared_ptr<api::ApiClient> client,
                                                                      std::string code, std::string redirect_uri);
boost::asio::awaitable<AuthResult<void>> confirm_merge(std::shared_ptr<api::ApiClient> client, std::string merge_token,
                                                       std::string choice);
// Tells the backend, then logs out locally whatever it answered; never fails.
boost::asio::awaitable<void> logout(std::shared_ptr<api::ApiClient> client);

// Runs `body` under the lock that every credential-changing flow holds (for other flows that
// replace the device key, such as the token login command).
boost::asio::awaitable<void> with_credential_lock(std::function<boost::asio::awaitable<void>()> body);

}  // namespace tarvelo::service::auth
