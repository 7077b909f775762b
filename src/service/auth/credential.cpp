/*
 * Maps each remembered setting to a key of the form "tarvelo/tarvelo/<name>" and reads or writes
 * it through the platform store. Along the way it converts VPN modes to and from their texts, and
 * the login flag to and from "true"/"false". Log lines go through per-topic limiters, so commands
 * a client repeats cannot flood the log. Nothing here is cached: each accessor makes one or three
 * store calls, and any load may also copy a value found only in the Credential Manager back into
 * its file.
 */
#include "service/auth/credential.hpp"

#include <execinfo.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "service/auth/credential_format.hpp"
#include "service/auth/credential_platform.hpp"

namespace tarvelo::service {

std::string_view to_string(VpnMode mode) {
  switch (mode) {
    case VpnMode::Auto: return "auto";
    case VpnMode::Global: return "global";
    case VpnMode::Smart: return "smart";
  }
  // Reached only for a value outside the three enumerators, which then reads as "auto".
  return "auto";
}

}  // namespace tarvelo::service

namespace tarvelo::service::credential {

namespace {

constexpr const char* kTarget = "tarvelo_service::credential";
constexpr std::string_view kServiceName = "tarvelo";

// A client's sign-in, sign-out and commands run this code as often as they are sent.
log::LineLimit g_saved_lines{"about credentials saved or cleared"};
log::LineLimit g_signed_in_set_lines{"about the signed-in mark set"};
log::LineLimit g_signed_in_read_lines{"about the signed-in mark read"};

// Smart gives "gateway_smart", and so the target "tarvelo/tarvelo/gateway_smart"; each mode keeps
// its own node.
std::string gateway_key(VpnMode mode) { return fmt::format("gateway_{}", to_string(mode)); }

// The current call stack, one frame a line.
std::string stack_trace() {
  // At most 64 frames are taken. If the symbol lookup returns null, every frame prints as "?", and
  // freeing that null pointer does nothing.
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::format("  {}: {}", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

}  // namespace

// For "api_key" this gives "tarvelo/tarvelo/api_key", which the store's file naming turns into the
// file "tarvelo_tarvelo_api_key".
std::string target_for(std::string_view key) { return fmt::format("{}/{}/{}", kServiceName, kServiceName, key); }

void save_api_key(std::string_view key) {
  platform::store(target_for("api_key"), key);
  TLOG_CLIENT_LIMITED(g_saved_lines, Debug, kTarget, "api_key saved");
}

// An empty stored value still comes back as a present, empty text; only an absent key gives none.
std::optional<std::string> load_api_key() { return platform::load(target_for("api_key")); }

// Goes through a full load, so it may also migrate a key found only in the vault into its file.
bool has_api_key() { return load_api_key().has_value(); }

// Each key is stored by its own call in turn. None of them reports a failure, so this always
// returns normally.
void save_tokens(std::string_view access_token, std::string_view refresh_token, std::string_view expires_at) {
  platform::store(target_for("access_token"), access_token);
  TLOG_CLIENT_LIMITED(g_saved_lines, Debug, kTarget, "access_token saved");
  platform::store(target_for("refresh_token"), refresh_token);
  TLOG_CLIENT_LIMITED(g_saved_lines, Debug, kTarget, "refresh_token saved");
  platform::store(target_for("token_expires_at"), expires_at);
  TLOG_CLIENT_LIMITED(g_saved_lines, Debug, kTarget, fmt::format("JWT tokens saved (expires_at={})", expires_at));
}

void clear_tokens() {
  platform::remove(target_for("access_token"));
  platform::remove(target_for("refresh_token"));
  platform::remove(target_for("token_expires_at"));
  TLOG_CLIENT_LIMITED(g_saved_lines, Debug, kTarget, "JWT tokens cleared");
}

void set_user_logged_in(bool logged_in) {
  const std::string_view text = logged_in ? "true" : "false";
  // The trace is captured only when the line is written.
  TLOG_CLIENT_LIMITED(g_signed_in_set_lines, Debug, kTarget,
                      fmt::format("set_user_logged_in({}) called from:\n{}", text, stack_trace()));
  platform::store(target_for("user_logged_in"), text);
}

bool is_user_logged_in() {
  const auto raw = platform::load(target_for("user_logged_in"));
  // "True", "1", "false" and a missing key all read as false.
  const bool result = raw.has_value() && *raw == "true";
  TLOG_CLIENT_LIMITED(g_signed_in_read_lines, Trace, kTarget,
                      fmt::format("is_user_logged_in: raw={} → {}", debug_opt(raw), result));
  return result;
}

void set_vpn_mode(VpnMode mode) { platform::store(target_for("vpn_mode"), to_string(mode)); }

VpnMode get_vpn_mode() {
  const auto raw = platform::load(target_for("vpn_mode"));
  if (raw && *raw == "smart") return VpnMode::Smart;
  if (raw && *raw == "global") return VpnMode::Global;
  return VpnMode::Auto;
}

void save_gateway_for_mode(VpnMode mode, std::string_view node_id) {
  platform::store(target_for(gateway_key(mode)), node_id);
}

std::optional<std::string> load_gateway_for_mode(VpnMode mode) { return platform::load(target_for(gateway_key(mode))); }

void dump_state() {
  TLOG_INFO(kTarget, "=== Credential state dump ===");
  // Gateways are not listed. Only the mode and the login flag are printed as stored; the key and
  // tokens are shown by length alone. Each load here may also migrate a vault-only value.
  for (std::string_view key : {"api_key", "user_logged_in", "access_token", "refresh_token", "token_expires_at", "vpn_mode"}) {
    const auto value = platform::load(target_for(key));
    if (!value) {
      TLOG_INFO(kTarget, fmt::format("  {}: MISSING", key));
    } else if (key == "vpn_mode" || key == "user_logged_in") {
      TLOG_INFO(kTarget, fmt::format("  {}: {}", key, *value));
    } else {
      TLOG_INFO(kTarget, fmt::format("  {}: present (len={})", key, value->size()));
    }
  }
  TLOG_INFO(kTarget, "=============================");
}

}  // namespace tarvelo::service::credential
