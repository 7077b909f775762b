/*
 * Connects the authentication subsystem to the host: it builds the backend client with its two
 * token callbacks, adapts registration to the general Result type, starts the detached retry loop,
 * and registers each auth command body under its wire name. The body template takes the command's
 * own field struct out of the variant and passes it, with the handler's client, to the auth
 * function.
 */
#include "service/auth_wiring.hpp"

#include "api/client.hpp"
#include "rt/runtime.hpp"
#include "service/auth/auth.hpp"
#include "service/auth/auth_background.hpp"
#include "service/auth/auth_commands.hpp"
#include "service/auth/profile_command.hpp"
#include "service/ipc_handler.hpp"

namespace tarvelo::service {

namespace {

using Command = ipc::IpcCommand;
using Event = ipc::IpcEvent;
using Handler = std::shared_ptr<IpcHandler>;

// A command body for the command kind K.
template <class K, class F>
CommandBody body(F run) {
  // The lambda holds a copy of run, so the body can serve every command of its kind; each call
  // uses the handler's current api client, not one fixed at registration.
  return [run](Handler h, Command command) -> boost::asio::awaitable<Event> {
    // std::get throws bad_variant_access when the kind is not K; bodies are looked up by the
    // command's own wire name, so each K must match the name its body is set under.
    K fields = std::get<K>(std::move(command.kind));
    co_return co_await run(h->api, std::move(fields));
  };
}

}  // namespace

Result<std::shared_ptr<api::ApiClient>> make_api_client() {
  auto client = api::ApiClient::create();
  // On a creation failure the error is returned with added context and neither callback is set.
  if (!client) return std::unexpected(client.error().context("cannot create the backend client"));
  (*client)->set_on_tokens_refreshed(auth::on_tokens_refreshed);
  (*client)->set_on_session_expired(auth::on_session_expired);
  return *client;
}

bool client_has_credentials(api::ApiClient& client) { return client.has_credentials(); }

void set_client_credentials(api::ApiClient& client, std::string api_key, std::string fingerprint) {
  client.set_credentials(std::move(api_key), std::move(fingerprint));
}

boost::asio::awaitable<Result<void>> ensure_registered(std::shared_ptr<api::ApiClient> client) {
  auto r = co_await auth::ensure_registered(std::move(client));
  // Only the converted error is kept; the success value of auth::ensure_registered is dropped.
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
}

void start_background_registration(std::shared_ptr<api::ApiClient> client, std::string log_target) {
  // Detached: the handle is dropped at once and the task ends with the runtime.
  rt::spawn(background_registration_loop(std::move(client), std::move(log_target))).detach();
}

void register_auth_bodies(CommandBodies& bodies) {
  bodies.set("send_otp", body<Command::SendOtp>([](auto api, Command::SendOtp c) {
               return auth::handle_send_otp(std::move(api), std::move(c.email));
             }));
  bodies.set("verify_otp", body<Command::VerifyOtp>([](auto api, Command::VerifyOtp c) {
               return auth::handle_verify_otp(std::move(api), std::move(c.email), std::move(c.code));
             }));
  bodies.set("oauth_google_exchange", body<Command::OAuthGoogleExchange>([](auto api, Command::OAuthGoogleExchange c) {
               return auth::handle_oauth_google_exchange(std::move(api), std::move(c.code), std::move(c.code_verifier),
                                                         std::move(c.redirect_uri));
             }));
  bodies.set("oauth_github_exchange", body<Command::OAuthGithubExchange>([](auto api, Command::OAuthGithubExchange c) {
               return auth::handle_oauth_github_exchange(std::move(api), std::move(c.code), std::move(c.redirect_uri));
             }));
  bodies.set("confirm_merge", body<Command::ConfirmMerge>([](auto api, Command::ConfirmMerge c) {
               return auth::handle_confirm_merge(std::move(api), std::move(c.merge_token), std::move(c.choice));
             }));
  bodies.set("logout", body<Command::Logout>([](auto api, Command::Logout) { return auth::handle_logout(std::move(api)); }));
  bodies.set("get_profile",
             body<Command::GetProfile>([](auto api, Command::GetProfile) { return handle_get_profile(std::move(api)); }));
}

}  // namespace tarvelo::service
