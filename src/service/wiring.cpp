// The service's subsystems, plugged into the host. This is the one place that says which
// implementation serves each need of the start-up and of the command dispatcher.

#include "service/wiring.hpp"

#include "service/account_wiring.hpp"
#include "service/auth_wiring.hpp"
#include "service/dns_cleanup.hpp"
#include "service/ruleset_profile_wiring.hpp"
#include "service/vpn_wiring.hpp"
#include "tun/routing/windows_network_setup.hpp"

namespace tarvelo::service {

std::vector<std::string_view> ServiceWiring::missing() const {
  std::vector<std::string_view> out;
  if (!make_api_client) out.push_back("make_api_client");
  if (!ensure_registered) out.push_back("ensure_registered");
  if (!start_background_registration) out.push_back("start_background_registration");
  if (!client_has_credentials) out.push_back("client_has_credentials");
  if (!set_client_credentials) out.push_back("set_client_credentials");
  if (!credentials) out.push_back("credentials");
  if (!make_gateway_cache) out.push_back("make_gateway_cache");
  if (!make_vpn) out.push_back("make_vpn");
  if (!spawn_network_monitor) out.push_back("spawn_network_monitor");
  if (!stop_network_monitor) out.push_back("stop_network_monitor");
  if (!settle_sessions) out.push_back("settle_sessions");
  if (!make_profiles) out.push_back("make_profiles");
  if (!cleanup_stale_dns) out.push_back("cleanup_stale_dns");
  if (!cleanup_stale_routes) out.push_back("cleanup_stale_routes");
  return out;
}

std::shared_ptr<const ServiceWiring> service_wiring() {
  auto w = std::make_shared<ServiceWiring>();

  // Backend client (7), with the token callbacks of the credential flows (9).
  w->make_api_client = make_api_client;
  w->client_has_credentials = client_has_credentials;
  w->set_client_credentials = set_client_credentials;

  // Authentication and the credential store (9): the start-up authentication, its background
  // retry, the accessors of the inline commands, and the login and profile commands.
  w->ensure_registered = ensure_registered;
  w->start_background_registration = start_background_registration;
  w->credentials = std::make_shared<StoreCredentials>();
  register_auth_bodies(w->bodies);

  // VPN session control (2): the VpnManager with smart mode on the TUN inbound, the gateway cache,
  // the network monitor with its automatic reconnection, and the "connect" and "get_nodes" bodies.
  // (After the credential store: the monitor's reconnections read the stored node through it.)
  install_vpn(*w);

  // TUN inbound (3): the DNS policy clean-up, and the start-up's clean-up of routes a killed run
  // left outside the tunnel.
  w->cleanup_stale_dns = dns_cleanup::cleanup_stale_dns;
  w->cleanup_stale_routes = [] { tun::routing::cleanup_stale_routes(); };

  // Rule-set profiles and files (10).
  w->make_profiles = make_profile_service;
  register_profile_bodies(w->bodies);

  // The account-information commands of the host itself, through the backend client.
  register_account_bodies(w->bodies);

  return w;
}

}  // namespace tarvelo::service
