#pragma once
// The DNS client of the stand-in system, behind the runner's DNS command forms.
//
// What decides the resolver file, first match wins:
//  1. the name resolution policy table in the registry: a rule for every name (".") sends every
//     name to its servers;
//  2. the DNS servers set on an adapter (netsh), while that adapter exists;
//  3. otherwise the file's original, restored when it had been replaced (unless another program
//     has rewritten the file since: see resolver_file).
// Like Windows' DNS client, which reads policy written straight into the registry when it is told
// to (a cache flush, the policy cmdlets), the file is brought in line by `apply`, which every DNS
// command form of the runner ends with. The adapter settings are kept in the state folder beside
// the resolver file's original, so that every runner of the process and the next process see the
// same settings; an adapter that no longer exists has none.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/registry.hpp"
#include "platform/resolver_file.hpp"

namespace tarvelo::platform {

class DnsClient {
 public:
  // `registry` none: the process's registry at each use.
  DnsClient(ResolverFile resolver, std::shared_ptr<Registry> registry);

  // The adapter's DNS servers: `index` none replaces them with `server`, otherwise `server` goes
  // in at that 1-based place. Refused while another existing adapter holds the servers.
  Result<void> set_adapter_server(const std::string& adapter, const std::string& server,
                                  std::optional<std::size_t> index);
  // Drops the adapter's DNS servers (reset, or the adapter is gone).
  Result<void> reset_adapter(std::string_view adapter);
  // A policy rule as the policy cmdlet writes it: a new sub-key named by a GUID.
  Result<void> add_policy_rule(const std::string& name_space, const std::vector<std::string>& servers,
                               const std::string& comment);
  // Removes every policy rule whose comment is `comment`; the number removed.
  Result<std::size_t> remove_policy_rules(std::string_view comment);
  // Brings the resolver file in line with the settings.
  Result<void> apply();

 private:
  struct AdapterServers {
    std::string adapter;
    std::vector<std::string> servers;
  };
  Registry& registry();
  std::optional<AdapterServers> load_adapter();
  Result<void> store_adapter(const std::optional<AdapterServers>& servers);
  Result<void> apply_locked();

  ResolverFile resolver_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Registry> current_;  // the registry of the operation under way
};

// Whether the text can name an existing network interface here, and its index (0: none).
unsigned interface_index(std::string_view name);

}  // namespace tarvelo::platform
