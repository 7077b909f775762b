#pragma once
// Recording fakes of the TUN driver, the system-tools runner, IP Helper and the registry: every
// call is kept so tests can assert exact command lines, routes and registry values, and outcomes
// can be scripted.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "platform/tun_device.hpp"

namespace tarvelo::fakes {

// What a fake adapter's session saw and what it will hand out.
struct FakeTunState {
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> to_read;   // packets "the system" sends into the adapter
  std::vector<std::vector<std::uint8_t>> written;  // packets the adapter received from the engine
  std::optional<std::string> receive_error;        // returned by the next try_receive
  std::optional<std::string> send_error;
  std::optional<std::uint32_t> mtu;                // the MTU the adapter was given, if any
  bool alive = true;
};

class FakeTunDriver final : public platform::TunDriver {
 public:
  struct Created {
    std::string name, tunnel_type;
    std::shared_ptr<FakeTunState> state;
  };
  Result<std::unique_ptr<platform::TunAdapterHandle>> create_adapter(const std::string& name,
                                                                     const std::string& tunnel_type) override;
  std::optional<std::string> create_error;   // fails the next creations with this text
  std::optional<std::string> session_error;  // fails start_session with this text
  std::optional<std::string> mtu_error;      // fails set_mtu with this text
  std::vector<Created> created;              // every creation, in order
  std::mutex mutex;

  // Adapters not yet removed.
  int live_adapters();
  std::shared_ptr<FakeTunState> last();
};

class FakeSystemTools final : public platform::SystemTools {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string line() const;  // "program arg1 arg2 ..."
  };
  Result<platform::CommandOutput> run(std::string_view program, const std::vector<std::string>& args) override;
  void adapter_removed(std::string_view adapter_name) override;

  // Outcome for a command line starting with `prefix` ("route print"); the latest matching script wins.
  void script(std::string prefix, platform::CommandOutput output);
  void script_start_failure(std::string prefix, std::string error);

  // Runs on the calling thread after a call is recorded and before it returns, outside the
  // fake's lock (a test may block in it). Set before the code under test runs.
  std::function<void(const Call&)> on_run;

  std::vector<Call> calls();
  std::vector<std::string> lines();
  std::vector<std::string> removed_adapters();
  void clear();
  // Appends a marker line to the recorded calls (program "#"), to place events among them.
  void mark(std::string text);

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::string> removed_;
  std::vector<std::pair<std::string, Result<platform::CommandOutput>>> scripts_;
};

class FakeIpHelper final : public platform::IpHelper {
 public:
  Result<std::vector<platform::Ipv4Route>> get_ipv4_routes() override;
  Result<void> create_route(const platform::Ipv4Route& route) override;
  Result<void> delete_route(const platform::Ipv4Route& route) override;
  Result<std::uint64_t> alias_to_luid(const std::string& alias) override;
  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override;
  Result<std::uint64_t> index_to_luid(std::uint32_t index) override;
  Result<std::vector<platform::Ipv4Address>> get_ipv4_addresses() override;
  Result<void> set_ipv4_address(const platform::Ipv4Address& address) override;
  Result<void> flush_neighbours(std::uint32_t if_index) override;
  Result<platform::InterfaceCounters> interface_counters(std::uint64_t luid) override;
  std::expected<void, platform::Win32Error> create_forward_entry(const platform::Ipv4Route& route) override;
  std::expected<void, platform::Win32Error> delete_forward_entry(const platform::Ipv4Route& route) override;
  Result<void> add_ipv4_address(const platform::Ipv4Address& address) override;
  Result<void> set_interface_metric(std::uint32_t if_index, std::uint32_t metric) override;

  std::mutex mutex;
  std::vector<platform::Ipv4Route> routes;
  std::vector<platform::Ipv4Address> addresses;
  std::map<std::string, std::uint32_t> interfaces;  // alias → index
  std::vector<std::uint32_t> flushed;
  std::map<std::uint64_t, platform::InterfaceCounters> counters;
  std::map<std::uint32_t, std::uint32_t> interface_metrics;  // index → metric
  std::optional<std::string> routes_error;                   // fails get_ipv4_routes with this text
  std::optional<std::uint32_t> create_forward_error;         // fails create_forward_entry with this code
  // Every create_forward_entry and delete_forward_entry in order: "create 0.0.0.0/1 via 198.18.0.2
  // if 12 metric 0 -> 0" (the code returned last).
  std::vector<std::string> forward_calls;
};

// An in-memory registry. Key paths compare without regard to ASCII case; every call is recorded
// as a line ("create_key HKLM\\A\\B", "set_value HKLM\\A\\B Name type=7 size=6", "delete_tree ...",
// "close_key ..."), and failures can be scripted.
class FakeRegistry final : public platform::Registry {
 public:
  std::expected<platform::RegistryKey, platform::Win32Error> open_key(platform::RegistryHive hive, std::string_view sub_key,
                                                                      std::uint32_t options, std::uint32_t access) override;
  std::expected<platform::RegistryKey, platform::Win32Error> create_key(platform::RegistryHive hive, std::string_view sub_key,
                                                                        std::uint32_t access) override;
  std::expected<platform::RegistryValue, platform::Win32Error> query_value(const platform::RegistryKey& key,
                                                                           std::string_view name) override;
  std::expected<void, platform::Win32Error> set_value(const platform::RegistryKey& key, std::string_view name,
                                                      const platform::RegistryValue& value) override;
  std::expected<void, platform::Win32Error> delete_tree(platform::RegistryHive hive, std::string_view sub_key) override;
  void close_key(platform::RegistryKey& key) override;
  std::expected<std::vector<std::string>, platform::Win32Error> enum_subkeys(const platform::RegistryKey& key) override;

  // The values of a key in the order they were first written; none when the key does not exist.
  std::optional<std::vector<std::pair<std::string, platform::RegistryValue>>> values(std::string_view path);
  bool has_key(std::string_view path);
  std::vector<std::string> calls();

  std::mutex mutex;
  std::optional<std::uint32_t> create_error;                // fails create_key with this code
  std::map<std::string, std::uint32_t> set_value_errors;     // value name → code
  std::optional<std::uint32_t> delete_error;                // fails delete_tree of an existing key

 private:
  // lower-cased "HKLM\\path" → values in write order
  std::map<std::string, std::vector<std::pair<std::string, platform::RegistryValue>>> keys_;
  std::vector<std::string> calls_;
};

}  // namespace tarvelo::fakes
