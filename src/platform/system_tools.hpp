#pragma once
// Runs of the system's network programs ("netsh", "route", "ipconfig", "powershell") with their
// arguments as separate items, standard output and standard error captured.
//
// Linux: no program is started (and none is looked up on PATH): the runner carries out the
// command forms the service uses with the platform's own facilities, answers forms that have no
// Linux meaning as succeeded, and fails anything else with exit code 1 and a message naming the
// form. Every run is logged at DEBUG (target tarvelo_platform::system_tools).
//
// Carried out:
//  - addresses, routes (also through the previous default gateway) and the interface metric, through
//    the IP Helper (rtnetlink); a route is identified as on Windows, by destination, prefix,
//    interface and gateway: adding one that exists fails, and a deletion that names a gateway or an
//    interface removes only the routes through it;
//  - the adapter's IPv6 binding, as the interface's disable_ipv6 setting;
//  - the DNS client: the adapter's DNS servers and the name resolution policy table (the registry
//    values of its rules and the policy cmdlets), applied to the resolver file; see dns_client and
//    resolver_file for the rules and the safe replacement of the file;
//  - the lookups of an adapter's index and of the default route's next hop.
// Recorded only (succeed without an effect): the firewall rule, duplicate-address detection, router
// discovery, the weak-host settings, and permanent neighbour entries (the adapter is a layer-3
// device without a neighbour cache to fill).
//
// PowerShell runs are accepted only as "-NoProfile" "-NonInteractive" "-Command" <script>, where
// the script is a ';'-separated sequence of the statement forms the service writes, every value a
// PowerShell single-quoted literal; a script with anything else is refused as a whole.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"

namespace tarvelo::platform {

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

class SystemTools {
 public:
  virtual ~SystemTools() = default;
  // Runs the program and waits for it. An error means it could not be started.
  virtual Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) = 0;
  // The adapter is gone: settings the system ties to it (its DNS servers) are dropped.
  virtual void adapter_removed(std::string_view adapter_name) = 0;
};

// TARVELO_RESOLV_CONF when set and non-empty, otherwise /etc/resolv.conf.
std::filesystem::path default_resolv_conf();

struct SystemToolsOptions {
  // The resolver configuration the DNS settings are applied to (the original restored afterwards).
  std::filesystem::path resolv_conf = default_resolv_conf();
  // Where the resolver file's original and the adapters' DNS servers are kept across runs of the
  // process; empty: "<state root>/dns", read at each use.
  std::filesystem::path state_dir;
  // The registry holding the name resolution policy table; none: the process's registry.
  std::shared_ptr<Registry> registry;
};

std::shared_ptr<SystemTools> make_system_tools(std::shared_ptr<IpHelper> ip_helper, SystemToolsOptions options = {});

}  // namespace tarvelo::platform
