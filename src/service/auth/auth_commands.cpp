/*
 * Turns the results of the authentication flows into IPC events for pipe commands. Logins produce
 * AuthResult events carrying the e-mail or the step's error text. Sending a code and confirming a
 * merge produce Ok or Error events with fixed error codes, and logout always reports success. Only
 * failed send_otp and verify_otp commands are logged, each through its own line limiter.
 */
#include "service/auth/auth_commands.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "service/auth/auth.hpp"

namespace tarvelo::service::auth {

namespace {
constexpr const char* kHandler = "tarvelo_service::ipc_handler";
// A pipe client may send these commands as fast as they are answered.
log::LineLimit g_send_otp_failed_lines{"about failed send_otp commands"};
log::LineLimit g_verify_otp_failed_lines{"about failed verify_otp commands"};
using Event = ipc::IpcEvent;

// Only the step's own text reaches the client, never the backend cause. The second flag is false
// here; only handle_logout's event sets it.
Event auth_result(const AuthResult<std::string>& r) {
  if (r) return Event::AuthResult{true, false, *r, std::nullopt};
  return Event::AuthResult{false, false, std::nullopt, r.error().to_string()};
}
}  // namespace

boost::asio::awaitable<Event> handle_send_otp(std::shared_ptr<api::ApiClient> client, std::string email) {
  auto r = co_await send_otp(std::move(client), std::move(email));
  if (!r) {
    TLOG_LIMITED(g_send_otp_failed_lines, Warn, kHandler, fmt::format("send_otp failed: {}", log::cut(r.error().message(), 1024)));
    // The error text is AuthError's own step text; the backend cause is not included.
    co_return Event::Error{"OTP_SEND_FAILED", r.error().to_string()};
  }
  // This fallback is used when the backend answer carries no message.
  co_return Event::Ok{r->message.value_or("OTP sent")};
}

boost::asio::awaitable<Event> handle_verify_otp(std::shared_ptr<api::ApiClient> client, std::string email,
                                                std::string code) {
  auto r = co_await verify_otp(std::move(client), std::move(email), std::move(code));
  if (!r) {
    // The failure is logged here and then returned to the client like a success, through
    // auth_result.
    TLOG_LIMITED(g_verify_otp_failed_lines, Warn, kHandler,
                 fmt::format("verify_otp failed: {}", log::cut(r.error().message(), 1024)));
  }
  co_return auth_result(r);
}

boost::asio::awaitable<Event> handle_oauth_google_exchange(std::shared_ptr<api::ApiClient> client, std::string code,
                                                           std::string code_verifier, std::string redirect_uri) {
  co_return auth_result(co_await oauth_google_exchange(std::move(client), std::move(code), std::move(code_verifier),
                                                       std::move(redirect_uri)));
}

boost::asio::awaitable<Event> handle_oauth_github_exchange(std::shared_ptr<api::ApiClient> client, std::string code,
                                                           std::string redirect_uri) {
  co_return auth_result(co_await oauth_github_exchange(std::move(client), std::move(code), std::move(redirect_uri)));
}

boost::asio::awaitable<Event> handle_confirm_merge(std::shared_ptr<api::ApiClient> client, std::string merge_token,
                                                   std::string choice) {
  auto r = co_await confirm_merge(std::move(client), std::move(merge_token), std::move(choice));
  // The event carries the fixed code MERGE_FAILED.
  if (!r) co_return Event::Error{"MERGE_FAILED", r.error().to_string()};
  co_return Event::Ok{"merge confirmed"};
}

boost::asio::awaitable<Event> handle_logout(std::shared_ptr<api::ApiClient> client) {
  co_await logout(std::move(client));
  // logout() cannot fail, so this event is always a success.
  co_return Event::AuthResult{true, true, std::nullopt, std::string("logged out")};
}

}  // namespace tarvelo::service::auth
