#pragma once
// The VPN session control as the host sees it: the controller that the dispatcher calls and the
// reconnect bookkeeping it shares with the network monitor. The VPN subsystem implements
// `VpnControl` (service/vpn_wiring.cpp); tests that need no tunnel plug in `IdleVpn`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "common/log.hpp"
#include "common/memory_tuning.hpp"
#include "ipc/records_types.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

class GatewayCache;

// The VPN state as the user interface sees it.
using VpnStatus = ipc::VpnStatus;

struct TrafficCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// The reconnect bookkeeping shared by the connect path, the network monitor and the automatic
// reconnection; every field is atomic.
struct ReconnectState {
  std::atomic<std::uint64_t> grace_until_ms{0};
  std::atomic<bool> vpn_active{false};
  std::atomic<bool> reconnecting{false};
};

// The VPN controller as the dispatcher sees it. Each call takes the controller's state lock itself
// and holds it only for its reads; a connect or disconnect holds that lock for its whole run.
// try_status() and try_stats() are called on a pipe connection's loop thread, which serves other
// connections too: they never wait, and give nothing when the lock is held (the command then waits
// for status() or stats() on a worker).
class VpnControl {
 public:
  virtual ~VpnControl() = default;
  virtual VpnStatus status() = 0;
  virtual std::optional<VpnStatus> try_status() { return std::nullopt; }
  virtual std::optional<TrafficCounters> try_stats() { return std::nullopt; }
  // Stops whichever tunnel runs; logs its own outcome. Called on a worker thread of the runtime.
  virtual void disconnect() = 0;
  // The adapter's counters while the smart-mode tunnel runs (zero without the adapter), otherwise
  // the WireGuard engine's.
  virtual TrafficCounters stats() = 0;
  // The DNS clean-up after a Disconnect: runs `cleanup` (blocking) unless a session is starting or
  // up, and logs at DEBUG why it did not; then calls `done`. Called on a thread of the runtime; may
  // run it later (`done` then follows the clean-up; it is not called when the runtime stops first).
  virtual void clean_up_unless_in_use(std::function<void()> cleanup, std::function<void()> done) {
    const VpnStatus now = status();
    if (now == VpnStatus::Connected || now == VpnStatus::Connecting || now == VpnStatus::Reconnecting) {
      log_skipped_dns_clean_up();
    } else if (cleanup) {
      cleanup();
    }
    if (done) done();
  }

  static void log_skipped_dns_clean_up() {
    TLOG_DEBUG("tarvelo_service::ipc_handler", "Skipping DNS clean-up after disconnect: a VPN session is up again");
  }
};

// A VPN controller with nothing to control: always disconnected, zero counters.
class IdleVpn final : public VpnControl {
 public:
  VpnStatus status() override { return VpnStatus::Disconnected; }
  std::optional<VpnStatus> try_status() override { return status(); }
  void disconnect() override {}
  TrafficCounters stats() override { return {}; }
  std::optional<TrafficCounters> try_stats() override { return stats(); }
};

// What the network monitor gets: the runtime to start reconnections on and its own references.
struct ReconnectContext {
  boost::asio::any_io_executor runtime;
  std::shared_ptr<VpnControl> vpn;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<GatewayCache> gateways;
  std::shared_ptr<const MemoryTuning> tuning;
  std::shared_ptr<ReconnectState> reconnect;
};

}  // namespace tarvelo::service
