/*
 * Implements in-memory test doubles of the TUN driver, the command runner, IP Helper and the
 * registry, each recording what it was asked and answering from state a test sets up beforehand.
 * FakeTunDriver gives each created adapter a shared FakeTunState, which the adapter and its
 * sessions read and write under that state's mutex, so a test holding the state from last() can
 * feed packets in and inspect what was sent. FakeSystemTools logs commands and answers them from
 * prefix scripts, FakeIpHelper keeps route and address tables with duplicate and missing-entry
 * errors, and FakeRegistry maps lower-cased key paths to their values in write order.
 */
#include "platform_fakes/platform_fakes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

namespace tarvelo::fakes {

namespace {

// A session over the adapter's shared state; it holds its own reference, so the state stays alive
// even after the adapter is destroyed.
class FakeSession final : public platform::TunSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeTunState> s) : s_(std::move(s)) {}
  // Errors take precedence over queued packets, and an empty queue yields an empty optional rather
  // than an error. A packet is popped before the size check, so an oversized one is discarded: a
  // 1600-byte packet with a 1500-byte buffer fails, and the next call sees the following packet.
  Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(s_->mutex);
    // receive_error is not cleared here, so every call fails while it is set.
    if (s_->receive_error) return fail("{}", *s_->receive_error);
    if (s_->to_read.empty()) return std::optional<std::size_t>();
    auto p = std::move(s_->to_read.front());
    s_->to_read.pop_front();
    if (p.size() > buffer.size()) return fail("packet larger than the buffer");
    std::memcpy(buffer.data(), p.data(), p.size());
    return std::optional<std::size_t>(p.size());
  }
  // Copies each packet into written in call order; while send_error is set nothing is recorded.
  Result<void> send(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(s_->mutex);
    if (s_->send_error) return fail("{}", *s_->send_error);
    s_->written.emplace_back(packet.begin(), packet.end());
    return {};
  }
  // Returns -1, so there is no descriptor to wait on for readable packets.
  int read_wait_handle() const override { return -1; }

 private:
  std::shared_ptr<FakeTunState> s_;
};

// Failures are fixed at creation: the driver's session_error and mtu_error are copied in, so
// changing them later affects only adapters created afterwards.
class FakeAdapter final : public platform::TunAdapterHandle {
 public:
  FakeAdapter(std::string name, std::shared_ptr<FakeTunState> s, std::optional<std::string> session_error,
              std::optional<std::string> mtu_error = std::nullopt)
      : name_(std::move(name)), s_(std::move(s)), session_error_(std::move(session_error)),
        mtu_error_(std::move(mtu_error)) {}
  // Clearing alive is what live_adapters counts, so destroying the handle counts as removing the
  // adapter.
  ~FakeAdapter() override {
    std::lock_guard lock(s_->mutex);
    s_->alive = false;
  }
  const std::string& name() const override { return name_; }
  // Every fake adapter reports the same LUID.
  std::uint64_t luid() const override { return 7; }
  // The error check comes before locking, and on failure the state's mtu is left unchanged.
  Result<void> set_mtu(std::uint32_t mtu) override {
    if (mtu_error_) return fail("{}", *mtu_error_);
    std::lock_guard lock(s_->mutex);
    s_->mtu = mtu;
    return {};
  }
  // The requested capacity is ignored; each session shares the adapter's state, so several
  // sessions would draw from the same to_read queue.
  Result<std::unique_ptr<platform::TunSession>> start_session(std::uint32_t) override {
    if (session_error_) return fail("{}", *session_error_);
    return std::unique_ptr<platform::TunSession>(std::make_unique<FakeSession>(s_));
  }

 private:
  std::string name_;
  std::shared_ptr<FakeTunState> s_;
  std::optional<std::string> session_error_;
  std::optional<std::string> mtu_error_;
};

}  // namespace

// Runs under the driver's mutex. create_error is not cleared, so every creation fails while it is
// set and none of them is recorded in created.
Result<std::unique_ptr<platform::TunAdapterHandle>> FakeTunDriver::create_adapter(const std::string& name,
                                                                                  const std::string& tunnel_type) {
  std::lock_guard lock(mutex);
  if (create_error) return fail("{}", *create_error);
  auto state = std::make_shared<FakeTunState>();
  created.push_back({name, tunnel_type, state});
  return std::unique_ptr<platform::TunAdapterHandle>(std::make_unique<FakeAdapter>(name, state, session_error, mtu_error));
}

// Takes the driver lock and then each state lock; the adapter destructor takes only the state
// lock, so the two never wait on each other in opposite order.
int FakeTunDriver::live_adapters() {
  std::lock_guard lock(mutex);
  int n = 0;
  for (auto& c : created) {
    std::lock_guard l2(c.state->mutex);
    n += c.state->alive ? 1 : 0;
  }
  return n;
}

// Null before any creation; otherwise the state of the most recent creation, which lets a test
// drive the adapter the code under test made.
std::shared_ptr<FakeTunState> FakeTunDriver::last() {
  std::lock_guard lock(mutex);
  return created.empty() ? nullptr : created.back().state;
}

// Program "route" with args {"print", "-4"} gives "route print -4"; with no args the result is
// just "route", with no trailing space.
std::string FakeSystemTools::Call::line() const {
  return args.empty() ? program : fmt::format("{} {}", program, fmt::join(args, " "));
}

// Records the call and picks its outcome under the lock, then calls on_run outside it. Commands
// matching no script succeed with an empty CommandOutput.
Result<platform::CommandOutput> FakeSystemTools::run(std::string_view program, const std::vector<std::string>& args) {
  Call call{std::string(program), args};
  Result<platform::CommandOutput> result = platform::CommandOutput{};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    const std::string line = call.line();
    // Scans scripts newest first and takes the first whose prefix starts the line, so with "route"
    // then "route print" scripted, "route print -4" gets the second and "route delete" the first.
    // Prefixes match text, not words, so "route p" would also match.
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (line.rfind(it->first, 0) == 0) {
        result = it->second;
        break;
      }
    }
  }
  // on_run is read without the lock, which is why it must be set before the code under test runs.
  if (on_run) on_run(call);
  return result;
}

// Markers share the call log, so lines() shows them as "# text" between real commands.
void FakeSystemTools::mark(std::string text) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"#", {std::move(text)}});
}

void FakeSystemTools::adapter_removed(std::string_view adapter_name) {
  std::lock_guard lock(mutex_);
  removed_.emplace_back(adapter_name);
}

// Scripts are never removed, not even by clear().
void FakeSystemTools::script(std::string prefix, platform::CommandOutput output) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::move(prefix), std::move(output));
}

// run returns this error as it stands, as a program that could not be started rather than one that
// ran and failed.
void FakeSystemTools::script_start_failure(std::string prefix, std::string error) {
  std::lock_guard lock(mutex_);
  scripts_.emplace_back(std::move(prefix), std::unexpected(Error(std::move(error))));
}

std::vector<FakeSystemTools::Call> FakeSystemTools::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeSystemTools::lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.line());
  return out;
}

std::vector<std::string> FakeSystemTools::removed_adapters() {
  std::lock_guard lock(mutex_);
  return removed_;
}

// Resets the logs but keeps scripts, so a test can clear between phases without scripting again.
void FakeSystemTools::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  removed_.clear();
}

// Returns a copy of the table; routes_error fails every read while it is set.
Result<std::vector<platform::Ipv4Route>> FakeIpHelper::get_ipv4_routes() {
  std::lock_guard lock(mutex);
  if (routes_error) return fail("{}", *routes_error);
  return routes;
}
// A duplicate has equal destination, prefix length, interface and gateway; the metric is not
// compared, so the same route with another metric also fails, while routes differing only in
// gateway are both stored.
Result<void> FakeIpHelper::create_route(const platform::Ipv4Route& route) {
  std::lock_guard lock(mutex);
  for (const auto& r : routes)
    if (r.destination == route.destination && r.prefix_len == route.prefix_len && r.if_index == route.if_index &&
        r.gateway == route.gateway)
      return fail("File exists");
  routes.push_back(route);
  return {};
}
Result<void> FakeIpHelper::delete_route(const platform::Ipv4Route& route) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(routes.begin(), routes.end(), [&](const platform::Ipv4Route& r) {
    return r.destination == route.destination && r.prefix_len == route.prefix_len &&
           (!route.gateway || r.gateway == route.gateway) && (!route.if_index || r.if_index == route.if_index);
  });
  if (it == routes.end()) return fail("No such process");
  routes.erase(it);
  return {};
}
// Only aliases a test put in interfaces resolve, and the mapped number is returned as the LUID.
Result<std::uint64_t> FakeIpHelper::alias_to_luid(const std::string& alias) {
  std::lock_guard lock(mutex);
  auto it = interfaces.find(alias);
  if (it == interfaces.end()) return fail("no interface named '{}'", alias);
  return it->second;
}
// LUID and index are the same number here, so LUID 12 maps to index 12 and back.
Result<std::uint32_t> FakeIpHelper::luid_to_index(std::uint64_t luid) { return static_cast<std::uint32_t>(luid); }
Result<std::uint64_t> FakeIpHelper::index_to_luid(std::uint32_t index) { return index; }
Result<std::vector<platform::Ipv4Address>> FakeIpHelper::get_ipv4_addresses() {
  std::lock_guard lock(mutex);
  return addresses;
}
// Replaces any address the interface had, leaving exactly one for that index, unlike
// add_ipv4_address, which appends.
Result<void> FakeIpHelper::set_ipv4_address(const platform::Ipv4Address& address) {
  std::lock_guard lock(mutex);
  std::erase_if(addresses, [&](const platform::Ipv4Address& a) { return a.if_index == address.if_index; });
  addresses.push_back(address);
  return {};
}
Result<void> FakeIpHelper::flush_neighbours(std::uint32_t if_index) {
  std::lock_guard lock(mutex);
  flushed.push_back(if_index);
  return {};
}
// Reports a Win32 code and logs every attempt, failed or not. A scripted create_forward_error
// takes precedence over the duplicate check, and the route is stored only when the code is 0; a
// second identical create returns kErrorFileExists.
std::expected<void, platform::Win32Error> FakeIpHelper::create_forward_entry(const platform::Ipv4Route& route) {
  std::lock_guard lock(mutex);
  std::uint32_t code = 0;
  if (create_forward_error) {
    code = *create_forward_error;
  } else {
    for (const auto& r : routes)
      if (r.destination == route.destination && r.prefix_len == route.prefix_len && r.if_index == route.if_index &&
          r.gateway == route.gateway)
        code = platform::kErrorFileExists;
  }
  if (code == 0) routes.push_back(route);
  // The line is logged in both outcomes, so forward_calls reflects attempts rather than table
  // contents; an absent gateway or interface prints as "-".
  forward_calls.push_back(fmt::format("create {}/{} via {} if {} metric {} -> {}", platform::format_ipv4(route.destination),
                                      route.prefix_len, route.gateway ? platform::format_ipv4(*route.gateway) : "-",
                                      route.if_index ? std::to_string(*route.if_index) : "-", route.metric, code));
  if (code != 0) return std::unexpected(platform::Win32Error{code});
  return {};
}

// Matches like delete_route; a miss yields kErrorNotFound and is still logged.
std::expected<void, platform::Win32Error> FakeIpHelper::delete_forward_entry(const platform::Ipv4Route& route) {
  std::lock_guard lock(mutex);
  auto it = std::find_if(routes.begin(), routes.end(), [&](const platform::Ipv4Route& r) {
    return r.destination == route.destination && r.prefix_len == route.prefix_len &&
           (!route.gateway || r.gateway == route.gateway) && (!route.if_index || r.if_index == route.if_index);
  });
  const std::uint32_t code = it == routes.end() ? platform::kErrorNotFound : 0;
  if (it != routes.end()) routes.erase(it);
  forward_calls.push_back(fmt::format("delete {}/{} via {} if {} -> {}", platform::format_ipv4(route.destination),
                                      route.prefix_len, route.gateway ? platform::format_ipv4(*route.gateway) : "-",
                                      route.if_index ? std::to_string(*route.if_index) : "-", code));
  if (code != 0) return std::unexpected(platform::Win32Error{code});
  return {};
}

// Appends without replacing, so an interface can hold several addresses.
Result<void> FakeIpHelper::add_ipv4_address(const platform::Ipv4Address& address) {
  std::lock_guard lock(mutex);
  addresses.push_back(address);
  return {};
}

// A later call for the same index overwrites the earlier metric.
Result<void> FakeIpHelper::set_interface_metric(std::uint32_t if_index, std::uint32_t metric) {
  std::lock_guard lock(mutex);
  interface_metrics[if_index] = metric;
  return {};
}

// Only LUIDs a test put in counters have figures; any other LUID fails.
Result<platform::InterfaceCounters> FakeIpHelper::interface_counters(std::uint64_t luid) {
  std::lock_guard lock(mutex);
  auto it = counters.find(luid);
  if (it == counters.end()) return fail("no counters for interface {}", luid);
  return it->second;
}

namespace {

// ASCII-only lower-casing, independent of locale; bytes outside A-Z pass through, so non-ASCII
// letters compare with case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Any hive other than LocalMachine prints as HKCU; LocalMachine with "Software\\X" gives
// "HKLM\\Software\\X".
std::string full_path(platform::RegistryHive hive, std::string_view sub_key) {
  return fmt::format("{}\\{}", hive == platform::RegistryHive::LocalMachine ? "HKLM" : "HKCU", sub_key);
}

std::string key_path(const platform::RegistryKey& key) { return full_path(key.hive, key.path); }

}  // namespace

// The log keeps the path's original case while the lookup uses the lower-cased form. Options are
// ignored, and the returned key is open with the requested access.
std::expected<platform::RegistryKey, platform::Win32Error> FakeRegistry::open_key(platform::RegistryHive hive,
                                                                                  std::string_view sub_key,
                                                                                  std::uint32_t,
                                                                                  std::uint32_t access) {
  std::lock_guard lock(mutex);
  const std::string path = full_path(hive, sub_key);
  calls_.push_back("open_key " + path);
  if (!keys_.contains(lower(path))) return std::unexpected(platform::Win32Error{platform::kErrorFileNotFound});
  return platform::RegistryKey{hive, std::string(sub_key), access, true};
}

// Logs before checking create_error, so a scripted failure still appears in calls(). Creating an
// existing key keeps its values, because try_emplace leaves present entries alone.
std::expected<platform::RegistryKey, platform::Win32Error> FakeRegistry::create_key(platform::RegistryHive hive,
                                                                                    std::string_view sub_key,
                                                                                    std::uint32_t access) {
  std::lock_guard lock(mutex);
  const std::string path = full_path(hive, sub_key);
  calls_.push_back(fmt::format("create_key {} access=0x{:x}", path, access));
  if (create_error) return std::unexpected(platform::Win32Error{*create_error});
  // The key and every key above it.
  for (std::size_t pos = path.find('\\'); pos != std::string::npos; pos = path.find('\\', pos + 1))
    keys_.try_emplace(lower(path.substr(0, pos)));
  keys_.try_emplace(lower(path));
  return platform::RegistryKey{hive, std::string(sub_key), access, true};
}

// Fails with invalid parameter if the key was closed, or deleted since it was opened; value names
// match ignoring ASCII case. Queries are not logged.
std::expected<platform::RegistryValue, platform::Win32Error> FakeRegistry::query_value(const platform::RegistryKey& key,
                                                                                       std::string_view name) {
  std::lock_guard lock(mutex);
  auto it = keys_.find(lower(key_path(key)));
  if (!key.open || it == keys_.end()) return std::unexpected(platform::Win32Error{platform::kErrorInvalidParameter});
  for (const auto& [n, v] : it->second)
    if (lower(n) == lower(name)) return v;
  return std::unexpected(platform::Win32Error{platform::kErrorFileNotFound});
}

std::expected<void, platform::Win32Error> FakeRegistry::set_value(const platform::RegistryKey& key, std::string_view name,
                                                                  const platform::RegistryValue& value) {
  std::lock_guard lock(mutex);
  // Logged first, so scripted and invalid-key failures also show up.
  calls_.push_back(fmt::format("set_value {} {} type={} size={}", key_path(key), name, value.type, value.data.size()));
  // Errors are keyed by the exact value name and checked before the key's existence; the name is
  // not lower-cased here, unlike in the comparison below.
  if (auto e = set_value_errors.find(std::string(name)); e != set_value_errors.end())
    return std::unexpected(platform::Win32Error{e->second});
  auto it = keys_.find(lower(key_path(key)));
  if (!key.open || it == keys_.end()) return std::unexpected(platform::Win32Error{platform::kErrorInvalidParameter});
  // A value matched ignoring case is overwritten in place and keeps its position and original
  // spelling; a new name is appended, which gives values() its first-written order.
  for (auto& [n, v] : it->second) {
    if (lower(n) == lower(name)) {
      v = value;
      return {};
    }
  }
  it->second.emplace_back(std::string(name), value);
  return {};
}

// A missing key yields not-found, so delete_error fails only the deletion of an existing key. The
// trailing backslash in the prefix test keeps a sibling such as "hklm\\ab" when deleting
// "hklm\\a".
std::expected<void, platform::Win32Error> FakeRegistry::delete_tree(platform::RegistryHive hive, std::string_view sub_key) {
  std::lock_guard lock(mutex);
  const std::string path = lower(full_path(hive, sub_key));
  calls_.push_back("delete_tree " + full_path(hive, sub_key));
  if (!keys_.contains(path)) return std::unexpected(platform::Win32Error{platform::kErrorFileNotFound});
  if (delete_error) return std::unexpected(platform::Win32Error{*delete_error});
  std::erase_if(keys_, [&](const auto& entry) { return entry.first == path || entry.first.starts_with(path + "\\"); });
  return {};
}

// Only the caller's copy is marked closed, so later query_value, set_value or enum_subkeys on it
// fail; other copies of the same key stay open.
void FakeRegistry::close_key(platform::RegistryKey& key) {
  std::lock_guard lock(mutex);
  calls_.push_back("close_key " + key_path(key));
  key.open = false;
}

// Lists direct children only: "hklm\\a\\b" appears as "b" under "hklm\\a", but "hklm\\a\\b\\c"
// does not. Names come back lower-cased and in the map's sorted order.
std::expected<std::vector<std::string>, platform::Win32Error> FakeRegistry::enum_subkeys(const platform::RegistryKey& key) {
  std::lock_guard lock(mutex);
  const std::string path = lower(key_path(key));
  calls_.push_back("enum_subkeys " + key_path(key));
  if (!key.open || !keys_.contains(path)) return std::unexpected(platform::Win32Error{platform::kErrorInvalidParameter});
  std::vector<std::string> out;
  for (const auto& [k, v] : keys_) {
    if (k.size() > path.size() + 1 && k.starts_with(path + "\\") && k.find('\\', path.size() + 1) == std::string::npos)
      out.push_back(k.substr(path.size() + 1));
  }
  return out;
}

// Takes a full path such as "HKLM\\A\\B", in any case, and returns a copy of its values.
std::optional<std::vector<std::pair<std::string, platform::RegistryValue>>> FakeRegistry::values(std::string_view path) {
  std::lock_guard lock(mutex);
  auto it = keys_.find(lower(path));
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool FakeRegistry::has_key(std::string_view path) {
  std::lock_guard lock(mutex);
  return keys_.contains(lower(path));
}

std::vector<std::string> FakeRegistry::calls() {
  std::lock_guard lock(mutex);
  return calls_;
}

}  // namespace tarvelo::fakes
