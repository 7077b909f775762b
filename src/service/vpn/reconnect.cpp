/*
 * Watches address changes on a thread of its own and, when the VPN counts as up and is past its
 * grace deadline, spawns one reconnection task on the runtime. The shared ReconnectState holds the
 * vpn_active, grace_until_ms and reconnecting flags. The reconnecting flag is set by a
 * compare-exchange in on_address_change and cleared by the ReconnectClaim that travels into the
 * task. Each attempt waits, ends the session under the session-change lock, then reconnects
 * through connect_routed with the claimed generation, so a command that moves the generation on
 * cancels it. stop() works with run() through a mutex, a condition variable and handling_.
 */
#include "service/vpn/reconnect.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "rt/time.hpp"
#include "core/tun.hpp"
#include "service/vpn/connect_command.hpp"
#include "service/vpn/net_stats.hpp"

namespace tarvelo::service {

namespace {

// Monitor lines and task lines are logged under different targets.
constexpr std::string_view kMonitorTarget = "tarvelo_service::reconnect";
constexpr std::string_view kTaskTarget = "tarvelo_service::ipc_handler";

// "1s", "16s"; a delay that is not whole seconds in milliseconds ("250ms").
std::string delay_text(std::chrono::milliseconds delay) {
  // For example, 16000 ms gives "16s" and 250 ms gives "250ms".
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

}  // namespace

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 rather than a wrapped unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

boost::asio::awaitable<void> auto_reconnect(ReconnectionContext context, ReconnectClaim claim) {
  const auto& vpn = context.session.vpn;
  const auto& t = context.timings;
  const std::uint64_t generation = claim.generation();
  // Cancellation means the VPN's generation has moved on. Each call that finds this logs again.
  auto cancelled = [&] {
    if (vpn->is_current(generation)) return false;
    TLOG_INFO(kTaskTarget, "Auto-reconnect: cancelled by a user command");
    return true;
  };
  // Cleared at once, so address changes during the reconnection are ignored as "VPN not active".
  context.reconnect->vpn_active.store(false);

  for (int attempt = 0;;) {
    if (attempt >= t.max_attempts) {
      TLOG_WARN(kTaskTarget, "Auto-reconnect: max attempts reached, giving up");
      co_return;
    }
    // With the defaults, the waits are 1000, 2000, 4000, 8000 and 16000 ms. The shift is held at
    // 30 so it stays defined, and max_delay caps the product at 30000 ms.
    const std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(t.first_delay * (1L << std::min(attempt, 30)), t.max_delay);
    ++attempt;
    TLOG_INFO(kTaskTarget, fmt::format("Auto-reconnect: attempt {} in {}", attempt, delay_text(delay)));
    co_await rt::sleep(delay);
    if (cancelled()) co_return;

    {
      // The lock is held only across end_session; connect_routed takes the same lock itself. The
      // generation is checked again after locking, because a command may have taken over during
      // the wait.
      auto changes = co_await vpn->lock_session_changes();
      if (cancelled()) co_return;
      co_await vpn->end_session();
    }
    // Ending the session changes routes, so the backend's kept-alive connections are dropped.
    if (context.session.api) context.session.api->forget_connections();
    co_await rt::sleep(t.pause_after_disconnect);

    ConnectRequest request;
    request.generation = generation;
    // The node of the last successful connect wins over the stored one, and it keeps its mode and
    // exclusions.
    if (auto connected = vpn->connected_node()) {
      request.node_id = std::move(connected->node_id);
      request.mode = connected->mode;
      request.exclusions = std::move(connected->exclusions);
    } else {
      request.mode = context.credentials->get_vpn_mode();
      auto stored = context.credentials->load_gateway_for_mode(request.mode);
      // Having no node ends the whole task, with no further attempts.
      if (!stored || stored->empty()) {
        TLOG_WARN(kTaskTarget, "Auto-reconnect: no stored node, aborting");
        co_return;
      }
      request.node_id = std::move(*stored);
    }
    TLOG_INFO(kTaskTarget, fmt::format("Auto-reconnect: reconnecting to {}", log::cut(request.node_id)));
    // The request carries the claimed generation, so connect_routed refuses it once a later
    // command has taken over.
    auto connected = co_await connect_routed(context.session, std::move(request));
    if (!connected) {
      TLOG_WARN(kTaskTarget, fmt::format("Auto-reconnect: connect_routed failed: {}", log::cut(connected.error(), 1024)));
      // A failed connect goes on to the next attempt with the next, doubled delay.
      continue;
    }
    co_await rt::sleep(t.settle);
    // A status other than Connected after settling also falls through to the next attempt.
    if (vpn->status() == VpnStatus::Connected) {
      // A refused commit means the generation moved on; cancelled() is then called only for its
      // log line.
      if (vpn->commit_reconnected(generation,
                                  grace_deadline_ms(std::chrono::system_clock::now(), context.session.grace_period))) {
        TLOG_INFO(kTaskTarget, "Auto-reconnect: success");
      } else {
        (void)cancelled();
      }
      co_return;
    }
  }
}

void NetworkMonitor::on_address_change() {
  auto& vpn = context_.session.vpn;
  auto& state = *context_.reconnect;
  // The generation is read before the state: a Disconnect marks the VPN inactive before it moves
  // the generation on, so a task started here either sees it inactive or acts for a stale generation.
  const std::uint64_t generation = vpn->generation();
  const std::uint64_t now = unix_now_ms();
  if (!state.vpn_active.load() || now < state.grace_until_ms.load()) {
    if (!state.vpn_active.load()) {
      TLOG_INFO(kMonitorTarget, "Network change detected but VPN not active, ignoring");
    } else {
      TLOG_INFO(kMonitorTarget, "Network change detected but in grace period, ignoring");
    }
    return;
  }
  bool expected = false;
  // Only one task runs at a time: the flag goes from false to true here and back only in
  // ReconnectClaim's destructor.
  if (!state.reconnecting.compare_exchange_strong(expected, true)) {
    TLOG_INFO(kMonitorTarget, "Network change detected but reconnect already in progress, skipping");
    return;
  }
  TLOG_INFO(kMonitorTarget, "Network change detected while VPN active, triggering reconnect");
  // The claim exists before the spawn, so its destruction clears the flag even if the task never
  // runs.
  ReconnectClaim claim(context_.reconnect, generation);
  auto task = runtime_.spawn(auto_reconnect(context_, std::move(claim)));
  // Registered with its generation and abort handle, so a later command can abort it; then it is
  // detached.
  vpn->track_reconnection(generation, task.abort_handle());
  task.detach();
}

void NetworkMonitor::run() {
  TLOG_INFO(kMonitorTarget, "Network monitor started");
  for (;;) {
    // Blocks outside the mutex; stop() closes the watch to wake it.
    auto changed = watch_->wait();
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (!changed) {
        TLOG_WARN(kMonitorTarget, "NotifyAddrChange failed, retrying in 5s");
        // Returns true only when stopping_ is set, so stop() cuts the retry wait short.
        if (stopped_.wait_for(lock, context_.timings.retry_failed_wait, [&] { return stopping_; })) return;
        continue;
      }
      // Set under the same lock as the stopping_ check, so stop() either finds it set and waits,
      // or the loop sees stopping_ and returns before spawning.
      handling_ = true;
    }
    on_address_change();
    {
      std::lock_guard lock(mutex_);
      handling_ = false;
    }
    stopped_.notify_all();
  }
}

void NetworkMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // Closing the watch makes a blocked wait() return so the loop can see stopping_.
  watch_->close();
  ReconnectionContext released;
  {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [&] { return !handling_; });
    // Nothing of the loop reads the context from here on. It goes now, not with the monitor: the
    // loop's thread may still be on its way out when the process ends, and a session the context
    // held would never be let go (its adapter, its DNS settings).
    released = std::exchange(context_, {});
  }
}

std::shared_ptr<platform::AddressChangeWatch> make_network_change_watch() {
  return platform::make_address_change_watch({kSmartAdapterName, core::kAdapterName});
}

Result<std::shared_ptr<NetworkMonitor>> spawn_network_monitor(rt::Runtime& runtime, ReconnectionContext context,
                                                              std::shared_ptr<platform::AddressChangeWatch> watch) {
  // The manager receives the reconnect state before the monitor thread starts.
  context.session.vpn->set_reconnect_state(context.reconnect);
  auto monitor = std::make_shared<NetworkMonitor>(runtime, std::move(context), std::move(watch));
  try {
    // Named, and with an alternate signal stack of its own (a crash record even after a stack
    // overflow).
    start_thread("network-monitor", [monitor] { monitor->run(); }).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot be created surfaces as std::system_error and is turned into an Error.
    return std::unexpected(Error("spawn network-monitor thread", Error(e.what())));
  }
  return monitor;
}

}  // namespace tarvelo::service
