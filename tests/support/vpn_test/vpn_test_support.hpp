#pragma once
// Stand-ins for the VPN session tests.
//
// StandInInbounds makes inbounds that do what the session asks of a TUN inbound without an adapter:
// start and stop (each optionally slow or failing), "the packet loop ended by itself" on request,
// and a record of every configuration, start and stop, with how many inbounds ran at once.
// RecordingTunnel is a WireGuard engine that records its configurations and follows the engine's
// states. TestCredentials keeps the mode and the node per mode in memory.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/wireguard.hpp"
#include "eventually.hpp"
#include "rt/runtime.hpp"
#include "service/credential_access.hpp"
#include "service/vpn_control.hpp"
#include "service/vpn/smart_inbound.hpp"

namespace tarvelo::testing {

class StandInInbound;

class StandInInbounds : public std::enable_shared_from_this<StandInInbounds> {
 public:
  // Script for the inbounds made from now on.
  std::chrono::milliseconds start_delay{0};
  std::chrono::milliseconds stop_delay{0};
  std::optional<core::CoreError> start_error;
  // Run by each start with the router it was given, before it reports success (a failing hook
  // fails the start with its text).
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<core::Router>)> on_start;

  service::SmartInboundFactory factory();

  std::vector<tun::TunInboundConfig> configs() const;
  int created() const;
  int starts() const;
  int stops() const;
  int running() const;      // started and not yet stopped
  int most_running() const;  // the most that ran at once
  int alive() const;         // inbounds not yet released (each keeps the router it was started with)
  // Makes the packet loop of the last started inbound end by itself.
  void end_last_by_itself(tun::TunError error);
  // Gates: while held, starts (or stops) wait at their beginning, before any delay, until released;
  // `*_waiting()` counts those waiting at the gate now. A test holds one to make a command land
  // while a start or stop is under way, whatever the machine's speed.
  void hold_starts();
  void release_starts();
  int starts_waiting() const;
  void hold_stops();
  void release_stops();
  int stops_waiting() const;
  // Waits (polling, up to `limit`) until `running()` equals n.
  bool wait_running(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  friend class StandInInbound;
  mutable std::mutex mutex_;
  std::vector<tun::TunInboundConfig> configs_;
  std::vector<std::weak_ptr<StandInInbound>> started_;
  int starts_ = 0, stops_ = 0, running_ = 0, most_running_ = 0, alive_ = 0;
  bool starts_held_ = false, stops_held_ = false;
  int starts_waiting_ = 0, stops_waiting_ = 0;
};

// A WireGuard engine that connects and disconnects at once (or fails as scripted).
class RecordingTunnel final : public core::VpnTunnel {
 public:
  core::VpnResult<void> connect(core::WireGuardConfig config) override;
  core::VpnResult<void> disconnect() override;
  core::TunnelState status() override;
  std::pair<std::uint64_t, std::uint64_t> stats() override;

  struct Shared {
    std::mutex mutex;
    std::vector<core::WireGuardConfig> configs;
    std::optional<core::VpnError> connect_error;  // fails the next connects (state Error)
    core::TunnelState state;
    std::pair<std::uint64_t, std::uint64_t> counters{0, 0};
    int disconnects = 0;
  };
  // Shared with the test after the tunnel has gone into a VpnManager.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

class TestCredentials final : public service::CredentialAccess {
 public:
  service::VpnMode get_vpn_mode() override;
  void set_vpn_mode(service::VpnMode mode) override;
  void save_gateway_for_mode(service::VpnMode mode, std::string_view node_id) override;
  std::optional<std::string> load_gateway_for_mode(service::VpnMode mode) override;
  std::optional<std::string> load_api_key() override { return std::nullopt; }
  void save_api_key(std::string_view) override {}
  void set_user_logged_in(bool) override {}
  void clear_session_tokens() override {}
  std::string get_device_fingerprint() override { return {}; }

 private:
  std::mutex mutex_;
  service::VpnMode mode_ = service::VpnMode::Auto;
  std::optional<std::string> nodes_[3];
};

// The service's runtime on a few workers; `run` blocks the test thread until a coroutine is done.
class TestRuntime {
 public:
  explicit TestRuntime(std::size_t threads = 4);
  rt::Runtime& runtime() { return *rt_; }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*rt_->block_on(wrapped(std::move(op))));
  }
  void run(boost::asio::awaitable<void> op) { rt_->block_on(std::move(op)); }

 private:
  std::unique_ptr<rt::Runtime> rt_;
};

// Polls `done` for up to `limit`.

}  // namespace tarvelo::testing
