#pragma once
// Plugs the credential store, the authentication flows and the token callbacks into the IPC
// front end and the start-up bodies.

#include <memory>

#include "service/dispatcher.hpp"
#include "service/neighbours.hpp"

namespace tarvelo::service {

// The inline commands' credential accessors over the credential store.
class StoreCredentials final : public CredentialAccess {
 public:
  VpnMode get_vpn_mode() override;
  void set_vpn_mode(VpnMode mode) override;
  void save_gateway_for_mode(VpnMode mode, std::string_view node_id) override;
  std::optional<std::string> load_gateway_for_mode(VpnMode mode) override;
  std::optional<std::string> load_api_key() override;
  void save_api_key(std::string_view key) override;
  void set_user_logged_in(bool logged_in) override;
  void clear_session_tokens() override;
  std::string get_device_fingerprint() override;
};

// Registers the bodies of "send_otp", "verify_otp", "oauth_google_exchange",
// "oauth_github_exchange", "confirm_merge", "logout" and "get_profile".
void register_auth_bodies(CommandBodies& bodies);

// Fills the credential store, the start-up authentication, the background retry and the client's
// credential hooks into `n`, and the API client's creation with the two token callbacks.
void install_auth(Neighbours& n);

}  // namespace tarvelo::service
