#pragma once
// VpnManager: the one VPN session of the service, either smart mode (a task around the TUN inbound)
// or a WireGuard tunnel run by the WireGuard engine.
//
// The record behind the manager's lock holds the engine, the stop signal and task of a smart-mode
// session, and what decides which connect may still bring a session up:
//  - Session changes are serialized: a connect holds `lock_session_changes()` for its whole run and
//    ends the current session (`end_session`, which waits for its clean-up) before it starts the
//    next, so two sessions never run at once and an old session's clean-up never meets a new one.
//  - A session's teardown stays in the record until it is over (`TaskEnd`): whoever ends a session
//    next waits for it, however many earlier waiters were aborted while it ran.
//  - Every connect carries a generation. A Disconnect command, and a Connect command when it starts
//    connecting, move the generation on and cancel a running automatic reconnection; a connect
//    whose generation has gone stale changes nothing from then on: it is refused once it holds the
//    session-change lock, before it ends the current session, where it would bring its session up,
//    and where it records the VPN state and its node for the network monitor (checked and written
//    under the lock). One exception: a connect whose session came up before a later Connect overtook
//    it (and no Disconnect since) records that session as up, with its node, since it stays up until
//    the later Connect replaces it, which that Connect may never get as far as doing. A Disconnect
//    command moves the generation on, marks the VPN inactive and ends the session in one step under
//    the lock, so no connect records its state in between.
//  - Once the service is shutting down (`settle`), no session change begins: connects are refused
//    and a Disconnect command stops nothing, so every stop under way is one that settle waits for.
//  - Work handed to the blocking pool holds the manager: it may outlast the service's wait for it.
// The lock is a plain mutex, held for reads, for the engine's whole connect and disconnect (which
// may take seconds) and for what a connect records when it is admitted and once it is over, never
// across a suspension.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/net/ip.hpp"
#include "core/wireguard.hpp"
#include "platform/ip_helper.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "rt/watch.hpp"
#include "service/credential_access.hpp"
#include "service/vpn_control.hpp"
#include "service/vpn/smart_inbound.hpp"

namespace tarvelo::service {

// The text of a connect refused because a later command has taken over.
inline constexpr std::string_view kConnectCancelled = "Connect cancelled by a later Connect or Disconnect command";
// The text of a connect refused because the service is shutting down.
inline constexpr std::string_view kServiceStopping = "The service is shutting down";

// Written by a smart-mode session's task: its packet loop ended without being asked to.
struct SmartSessionHealth {
  std::atomic<bool> data_plane_ended{false};
};

// The smart-mode stop signal: its receiver completes when it is sent or dropped.
using StopSignal = rt::OneshotSender<std::monostate>;

// The node of the last connect that succeeded, kept in memory for the automatic reconnection (an
// automatically chosen node is never stored).
struct ConnectedNode {
  std::string node_id;
  VpnMode mode = VpnMode::Auto;
  std::vector<core::IpNetwork> exclusions;
};

// The end of a session's task (its start, its run and its clean-up), which any number of waiters
// can await: a watcher task owns the task's handle and publishes when the task is over, so a
// waiter that is aborted takes nothing with it. Copies share the same task.
class TaskEnd {
 public:
  // Spawns the watcher on the calling thread's runtime.
  explicit TaskEnd(rt::JoinHandle<void> task);
  bool finished() const { return task_.is_finished(); }
  // Returns once the task is over (or the runtime that ran it has gone).
  boost::asio::awaitable<void> wait() const;

 private:
  rt::AbortHandle task_;
  rt::WatchReceiver<bool> ended_;
};

struct VpnManagerParts {
  std::unique_ptr<core::VpnTunnel> tunnel;        // default: a WireGuardCore
  SmartInboundFactory inbounds;                   // empty: smart mode cannot start
  std::shared_ptr<platform::IpHelper> ip_helper;  // adapter counters; default: the system's
};

// Made with std::make_shared: the engine's teardown holds a reference of its own.
class VpnManager : public std::enable_shared_from_this<VpnManager> {
 public:
  explicit VpnManager(VpnManagerParts parts = {});
  ~VpnManager();
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  // The locked record.
  class Locked {
   public:
    // 2 connected while the smart-mode stop signal is held (5 error when that session's packet loop
    // ended on its own); 3 disconnecting while its task still stops (a finished task is dropped);
    // otherwise the engine's state. Never 4 (reconnecting).
    VpnStatus status();
    core::VpnTunnel& tunnel();
    bool smart_session_up() const;

   private:
    friend class VpnManager;
    Locked(VpnManager& manager) : manager_(manager), lock_(manager.mutex_) {}
    Locked(VpnManager& manager, std::try_to_lock_t) : manager_(manager), lock_(manager.mutex_, std::try_to_lock) {}
    VpnManager& manager_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked lock() { return Locked(*this); }
  VpnStatus status() { return lock().status(); }
  // Without waiting: nothing while the lock is held elsewhere (a connect or disconnect runs).
  std::optional<VpnStatus> try_status();

  // Hands the configuration to the engine under the lock and returns the engine's outcome (its
  // display text on failure); logs both. With a generation that has gone stale nothing is handed
  // over and the result is kConnectCancelled.
  Result<void> connect(core::WireGuardConfig config, std::optional<std::uint64_t> generation = std::nullopt);

  // Ends the current session without waiting: sends the smart-mode stop signal when one is held,
  // otherwise disconnects the engine. Logs the outcome; returns nothing.
  void disconnect();
  // The Disconnect command's stop: as disconnect, except once the service is shutting down. Then
  // nothing is stopped (a stop begun now could outlast settle's wait and be cut off halfway when the
  // runtime goes): the session that is up goes with the service's own stop.
  void disconnect_unless_closing();

  // The counters of the session: the adapter's while a smart-mode session is up (0 and 0 without
  // the adapter), otherwise the engine's.
  TrafficCounters traffic();
  // Without waiting, as try_status.
  std::optional<TrafficCounters> try_traffic();

  // ---- Session changes ------------------------------------------------------------------------
  // Held by a connect for its whole run.
  boost::asio::awaitable<rt::MutexGuard<void>> lock_session_changes();

  // Ends the current session and waits until it is gone: a smart-mode session's task has stopped
  // its inbound (the clean-up finished), the engine is disconnected. Nothing up: returns at once.
  // Aborting the wait leaves the teardown in the record: the next call waits for it again.
  boost::asio::awaitable<void> end_session();

  // Whether a session is starting (a smart-mode start under way, the engine connecting) or up.
  bool session_in_use();

  // Shutdown: no session change begins from now on (connects are refused, a running reconnection
  // is aborted), and this waits until a start or stop in progress has finished or undone itself.
  // A session that is up stays up. Await it with a time limit.
  boost::asio::awaitable<void> settle();
  bool closing() const;

  // The task of a smart-mode start under way. Kept so that the next session waits for it even when
  // the start is abandoned (its stop signal then goes with the abandoned start, and the task stops
  // its inbound by itself); status does not look at it.
  void adopt_starting_task(rt::JoinHandle<void> task);
  // Stores the started session: the starting task becomes the session's task and `stop` its stop
  // signal (an earlier signal is dropped). With a stale generation the signal is dropped instead,
  // which makes the task stop its inbound; the result is then false.
  bool store_smart_session(StopSignal stop, std::shared_ptr<SmartSessionHealth> health,
                           std::optional<std::uint64_t> generation = std::nullopt);

  // ---- Generations --------------------------------------------------------------------------------
  std::uint64_t generation() const;
  // False for a stale generation, and for every one once the service is shutting down (settle).
  bool is_current(std::uint64_t generation) const;
  // Whether a connect of `generation` (none: always current) may still change the session. Nothing
  // when it may, after running `admitted` under the lock that a Disconnect or a newer Connect takes
  // to make it stale (it must not call the manager); otherwise why not: kServiceStopping once the
  // service is shutting down, kConnectCancelled for a stale generation.
  std::optional<std::string_view> admit(std::optional<std::uint64_t> generation,
                                        const std::function<void()>& admitted = {});
  // A Connect command begins connecting: cancels a running reconnection and gives the generation of
  // this connect.
  std::uint64_t begin_connect();
  // Cancels a running reconnection, makes every connect under way stale and marks the VPN inactive
  // for the network monitor.
  void cancel_connects();
  // The Disconnect command, as one step under the lock: cancel_connects, then
  // disconnect_unless_closing.
  void disconnect_command();
  // What a connect command records once its session is up, while it still holds the session-change
  // lock (so the session up is its own): `node` as what the automatic reconnection brings back
  // (connected_node), and in `state` the VPN as active with `grace_until_ms` as its grace deadline
  // when the status (as Locked::status reads it) is connected, otherwise inactive. A connect that
  // later Connect commands have overtaken (and no Disconnect since it began) records the same when
  // its session is connected: that session stays up until one of them replaces it.
  // True when the node and state were recorded (the connect's reply is its own); false, changing
  // nothing, when a Disconnect came after the connect began, or the connect is stale and its
  // session down.
  bool record_connect_state(std::uint64_t generation, ConnectedNode node, ReconnectState& state,
                            std::uint64_t grace_until_ms);
  // What a connect command records when it ends without a session of its own, unless `generation`
  // has gone stale (then nothing changes): the VPN as active when the status is connected (a session
  // that the connect did not get as far as replacing), otherwise inactive; the grace deadline stays.
  void record_connect_failed(std::uint64_t generation, ReconnectState& state);

  // ---- Automatic reconnection -------------------------------------------------------------------
  // The shared reconnect record that cancel_connects marks inactive.
  void set_reconnect_state(std::shared_ptr<ReconnectState> state);
  // The running reconnection task, aborted by begin_connect and cancel_connects. A task started for
  // a generation already stale is aborted at once.
  void track_reconnection(std::uint64_t generation, rt::AbortHandle task);
  // A reconnection that succeeded records the VPN as active with its grace deadline, unless its
  // generation has gone stale meanwhile (then false and nothing changes).
  bool commit_reconnected(std::uint64_t generation, std::uint64_t grace_until_ms);

  // What the last successful connect brought up: a reconnection's, recorded only for a current
  // generation; a Connect command's, recorded with its state (record_connect_state).
  void remember_connected(ConnectedNode node, std::optional<std::uint64_t> generation = std::nullopt);
  std::optional<ConnectedNode> connected_node() const;

  const SmartInboundFactory& inbound_factory() const { return inbounds_; }

 private:
  struct SmartTask {
    TaskEnd end;  // tells a finished task; awaited by end_session
  };
  bool is_current_locked(std::optional<std::uint64_t> generation) const {
    return !closing_ && (!generation || *generation == generation_);
  }
  VpnStatus status_locked();
  void disconnect_locked();
  void cancel_reconnection_locked();
  void cancel_connects_locked();
  TrafficCounters traffic_locked();

  mutable std::mutex mutex_;
  std::unique_ptr<core::VpnTunnel> tunnel_;
  std::optional<StopSignal> tun_shutdown_;
  std::optional<SmartTask> tun_task_;
  std::optional<TaskEnd> starting_task_;
  std::optional<TaskEnd> engine_teardown_;  // the engine's disconnect run by end_session
  std::shared_ptr<SmartSessionHealth> tun_health_;
  std::uint64_t generation_ = 0;
  std::uint64_t disconnect_generation_ = 0;  // the generation the latest Disconnect moved on to
  bool closing_ = false;
  rt::AbortHandle reconnection_;
  std::shared_ptr<ReconnectState> reconnect_;
  std::optional<ConnectedNode> connected_;

  SmartInboundFactory inbounds_;
  std::shared_ptr<platform::IpHelper> ip_helper_;
  rt::Mutex<> session_changes_;
};

// The VPN as the IPC front end sees it: status, the Disconnect command's tunnel side (which also
// cancels a running reconnection and any connect under way) and the GetStats counters.
class VpnSessionControl final : public VpnControl {
 public:
  explicit VpnSessionControl(std::shared_ptr<VpnManager> manager) : manager_(std::move(manager)) {}
  VpnStatus status() override { return manager_->status(); }
  std::optional<VpnStatus> try_status() override { return manager_->try_status(); }
  void disconnect() override;
  // As one step with session changes: no start begins while it checks and cleans.
  void clean_up_unless_in_use(std::function<void()> cleanup, std::function<void()> done) override;
  TrafficCounters stats() override { return manager_->traffic(); }
  std::optional<TrafficCounters> try_stats() override { return manager_->try_traffic(); }
  const std::shared_ptr<VpnManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<VpnManager> manager_;
};

}  // namespace tarvelo::service
