#pragma once
// The network monitor and the automatic reconnection: after an IPv4 address change while the VPN
// counts as up (and its grace period has passed), one reconnection task disconnects and connects
// again, up to five attempts, 1, 2, 4, 8 and 16 seconds apart.
//
// The reconnection brings back what was actually connected (the node, its mode and the direct-rule
// exclusions of the last successful connect, kept in memory), or the node stored for the mode when
// nothing was connected in this run. A Disconnect command, or a Connect command, cancels it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "platform/address_change.hpp"
#include "rt/runtime.hpp"
#include "service/credential_access.hpp"
#include "service/vpn_control.hpp"
#include "service/vpn/routed_connect.hpp"

namespace tarvelo::service {

struct ReconnectTimings {
  std::chrono::milliseconds first_delay{1000};  // doubled for each further attempt
  std::chrono::milliseconds max_delay{30000};
  int max_attempts = 5;
  std::chrono::milliseconds pause_after_disconnect{500};
  std::chrono::milliseconds settle{3000};          // after a connect, before the status is read
  std::chrono::milliseconds retry_failed_wait{5000};  // after a failed address-change wait
};

struct ReconnectionContext {
  SessionContext session;
  std::shared_ptr<ReconnectState> reconnect;
  std::shared_ptr<CredentialAccess> credentials;
  ReconnectTimings timings;
};

// A running reconnection's claim: the generation it acts for, and the `reconnecting` flag that it
// clears when it goes (when the task ends, is cancelled, or never ran).
class ReconnectClaim {
 public:
  ReconnectClaim(std::shared_ptr<ReconnectState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  ReconnectClaim(ReconnectClaim&& other) noexcept
      : state_(std::move(other.state_)), generation_(other.generation_) {}
  ReconnectClaim& operator=(ReconnectClaim&&) = delete;
  ~ReconnectClaim() {
    if (state_) state_->reconnecting.store(false);
  }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<ReconnectState> state_;
  std::uint64_t generation_;
};

// The current system time in milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t unix_now_ms();

// The body of one reconnection task.
boost::asio::awaitable<void> auto_reconnect(ReconnectionContext context, ReconnectClaim claim);

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  NetworkMonitor(rt::Runtime& runtime, ReconnectionContext context, std::shared_ptr<platform::AddressChangeWatch> watch)
      : runtime_(runtime), context_(std::move(context)), watch_(std::move(watch)) {}

  // The monitor loop: waits for address changes and handles each; returns only after stop().
  void run();
  // What the loop does with one address change: starts a reconnection task on the runtime when the
  // VPN counts as up, its grace deadline has passed and no reconnection runs; logs why not otherwise.
  void on_address_change();
  // Ends run() and closes the watch; waits for a change being handled (it may start a task on the
  // runtime), so nothing is started on the runtime once this returns, and lets go of the session
  // context. The monitor must be stopped before its runtime goes.
  void stop();

 private:
  rt::Runtime& runtime_;
  ReconnectionContext context_;
  std::shared_ptr<platform::AddressChangeWatch> watch_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by mutex_
  bool handling_ = false;  // a change is being handled; guarded by mutex_
};

// The system's address-change watch without the service's own adapters ("tarvelo-tun" of smart
// mode, "tarvelo" of the WireGuard engine): their addresses come and go with the sessions, which
// is no change of the network.
std::shared_ptr<platform::AddressChangeWatch> make_network_change_watch();

// Starts the monitor on a detached thread named "network-monitor" and gives the reconnect state to
// the manager. Fails with "spawn network-monitor thread" when the thread cannot be started.
Result<std::shared_ptr<NetworkMonitor>> spawn_network_monitor(
    rt::Runtime& runtime, ReconnectionContext context,
    std::shared_ptr<platform::AddressChangeWatch> watch = make_network_change_watch());

}  // namespace tarvelo::service
