#include "tun/routing/windows_network_setup.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "tun/routing/helpers.hpp"
#include "tun/routing/nrpt.hpp"

namespace tarvelo::tun::routing {

namespace {

constexpr std::string_view kFirewallRule = "tarvelo-tun Allow All";
constexpr const char* kTunMask = "255.255.255.252";

// A thread body under a name the system shows (at most 15 characters), with an alternate signal
// stack of its own (a crash record even after a stack overflow).
template <class F>
auto named(const char* name, F body) {
  return [name, body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), name);
    AltSignalStack alt_stack;
    body();
  };
}

void disable_ipv6_binding(platform::SystemTools& tools, const std::string& name) {
  (void)run_powershell(tools, fmt::format("Disable-NetAdapterBinding -Name {} -ComponentId ms_tcpip6 -ErrorAction SilentlyContinue",
                                          ps_quote(name)));
  TLOG_DEBUG(kTarget, "IPv6 disabled on TUN interface (background)");
}

void add_firewall_rule(platform::SystemTools& tools, const std::string& name) {
  (void)run_powershell(tools, fmt::format("Remove-NetFirewallRule -DisplayName {0} -ErrorAction SilentlyContinue; "
                                          "New-NetFirewallRule -DisplayName {0} -InterfaceAlias {1} -Direction Inbound "
                                          "-Action Allow -Profile Any -ErrorAction SilentlyContinue",
                                          ps_quote(kFirewallRule), ps_quote(name)));
  TLOG_DEBUG(kTarget, "Firewall rule configured (background)");
}

void remove_firewall_rule(platform::SystemTools& tools) {
  (void)run_powershell(tools, fmt::format("Remove-NetFirewallRule -DisplayName {} -ErrorAction SilentlyContinue",
                                          ps_quote(kFirewallRule)));
  TLOG_DEBUG(kTarget, "Firewall rule removed (background)");
}

void nud_flush_thread(platform::IpHelper& ip, const std::atomic<bool>& stop, std::uint32_t if_index,
                      std::chrono::milliseconds interval) {
  TLOG_DEBUG(kTarget, fmt::format("NUD flush thread started for if_index={} (defensive, 5s interval)", if_index));
  while (!stop.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(interval);
    (void)ip.flush_neighbours(if_index);
  }
  TLOG_DEBUG(kTarget, "NUD flush thread stopped");
}

}  // namespace

WindowsNetworkSetup::WindowsNetworkSetup(std::shared_ptr<platform::IpHelper> ip, std::shared_ptr<platform::SystemTools> tools,
                                         std::shared_ptr<platform::Registry> registry, WindowsNetworkSetupOptions options)
    : ip_(std::move(ip)), tools_(std::move(tools)), registry_(std::move(registry)), options_(options) {}

std::expected<void, TunError> WindowsNetworkSetup::configure_routing(RoutingState& state, const TunInboundConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& name = config.interface_name;
  TLOG_INFO(kTarget, fmt::format("Configuring Windows routing for {}", name));

  const std::optional<std::uint32_t> if_index = get_interface_index(*ip_, *tools_, name);
  std::optional<std::string> gateway = get_default_gateway(*ip_);
  if (!gateway) gateway = default_gateway_fallback(*tools_);
  TLOG_DEBUG(kTarget, fmt::format("API lookups: if_index={}, gateway={}", debug_optional(if_index),
                                  gateway ? "Some(" + debug_quoted(*gateway) + ")" : std::string("None")));

  auto record = [&state](const AddedRoute& row) {
    std::lock_guard lock(state.mutex);
    state.added_routes.push_back(row);
  };
  // Undoes what this start added and fails it.
  auto fail_start = [&](std::string reason) -> std::expected<void, TunError> {
    std::vector<AddedRoute> added;
    {
      std::lock_guard lock(state.mutex);
      added = std::exchange(state.added_routes, {});
    }
    delete_routes(added);
    TLOG_WARN(kTarget, fmt::format("Windows routing for {} not configured: {}", name, reason));
    return std::unexpected(TunError::routing(std::move(reason)));
  };

  // Excluded destinations first, through the gateway that was in use before: once a route sends
  // traffic into the adapter, the gateway server must already be reachable outside it.
  const std::optional<RouteParts> server =
      config.route_exclude.empty() ? std::nullopt : split_route(config.route_exclude.front());
  if (!gateway) {
    TLOG_WARN(kTarget, fmt::format("No default gateway found; {} route_exclude entries will NOT be routed directly",
                                   config.route_exclude.size()));
    if (server) {
      return fail_start(fmt::format("the gateway server's route {} cannot be kept outside the tunnel: no default gateway",
                                    config.route_exclude.front().to_string()));
    }
  } else {
    const platform::Ipv4 gw = *platform::parse_ipv4(*gateway);
    for (std::size_t i = 0; i < config.route_exclude.size(); ++i) {
      auto parts = split_route(config.route_exclude[i]);
      if (!parts) continue;
      const AddedRoute row{*platform::parse_ipv4(parts->address), parts->prefix_len, gw, std::nullopt, false};
      if (run_route_add(*tools_, parts->address, prefix_mask(parts->prefix_len), *gateway, std::nullopt) ==
          RunOutcome::Succeeded) {
        record(row);
      } else if (i == 0 && !route_present(row)) {
        return fail_start(fmt::format("the gateway server's route {} cannot be kept outside the tunnel: it could not be added via {}",
                                      config.route_exclude.front().to_string(), *gateway));
      }
    }
  }

  if (!config.addresses.empty() && config.addresses.front().is_v4()) {
    const std::string address = config.addresses.front().to_string();
    if (!run_netsh(*tools_, {"interface", "ip", "set", "address", name, "static", address, kTunMask}))
      (void)run_netsh(*tools_, {"interface", "ip", "add", "address", name, address, kTunMask});
    TLOG_DEBUG(kTarget, fmt::format("TUN IP configured: {}/30", address));
  }

  // A thread that cannot be started leaves its step out.
  try {
    std::thread(named("ipv6-disable", [tools = tools_, name] { disable_ipv6_binding(*tools, name); })).detach();
  } catch (const std::system_error&) {
  }
  try {
    std::jthread firewall(named("fw-rule", [tools = tools_, name] { add_firewall_rule(*tools, name); }));
    std::jthread previous;  // one of an earlier configuration, waited for outside the lock
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.firewall_rule_thread, std::move(firewall));
  } catch (const std::system_error&) {
  }

  const platform::Ipv4 next_hop = tun_next_hop(config.addresses);
  const std::string next_hop_text = platform::format_ipv4(next_hop);
  for (const auto& route : config.routes) {
    auto parts = split_route(route);
    if (!parts) continue;
    const platform::Ipv4 destination = *platform::parse_ipv4(parts->address);
    const AddedRoute row{destination, parts->prefix_len, next_hop, if_index, true};
    if (if_index) {
      auto created = api_route_add(*ip_, destination, parts->prefix_len, *if_index, 0, next_hop);
      if (created) {
        TLOG_DEBUG(kTarget, fmt::format("CreateIpForwardEntry2: {}/{} via {} if_index={} metric={}", parts->address,
                                        parts->prefix_len, next_hop_text, *if_index, 0));
        record(row);
        continue;
      }
      TLOG_WARN(kTarget, fmt::format("CreateIpForwardEntry2: {}/{} failed: error code {} (0x{:08x})", parts->address,
                                     parts->prefix_len, created.error(), created.error()));
    }
    if (run_route_add(*tools_, parts->address, prefix_mask(parts->prefix_len), next_hop_text, if_index) ==
        RunOutcome::Succeeded)
      record(row);
  }
  TLOG_DEBUG(kTarget, fmt::format("Routes configured ({}+{} entries)", config.routes.size(), config.route_exclude.size()));

  {
    // Run together and waited for; a thread that cannot be started is fatal.
    std::jthread harden(named("tun-harden", [&] { harden_interface(name); }));
    std::jthread neighbour(named("tun-neighbour", [&] { add_permanent_neighbor(name, next_hop_text); }));
    std::jthread dns(named("tun-dns", [&] { configure_dns(name); }));
  }
  TLOG_DEBUG(kTarget, "Parallel config completed");

  if (if_index) {
    (void)ip_->flush_neighbours(*if_index);
    TLOG_DEBUG(kTarget, fmt::format("Initial NUD flush completed for if_index={}", *if_index));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread(named("nud-flush", [ip = ip_, stop, index = *if_index, interval = options_.nud_flush_interval] {
        nud_flush_thread(*ip, *stop, index, interval);
      })).detach();
    } catch (const std::system_error&) {
      throw std::runtime_error("failed to spawn NUD flush thread");
    }
    std::lock_guard lock(state.mutex);
    state.nud_flush_stop = std::move(stop);
  }

  (void)run_program(*tools_, SystemProgram::Ipconfig, {"/flushdns"});
  TLOG_INFO(kTarget, fmt::format("Windows routing configured in {}",
                                 debug_duration(std::chrono::steady_clock::now() - started)));
  return {};
}

bool WindowsNetworkSetup::route_present(const AddedRoute& row) {
  auto routes = ip_->get_ipv4_routes();
  if (!routes) return false;
  for (const auto& r : *routes) {
    if (r.destination == row.destination && r.prefix_len == row.prefix_len && r.gateway == row.gateway) return true;
  }
  return false;
}

void WindowsNetworkSetup::harden_interface(const std::string& name) {
  (void)run_netsh(*tools_, {"interface", "ipv4", "set", "interface", name, "dadtransmits=0", "routerdiscovery=disabled",
                            "weakhostsend=enabled", "weakhostrecv=enabled", "metric=1"});
  TLOG_DEBUG(kTarget, "Interface hardened via netsh");
}

void WindowsNetworkSetup::add_permanent_neighbor(const std::string& name, const std::string& next_hop) {
  (void)run_program(*tools_, SystemProgram::Netsh, {"interface", "ipv4", "delete", "neighbors", name, next_hop});
  (void)run_netsh(*tools_, {"interface", "ipv4", "add", "neighbors", name, next_hop, "00-00-00-00-00-00"});
  TLOG_DEBUG(kTarget, fmt::format("Permanent neighbor {} added", next_hop));
}

void WindowsNetworkSetup::configure_dns(const std::string& name) {
  (void)run_netsh(*tools_, {"interface", "ip", "set", "dns", name, "static", "127.0.0.1"});
  if (nrpt::add_rule(*registry_, "127.0.0.1")) {
    TLOG_DEBUG(kTarget, "NRPT rule added via registry");
  } else {
    TLOG_WARN(kTarget, "NRPT registry write failed, falling back to PowerShell");
    (void)run_powershell(*tools_, fmt::format("Add-DnsClientNrptRule -Namespace {} -NameServers {} -Comment {}",
                                              ps_quote("."), ps_quote("127.0.0.1"), ps_quote(nrpt::kComment)));
  }
  (void)run_program(*tools_, SystemProgram::Ipconfig, {"/flushdns"});
  TLOG_DEBUG(kTarget, "DNS configured + cache flushed");
}

void WindowsNetworkSetup::delete_routes(const std::vector<AddedRoute>& routes) {
  // Routes into the adapter first, so that no moment sends the gateway server's traffic into it.
  for (const auto& r : routes) {
    if (!r.into_adapter) continue;
    const std::string destination = platform::format_ipv4(r.destination);
    if (r.if_index) {
      if (auto luid = ip_->index_to_luid(*r.if_index))
        (void)ip_->delete_forward_entry({r.destination, r.prefix_len, r.gateway, static_cast<std::uint32_t>(*luid), 0});
      TLOG_DEBUG(kTarget, fmt::format("DeleteIpForwardEntry2: {}/{} if_index={}", destination, r.prefix_len, *r.if_index));
    }
    (void)run_route_delete(*tools_, destination, prefix_mask(r.prefix_len), platform::format_ipv4(r.gateway), r.if_index);
  }
  for (const auto& r : routes) {
    if (r.into_adapter) continue;
    (void)run_route_delete(*tools_, platform::format_ipv4(r.destination), prefix_mask(r.prefix_len),
                           platform::format_ipv4(r.gateway), r.if_index);
  }
}

void WindowsNetworkSetup::cleanup_routing(RoutingState& state, const TunInboundConfig& config) {
  const std::string& name = config.interface_name;
  TLOG_INFO(kTarget, fmt::format("Cleaning up Windows routing for {}", name));

  std::shared_ptr<std::atomic<bool>> stop;
  std::jthread firewall;
  std::vector<AddedRoute> routes;
  {
    std::lock_guard lock(state.mutex);
    stop = std::move(state.nud_flush_stop);
    state.nud_flush_stop.reset();
    firewall = std::move(state.firewall_rule_thread);
    routes = std::exchange(state.added_routes, {});
  }
  if (stop) stop->store(true, std::memory_order_relaxed);
  stop.reset();

  // The rule must be in place before it is removed, or the removal runs first and the rule stays.
  if (firewall.joinable()) firewall.join();
  try {
    std::thread(named("fw-cleanup", [tools = tools_] { remove_firewall_rule(*tools); })).detach();
  } catch (const std::system_error&) {
  }

  delete_routes(routes);
  nrpt::remove_rule(*registry_);

  auto out = run_powershell(*tools_, fmt::format("{}; Set-DnsClientServerAddress -InterfaceAlias {} -ResetServerAddresses "
                                                 "-ErrorAction SilentlyContinue; Clear-DnsClientCache",
                                                 nrpt::remove_by_comment_script(), ps_quote(name)));
  if (!out) {
    TLOG_WARN(kTarget, fmt::format("DNS cleanup PowerShell failed to launch: {}", out.error()));
  } else if (out->exit_code != 0) {
    TLOG_WARN(kTarget, fmt::format("DNS cleanup PowerShell exit={}: {}", exit_status(out->exit_code),
                                   clean_output(out->stderr_text)));
  } else {
    TLOG_DEBUG(kTarget, "DNS cleanup completed (PowerShell + registry)");
  }
}

std::shared_ptr<NetworkSetup> make_windows_network_setup() {
  auto ip = platform::make_ip_helper();
  auto tools = platform::make_system_tools(ip);
  return std::make_shared<WindowsNetworkSetup>(std::move(ip), std::move(tools), platform::registry());
}

}  // namespace tarvelo::tun::routing
