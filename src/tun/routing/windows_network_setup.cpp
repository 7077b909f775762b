/*
 * Applies and undoes the TUN adapter's Windows network configuration: excluded routes through the
 * earlier default gateway, the adapter's address, routes into the adapter, interface settings, a
 * neighbour entry, DNS with its policy rule, and a periodic neighbour flush. configure_routing
 * records each route it adds in RoutingState, and each excluded route also in an on-disk journal;
 * it also keeps the firewall thread and the NUD stop flag there. cleanup_routing takes all three
 * out under the state mutex and undoes them, and a failed start runs it too. cleanup_stale_routes
 * deletes the routes listed in a journal left by an earlier run.
 */
#include "tun/routing/windows_network_setup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/environment.hpp"
#include "tun/routing/helpers.hpp"
#include "tun/routing/nrpt.hpp"

namespace tarvelo::tun::routing {

namespace {

// The display name under which the firewall rule is replaced and removed.
constexpr std::string_view kFirewallRule = "tarvelo-tun Allow All";
// A /30 mask, as the address log line below reports.
constexpr const char* kTunMask = "255.255.255.252";

// A thread body under a name the system shows (at most 15 characters), with an alternate signal
// stack of its own (a crash record even after a stack overflow).
template <class F>
auto named(const char* name, F body) {
  // The body is moved into a mutable lambda, so it may change its own captures when called.
  return [name, body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), name);
    // The alternate stack stays in place for the whole body and is released after it returns.
    AltSignalStack alt_stack;
    body();
  };
}

// Detached run: the PowerShell result is ignored, and the debug line is logged even when the
// command failed.
void disable_ipv6_binding(platform::SystemTools& tools, const std::string& name) {
  (void)run_powershell(tools, fmt::format("Disable-NetAdapterBinding -Name {} -ComponentId ms_tcpip6 -ErrorAction SilentlyContinue",
                                          ps_quote(name)));
  TLOG_DEBUG(kTarget, "IPv6 disabled on TUN interface (background)");
}

// An old rule of the same name is removed first, so repeated starts do not add duplicates.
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

// The route journal: one line per excluded route, "<destination>/<prefix length> via <gateway>",
// appended (and synced) as soon as the route is in place, so that a run killed at any point has
// listed every route it added.
void journal_append(const std::filesystem::path& journal, const AddedRoute& row) {
  // An empty path turns journaling off, both here and in journal_clear.
  if (journal.empty()) return;
  const std::string line = fmt::format("{}/{} via {}\n", platform::format_ipv4(row.destination), row.prefix_len,
                                       platform::format_ipv4(row.gateway));
  // O_APPEND keeps each line at the end, O_NOFOLLOW refuses a symlink at the path, and a new file
  // is readable by its owner only.
  const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The && chain skips the write and the sync after a failed open; a short write counts as a
  // failure.
  bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                 ::fdatasync(fd) == 0;
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    // The trailing newline is cut off for the log line.
    TLOG_WARN(kTarget, fmt::format("Cannot record the route {} in {}: {}", line.substr(0, line.size() - 1),
                                   journal.string(), std::strerror(error)));
  }
}

void journal_clear(const std::filesystem::path& journal) {
  if (journal.empty()) return;
  std::error_code ec;
  // A file that does not exist makes remove return false without setting ec, so nothing is logged.
  std::filesystem::remove(journal, ec);
  if (ec) TLOG_WARN(kTarget, fmt::format("Cannot remove {}: {}", journal.string(), ec.message()));
}

// The journal's routes; lines that do not read as one (a line cut by the kill) are skipped.
std::vector<AddedRoute> journal_read(const std::filesystem::path& journal) {
  std::vector<AddedRoute> out;
  // A missing or unreadable file yields no lines, so the result is empty.
  std::ifstream in(journal);
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    const auto via = line.find(" via ");
    if (slash == std::string::npos || via == std::string::npos || via < slash) continue;
    const auto destination = platform::parse_ipv4(line.substr(0, slash));
    const auto gateway = platform::parse_ipv4(line.substr(via + 5));
    unsigned prefix = 0;
    const std::string prefix_text = line.substr(slash + 1, via - slash - 1);
    const auto [end, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
    // from_chars must consume the whole prefix text, so "8x" or an empty prefix is skipped, as is
    // any prefix over 32.
    if (!destination || !gateway || ec != std::errc() || end != prefix_text.data() + prefix_text.size() || prefix > 32) {
      continue;
    }
    AddedRoute row;
    row.destination = *destination;
    row.prefix_len = static_cast<std::uint8_t>(prefix);
    row.gateway = *gateway;
    out.push_back(row);
  }
  return out;
}

void nud_flush_thread(platform::IpHelper& ip, const std::atomic<bool>& stop, std::uint32_t if_index,
                      std::chrono::milliseconds interval) {
  TLOG_DEBUG(kTarget, fmt::format("NUD flush thread started for if_index={} (defensive, 5s interval)", if_index));
  // The thread sleeps before each flush, so once stop is set it exits within about one interval
  // plus one flush.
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

  // Either lookup may come back empty: without an index, routes into the adapter go through
  // route.exe without IF; without a gateway, excluded routes are skipped.
  const std::optional<std::uint32_t> if_index = get_interface_index(*ip_, *tools_, name);
  std::optional<std::string> gateway = get_default_gateway(*ip_);
  if (!gateway) gateway = default_gateway_fallback(*tools_);
  TLOG_DEBUG(kTarget, fmt::format("API lookups: if_index={}, gateway={}", debug_optional(if_index),
                                  gateway ? "Some(" + debug_quoted(*gateway) + ")" : std::string("None")));

  // The journal line is written before the lock is taken, so file I/O does not hold state.mutex.
  // Only excluded routes are journaled, and they are what cleanup_stale_routes deletes.
  auto record = [&state, journal = options_.route_journal](const AddedRoute& row) {
    if (!row.into_adapter) journal_append(journal, row);
    std::lock_guard lock(state.mutex);
    state.added_routes.push_back(row);
  };
  // Undoes what this start added and fails it (before anything but routes is in place).
  auto fail_start = [&](std::string reason) -> std::expected<void, TunError> {
    // The routes are taken out under the lock and deleted outside it.
    std::vector<AddedRoute> added;
    {
      std::lock_guard lock(state.mutex);
      added = std::exchange(state.added_routes, {});
    }
    delete_routes(added);
    journal_clear(options_.route_journal);
    TLOG_WARN(kTarget, fmt::format("Windows routing for {} not configured: {}", name, reason));
    return std::unexpected(TunError::routing(std::move(reason)));
  };
  // Undoes everything this start has put in place, as the clean-up does, and fails it.
  auto undo_start = [&](std::string reason) -> std::expected<void, TunError> {
    cleanup_routing(state, config);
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
    // Only the first excluded entry (the gateway server) is required; the others are only warned
    // about here.
    if (server) {
      return fail_start(fmt::format("the gateway server's route {} cannot be kept outside the tunnel: no default gateway",
                                    config.route_exclude.front().to_string()));
    }
  } else {
    // The gateway text comes from format_ipv4 on both lookup paths, so it always parses.
    const platform::Ipv4 gw = *platform::parse_ipv4(*gateway);
    for (std::size_t i = 0; i < config.route_exclude.size(); ++i) {
      auto parts = split_route(config.route_exclude[i]);
      if (!parts) continue;
      // Excluded routes carry no interface index and into_adapter false, so they are journaled and
      // are deleted in the second pass of delete_routes.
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
    // "set" replaces the adapter's addresses; "add" is tried only when it fails.
    if (!run_netsh(*tools_, {"interface", "ip", "set", "address", name, "static", address, kTunMask}))
      (void)run_netsh(*tools_, {"interface", "ip", "add", "address", name, address, kTunMask});
    TLOG_DEBUG(kTarget, fmt::format("TUN IP configured: {}/30", address));
  }

  // A thread that cannot be started leaves its step out.
  try {
    thread_starting("ipv6-disable");
    // Detached; the lambda holds its own copy of tools_, so the runner lives until the thread
    // ends.
    std::thread(named("ipv6-disable", [tools = tools_, name] { disable_ipv6_binding(*tools, name); })).detach();
  } catch (const std::system_error&) {
  }
  try {
    thread_starting("fw-rule");
    std::jthread firewall(named("fw-rule", [tools = tools_, name] { add_firewall_rule(*tools, name); }));
    // Declared before the lock guard, so it is destroyed after the guard and an earlier firewall
    // thread is joined with the mutex released.
    std::jthread previous;  // one of an earlier configuration, waited for outside the lock
    std::lock_guard lock(state.mutex);
    // Kept in state so cleanup_routing can join it before removing the rule.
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
    // With an index, IP Helper is tried first at metric 0; on failure, or with no index, route.exe
    // adds the route at METRIC 1, with IF when the index is known.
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
    // A route that neither path could add is not recorded and so is not deleted at cleanup.
    if (run_route_add(*tools_, parts->address, prefix_mask(parts->prefix_len), next_hop_text, if_index) ==
        RunOutcome::Succeeded)
      record(row);
  }
  // The counts are the configured entries, not the routes that were added.
  TLOG_DEBUG(kTarget, fmt::format("Routes configured ({}+{} entries)", config.routes.size(), config.route_exclude.size()));

  {
    // Run together and waited for (also when a later one cannot be started). A thread that cannot
    // be started fails the start, and what is in place by then is undone.
    const char* not_started = nullptr;
    {
      // Each jthread is joined at the end of this block, so the [&] captures of name and
      // next_hop_text stay valid while they run.
      std::jthread harden, neighbour, dns;
      try {
        // not_started names the thread about to start; it is cleared only after all three have
        // started.
        not_started = "tun-harden";
        thread_starting(not_started);
        harden = std::jthread(named("tun-harden", [&] { harden_interface(name); }));
        not_started = "tun-neighbour";
        thread_starting(not_started);
        neighbour = std::jthread(named("tun-neighbour", [&] { add_permanent_neighbor(name, next_hop_text); }));
        not_started = "tun-dns";
        thread_starting(not_started);
        dns = std::jthread(named("tun-dns", [&] { configure_dns(name); }));
        not_started = nullptr;
      } catch (const std::system_error&) {
      }
    }
    // Reached only after any threads that did start have been joined, so the undo runs with no
    // configuration thread still working.
    if (not_started != nullptr) return undo_start(fmt::format("failed to spawn the {} thread", not_started));
  }
  TLOG_DEBUG(kTarget, "Parallel config completed");

  if (if_index) {
    (void)ip_->flush_neighbours(*if_index);
    TLOG_DEBUG(kTarget, fmt::format("Initial NUD flush completed for if_index={}", *if_index));
    // Shared so that the detached thread and the state each own the flag.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
      thread_starting("nud-flush");
      std::thread(named("nud-flush", [ip = ip_, stop, index = *if_index, interval = options_.nud_flush_interval] {
        nud_flush_thread(*ip, *stop, index, interval);
      })).detach();
    } catch (const std::system_error&) {
      // The flag is not stored on this path, and no flush thread is running for the cleanup to
      // stop.
      return undo_start("failed to spawn NUD flush thread");
    }
    std::lock_guard lock(state.mutex);
    // Stored only after the thread has started, for cleanup_routing to set.
    state.nud_flush_stop = std::move(stop);
  }

  (void)run_program(*tools_, SystemProgram::Ipconfig, {"/flushdns"});
  TLOG_INFO(kTarget, fmt::format("Windows routing configured in {}",
                                 debug_duration(std::chrono::steady_clock::now() - started)));
  return {};
}

void WindowsNetworkSetup::thread_starting(std::string_view thread_name) const {
  // Every thread start in this file calls this first, with the thread's name.
  if (options_.before_thread_start) options_.before_thread_start(thread_name);
}

bool WindowsNetworkSetup::route_present(const AddedRoute& row) {
  // A failed route lookup counts as absent.
  auto routes = ip_->get_ipv4_routes();
  if (!routes) return false;
  for (const auto& r : *routes) {
    // Destination, prefix and next hop must all match; metric and interface are not compared.
    if (r.destination == row.destination && r.prefix_len == row.prefix_len && r.gateway == row.gateway) return true;
  }
  return false;
}

// run_netsh logs a failure; the debug line is logged either way.
void WindowsNetworkSetup::harden_interface(const std::string& name) {
  (void)run_netsh(*tools_, {"interface", "ipv4", "set", "interface", name, "dadtransmits=0", "routerdiscovery=disabled",
                            "weakhostsend=enabled", "weakhostrecv=enabled", "metric=1"});
  TLOG_DEBUG(kTarget, "Interface hardened via netsh");
}

// The delete goes through run_program, which does not log a non-zero exit, so a missing entry
// causes no warning; the add then runs through run_netsh.
void WindowsNetworkSetup::add_permanent_neighbor(const std::string& name, const std::string& next_hop) {
  (void)run_program(*tools_, SystemProgram::Netsh, {"interface", "ipv4", "delete", "neighbors", name, next_hop});
  (void)run_netsh(*tools_, {"interface", "ipv4", "add", "neighbors", name, next_hop, "00-00-00-00-00-00"});
  TLOG_DEBUG(kTarget, fmt::format("Permanent neighbor {} added", next_hop));
}

// When the registry write fails, add_rule has already removed the half-written key, and the
// PowerShell rule carries the same comment, so cleanup's removal by comment also covers it.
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
    // First pass: routes into the adapter.
    if (!r.into_adapter) continue;
    const std::string destination = platform::format_ipv4(r.destination);
    if (r.if_index) {
      // The API delete uses the route's own next hop and interface. route DELETE below runs as
      // well, so an entry added by either path is covered.
      if (auto luid = ip_->index_to_luid(*r.if_index))
        (void)ip_->delete_forward_entry({r.destination, r.prefix_len, r.gateway, static_cast<std::uint32_t>(*luid), 0});
      TLOG_DEBUG(kTarget, fmt::format("DeleteIpForwardEntry2: {}/{} if_index={}", destination, r.prefix_len, *r.if_index));
    }
    (void)run_route_delete(*tools_, destination, prefix_mask(r.prefix_len), platform::format_ipv4(r.gateway), r.if_index);
  }
  // Second pass: excluded routes, deleted only after the adapter routes are gone.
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
    // A moved-from shared_ptr is already null; the reset only makes that explicit.
    stop = std::move(state.nud_flush_stop);
    state.nud_flush_stop.reset();
    firewall = std::move(state.firewall_rule_thread);
    // Everything is taken out under one lock, so a concurrent call sees an empty state; the undo
    // work runs outside the lock.
    routes = std::exchange(state.added_routes, {});
  }
  // The detached NUD thread exits after its current sleep; dropping the local reference leaves the
  // thread's copy as the flag's owner.
  if (stop) stop->store(true, std::memory_order_relaxed);
  stop.reset();

  // The rule must be in place before it is removed, or the removal runs first and the rule stays.
  if (firewall.joinable()) firewall.join();
  try {
    thread_starting("fw-cleanup");
    // Detached; if it cannot be started, the firewall rule stays.
    std::thread(named("fw-cleanup", [tools = tools_] { remove_firewall_rule(*tools); })).detach();
  } catch (const std::system_error&) {
  }

  delete_routes(routes);
  // The journal is cleared only after the deletes have run.
  journal_clear(options_.route_journal);
  // The registry rule is removed first; the PowerShell command below also removes a rule added
  // through the PowerShell fallback.
  nrpt::remove_rule(*registry_);

  // One script removes rules by comment, resets the adapter's DNS server addresses and clears the
  // DNS cache.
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

void WindowsNetworkSetup::adapter_closed(const TunInboundConfig& config) {
  // Only passes the adapter's name to the runner; no route or DNS command runs here.
  tools_->adapter_removed(config.interface_name);
  TLOG_DEBUG(kTarget, fmt::format("DNS servers of {} dropped with the adapter", config.interface_name));
}

std::shared_ptr<NetworkSetup> make_windows_network_setup() {
  auto ip = platform::make_ip_helper();
  // One IP Helper instance is shared by the runner and the setup.
  auto tools = platform::make_system_tools(ip);
  WindowsNetworkSetupOptions options;
  // cleanup_stale_routes() reads the journal from this same path.
  options.route_journal = platform::state_root() / kRouteJournalName;
  return std::make_shared<WindowsNetworkSetup>(std::move(ip), std::move(tools), platform::registry(), options);
}

void cleanup_stale_routes(platform::SystemTools& tools, const std::filesystem::path& journal) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at the path counts as present. On a status
  // error, exists is false and nothing runs.
  if (!std::filesystem::exists(std::filesystem::symlink_status(journal, ec))) return;
  const std::vector<AddedRoute> routes = journal_read(journal);
  // The count covers only the lines that parsed.
  TLOG_INFO(kTarget, fmt::format("Removing {} excluded routes left by an earlier run", routes.size()));
  for (const auto& r : routes) {
    (void)run_route_delete(tools, platform::format_ipv4(r.destination), prefix_mask(r.prefix_len),
                           platform::format_ipv4(r.gateway));
  }
  // The journal is removed even when some deletes failed; run_route_delete only logs those
  // failures.
  journal_clear(journal);
}

void cleanup_stale_routes() {
  // Builds its own IP Helper and runner and uses the default journal path.
  auto tools = platform::make_system_tools(platform::make_ip_helper());
  cleanup_stale_routes(*tools, platform::state_root() / kRouteJournalName);
}

}  // namespace tarvelo::tun::routing
