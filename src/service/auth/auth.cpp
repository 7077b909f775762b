/*
 * Runs the device's authentication flows against the backend client: start-up validation of the
 * stored device key with a proactive token refresh and guest re-registration, the one-time-code
 * and OAuth logins, the merge confirmation and the logout. Each flow that writes credentials takes
 * credential_flow_lock first and then calls a *_locked helper, which assumes the lock is already
 * held. The flows keep two copies of the same state in step: the credential store (device key,
 * token pair, expiry, user_logged_in flag) and the in-memory client. Client errors are wrapped as
 * AuthError, whose kind names the failed step.
 */
#include "service/auth/auth.hpp"

#include <date/date.h>

#include <charconv>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/text.hpp"
#include "service/auth/auth_lock.hpp"
#include "service/auth/credential.hpp"
#include "service/auth/credential_format.hpp"
#include "service/auth/credential_platform.hpp"
#include "service/auth/fingerprint.hpp"

namespace tarvelo::service::auth {

namespace {

constexpr const char* kTarget = "tarvelo_service::auth";
// A pipe client may send logout commands as fast as they are answered.
log::LineLimit g_logging_out_lines{"about logouts starting"};
// One limiter per logout message, each passed to TLOG_LIMITED for its own line in logout().
log::LineLimit g_server_logout_lines{"about logouts at the server"};
log::LineLimit g_server_logout_failed_lines{"about logouts the server refused"};
log::LineLimit g_logged_out_lines{"about logouts"};
using api::ApiError;
using Client = std::shared_ptr<api::ApiClient>;
template <class T>
using Task = boost::asio::awaitable<T>;

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The account of a guest device: an e-mail that begins with the six bytes "guest@".
bool is_guest(const std::string& email) { return email.starts_with("guest@"); }

// Reads one named credential entry from the platform store; an empty optional means the entry is
// not stored.
std::optional<std::string> load_key(std::string_view key) {
  return credential::platform::load(credential::target_for(key));
}

// Deletes the stored token pair and its expiry and drops both tokens from the client.
void clear_tokens(api::ApiClient& client) {
  // Store and client are cleared together, so the next request carries the device key alone.
  credential::clear_tokens();
  client.clear_access_token();
  client.clear_refresh_token();
}

// Stores a device key that comes without tokens. Tokens stored for an earlier key belong to
// another session (possibly another account); a later start would pair them with this key.
void save_key_without_tokens(std::string_view api_key) {
  credential::save_api_key(api_key);
  credential::clear_tokens();
}

// ---- start-up authentication, under the flow lock

Task<AuthResult<void>> refresh_if_needed_locked(const Client& client, const AuthContext& context) {
  // A missing refresh token or expiry counts as success: there is no pair to renew, and the caller
  // goes on with what it has.
  const auto refresh = load_key("refresh_token");
  if (!refresh) co_return AuthResult<void>{};
  const auto expires = load_key("token_expires_at");
  if (!expires) co_return AuthResult<void>{};

  // Refreshes once less than 5 minutes remain. For an expiry of 12:00:00Z, a check at 11:54 keeps
  // the tokens (11:54 < 11:55), and a check at 11:56 refreshes them. An unparsable expiry falls
  // through to a refresh rather than trusting the token.
  if (auto when = parse_rfc3339(*expires)) {
    if (context.now() < *when - std::chrono::minutes(5)) {
      TLOG_DEBUG(kTarget, fmt::format("token still valid (expires_at={})", *expires));
      co_return AuthResult<void>{};
    }
  } else {
    TLOG_WARN(kTarget, fmt::format("unparseable token_expires_at={}, forcing refresh", *expires));
  }

  TLOG_INFO(kTarget, "access token near expiry, refreshing...");
  auto answer = co_await client->refresh_tokens(*refresh);
  // The client's own refresh (after a 401 on another request) may have replaced the pair while
  // this one ran: the outcome applies only to the pair it refreshed.
  if (answer) {
    // The store is written only when the client accepted the new pair for this refresh token, so a
    // stale pair is not saved over a newer one.
    if (client->store_tokens_if_refresh_token(*refresh, answer->access_token, answer->refresh_token)) {
      credential::save_tokens(answer->access_token, answer->refresh_token, answer->expires_at);
      TLOG_INFO(kTarget, fmt::format("tokens refreshed (new expires_at={})", answer->expires_at));
    } else {
      TLOG_INFO(kTarget, "tokens were replaced during the refresh; keeping the newer ones");
    }
    co_return AuthResult<void>{};
  }
  // Only a refused refresh token (401) gives SessionExpired. Even then, the tokens are cleared
  // only if the client still holds that same token.
  if (answer.error().is(ApiError::Kind::Unauthorized)) {
    if (client->clear_tokens_if_refresh_token(*refresh)) {
      TLOG_WARN(kTarget, "refresh token rejected (401), clearing tokens");
      credential::clear_tokens();
      co_return std::unexpected(AuthError(AuthError::Kind::SessionExpired, answer.error()));
    }
    TLOG_INFO(kTarget, "refused refresh token was already replaced; keeping the newer tokens");
    co_return AuthResult<void>{};
  }
  // A network or server failure leaves both the stored pair and the client's pair in place.
  TLOG_WARN(kTarget, fmt::format("token refresh failed (will retry later): {}", answer.error().to_string()));
  co_return std::unexpected(AuthError(AuthError::Kind::TokenRefreshFailed, answer.error()));
}

// Registers the current fingerprint as a guest device. On success, the new key replaces the old
// one in the store and in the client, and any stored tokens are dropped. Any earlier key stays
// untouched when registration fails.
Task<AuthResult<void>> register_locked(const Client& client, bool retry_on_conflict) {
  const std::string fp = fingerprint::get_device_fingerprint();
  TLOG_INFO(kTarget, fmt::format("registering device (fp: {}...)", first_chars(fp, 8)));
  // Temporaries are kept out of co_await expressions: GCC 12 may destroy them twice there.
  auto request = api::RegisterDeviceRequest::for_device(api::DeviceInfo::current(), fp);
  auto answer = co_await client->register_device(std::move(request));
  if (answer) {
    save_key_without_tokens(answer->api_key);
    // A freshly registered key belongs to a guest, so the login flag is reset with it.
    credential::set_user_logged_in(false);
    client->set_credentials(answer->api_key, fp);
    TLOG_INFO(kTarget, "device registered as guest");
    co_return AuthResult<void>{};
  }
  // The 409 conflict is the only error that triggers a retry, and only with a new fingerprint.
  if (retry_on_conflict && answer.error().is(ApiError::Kind::Http) && answer.error().status() == 409) {
    TLOG_WARN(kTarget, "device fingerprint conflict (409), resetting fingerprint and retrying");
    fingerprint::reset_fingerprint();
    // Passing false bounds the recursion to one extra attempt, so there are at most two
    // registrations per call.
    co_return co_await register_locked(client, false);
  }
  co_return std::unexpected(AuthError(AuthError::Kind::DeviceRegistrationFailed, answer.error()));
}

// Brings "user_logged_in" in line with the profile; `first` selects the form of the first check.
void reconcile_login_flag(const api::ProfileResponse& profile, bool first) {
  const bool guest = is_guest(profile.email);
  if (guest && credential::is_user_logged_in()) {
    if (first) {
      TLOG_WARN(kTarget, fmt::format("user_logged_in=true but profile email is guest ({}), resetting login state", profile.email));
    }
    credential::set_user_logged_in(false);
  } else if (!guest && !credential::is_user_logged_in()) {
    if (first) {
      TLOG_INFO(kTarget, fmt::format("restoring user_logged_in=true from backend profile ({})", profile.email));
    } else {
      TLOG_INFO(kTarget, fmt::format("restoring user_logged_in=true after token clear (email={})", profile.email));
    }
    credential::set_user_logged_in(true);
  }
}

// On success it reports Registered; a registration error is passed through unchanged.
Task<AuthResult<Validation>> register_as_guest(const Client& client) {
  if (credential::is_user_logged_in()) {
    TLOG_WARN(kTarget,
              "IMPORTANT: re-registering as guest because api_key was invalidated. User was previously logged in and "
              "will need to re-login!");
  }
  auto r = co_await register_locked(client, true);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Validation{Validation::Kind::Registered, {}};
}

// Returns Validated when a profile fetch succeeds (with tokens, or after dropping them), and
// Unconfirmed when the backend answers with anything but 401. It returns Registered, or a
// registration error, only after 401 on both fetches or when no key is stored.
Task<AuthResult<Validation>> ensure_registered_locked(const Client& client, const AuthContext& context) {
  credential::dump_state();
  const bool registered = credential::has_api_key();
  TLOG_DEBUG(kTarget, fmt::format("is_registered={}, api_key={}", bool_text(registered),
                                  debug_opt(redact_api_key(credential::load_api_key()))));

  // A key that vanished between the two reads counts as none.
  const auto api_key = registered ? credential::load_api_key() : std::nullopt;
  if (!api_key) co_return co_await register_as_guest(client);

  const std::string fp = fingerprint::get_device_fingerprint();
  const auto access = load_key("access_token");
  const auto refresh = load_key("refresh_token");
  // Tokens reach the client only as a complete pair; with one half missing, the client gets the
  // key and fingerprint alone.
  if (access && refresh) {
    client->set_credentials_with_tokens(*api_key, fp, *access, *refresh);
    auto refreshed = co_await refresh_if_needed_locked(client, context);
    if (!refreshed) {
      TLOG_WARN(kTarget, fmt::format("proactive token refresh failed: {}", refreshed.error().message()));
      // Only a refused refresh token ends the session (its tokens are already cleared); after a
      // network or server failure the pair stays for the client's own refresh on a 401.
    }
  } else {
    client->set_credentials(*api_key, fp);
  }

  // The profile fetch is what validates the key (and the tokens, when set).
  auto profile = co_await client->get_profile();
  if (profile) {
    reconcile_login_flag(*profile, true);
    TLOG_INFO(kTarget, fmt::format("device already registered, API key valid (email={}, is_temporary={}, is_guest={})",
                                   profile->email, bool_text(profile->is_temporary), bool_text(is_guest(profile->email))));
    co_return Validation{Validation::Kind::Validated, {}};
  }
  // A non-401 error leaves the key unchecked but kept; background_registration_loop treats
  // Unconfirmed as a failure and retries.
  if (!profile.error().is(ApiError::Kind::Unauthorized)) {
    TLOG_INFO(kTarget, fmt::format("device already registered (could not validate: {}, assuming valid)",
                                   profile.error().to_string()));
    co_return Validation{Validation::Kind::Unconfirmed, profile.error().to_string()};
  }

  // A 401 may concern the tokens rather than the key, so the key is tried once more on its own
  // before being given up.
  TLOG_WARN(kTarget, "get_profile 401: clearing JWT tokens, retrying without JWT");
  clear_tokens(*client);
  // Used only to choose which warning is logged before re-registration.
  const bool was_logged_in = credential::is_user_logged_in();

  auto second = co_await client->get_profile();
  if (second) {
    reconcile_login_flag(*second, false);
    TLOG_INFO(kTarget, fmt::format("api_key valid after token clear (email={}, is_guest={})", second->email,
                                   bool_text(is_guest(second->email))));
    co_return Validation{Validation::Kind::Validated, {}};
  }
  if (!second.error().is(ApiError::Kind::Unauthorized)) {
    TLOG_INFO(kTarget, fmt::format("api_key validation failed (network: {}), keeping credentials", second.error().to_string()));
    co_return Validation{Validation::Kind::Unconfirmed, second.error().to_string()};
  }
  if (was_logged_in) {
    TLOG_WARN(kTarget,
              "api_key rejected (401) for logged-in user! Will re-register as guest — user must re-login. (api_key kept "
              "until overwrite to prevent data loss)");
  } else {
    TLOG_WARN(kTarget, "guest api_key rejected (401), will re-register (api_key kept until overwrite to prevent data loss)");
  }
  // The rejected key is not deleted here; only a successful registration overwrites it.
  co_return co_await register_as_guest(client);
}

// Reads exactly n ASCII digits starting at pos, for example "0930" gives 930. On short input or a
// non-digit it sets ok to false and returns 0. It never sets ok back to true, so one failure
// persists across a chain of calls.
int digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// The return after the switch covers values outside the listed kinds.
std::string_view AuthError::message() const {
  switch (kind_) {
    case Kind::DeviceRegistrationFailed: return "device registration failed";
    case Kind::SessionExpired: return "session expired";
    case Kind::TokenRefreshFailed: return "token refresh failed";
    case Kind::SendOtp: return "send OTP";
    case Kind::VerifyOtp: return "verify OTP";
    case Kind::FetchProfileAfterOtp: return "fetch profile after OTP login";
    case Kind::GoogleOAuthExchange: return "Google OAuth exchange";
    case Kind::GitHubOAuthExchange: return "GitHub OAuth exchange";
    case Kind::OAuthMergeConfirm: return "OAuth merge confirm";
  }
  return "authentication failed";
}

// The client's error is chained as the cause, so the general error keeps both texts.
Error AuthError::to_error() const {
  if (cause_) return Error(std::string(message()), cause_->to_error());
  return Error(std::string(message()));
}

// An absent key stays absent, so log lines can show "none" rather than a cut text.
std::optional<std::string> redact_api_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return std::string(utf8_prefix(*key, 8)) + "…";
}

// The fixed 19-byte date-time is read by position first; the fraction and offset are then read
// from position 19 onward.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  bool ok = true;
  const int year = digits(s, 0, 4, ok);
  const int month = digits(s, 5, 2, ok);
  const int day = digits(s, 8, 2, ok);
  const int hour = digits(s, 11, 2, ok);
  const int minute = digits(s, 14, 2, ok);
  const int second = digits(s, 17, 2, ok);
  // Indexing here is in bounds: ok is still true only if the digit reads succeeded, which needs at
  // least 19 bytes, and || stops before any index when ok is false.
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  // Any number of fraction digits is accepted, but only the first nine (nanoseconds) are kept;
  // further digits are skipped. A '.' with no digit after it is rejected.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t ns = 0;
    std::size_t used = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (used < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Short fractions are scaled up to nanoseconds, for example ".5" becomes 500000000 ns.
    for (; used < 9; ++used) ns *= 10;
    fraction = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // The layout is sign, two hour digits, ':', two minute digits. If ok is still true, both digit
    // reads fit, so s[pos + 3] is in bounds.
    const int sign = s[pos] == '-' ? -1 : 1;
    const int oh = digits(s, pos + 1, 2, ok);
    const int om = digits(s, pos + 4, 2, ok);
    if (!ok || s[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    // For example "+02:00" gives 120 minutes; subtracting it below turns 10:30+02:00 into 08:30
    // UTC.
    offset = std::chrono::minutes(sign * (oh * 60 + om));
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // ymd.ok() rejects impossible days such as the 30th of February. A second of 60 is accepted and
  // lands on the next minute's :00.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto local = date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second);
  const auto utc = local - offset;
  // The fraction is added last, and the sum is cast to the system clock's own tick.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc + fraction);
}

// The lock is held across the whole start-up flow, including any re-registration.
Task<AuthResult<Validation>> ensure_registered_checked(Client client, AuthContext context) {
  auto guard = co_await credential_flow_lock().lock();
  co_return co_await ensure_registered_locked(client, context);
}

// This drops the Validation kind, so an Unconfirmed key counts as success here.
Task<AuthResult<void>> ensure_registered(Client client, AuthContext context) {
  auto r = co_await ensure_registered_checked(std::move(client), std::move(context));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return AuthResult<void>{};
}

// Takes no lock and calls the locked helper directly, for callers that already hold the flow lock.
Task<AuthResult<void>> refresh_tokens_if_needed(Client client, AuthContext context) {
  co_return co_await refresh_if_needed_locked(client, context);
}

Task<AuthResult<void>> register_device(Client client, bool retry_on_conflict) {
  auto guard = co_await credential_flow_lock().lock();
  co_return co_await register_locked(client, retry_on_conflict);
}

// Sending a code changes no credentials, so no lock is taken.
Task<AuthResult<api::OtpSendResponse>> send_otp(Client client, std::string email) {
  auto answer = co_await client->send_otp(std::move(email));
  if (!answer) co_return std::unexpected(AuthError(AuthError::Kind::SendOtp, answer.error()));
  co_return std::move(*answer);
}

// The order is: store the key (and tokens, or clear any old ones), give them to the client, then
// fetch the profile. If the profile fetch fails, the new credentials are already in place but
// user_logged_in keeps its old value.
Task<AuthResult<std::string>> verify_otp(Client client, std::string email, std::string code) {
  auto guard = co_await credential_flow_lock().lock();
  const std::string fp = log::for_client(fingerprint::get_device_fingerprint);
  api::VerifyOtpRequest request{std::move(email), std::move(code), fp, api::DeviceInfo::current()};
  auto answer = co_await client->verify_otp(std::move(request));
  if (!answer) co_return std::unexpected(AuthError(AuthError::Kind::VerifyOtp, answer.error()));

  const std::string& api_key = answer->device.api_key;
  // A key without tokens also drops any pair stored for an earlier session.
  if (!answer->tokens) {
    save_key_without_tokens(api_key);
    client->set_credentials(api_key, fp);
  } else {
    const auto& t = *answer->tokens;
    credential::save_api_key(api_key);
    TLOG_INFO(kTarget, fmt::format("OTP tokens received: expires_at={}", t.expires_at));
    credential::save_tokens(t.access_token, t.refresh_token, t.expires_at);
    client->set_credentials_with_tokens(api_key, fp, t.access_token, t.refresh_token);
    TLOG_INFO(kTarget, fmt::format("JWT tokens saved (expires_at={})", t.expires_at));
  }

  auto profile = co_await client->get_profile();
  if (!profile) co_return std::unexpected(AuthError(AuthError::Kind::FetchProfileAfterOtp, profile.error()));
  TLOG_INFO(kTarget, fmt::format("user logged in: {} (temporary={})", profile->email, bool_text(profile->is_temporary)));
  credential::set_user_logged_in(true);
  // The readback is only logged; the result does not depend on it.
  const bool readback = credential::is_user_logged_in();
  TLOG_INFO(kTarget, fmt::format("verify_otp: set_user_logged_in(true), readback={}", bool_text(readback)));
  if (!readback) TLOG_WARN(kTarget, "CRITICAL: user_logged_in write did not persist! Credential storage may be broken.");
  co_return std::move(profile->email);
}

namespace {

// Shared tail of both OAuth logins. It stores the new key without tokens and sets the login flag
// without a profile fetch; the e-mail returned is the one in the exchange answer.
template <class Request, class Send>
Task<AuthResult<std::string>> oauth_sign_in(const Client& client, Request request, Send send, AuthError::Kind failure,
                                            std::string_view provider) {
  auto guard = co_await credential_flow_lock().lock();
  // Copied before the request is moved into `send`.
  const std::string fp = request.device_fingerprint;
  auto answer = co_await send(std::move(request));
  if (!answer) co_return std::unexpected(AuthError(failure, answer.error()));
  save_key_without_tokens(answer->device.api_key);
  client->set_credentials(answer->device.api_key, fp);
  credential::set_user_logged_in(true);
  TLOG_INFO(kTarget, fmt::format("{} OAuth login: {}", provider, answer->user.email));
  co_return std::move(answer->user.email);
}

}  // namespace

Task<AuthResult<std::string>> oauth_google_exchange(Client client, std::string code, std::string code_verifier,
                                                    std::string redirect_uri) {
  api::GoogleOAuthExchangeRequest request;
  request.code = std::move(code);
  request.code_verifier = std::move(code_verifier);
  request.redirect_uri = std::move(redirect_uri);
  request.device_fingerprint = log::for_client(fingerprint::get_device_fingerprint);
  request.device_info = api::DeviceInfo::current();
  request.merge_temporary_account = true;
  // Capturing by reference is fine here: `client` lives in this coroutine's frame for the whole
  // co_await below.
  auto send = [&](api::GoogleOAuthExchangeRequest r) { return client->oauth_google_exchange(std::move(r)); };
  co_return co_await oauth_sign_in(client, std::move(request), send, AuthError::Kind::GoogleOAuthExchange, "Google");
}

Task<AuthResult<std::string>> oauth_github_exchange(Client client, std::string code, std::string redirect_uri) {
  api::GithubOAuthExchangeRequest request;
  request.code = std::move(code);
  request.redirect_uri = std::move(redirect_uri);
  request.device_fingerprint = log::for_client(fingerprint::get_device_fingerprint);
  request.device_info = api::DeviceInfo::current();
  request.merge_temporary_account = true;
  auto send = [&](api::GithubOAuthExchangeRequest r) { return client->oauth_github_exchange(std::move(r)); };
  co_return co_await oauth_sign_in(client, std::move(request), send, AuthError::Kind::GitHubOAuthExchange, "GitHub");
}

// Confirming a merge writes no credentials, so it runs without the lock.
Task<AuthResult<void>> confirm_merge(Client client, std::string merge_token, std::string choice) {
  api::MergeConfirmRequest request{std::move(merge_token), std::move(choice)};
  auto answer = co_await client->confirm_merge(std::move(request));
  if (!answer) co_return std::unexpected(AuthError(AuthError::Kind::OAuthMergeConfirm, answer.error()));
  co_return AuthResult<void>{};
}

// The server's answer only changes what is logged; the local logout always follows. The error text
// is cut to 1024 characters for the log.
Task<void> logout(Client client) {
  auto guard = co_await credential_flow_lock().lock();
  TLOG_LIMITED(g_logging_out_lines, Info, kTarget, "logging out");
  auto answer = co_await client->logout();
  if (answer) {
    TLOG_LIMITED(g_server_logout_lines, Info, kTarget, "server logout successful");
  } else {
    TLOG_LIMITED(g_server_logout_failed_lines, Warn, kTarget,
                 fmt::format("server logout failed (proceeding with local logout): {}",
                             log::cut(answer.error().to_string(), 1024)));
  }
  log::for_client([] {
    credential::clear_tokens();
    credential::set_user_logged_in(false);
  });
  // Both tokens go: a refresh token left in memory would let a later 401 silently restore the
  // session that was just ended.
  client->clear_access_token();
  client->clear_refresh_token();
  TLOG_LIMITED(g_logged_out_lines, Info, kTarget, "logged out, device in Guest mode (api_key retained)");
}

// `body` runs to completion while the guard is held.
Task<void> with_credential_lock(std::function<Task<void>()> body) {
  auto guard = co_await credential_flow_lock().lock();
  co_await body();
}

}  // namespace tarvelo::service::auth
