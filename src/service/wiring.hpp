#pragma once
// How the host meets the other subsystems: every service that the start-up bodies and
// IpcHandler::start call on another subsystem, in one record. The service fills it in one place,
// `service_wiring()` (wiring.cpp), which reads top to bottom; tests fill what they need.
//
// No member has a silent default: the start-up refuses a record with an empty member, naming it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/memory_tuning.hpp"
#include "ipc/server.hpp"
#include "service/credential_access.hpp"
#include "service/dispatcher.hpp"
#include "service/vpn_control.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

class GatewayCache;
class RuleSetProfileManager;

struct ServiceWiring {
  // ---- Backend client (7) and authentication (9)
  // ApiClient::new with the TokensRefreshedCallback and SessionExpiredCallback installed. A failure
  // ends the start-up with its text.
  std::function<Result<std::shared_ptr<api::ApiClient>>()> make_api_client;
  // auth::ensure_registered.
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<api::ApiClient>)> ensure_registered;
  // Starts background_registration_loop detached; `log_target` is the body's own target.
  std::function<void(std::shared_ptr<api::ApiClient>, std::string log_target)> start_background_registration;
  // ApiClient::has_credentials and ApiClient::set_credentials (device key, fingerprint).
  std::function<bool(api::ApiClient&)> client_has_credentials;
  std::function<void(api::ApiClient&, std::string, std::string)> set_client_credentials;
  // The credential store's accessors.
  std::shared_ptr<CredentialAccess> credentials;

  // ---- VPN session control (2)
  // GatewayCache with an empty list (null while the VPN subsystem is not part of the build).
  std::function<std::shared_ptr<GatewayCache>()> make_gateway_cache;
  // VpnManager::new: the VPN controller the dispatcher calls.
  std::function<std::shared_ptr<VpnControl>()> make_vpn;
  // spawn_network_monitor: starts the "network-monitor" thread with the reconnect context. A
  // failure ends the start-up ("spawn network-monitor thread" and the system's error).
  std::function<Result<void>(ReconnectContext)> spawn_network_monitor;
  // Stops the monitor before the runtime its reconnections run on is released (the bodies call it
  // as they end); idempotent.
  std::function<void()> stop_network_monitor;
  // At shutdown, after the monitor has stopped and before the final DNS clean-up: lets a session
  // start or stop in progress finish or undo itself (bounded in time), and lets no other begin.
  std::function<boost::asio::awaitable<void>()> settle_sessions;

  // ---- Rule-set profiles (10)
  // RuleSetFileManager::new, then RuleSetProfileManager::new with the client. A failure ends the
  // start-up.
  std::function<Result<std::shared_ptr<RuleSetProfileManager>>(std::shared_ptr<api::ApiClient>)> make_profiles;

  // ---- TUN inbound (3)
  // dns_cleanup::cleanup_stale_dns.
  std::function<void()> cleanup_stale_dns;
  // At start-up only: deletes the routes outside the tunnel that a killed run left behind.
  std::function<void()> cleanup_stale_routes;

  // ---- The command bodies of every command not handled inline, by wire name.
  CommandBodies bodies;

  // ---- The pipe.
  std::string pipe_name{platform::kPipeName};
  ipc::IpcServerOptions pipe_options;

  // The names of the members left empty.
  std::vector<std::string_view> missing() const;
};

// The service as shipped.
std::shared_ptr<const ServiceWiring> service_wiring();

}  // namespace tarvelo::service
