#pragma once
// What the IPC front end needs of the subsystems around it: the VPN controller, the credential
// store, the backend client's credentials, the rule-set profile service and the asynchronous
// command bodies. Each subsystem plugs its implementation in at start-up; until one does, the
// defaults here keep the front end answering: inline commands work on an in-memory store and a
// VPN that is never connected, and a command whose body is missing is answered with one error
// event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/memory_tuning.hpp"
#include "ipc/records_types.hpp"
#include "service/auth/vpn_mode.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

class GatewayCache;
class RuleSetProfileManager;


// The VPN state as the user interface sees it.
using VpnStatus = ipc::VpnStatus;

struct TrafficCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// The reconnect bookkeeping shared by the connect path, the network monitor and the automatic
// reconnection; every field is atomic.
struct ReconnectState {
  std::atomic<std::uint64_t> grace_until_ms{0};
  std::atomic<bool> vpn_active{false};
  std::atomic<bool> reconnecting{false};
};

// The VPN controller as the dispatcher sees it. Each call takes the controller's state lock itself
// and holds it only for its reads.
class VpnControl {
 public:
  virtual ~VpnControl() = default;
  virtual VpnStatus status() = 0;
  // Stops whichever tunnel runs; logs its own outcome.
  virtual void disconnect() = 0;
  // The adapter's counters while the smart-mode tunnel runs (zero without the adapter), otherwise
  // the WireGuard engine's.
  virtual TrafficCounters stats() = 0;
};

// The credential store's accessors used by the inline commands. Failures are logged by the store.
class CredentialAccess {
 public:
  virtual ~CredentialAccess() = default;
  virtual VpnMode get_vpn_mode() = 0;
  virtual void set_vpn_mode(VpnMode mode) = 0;
  virtual void save_gateway_for_mode(VpnMode mode, std::string_view node_id) = 0;
  virtual std::optional<std::string> load_gateway_for_mode(VpnMode mode) = 0;
  virtual std::optional<std::string> load_api_key() = 0;
  virtual void save_api_key(std::string_view key) = 0;
  virtual void set_user_logged_in(bool logged_in) = 0;
  // Removes the stored access token, refresh token and expiry time.
  virtual void clear_session_tokens() = 0;
  virtual std::string get_device_fingerprint() = 0;
};

// A VPN controller with nothing to control: always disconnected, zero counters.
class IdleVpn final : public VpnControl {
 public:
  VpnStatus status() override { return VpnStatus::Disconnected; }
  void disconnect() override {}
  TrafficCounters stats() override { return {}; }
};

// The credential accessors over memory only (nothing survives the process).
class MemoryCredentials final : public CredentialAccess {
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

  // For tests.
  bool user_logged_in();
  bool has_session_tokens();
  void set_session_tokens(std::string access, std::string refresh, std::string expires_at);

 private:
  std::mutex mutex_;
  std::string mode_text_;
  std::optional<std::string> nodes_[3];
  std::optional<std::string> api_key_;
  bool logged_in_ = false;
  std::optional<std::string> access_token_, refresh_token_, expires_at_;
};

// How the subsystems plug in. Every member may be left empty; the front end then uses the
// defaults described beside it.
struct Neighbours {
  // VpnManager::new (default: IdleVpn).
  std::function<std::shared_ptr<VpnControl>()> make_vpn;
  // The credential store (default: one MemoryCredentials for the process).
  std::shared_ptr<CredentialAccess> credentials;
  // ApiClient::set_credentials (device key, fingerprint; no session tokens).
  std::function<void(api::ApiClient&, std::string, std::string)> set_client_credentials;
  // RuleSetFileManager::new + RuleSetProfileManager::new.
  std::function<std::shared_ptr<RuleSetProfileManager>(std::shared_ptr<api::ApiClient>)> make_profiles;
  // Start-up of the backend side (Part of the run bodies): ApiClient::new with its two token
  // callbacks installed. Default: no client.
  std::function<std::shared_ptr<api::ApiClient>()> make_api_client;
  // ApiClient::has_credentials.
  std::function<bool(api::ApiClient&)> client_has_credentials;
  // GatewayCache with an empty list.
  std::function<std::shared_ptr<GatewayCache>()> make_gateway_cache;
  // auth::ensure_registered (default: fails, as with the backend out of reach).
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<api::ApiClient>)> ensure_registered;
  // Starts background_registration_loop detached; `log_target` is the body's log target.
  std::function<void(std::shared_ptr<api::ApiClient>, std::string_view log_target)> start_background_registration;
  // spawn_network_monitor with the reconnect context.
  std::function<void(const struct ReconnectContext&)> spawn_network_monitor;
};

// What the network monitor gets: the runtime to start reconnections on and its own references.
struct ReconnectContext {
  boost::asio::any_io_executor runtime;
  std::shared_ptr<VpnControl> vpn;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<GatewayCache> gateways;
  std::shared_ptr<const MemoryTuning> tuning;
  std::shared_ptr<ReconnectState> reconnect;
};

// The process-wide set, filled by the process entry before the run bodies start.
Neighbours& neighbours();

}  // namespace tarvelo::service
