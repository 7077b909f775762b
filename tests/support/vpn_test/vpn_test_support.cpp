#include "vpn_test/vpn_test_support.hpp"

#include <algorithm>
#include <thread>

#include "rt/oneshot.hpp"
#include "rt/time.hpp"

namespace tarvelo::testing {

class StandInInbound final : public service::SmartInbound, public std::enable_shared_from_this<StandInInbound> {
 public:
  // The owner is held by shared_ptr, so its counters outlive every inbound; `alive_` counts
  // constructed inbounds not yet destroyed.
  explicit StandInInbound(std::shared_ptr<StandInInbounds> owner) : owner_(std::move(owner)) {
    auto [tx, rx] = rt::oneshot<tun::TunError>();
    ended_tx_ = std::move(tx);
    ended_rx_ = std::move(rx);
    std::lock_guard lock(owner_->mutex_);
    ++owner_->alive_;
  }
  ~StandInInbound() override {
    std::lock_guard lock(owner_->mutex_);
    --owner_->alive_;
  }

  boost::asio::awaitable<std::expected<void, core::CoreError>> start(std::shared_ptr<core::Router> router) override {
    std::chrono::milliseconds delay;
    std::optional<core::CoreError> error;
    std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<core::Router>)> hook;
    // The gate comes first, so a held start has read none of the settings yet; a test can change
    // them while the start waits.
    co_await pass_gate(&StandInInbounds::starts_held_, &StandInInbounds::starts_waiting_);
    {
      std::lock_guard lock(owner_->mutex_);
      // A snapshot taken under the lock, so the lock is never held across the sleep or the hook.
      delay = owner_->start_delay, error = owner_->start_error, hook = owner_->on_start;
    }
    if (delay.count() > 0) co_await rt::sleep(delay);
    if (error) co_return std::unexpected(*error);
    if (hook) {
      auto ran = co_await hook(router);
      // A hook's failure is reported as outbound_not_found carrying the hook's message.
      if (!ran) co_return std::unexpected(core::CoreError::outbound_not_found(ran.error().message()));
    }
    // Only a fully successful start is counted. For example, with one running, `running_` becomes
    // 2 and `most_running_` becomes max(1, 2) = 2. `started_` keeps weak pointers, so it never
    // keeps an inbound alive.
    router_ = std::move(router);
    std::lock_guard lock(owner_->mutex_);
    ++owner_->starts_;
    owner_->most_running_ = std::max(owner_->most_running_, ++owner_->running_);
    owner_->started_.push_back(weak_from_this());
    co_return std::expected<void, core::CoreError>();
  }

  boost::asio::awaitable<std::expected<void, core::CoreError>> stop() override {
    std::chrono::milliseconds delay;
    co_await pass_gate(&StandInInbounds::stops_held_, &StandInInbounds::stops_waiting_);
    {
      std::lock_guard lock(owner_->mutex_);
      delay = owner_->stop_delay;
    }
    if (delay.count() > 0) co_await rt::sleep(delay);
    // The stop is counted and `running_` lowered only after the gate and the delay, so a held stop
    // leaves the inbound counted as running.
    std::lock_guard lock(owner_->mutex_);
    ++owner_->stops_;
    --owner_->running_;
    co_return std::expected<void, core::CoreError>();
  }

  boost::asio::awaitable<tun::TunError> ended() override {
    for (;;) {
      // A value sent through `end_by_itself` ends the wait with that error; otherwise the loop
      // sleeps and asks again, so the inbound never ends on its own.
      auto error = co_await ended_rx_.recv();
      if (error) co_return std::move(*error);
      co_await rt::sleep(std::chrono::hours(1));  // never ends by itself
    }
  }

  void end_by_itself(tun::TunError error) {
    // Sends only while the sender is still valid.
    if (ended_tx_.valid()) (void)ended_tx_.send(std::move(error));
  }

 private:
  // Waits while the owner holds the gate.
  boost::asio::awaitable<void> pass_gate(bool StandInInbounds::* held, int StandInInbounds::* waiting) {
    {
      std::lock_guard lock(owner_->mutex_);
      // Fast path: when the gate is open the caller passes without being counted as waiting.
      if (!(owner_.get()->*held)) co_return;
      ++(owner_.get()->*waiting);
    }
    // The destructor takes the waiter back out on every exit, including an exception from a
    // cancelled sleep, so `starts_waiting`/`stops_waiting` never stay raised.
    struct Leave {
      StandInInbounds* owner;
      int StandInInbounds::* waiting;
      ~Leave() {
        std::lock_guard lock(owner->mutex_);
        --(owner->*waiting);
      }
    } leave{owner_.get(), waiting};
    // Polls every millisecond; each check takes the lock briefly and never waits while holding it.
    for (;;) {
      {
        std::lock_guard lock(owner_->mutex_);
        if (!(owner_.get()->*held)) co_return;
      }
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<StandInInbounds> owner_;
  std::shared_ptr<core::Router> router_;
  rt::OneshotSender<tun::TunError> ended_tx_;
  rt::OneshotReceiver<tun::TunError> ended_rx_;
};

service::SmartInboundFactory StandInInbounds::factory() {
  // Capturing shared_from_this requires that the StandInInbounds is owned by a shared_ptr, and the
  // factory keeps it alive.
  return [self = shared_from_this()](tun::TunInboundConfig config) -> std::shared_ptr<service::SmartInbound> {
    {
      std::lock_guard lock(self->mutex_);
      self->configs_.push_back(std::move(config));
    }
    return std::make_shared<StandInInbound>(self);
  };
}

std::vector<tun::TunInboundConfig> StandInInbounds::configs() const {
  std::lock_guard lock(mutex_);
  return configs_;
}
// One inbound is made per recorded configuration, so the count of configurations is the count of
// factory calls.
int StandInInbounds::created() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(configs_.size());
}
int StandInInbounds::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}
int StandInInbounds::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}
int StandInInbounds::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}
int StandInInbounds::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}
int StandInInbounds::most_running() const {
  std::lock_guard lock(mutex_);
  return most_running_;
}

void StandInInbounds::end_last_by_itself(tun::TunError error) {
  std::shared_ptr<StandInInbound> last;
  {
    std::lock_guard lock(mutex_);
    // This is the most recently started inbound, not the most recently created one; if it is
    // already destroyed, the weak pointer yields null and nothing happens.
    if (!started_.empty()) last = started_.back().lock();
  }
  // Called outside the lock so the send does not run while the owner's mutex is held.
  if (last) last->end_by_itself(std::move(error));
}

void StandInInbounds::hold_starts() {
  std::lock_guard lock(mutex_);
  starts_held_ = true;
}
void StandInInbounds::release_starts() {
  std::lock_guard lock(mutex_);
  starts_held_ = false;
}
int StandInInbounds::starts_waiting() const {
  std::lock_guard lock(mutex_);
  return starts_waiting_;
}
void StandInInbounds::hold_stops() {
  std::lock_guard lock(mutex_);
  stops_held_ = true;
}
void StandInInbounds::release_stops() {
  std::lock_guard lock(mutex_);
  stops_held_ = false;
}
int StandInInbounds::stops_waiting() const {
  std::lock_guard lock(mutex_);
  return stops_waiting_;
}

bool StandInInbounds::wait_running(int n, std::chrono::milliseconds limit) const {
  // Polls until exactly `n` inbounds are running or `limit` passes, and returns whether that count
  // was reached.
  return eventually([&] { return running() == n; }, limit);
}

core::VpnResult<void> RecordingTunnel::connect(core::WireGuardConfig config) {
  std::lock_guard lock(shared->mutex);
  const auto k = shared->state.kind;
  // A second connect is refused while an attempt is in progress or established, before anything is
  // recorded.
  if (k == core::TunnelState::Kind::Connecting || k == core::TunnelState::Kind::Connected) {
    return std::unexpected(core::VpnError::already_connected());
  }
  // Recorded before the injected error is applied, so failed attempts appear in `configs` too.
  shared->configs.push_back(std::move(config));
  if (shared->connect_error) {
    shared->state = core::TunnelState::error_state(shared->connect_error->to_string());
    return std::unexpected(*shared->connect_error);
  }
  shared->state = core::TunnelState{core::TunnelState::Kind::Connected, {}};
  return {};
}

core::VpnResult<void> RecordingTunnel::disconnect() {
  std::lock_guard lock(shared->mutex);
  // Only the Disconnected state is refused, so disconnecting from an error state is allowed and
  // counted.
  if (shared->state.kind == core::TunnelState::Kind::Disconnected) return std::unexpected(core::VpnError::not_connected());
  ++shared->disconnects;
  shared->state = core::TunnelState{};
  // Traffic counters start again from zero on the next connect.
  shared->counters = {0, 0};
  return {};
}

core::TunnelState RecordingTunnel::status() {
  std::lock_guard lock(shared->mutex);
  return shared->state;
}

std::pair<std::uint64_t, std::uint64_t> RecordingTunnel::stats() {
  std::lock_guard lock(shared->mutex);
  return shared->counters;
}

service::VpnMode TestCredentials::get_vpn_mode() {
  std::lock_guard lock(mutex_);
  return mode_;
}
void TestCredentials::set_vpn_mode(service::VpnMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}
void TestCredentials::save_gateway_for_mode(service::VpnMode mode, std::string_view node_id) {
  std::lock_guard lock(mutex_);
  // Gateways are stored per mode, indexed by the mode's integer value.
  nodes_[static_cast<int>(mode)] = std::string(node_id);
}
std::optional<std::string> TestCredentials::load_gateway_for_mode(service::VpnMode mode) {
  std::lock_guard lock(mutex_);
  return nodes_[static_cast<int>(mode)];
}

TestRuntime::TestRuntime(std::size_t threads) {
  rt::RuntimeOptions options;
  options.worker_threads = threads;
  options.shutdown_grace = std::chrono::milliseconds(2000);
  // `value()` throws if the runtime cannot be created, so a test fails at construction rather than
  // later.
  rt_ = rt::Runtime::create(options).value();
}

}  // namespace tarvelo::testing
