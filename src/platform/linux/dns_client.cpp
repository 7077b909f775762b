/*
 * Keeps the resolver file in step with two sources: the DNS policy rules in the registry, and the
 * servers set for one adapter, kept in "<stem>.adapter" in the resolver's state folder (adapter
 * name on the first line, one server per line after it). Every public method takes g_dns_mutex,
 * drops the cached registry so it is looked up again, changes one source and then calls
 * apply_locked. That writes the policy's servers for "." when there are any, else the adapter's
 * servers while that interface exists, else calls resolver_.restore().
 */
#include "platform/linux/dns_client.hpp"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "platform/dns_policy.hpp"
#include "platform/ip_helper.hpp"
#include "platform/random.hpp"
#include "platform/safe_file.hpp"

namespace tarvelo::platform {

namespace {

// Every runner of the process shares the state folder and the resolver file.
std::mutex g_dns_mutex;

std::string guid_key() {
  // Sixteen random bytes formatted as an uppercase GUID in braces, with the version nibble set to
  // 4 and the top bits of byte 8 set to binary 10 as in a random GUID; an empty result when no
  // random bytes could be had.
  std::array<std::byte, 16> b{};
  if (!system_random(b)) return {};
  auto h = [&](int i) { return static_cast<unsigned>(b[static_cast<std::size_t>(i)]); };
  return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     h(0), h(1), h(2), h(3), h(4), h(5), (h(6) & 0x0f) | 0x40, h(7), (h(8) & 0x3f) | 0x80, h(9),
                     h(10), h(11), h(12), h(13), h(14), h(15));
}

// A heading comment followed by one "nameserver" line per server, in the given order.
std::string render(std::string_view heading, const std::vector<std::string>& servers) {
  std::string text = fmt::format("# {}\n", heading);
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text;
}

}  // namespace

unsigned interface_index(std::string_view name) {
  // The kernel's rule for interface names: 1 to 15 bytes, no '/', ':' or white space, not "." or "..".
  if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return 0;
  for (char c : name) {
    if (c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c))) return 0;
  }
  return ::if_nametoindex(std::string(name).c_str());
}

DnsClient::DnsClient(ResolverFile resolver, std::shared_ptr<Registry> registry)
    : resolver_(std::move(resolver)), registry_(std::move(registry)) {}

Registry& DnsClient::registry() {
  // The injected registry when there is one, else the process registry; every public method resets
  // the cache first.
  if (!current_) current_ = registry_ ? registry_ : platform::registry();
  return *current_;
}

std::optional<DnsClient::AdapterServers> DnsClient::load_adapter() {
  // Never creates anything: a missing folder or file means no adapter settings.
  auto state = open_folder(resolver_.state_dir(), {}, false, 0);
  if (!state) return std::nullopt;
  auto bytes = read_file_at(state->get(), resolver_.state_stem() + ".adapter");
  if (!bytes) return std::nullopt;
  AdapterServers out;
  std::size_t start = 0;
  bool first = true;
  while (start < bytes->size()) {
    const std::size_t end = std::min(bytes->find('\n', start), bytes->size());
    std::string line = bytes->substr(start, end - start);
    start = end + 1;
    if (first) {
      out.adapter = std::move(line);
      first = false;
    } else if (is_ip_literal(line)) {
      out.servers.push_back(std::move(line));
    }
  }
  // An empty first line counts as no settings.
  if (out.adapter.empty()) return std::nullopt;
  return out;
}

Result<void> DnsClient::store_adapter(const std::optional<AdapterServers>& servers) {
  // The folder is created only when there is something to store.
  auto state = open_folder(resolver_.state_dir(), {}, servers.has_value(), 0700);
  const std::string name = resolver_.state_stem() + ".adapter";
  if (!servers) {
    // With no folder there is nothing to remove, and a file already gone also counts as success.
    if (!state) return {};
    if (auto r = remove_file_at(state->get(), name); !r && !is_not_found(r.error()))
      return fail("adapter DNS settings could not be removed: {}", io_error_text(r.error()));
    return {};
  }
  if (!state) return fail("state folder {}: {}", resolver_.state_dir().string(), io_error_text(state.error()));
  std::string text = servers->adapter + "\n";
  for (const auto& s : servers->servers) text += s + "\n";
  if (auto w = write_file_atomic_at(state->get(), name, text, 0600); !w)
    return fail("adapter DNS settings could not be kept: {}", io_error_text(w.error()));
  return {};
}

Result<void> DnsClient::set_adapter_server(const std::string& adapter, const std::string& server,
                                           std::optional<std::size_t> index) {
  std::lock_guard lock(g_dns_mutex);
  current_.reset();
  auto held = load_adapter();
  // Another adapter's settings block this one only while that interface still exists; stale
  // settings are overwritten.
  if (held && held->adapter != adapter && interface_index(held->adapter) != 0)
    return fail("the resolver is configured by another adapter");
  if (!held || held->adapter != adapter) held = AdapterServers{adapter, {}};
  if (!index) {
    held->servers = {server};
  } else {
    // The index is 1-based and clamped: with servers {a, b}, index 0 or 1 inserts first, 2 gives
    // {a, new, b}, 9 appends.
    const std::size_t pos = std::min(*index == 0 ? 0 : *index - 1, held->servers.size());
    held->servers.insert(held->servers.begin() + static_cast<long>(pos), server);
  }
  if (auto r = store_adapter(held); !r) return r;
  return apply_locked();
}

Result<void> DnsClient::reset_adapter(std::string_view adapter) {
  std::lock_guard lock(g_dns_mutex);
  current_.reset();
  auto held = load_adapter();
  // An adapter that holds no settings leaves both the state file and the resolver untouched.
  if (!held || held->adapter != adapter) return {};
  if (auto r = store_adapter(std::nullopt); !r) return r;
  return apply_locked();
}

Result<void> DnsClient::add_policy_rule(const std::string& name_space, const std::vector<std::string>& servers,
                                        const std::string& comment) {
  std::lock_guard lock(g_dns_mutex);
  current_.reset();
  // Each call makes a new GUID-named sub-key, so rules with the same namespace accumulate.
  const std::string key_name = guid_key();
  if (key_name.empty()) return fail("no random source for the rule's name");
  auto& reg = registry();
  auto key = reg.create_key(RegistryHive::LocalMachine, std::string(kDnsPolicyConfigKey) + "\\" + key_name, kKeyAllAccess);
  if (!key) return fail("policy rule could not be created: {}", key.error());
  std::string server_text;
  for (const auto& s : servers) server_text += (server_text.empty() ? "" : ";") + s;
  const auto values = dns_policy_rule_values({name_space}, server_text, comment);
  for (const auto& [name, value] : values) {
    if (auto w = reg.set_value(*key, name, value); !w) {
      // A failed value closes and deletes the half-written key so no partial rule stays behind; a
      // failure of that deletion is ignored.
      reg.close_key(*key);
      (void)reg.delete_tree(RegistryHive::LocalMachine, std::string(kDnsPolicyConfigKey) + "\\" + key_name);
      return fail("policy rule could not be written: {}", w.error());
    }
  }
  reg.close_key(*key);
  return apply_locked();
}

Result<std::size_t> DnsClient::remove_policy_rules(std::string_view comment) {
  std::lock_guard lock(g_dns_mutex);
  current_.reset();
  auto& reg = registry();
  std::size_t removed = 0;
  for (const auto& rule : read_dns_policy(reg)) {
    // Only rules whose comment matches exactly are removed; on a failed deletion the method
    // returns at once, keeping the removals already done and not applying.
    if (rule.comment != comment) continue;
    if (auto d = reg.delete_tree(RegistryHive::LocalMachine, std::string(kDnsPolicyConfigKey) + "\\" + rule.key); !d)
      return fail("policy rule {} could not be removed: {}", rule.key, d.error());
    ++removed;
  }
  // Applies even when no rule matched.
  if (auto r = apply_locked(); !r) return std::unexpected(r.error());
  return removed;
}

Result<void> DnsClient::apply() {
  std::lock_guard lock(g_dns_mutex);
  current_.reset();
  return apply_locked();
}

Result<void> DnsClient::apply_locked() {
  // A policy rule for every name takes precedence over any adapter settings.
  const auto policy = servers_for_every_name(read_dns_policy(registry()));
  if (!policy.empty()) return resolver_.replace(render("DNS policy: every name to its servers", policy));
  if (auto held = load_adapter()) {
    // Settings whose interface is gone, or that list no servers, are removed before falling back.
    if (interface_index(held->adapter) != 0 && !held->servers.empty())
      return resolver_.replace(render("DNS servers of adapter " + held->adapter, held->servers));
    // The adapter is gone, and its settings with it.
    if (auto r = store_adapter(std::nullopt); !r) return r;
  }
  // With neither source, the resolver file goes back through resolver_.restore().
  auto restored = resolver_.restore();
  if (!restored) return std::unexpected(restored.error());
  return {};
}

}  // namespace tarvelo::platform
