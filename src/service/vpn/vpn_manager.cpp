/*
 * Keeps at most one VPN session: either a WireGuard tunnel in the engine, or a smart-mode TUN task
 * known by the stop signal held in tun_shutdown_ and by a TaskEnd that reports when the task is
 * over. A plain mutex guards this state for quick queries. The async session-change lock, taken by
 * connects, settle and DNS clean-up, keeps session changes one at a time. A generation counter,
 * bumped by begin_connect and the cancels, lets a later command outdate earlier connects and the
 * reconnection task. settle marks the manager closing and then waits for every task it has
 * recorded.
 */
#include "service/vpn/vpn_manager.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "service/vpn/net_stats.hpp"

namespace tarvelo::service {

namespace {

constexpr std::string_view kTarget = "tarvelo_service::vpn";
// A pipe client may send disconnect commands as fast as they are answered.
log::LineLimit g_stopping_lines{"about smart-mode sessions being stopped"};
log::LineLimit g_disconnect_failed_lines{"about failed disconnects"};
log::LineLimit g_disconnected_lines{"about disconnects"};
// A connect that has not brought its session up yet writes lines from outside (clients connect at will).
log::LineLimit g_connect_request_lines{"about WireGuard connect requests"};
log::LineLimit g_connect_failed_lines{"about failed WireGuard connects"};

VpnStatus from_tunnel_state(const core::TunnelState& state) {
  switch (state.kind) {
    case core::TunnelState::Kind::Disconnected: return VpnStatus::Disconnected;
    case core::TunnelState::Kind::Connecting: return VpnStatus::Connecting;
    case core::TunnelState::Kind::Connected: return VpnStatus::Connected;
    case core::TunnelState::Kind::Disconnecting: return VpnStatus::Disconnecting;
    case core::TunnelState::Kind::Error: return VpnStatus::Error;
  }
  // Reached only for a kind value outside the listed enumerators; such a state reads as Error.
  return VpnStatus::Error;
}

// Owns the task's handle: joins it and says so.
boost::asio::awaitable<void> publish_end(rt::JoinHandle<void> task, rt::WatchSender<bool> ended) {
  (void)co_await task.join();
  // Set only once the join has completed, whatever its outcome; every waiter in TaskEnd::wait
  // reads true from then on.
  ended.send_replace(true);
}

}  // namespace

// Only the abort handle is kept here. The join handle goes to a detached task that publishes the
// end, so every copy of this TaskEnd watches one flag and any number of callers can wait on it.
TaskEnd::TaskEnd(rt::JoinHandle<void> task) : task_(task.abort_handle()) {
  auto [tx, rx] = rt::watch<bool>(false);
  ended_ = std::move(rx);
  rt::spawn(publish_end(std::move(task), std::move(tx))).detach();
}

boost::asio::awaitable<void> TaskEnd::wait() const {
  auto ended = ended_;
  // Each call waits on its own copy of the receiver, so one waiter marking values as seen does not
  // hide them from another; a flag that is already true returns at once.
  while (!ended.borrow_and_update()) {
    // The watcher gone without a word: its runtime is shutting down.
    if (!co_await ended.changed()) co_return;
  }
}

// A missing tunnel or IP helper is replaced by the default engine or platform helper; the inbound
// factory is kept as given.
VpnManager::VpnManager(VpnManagerParts parts)
    : tunnel_(parts.tunnel ? std::move(parts.tunnel) : std::make_unique<core::WireGuardCore>()),
      inbounds_(std::move(parts.inbounds)),
      ip_helper_(parts.ip_helper ? std::move(parts.ip_helper) : platform::make_ip_helper()) {}

VpnManager::~VpnManager() = default;

// A held stop signal means a smart session is up: Connected, or Error once its packet loop ended
// by itself. With the signal gone but the task still running, the session reads Disconnecting. A
// finished task record is dropped here, and the engine's state decides.
VpnStatus VpnManager::status_locked() {
  if (tun_shutdown_) {
    return tun_health_ && tun_health_->data_plane_ended.load() ? VpnStatus::Error : VpnStatus::Connected;
  }
  if (tun_task_) {
    if (!tun_task_->end.finished()) return VpnStatus::Disconnecting;
    tun_task_.reset();
  }
  return from_tunnel_state(tunnel_->status());
}

VpnStatus VpnManager::Locked::status() { return manager_.status_locked(); }

core::VpnTunnel& VpnManager::Locked::tunnel() { return *manager_.tunnel_; }

bool VpnManager::Locked::smart_session_up() const { return manager_.tun_shutdown_.has_value(); }

// An outdated generation is refused before the engine is touched; the engine's connect itself runs
// while the state mutex is held.
Result<void> VpnManager::connect(core::WireGuardConfig config, std::optional<std::uint64_t> generation) {
  std::lock_guard lock(mutex_);
  if (!is_current_locked(generation)) return std::unexpected(Error(std::string(kConnectCancelled)));
  TLOG_LIMITED(g_connect_request_lines, Info, kTarget, fmt::format("VPN connect request: endpoint={}", config.peer.endpoint));
  auto r = tunnel_->connect(std::move(config));
  if (!r) {
    TLOG_LIMITED(g_connect_failed_lines, Warn, kTarget, fmt::format("VPN connect failed: {}", r.error().to_string()));
    return std::unexpected(Error(r.error().to_string()));
  }
  TLOG_INFO(kTarget, "VPN connect succeeded");
  return {};
}

void VpnManager::disconnect_locked() {
  // A smart session takes precedence: its stop signal is taken out and sent, and the engine is
  // left alone. The task tears down afterwards, so status reads Disconnecting until it ends.
  if (auto stop = std::exchange(tun_shutdown_, std::nullopt)) {
    TLOG_CLIENT_LIMITED(g_stopping_lines, Info, kTarget, "Stopping CORVANTA TUN task");
    (void)stop->send(std::monostate{});  // a task that has already gone is no error
    return;
  }
  if (auto r = tunnel_->disconnect(); !r) {
    TLOG_CLIENT_LIMITED(g_disconnect_failed_lines, Warn, kTarget, fmt::format("VPN disconnect failed: {}", r.error().to_string()));
  } else {
    TLOG_CLIENT_LIMITED(g_disconnected_lines, Info, kTarget, "VPN disconnected");
  }
}

void VpnManager::disconnect() {
  std::lock_guard lock(mutex_);
  disconnect_locked();
}

void VpnManager::disconnect_unless_closing() {
  std::lock_guard lock(mutex_);
  if (!closing_) disconnect_locked();
}

// Returns nullopt rather than blocking when the state mutex is busy.
std::optional<VpnStatus> VpnManager::try_status() {
  Locked locked(*this, std::try_to_lock);
  if (!locked.lock_.owns_lock()) return std::nullopt;
  return locked.status();
}

// In smart mode the counts come from read_tun_counters through the IP helper, and read as zeros
// when that fails; otherwise they are the engine's receive and transmit counts.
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
  // The tasks stay in the record while they are awaited: a waiter aborted here leaves them for the
  // next one. The session's task also stays for status (disconnecting) meanwhile.
  std::vector<TaskEnd> tasks;
  {
    std::lock_guard lock(mutex_);
    if (tun_shutdown_) disconnect_locked();
    if (starting_task_) tasks.push_back(*starting_task_);
    if (tun_task_) tasks.push_back(tun_task_->end);
  }
  // The waits run with the mutex released, so status and traffic queries keep answering meanwhile.
  for (const auto& task : tasks) co_await task.wait();

  std::optional<TaskEnd> engine;
  {
    std::lock_guard lock(mutex_);
    // Only the starting record is cleared here. tun_task_ is dropped by status_locked once it
    // reads the task as finished.
    if (starting_task_ && starting_task_->finished()) starting_task_.reset();
    if (engine_teardown_ && engine_teardown_->finished()) engine_teardown_.reset();
    // At most one engine teardown runs at a time: a later end_session finds the unfinished one and
    // waits on it instead of starting another.
    if (!engine_teardown_ && tunnel_->status().kind != core::TunnelState::Kind::Disconnected) {
      // The engine disconnects with blocking calls: off the runtime's workers, in a task of its own
      // that the record keeps until it is over. The call holds the manager: the service may give up
      // waiting for it and release everything else first.
      auto engine_disconnect = [](std::shared_ptr<VpnManager> manager) -> boost::asio::awaitable<void> {
        auto disconnect = [manager = std::move(manager)] { manager->disconnect(); };
        co_await rt::spawn_blocking(std::move(disconnect));
      };
      // shared_from_this requires that the manager be owned by a shared_ptr.
      engine_teardown_.emplace(rt::spawn(engine_disconnect(shared_from_this())));
    }
    engine = engine_teardown_;
  }
  // The mutex is released before this wait, because the blocking disconnect takes it itself
  // through disconnect().
  if (engine) co_await engine->wait();
}

// In use while a smart session is up, while a start is still running, or while the engine is
// Connected or Connecting. A smart task that is still finishing after its stop does not count.
bool VpnManager::session_in_use() {
  std::lock_guard lock(mutex_);
  if (tun_shutdown_) return true;
  if (starting_task_ && !starting_task_->finished()) return true;
  const auto kind = tunnel_->status().kind;
  return kind == core::TunnelState::Kind::Connected || kind == core::TunnelState::Kind::Connecting;
}

bool VpnManager::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

boost::asio::awaitable<void> VpnManager::settle() {
  {
    std::lock_guard lock(mutex_);
    // closing_ is set first, so admit refuses new connects from here on. The session-change lock
    // taken below stays held until settle returns, so no connect begins while the tasks are
    // awaited.
    closing_ = true;
    reconnection_.abort();
    reconnection_ = {};
  }
  // A connect under way holds the lock to its end; an abandoned start or a stop keeps its task
  // in the record until it is over.
  auto changes = co_await lock_session_changes();
  std::vector<TaskEnd> tasks;
  {
    std::lock_guard lock(mutex_);
    if (starting_task_) tasks.push_back(*starting_task_);
    // A smart task whose stop signal is still held is not awaited; only tasks already told to stop
    // are.
    if (tun_task_ && !tun_shutdown_) tasks.push_back(tun_task_->end);
    if (engine_teardown_) tasks.push_back(*engine_teardown_);
  }
  for (const auto& task : tasks) co_await task.wait();
}

// The TaskEnd, and with it its joiner task, is created before the mutex is taken. Any earlier
// starting record is overwritten.
void VpnManager::adopt_starting_task(rt::JoinHandle<void> task) {
  TaskEnd end(std::move(task));
  std::lock_guard lock(mutex_);
  starting_task_.emplace(std::move(end));
}

// For a stale generation the stop signal is still taken and dropped after the mutex is released
// (dropped is declared before the guard), and the task takes the drop as a stop. A signal replaced
// by a current one is dropped the same way. In both cases the starting record moves to tun_task_,
// so status and end_session follow the task to its end.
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
  if (auto task = std::exchange(starting_task_, std::nullopt)) tun_task_.emplace(SmartTask{std::move(*task)});
  return current;
}

std::uint64_t VpnManager::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool VpnManager::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return is_current_locked(generation);
}

std::optional<std::string_view> VpnManager::admit(std::optional<std::uint64_t> generation,
                                                  const std::function<void()>& admitted) {
  std::lock_guard lock(mutex_);
  // closing is checked before the generation, so a stopping service reports kServiceStopping even
  // for a stale connect. admitted runs under the mutex.
  if (closing_) return kServiceStopping;
  if (!is_current_locked(generation)) return kConnectCancelled;
  if (admitted) admitted();
  return std::nullopt;
}

void VpnManager::cancel_reconnection_locked() {
  // Bumping the generation outdates every connect and reconnection begun earlier; the running
  // reconnection is also aborted.
  ++generation_;
  reconnection_.abort();
  reconnection_ = {};
}

// Example: with generation 4, the cancel makes it 5, and 5 is returned. A connect still carrying 4
// is then refused by admit, connect and store_smart_session.
std::uint64_t VpnManager::begin_connect() {
  std::lock_guard lock(mutex_);
  cancel_reconnection_locked();
  return generation_;
}

void VpnManager::cancel_connects_locked() {
  cancel_reconnection_locked();
  // Records the generation at the last cancel; record_connect_state refuses connects begun before
  // it, and the shared reconnect state reads inactive.
  disconnect_generation_ = generation_;
  if (reconnect_) reconnect_->vpn_active.store(false);
}

void VpnManager::cancel_connects() {
  std::lock_guard lock(mutex_);
  cancel_connects_locked();
}

void VpnManager::disconnect_command() {
  std::lock_guard lock(mutex_);
  cancel_connects_locked();
  // Connects are cancelled even while closing; only the teardown is skipped then.
  if (!closing_) disconnect_locked();
}

bool VpnManager::record_connect_state(std::uint64_t generation, ConnectedNode node, ReconnectState& state,
                                      std::uint64_t grace_until_ms) {
  std::lock_guard lock(mutex_);
  const bool connected = status_locked() == VpnStatus::Connected;
  // A stale generation still records when it is connected and no cancel came after it began.
  // Example: a connect at 5, then begin_connect makes 6, disconnect_generation_ is 3 and status is
  // Connected, so it records. After a cancel at 6, 6 > 5 and it is refused.
  if (generation != generation_ && (disconnect_generation_ > generation || !connected)) return false;
  connected_ = std::move(node);
  if (connected) {
    state.vpn_active.store(true);
    state.grace_until_ms.store(grace_until_ms);
  } else {
    state.vpn_active.store(false);
  }
  return true;
}

void VpnManager::record_connect_failed(std::uint64_t generation, ReconnectState& state) {
  std::lock_guard lock(mutex_);
  // Only the current generation updates vpn_active, which is set from whether a session is up
  // right now.
  if (generation != generation_) return;
  state.vpn_active.store(status_locked() == VpnStatus::Connected);
}

void VpnManager::set_reconnect_state(std::shared_ptr<ReconnectState> state) {
  std::lock_guard lock(mutex_);
  reconnect_ = std::move(state);
}

void VpnManager::track_reconnection(std::uint64_t generation, rt::AbortHandle task) {
  std::lock_guard lock(mutex_);
  // A reconnection registered after its generation was outdated is aborted at once, so a cancel
  // that ran first is not undone.
  if (generation != generation_) {
    task.abort();
    return;
  }
  reconnection_ = std::move(task);
}

bool VpnManager::commit_reconnected(std::uint64_t generation, std::uint64_t grace_until_ms) {
  std::lock_guard lock(mutex_);
  // Refused for a stale generation or when no reconnect state has been set.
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

// Runs detached. It waits for the session-change lock, then runs cleanup on a blocking thread only
// if no session is in use. done runs on every exit except cancellation (operation_aborted), and
// the exception is then rethrown.
void VpnSessionControl::clean_up_unless_in_use(std::function<void()> cleanup, std::function<void()> done) {
  auto run = [](std::shared_ptr<VpnManager> manager, std::function<void()> cleanup,
                std::function<void()> done) -> boost::asio::awaitable<void> {
    try {
      auto changes = co_await manager->lock_session_changes();
      if (manager->session_in_use()) {
        log_skipped_dns_clean_up();
      } else {
        // The lock goes with the call: it is held until the clean-up is over, even when this task
        // is aborted meanwhile.
        auto clean = [changes = std::move(changes), cleanup = std::move(cleanup)] {
          if (cleanup) cleanup();
        };
        co_await rt::spawn_blocking(std::move(clean));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted && done) done();
      throw;
    } catch (...) {
      if (done) done();
      throw;
    }
    if (done) done();
  };
  rt::spawn(run(manager_, std::move(cleanup), std::move(done))).detach();
}

void VpnSessionControl::disconnect() { manager_->disconnect_command(); }

}  // namespace tarvelo::service
