/*
 * Answers a profile query by reading the local login state, fetching the profile from the backend
 * and merging the two into one reply. The local reads run before the backend call and are used
 * only for logging and for shaping the reply.
 */
#include "service/auth/profile_command.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "service/auth/credential.hpp"
#include "service/auth/credential_platform.hpp"

namespace tarvelo::service {

namespace {
// A pipe client may send get_profile as fast as it is answered.
log::LineLimit g_failed_lines{"about failed get_profile commands"};
log::LineLimit g_asked_lines{"about get_profile commands"};
log::LineLimit g_answered_lines{"about get_profile answers"};
}  // namespace

boost::asio::awaitable<ipc::IpcEvent> handle_get_profile(std::shared_ptr<api::ApiClient> client) {
  constexpr const char* kHandler = "tarvelo_service::ipc_handler";
  bool logged_in = false, has_api_key = false, has_token = false;
  // The three reads run inside log::for_client, so their limited log lines count as a client's.
  // Each read is a full load and may migrate a vault-only value.
  log::for_client([&] {
    logged_in = credential::is_user_logged_in();
    has_api_key = credential::has_api_key();
    has_token = credential::platform::load(credential::target_for("access_token")).has_value();
  });
  TLOG_LIMITED(g_asked_lines, Debug, kHandler, fmt::format("GetProfile: user_logged_in={}, has_api_key={}, has_token={}", logged_in,
                                   has_api_key, has_token));
  auto profile = co_await client->get_profile();
  // The full error text goes to the client; the log copy is cut to 1024.
  if (!profile) {
    const std::string text = profile.error().to_string();
    TLOG_LIMITED(g_failed_lines, Warn, kHandler, fmt::format("GetProfile failed: {}", log::cut(text, 1024)));
    co_return ipc::IpcEvent::Error{"PROFILE_FAILED", text};
  }
  TLOG_LIMITED(g_answered_lines, Debug, kHandler, fmt::format("GetProfile OK: email={}, is_temporary_backend={}, returning is_temporary={}",
                                   profile->email, profile->is_temporary, !logged_in));
  // The local flag decides, not the backend. When not logged in, the email is blanked and
  // is_temporary is true whatever the backend said. A missing role becomes an empty text.
  co_return ipc::IpcEvent::AccountProfile{logged_in ? profile->email : std::string(), profile->name, !logged_in,
                                          profile->role.value_or("")};
}

}  // namespace tarvelo::service
