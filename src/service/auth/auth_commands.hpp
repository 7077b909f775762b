#pragma once
// The command bodies of the login commands and the logout: each turns its operation's outcome into
// the one reply event. The dispatcher runs them with `run_async`. (The profile query is in
// profile_command.hpp.)

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipc/records_event.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service::auth {

// "send_otp": "ok" with the backend's message (or "OTP sent"), or "error" OTP_SEND_FAILED.
boost::asio::awaitable<ipc::IpcEvent> handle_send_otp(std::shared_ptr<api::ApiClient> client, std::string email);
// "verify_otp": "auth_result" either way.
boost::asio::awaitable<ipc::IpcEvent> handle_verify_otp(std::shared_ptr<api::ApiClient> client, std::string email,
                                                        std::string code);
// "oauth_google_exchange" / "oauth_github_exchange": "auth_result" either way.
boost::asio::awaitable<ipc::IpcEvent> handle_oauth_google_exchange(std::shared_ptr<api::ApiClient> client,
                                                                   std::string code, std::string code_verifier,
                                                                   std::string redirect_uri);
boost::asio::awaitable<ipc::IpcEvent> handle_oauth_github_exchange(std::shared_ptr<api::ApiClient> client,
                                                                   std::string code, std::string redirect_uri);
// "confirm_merge": "ok" "merge confirmed", or "error" MERGE_FAILED.
boost::asio::awaitable<ipc::IpcEvent> handle_confirm_merge(std::shared_ptr<api::ApiClient> client,
                                                           std::string merge_token, std::string choice);
// "logout": always "auth_result" success, temporary, "logged out".
boost::asio::awaitable<ipc::IpcEvent> handle_logout(std::shared_ptr<api::ApiClient> client);

}  // namespace tarvelo::service::auth
