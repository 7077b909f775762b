#pragma once
// What the authentication subsystem and the backend client give the host: the client's creation
// with the two token callbacks, the start-up authentication and its background retry, and the
// bodies of the login, logout and profile commands.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "service/dispatcher.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

// ApiClient::new from the environment's settings, then the TokensRefreshedCallback
// (auth::on_tokens_refreshed) and the SessionExpiredCallback (auth::on_session_expired).
Result<std::shared_ptr<api::ApiClient>> make_api_client();
bool client_has_credentials(api::ApiClient& client);
void set_client_credentials(api::ApiClient& client, std::string api_key, std::string fingerprint);

// auth::ensure_registered, its error as the general error type.
boost::asio::awaitable<Result<void>> ensure_registered(std::shared_ptr<api::ApiClient> client);
// Starts background_registration_loop detached on the calling runtime.
void start_background_registration(std::shared_ptr<api::ApiClient> client, std::string log_target);

// Registers the bodies of "send_otp", "verify_otp", "oauth_google_exchange",
// "oauth_github_exchange", "confirm_merge", "logout" and "get_profile".
void register_auth_bodies(CommandBodies& bodies);

}  // namespace tarvelo::service
