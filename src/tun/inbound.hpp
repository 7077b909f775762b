#pragma once
// TunInbound: the smart-mode entry of traffic. start creates the adapter, configures the system's
// networking (with `auto_route`), and starts the UDP NAT clean-up, the local DNS server and the
// packet loop; stop ends and waits for everything start started and undoes the networking, so a
// start right after a stop (of this inbound or a new one) finds the adapter name, port 53 and the
// TCP stack free.
//
// The data plane can also end by itself (the adapter cannot be read, the TCP stack cannot be
// made): the inbound then records the error in its status, logs it and cleans up as stop would;
// the session control watches `status()`.
//
//   auto inbound = TunInbound::create(config, network_setup);
//   if (auto r = co_await inbound->start(router); !r) ...   // "outbound not found: ..." texts
//   ...
//   co_await inbound->stop();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/router/router.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/watch.hpp"
#include "tun/config.hpp"
#include "tun/dns_server.hpp"
#include "tun/error.hpp"
#include "tun/loop_waker.hpp"
#include "tun/nat.hpp"
#include "tun/packet_loop.hpp"
#include "tun/routing_state.hpp"

namespace tarvelo::tun {

struct TunInboundStatus {
  enum class State { Created, Running, Stopped, Failed };
  State state = State::Created;
  // Why the data plane ended by itself (Failed).
  std::optional<TunError> error;
};

// Settings tests change; the service uses the defaults.
struct TunInboundOptions {
  DnsServerOptions dns;
  std::chrono::nanoseconds drain_time = std::chrono::seconds(30);
  // With an offloading adapter, the stack sends segments larger than the clients' MSS, which the
  // system cuts (off: one per MSS, for comparisons).
  bool large_segments = true;
};

class TunInbound : public std::enable_shared_from_this<TunInbound> {
 public:
  // Builds the inbound; touches nothing outside the process. `network` is called by start and stop
  // when the configuration's `auto_route` is set.
  static std::shared_ptr<TunInbound> create(TunInboundConfig config, std::shared_ptr<NetworkSetup> network = nullptr,
                                            TunInboundOptions options = {});
  // Stops a running inbound (blocking the caller until its loop thread has ended).
  ~TunInbound();
  TunInbound(const TunInbound&) = delete;
  TunInbound& operator=(const TunInbound&) = delete;

  // Runs on the runtime. Fails with OutboundNotFound: "Failed to create TUN device: {}" (nothing
  // created), "Failed to configure routing: {}" (the adapter removed again), "TUN inbound already
  // started", "Failed to start the packet loop: {}".
  boost::asio::awaitable<std::expected<void, core::CoreError>> start(std::shared_ptr<core::Router> router);
  // Always succeeds; a second stop only logs and (with `auto_route`) cleans up the networking again.
  boost::asio::awaitable<std::expected<void, core::CoreError>> stop();

  // The data plane's state: Running after start, Failed with the error when it ended by itself,
  // Stopped after stop.
  rt::WatchReceiver<TunInboundStatus> status() const { return status_tx_.subscribe(); }
  TunInboundStatus current_status() const { return status_tx_.borrow(); }

  const TunInboundConfig& config() const { return config_; }
  const std::shared_ptr<NatManager>& nat() const { return nat_; }
  // Of the current (or last) run; null before the first start.
  std::shared_ptr<DnsServer> dns_server() const;
  std::shared_ptr<LoopStats> loop_stats() const;
  // Tasks and threads of the inbound that still run (0 after stop).
  struct Liveness {
    bool loop_thread = false;
    bool dns_task = false;
    bool cleanup_task = false;
    std::size_t nat_listeners = 0;
    std::size_t nat_sessions = 0;
  };
  Liveness liveness() const;

 private:
  TunInbound(TunInboundConfig config, std::shared_ptr<NetworkSetup> network, TunInboundOptions options);
  // What stop does, also after the data plane ended by itself.
  boost::asio::awaitable<void> shut_down();
  // cleanup_routing off the runtime's workers.
  boost::asio::awaitable<void> undo_routing();
  void on_loop_failure(const TunError& error);

  TunInboundConfig config_;
  std::shared_ptr<NetworkSetup> network_;
  TunInboundOptions options_;
  std::shared_ptr<NatManager> nat_;
  // Used by the blocking calls that configure and undo the networking, which own the inbound.
  std::shared_ptr<RoutingState> routing_state_ = std::make_shared<RoutingState>();
  rt::Runtime* runtime_ = nullptr;

  // Serialises start, stop and the clean-up after a failure.
  rt::Mutex<> lifecycle_;
  // Guards the fields below; never held across a suspension.
  mutable std::mutex mutex_;
  std::thread loop_thread_;
  std::shared_ptr<std::atomic<bool>> loop_shutdown_;
  std::shared_ptr<LoopWaker> waker_;
  rt::JoinHandle<void> dns_task_;
  rt::JoinHandle<void> cleanup_task_;
  std::shared_ptr<DnsServer> dns_server_;
  std::shared_ptr<LoopStats> loop_stats_;
  bool routing_configured_ = false;  // set by the configuring call, under mutex_

  rt::WatchSender<TunInboundStatus> status_tx_;
};

}  // namespace tarvelo::tun
