/*
 * Implements the in-memory credential accessors and hands out the one process-wide Neighbours set.
 * Each MemoryCredentials accessor holds the same mutex for its whole body, so callers on different
 * threads see every field whole. Nothing is written to disk, so all values are lost when the
 * process ends.
 */
#include "service/neighbours.hpp"

namespace tarvelo::service {

VpnMode MemoryCredentials::get_vpn_mode() {
  std::lock_guard lock(mutex_);
  // Any stored text other than "smart" or "global" reads back as Auto. That includes the text held
  // before set_vpn_mode first runs.
  if (mode_text_ == "smart") return VpnMode::Smart;
  if (mode_text_ == "global") return VpnMode::Global;
  return VpnMode::Auto;
}

void MemoryCredentials::set_vpn_mode(VpnMode mode) {
  std::lock_guard lock(mutex_);
  mode_text_ = std::string(to_string(mode));
}

void MemoryCredentials::save_gateway_for_mode(VpnMode mode, std::string_view node_id) {
  std::lock_guard lock(mutex_);
  // There is one slot per mode, chosen by the mode's underlying value. A second save for the same
  // mode replaces only that mode's node.
  nodes_[static_cast<int>(mode)] = std::string(node_id);
}

// This stays empty until save_gateway_for_mode has run for the same mode.
std::optional<std::string> MemoryCredentials::load_gateway_for_mode(VpnMode mode) {
  std::lock_guard lock(mutex_);
  return nodes_[static_cast<int>(mode)];
}

std::optional<std::string> MemoryCredentials::load_api_key() {
  std::lock_guard lock(mutex_);
  return api_key_;
}

void MemoryCredentials::save_api_key(std::string_view key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::string(key);
}

void MemoryCredentials::set_user_logged_in(bool logged_in) {
  std::lock_guard lock(mutex_);
  logged_in_ = logged_in;
}

void MemoryCredentials::clear_session_tokens() {
  std::lock_guard lock(mutex_);
  // The comma operator runs the three resets in order under the one lock, so has_session_tokens
  // never sees a partial clear.
  access_token_.reset(), refresh_token_.reset(), expires_at_.reset();
}

std::string MemoryCredentials::get_device_fingerprint() { return std::string(64, '0'); }

bool MemoryCredentials::user_logged_in() {
  std::lock_guard lock(mutex_);
  return logged_in_;
}

bool MemoryCredentials::has_session_tokens() {
  std::lock_guard lock(mutex_);
  // This is true when any one of the three is set, so a partly filled set still counts as having
  // tokens.
  return access_token_ || refresh_token_ || expires_at_;
}

void MemoryCredentials::set_session_tokens(std::string access, std::string refresh, std::string expires_at) {
  std::lock_guard lock(mutex_);
  access_token_ = std::move(access), refresh_token_ = std::move(refresh), expires_at_ = std::move(expires_at);
}

Neighbours& neighbours() {
  // A function-local static is built on the first call and lives until the process exits. Its
  // members start empty, so the front end uses its defaults until the process entry fills them.
  static Neighbours instance;
  return instance;
}

}  // namespace tarvelo::service
