#pragma once
// The system network configuration of the smart-mode adapter and its clean-up, on the platform's
// IP Helper, system-tools runner and registry.
//
// configure_routing puts the adapter's address, the routes, the DNS policy rule and DNS server,
// the interface settings, the firewall rule and the neighbour-cache flushing in place; each step's
// failure is logged and the next step runs, with two exceptions. A thread it waits for, or the
// flush thread, that cannot be started fails the start, and what is in place by then is undone as
// the clean-up does it. And the gateway server must stay reachable outside the tunnel: the first
// entry of `route_exclude` is the gateway server's own exclusion (the smart-mode start puts it
// there); when it is an IPv4 network, it must be routed through the previous default gateway, or
// the start fails with a routing error and what the configuration had added is removed again. The
// excluded routes are therefore added before any route into the adapter.
//
// cleanup_routing stops the flush thread, waits for the firewall rule's thread and removes the
// rule, deletes the routes this run added (each by its gateway, and interface where it has one),
// removes the DNS policy rule and resets the adapter's DNS servers. The address, the IPv6
// switch-off, the interface settings and the neighbour entry go with the adapter, and so do its
// DNS servers (adapter_closed), also when no clean-up runs: a service stopped with its session up.
//
// Log target: tarvelo_tun::routing::windows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "tun/config.hpp"

namespace tarvelo::tun::routing {

struct WindowsNetworkSetupOptions {
  // Pause of the neighbour-cache flush thread between two flushes.
  std::chrono::milliseconds nud_flush_interval{std::chrono::seconds(5)};
  // The journal of the excluded routes a run has added and not yet deleted (empty: none kept).
  std::filesystem::path route_journal;
  // Called with a thread's name ("ipv6-disable", "fw-rule", "tun-harden", "tun-neighbour",
  // "tun-dns", "nud-flush", "fw-cleanup") right before it is started; throwing std::system_error
  // from it stands for a system that has no thread to give. None: nothing is called.
  std::function<void(std::string_view thread_name)> before_thread_start;
};

// The journal's file under the state root.
inline constexpr const char* kRouteJournalName = "excluded-routes";

// Routes into the adapter go with it when the process ends; the excluded routes (through the
// previous default gateway) stay. Deletes those a run that did not get to its clean-up (killed,
// crashed) left in the journal, then the journal. For the start-up only: a running session's
// routes are in the journal too. Failures are logged.
void cleanup_stale_routes(platform::SystemTools& tools, const std::filesystem::path& journal);
// The same with the process's own runner and the journal under the state root.
void cleanup_stale_routes();

class WindowsNetworkSetup final : public NetworkSetup {
 public:
  WindowsNetworkSetup(std::shared_ptr<platform::IpHelper> ip, std::shared_ptr<platform::SystemTools> tools,
                      std::shared_ptr<platform::Registry> registry, WindowsNetworkSetupOptions options = {});

  std::expected<void, TunError> configure_routing(RoutingState& state, const TunInboundConfig& config) override;
  void cleanup_routing(RoutingState& state, const TunInboundConfig& config) override;
  // Drops the adapter's DNS servers, as the system does when an adapter goes.
  void adapter_closed(const TunInboundConfig& config) override;

 private:
  void harden_interface(const std::string& name);
  void add_permanent_neighbor(const std::string& name, const std::string& next_hop);
  void configure_dns(const std::string& name);
  void delete_routes(const std::vector<AddedRoute>& routes);
  // Whether the route table holds a route to the row's destination through its gateway.
  bool route_present(const AddedRoute& row);
  // Right before a thread is started: the test hook, when one is set (it may throw).
  void thread_starting(std::string_view thread_name) const;

  std::shared_ptr<platform::IpHelper> ip_;
  std::shared_ptr<platform::SystemTools> tools_;
  std::shared_ptr<platform::Registry> registry_;
  WindowsNetworkSetupOptions options_;
};

// The set-up on the process's own platform: IP Helper, a system-tools runner with the default
// options, and the process's registry.
std::shared_ptr<NetworkSetup> make_windows_network_setup();

}  // namespace tarvelo::tun::routing
