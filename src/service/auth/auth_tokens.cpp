/*
 * Persists the backend client's refreshed tokens through the credential accessors and logs their
 * expiry. On a refused refresh it clears only the three token keys, so the stored login flag and
 * device key stay in place.
 */
#include "service/auth/auth_tokens.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "service/auth/credential.hpp"

namespace tarvelo::service::auth {

namespace {
constexpr const char* kTarget = "tarvelo_service::auth";
}

void on_tokens_refreshed(const std::string& access_token, const std::string& refresh_token,
                         const std::string& expires_at) {
  credential::save_tokens(access_token, refresh_token, expires_at);
  TLOG_INFO(kTarget, fmt::format("401 interceptor: tokens persisted (expires_at={})", expires_at));
}

void on_session_expired() {
  credential::clear_tokens();
  TLOG_WARN(kTarget, "401 interceptor: session expired, cleared tokens (login state preserved for reconciliation)");
}

}  // namespace tarvelo::service::auth
