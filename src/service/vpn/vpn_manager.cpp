#include "service/vpn/vpn_manager.hpp"

#include "common/log.hpp"
#include "service/vpn/net_stats.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::vpn";

VpnStatus from_tunnel_state(const core::TunnelState& state) {
  switch (state.kind) {
    case core::TunnelState::Kind::Disconnected: return VpnStatus::Disconnected;
    case core::TunnelState::Kind::Connecting: return VpnStatus::Connecting;
    case core::TunnelState::Kind::Connected: return VpnStatus::Connected;
    case core::TunnelState::Kind::Disconnecting: return VpnStatus::Disconnecting;
    case core::TunnelState::Kind::Error: return VpnStatus::Error;
  }
  return VpnStatus::Error;
}

}  // namespace

VpnManager::VpnManager(VpnManagerParts parts)
    : tunnel_(parts.tunnel ? std::move(parts.tunnel) : std::make_unique<core::WireGuardCore>()),
      inbounds_(std::move(parts.inbounds)),
      ip_helper_(parts.ip_helper ? std::move(parts.ip_helper) : platform::make_ip_helper()) {}

VpnManager::~VpnManager() = default;

VpnStatus VpnManager::Locked::status() {
  VpnManager& m = manager_;
  if (m.tun_shutdown_) {
    return m.tun_health_ && m.tun_health_->data_plane_ended.load() ? VpnStatus::Error : VpnStatus::Connected;
  }
  if (m.tun_task_) {
    if (!m.tun_task_->watch.is_finished()) return VpnStatus::Disconnecting;
    m.tun_task_.reset();
  }
  return from_tunnel_state(m.tunnel_->status());
}

core::VpnTunnel& VpnManager::Locked::tunnel() { return *manager_.tunnel_; }

bool VpnManager::Locked::smart_session_up() const { return manager_.tun_shutdown_.has_value(); }

Result<void> VpnManager::connect(core::WireGuardConfig config, std::optional<std::uint64_t> generation) {
  std::lock_guard lock(mutex_);
  if (!is_current_locked(generation)) return std::unexpected(Error(std::string(kConnectCancelled)));
  TLOG_INFO(kTarget, fmt::format("VPN connect request: endpoint={}", config.peer.endpoint));
  auto r = tunnel_->connect(std::move(config));
  if (!r) {
    TLOG_WARN(kTarget, fmt::format("VPN connect failed: {}", r.error().to_string()));
    return std::unexpected(Error(r.error().to_string()));
  }
  TLOG_INFO(kTarget, "VPN connect succeeded");
  return {};
}

void VpnManager::disconnect_locked() {
  if (auto stop = std::exchange(tun_shutdown_, std::nullopt)) {
    TLOG_INFO(kTarget, "Stopping CORVANTA TUN task");
    (void)stop->send(std::monostate{});  // a task that has already gone is no error
    return;
  }
  if (auto r = tunnel_->disconnect(); !r) {
    TLOG_WARN(kTarget, fmt::format("VPN disconnect failed: {}", r.error().to_string()));
  } else {
    TLOG_INFO(kTarget, "VPN disconnected");
  }
}

void VpnManager::disconnect() {
  std::lock_guard lock(mutex_);
  disconnect_locked();
}

std::optional<VpnStatus> VpnManager::try_status() {
  Locked locked(*this, std::try_to_lock);
  if (!locked.lock_.owns_lock()) return std::nullopt;
  return locked.status();
}

TrafficCounters VpnManager::traffic_locked() {
  if (tun_shutdown_) {
    const auto counters = read_tun_counters(*ip_helper_);
    if (!counters) return {};
    return {counters->first, counters->second};
  }
  const auto [rx, tx] = tunnel_->stats();
  return {rx, tx};
}

TrafficCounters VpnManager::traffic() {
  std::lock_guard lock(mutex_);
  return traffic_locked();
}

std::optional<TrafficCounters> VpnManager::try_traffic() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return traffic_locked();
}

boost::asio::awaitable<rt::MutexGuard<void>> VpnManager::lock_session_changes() { return session_changes_.lock(); }

boost::asio::awaitable<void> VpnManager::end_session() {
  std::optional<rt::JoinHandle<void>> starting, task;
  {
    std::lock_guard lock(mutex_);
    if (tun_shutdown_) disconnect_locked();
    starting = std::exchange(starting_task_, std::nullopt);
    if (tun_task_) task = std::exchange(tun_task_->join, std::nullopt);
  }
  // Each task stops its inbound and ends; the session's handle stays for status (disconnecting)
  // meanwhile.
  if (starting && starting->valid()) (void)co_await starting->join();
  if (task && task->valid()) (void)co_await task->join();

  bool engine_up = false;
  {
    std::lock_guard lock(mutex_);
    engine_up = tunnel_->status().kind != core::TunnelState::Kind::Disconnected;
  }
  if (engine_up) {
    auto engine_disconnect = [this] { disconnect(); };
    co_await rt::spawn_blocking(std::move(engine_disconnect));
  }
}

void VpnManager::adopt_starting_task(rt::JoinHandle<void> task) {
  std::lock_guard lock(mutex_);
  starting_task_ = std::move(task);
}

bool VpnManager::store_smart_session(StopSignal stop, std::shared_ptr<SmartSessionHealth> health,
                                     std::optional<std::uint64_t> generation) {
  std::optional<StopSignal> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  const bool current = is_current_locked(generation);
  if (current) {
    dropped = std::exchange(tun_shutdown_, std::move(stop));
    tun_health_ = std::move(health);
  } else {
    dropped.emplace(std::move(stop));
  }
  if (auto task = std::exchange(starting_task_, std::nullopt)) {
    SmartTask slot{task->abort_handle(), std::move(task)};
    tun_task_.emplace(std::move(slot));
  }
  return current;
}

std::uint64_t VpnManager::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool VpnManager::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

void VpnManager::cancel_reconnection_locked() {
  ++generation_;
  reconnection_.abort();
  reconnection_ = {};
}

std::uint64_t VpnManager::begin_connect() {
  std::lock_guard lock(mutex_);
  cancel_reconnection_locked();
  return generation_;
}

void VpnManager::cancel_connects() {
  std::lock_guard lock(mutex_);
  cancel_reconnection_locked();
  if (reconnect_) reconnect_->vpn_active.store(false);
}

void VpnManager::set_reconnect_state(std::shared_ptr<ReconnectState> state) {
  std::lock_guard lock(mutex_);
  reconnect_ = std::move(state);
}

void VpnManager::track_reconnection(std::uint64_t generation, rt::AbortHandle task) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    task.abort();
    return;
  }
  reconnection_ = std::move(task);
}

bool VpnManager::commit_reconnected(std::uint64_t generation, std::uint64_t grace_until_ms) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || !reconnect_) return false;
  reconnect_->vpn_active.store(true);
  reconnect_->grace_until_ms.store(grace_until_ms);
  return true;
}

void VpnManager::remember_connected(ConnectedNode node, std::optional<std::uint64_t> generation) {
  std::lock_guard lock(mutex_);
  if (is_current_locked(generation)) connected_ = std::move(node);
}

std::optional<ConnectedNode> VpnManager::connected_node() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void VpnSessionControl::disconnect() {
  manager_->cancel_connects();
  manager_->disconnect();
}

}  // namespace tarvelo::service
