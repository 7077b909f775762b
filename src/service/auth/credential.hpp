#pragma once
// One accessor per remembered key, over the credential store. Stateless: every call goes to the
// store; no accessor reports a failure (the store logs its own).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/auth/vpn_mode.hpp"

namespace tarvelo::service::credential {

// "tarvelo/tarvelo/<key>"
std::string target_for(std::string_view key);

void save_api_key(std::string_view key);
std::optional<std::string> load_api_key();
// True when "api_key" holds a value, even an empty one.
bool has_api_key();

// Stores "access_token", "refresh_token" and "token_expires_at", in this order.
void save_tokens(std::string_view access_token, std::string_view refresh_token, std::string_view expires_at);
// Deletes the three token keys.
void clear_tokens();

void set_user_logged_in(bool logged_in);
// True exactly when "user_logged_in" holds the four characters "true".
bool is_user_logged_in();

void set_vpn_mode(VpnMode mode);
// "smart" -> Smart, "global" -> Global, anything else or nothing -> Auto.
VpnMode get_vpn_mode();

void save_gateway_for_mode(VpnMode mode, std::string_view node_id);
std::optional<std::string> load_gateway_for_mode(VpnMode mode);

// Logs the stored state at INFO; secrets only by their length.
void dump_state();

}  // namespace tarvelo::service::credential
