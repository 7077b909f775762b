#pragma once
// UDP NAT sessions of the "direct" path: one ordinary UDP socket of the machine per pair of client
// address and destination, through which the flow's datagrams leave, and one listener that turns
// the destination's replies into IP packets for the adapter.
//
// A session is identified by its id: a listener or clean-up that ends a session removes that
// session only, never a newer one of the same pair. Sending and receiving renew a session's time
// stamp, so only idle sessions age out.
//
// Every local process can send datagrams into the adapter, so the table is bounded: at most
// `max_sessions` sessions (each holds a socket of the machine), one socket per pair even when two
// datagrams of a new pair arrive at once. At the cap the session idle longest gives way to a new
// pair if it has been idle longer than `kIdleFloor`; otherwise the new pair is refused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/io_error.hpp"
#include "core/net/ip.hpp"
#include "rt/runtime.hpp"
#include "tun/net_util.hpp"
#include "tun/response_queue.hpp"
#include "tun/task_set.hpp"

namespace tarvelo::tun {

class NatError {
 public:
  enum class Kind { BindFailed, SessionNotFound, Io, Full };
  static NatError bind_failed(std::string what) { return NatError(Kind::BindFailed, std::move(what)); }
  static NatError full(std::size_t sessions) { return NatError(Kind::Full, std::to_string(sessions)); }
  static NatError io(core::IoError e) { return NatError(Kind::Io, e.to_string()); }
  Kind kind() const { return kind_; }
  // "Failed to bind port: {}", "Session not found", "IO error: {}", "Session limit reached ({} sessions)"
  std::string to_string() const;

 private:
  NatError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

using Clock = std::chrono::steady_clock;

// A session's listener: started at most once, and stopped when its session ends (gives way at the
// cap, expires). The stop is an abort of the listener's task, which holds also for a listener that
// has not yet come to its first receive (a cancel of the socket would miss that one, and it would
// keep the socket open until its idle limit).
class NatListener {
 public:
  // True for the first caller only: it starts the listener.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  // The started listener's task; aborted at once when its session has already ended.
  void started(rt::AbortHandle task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    if (ended_) task_.abort();
  }
  // The session has ended: its listener stops, now or as it is started.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    task_.abort();
  }

 private:
  std::mutex mutex_;
  bool claimed_ = false;
  bool ended_ = false;
  rt::AbortHandle task_;
};

// One session; copies share the socket, the listener and the time stamp.
struct NatSession {
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<Clock::rep>> last_used;  // steady-clock ticks of the last use
  core::SocketAddress source;
  core::SocketAddress destination;
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  std::shared_ptr<NatListener> listener;
  std::uint16_t local_port = 0;

  void touch(Clock::time_point now) const { last_used->store(now.time_since_epoch().count()); }
};

class NatManager : public std::enable_shared_from_this<NatManager> {
 public:
  static constexpr std::chrono::seconds kCleanupInterval{10};
  static constexpr std::chrono::seconds kListenerIdle{10};
  static constexpr std::size_t kListenerBuffer = 65535;
  // The same bound as the relay's sessions (udp.hpp): far more pairs than ordinary direct traffic
  // keeps open within the idle time, and a socket each stays well inside the descriptor limit.
  static constexpr std::size_t kMaxSessions = 1024;
  // At the cap a session idle for longer than this gives way to a new pair. A session ends anyway
  // once its listener has heard nothing for 10 s, so the floor lies below that: a flow that sent or
  // got a datagram within the last 5 s is never ended so, whatever a flood of new pairs does.
  static constexpr std::chrono::seconds kIdleFloor{5};

  // `now` is the clock of the sessions' time stamps (tests move time on).
  explicit NatManager(std::chrono::nanoseconds timeout, std::size_t max_sessions = kMaxSessions,
                      std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : timeout_(timeout), max_sessions_(max_sessions), now_(std::move(now)) {}

  // The pair's session, created (socket bound to an ephemeral port on `executor`) when it has none;
  // at the cap the session idle longest is ended for it if idle past the floor, else
  // NatError::Kind::Full.
  std::expected<NatSession, NatError> get_or_create_session(const core::SocketAddress& source,
                                                            const core::SocketAddress& destination,
                                                            const boost::asio::any_io_executor& executor);
  // Sends the payload from the session's socket to its destination.
  std::expected<void, NatError> send_outbound(const NatSession& session, std::span<const std::uint8_t> payload);
  // Removes the pair's session if it is the one with `id` (any session of the pair without an id).
  void remove_session(const core::SocketAddress& source, const core::SocketAddress& destination,
                      std::optional<std::uint64_t> id = std::nullopt);
  // Removes the sessions unused for longer than the timeout.
  void cleanup_expired(Clock::time_point now = Clock::now());
  std::size_t session_count() const;
  // New pairs refused at the cap so far.
  std::uint64_t refused() const { return refused_.load(); }
  // Sessions ended at the cap for a new pair so far.
  std::uint64_t ended_at_cap() const { return ended_at_cap_.load(); }
  Clock::time_point now() const { return now_(); }
  // Removes every session and aborts every listener (the inbound's stop).
  void clear();

  // Starts the clean-up task (every 10 s, first tick at once) on the calling task's runtime.
  rt::JoinHandle<void> start_cleanup_task();
  // Spawns the session's listener unless it has one; returns whether it did.
  bool start_listener(const NatSession& session, UdpResponseSender responses);

  TaskSet& listeners() { return listeners_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  using Key = std::pair<core::SocketAddress, core::SocketAddress>;
  std::chrono::nanoseconds timeout_;
  std::size_t max_sessions_;
  std::function<Clock::time_point()> now_;
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> ended_at_cap_{0};
  // Before this instant no session has been idle past the floor: time stamps only move on and new
  // sessions start used, so a search that found none need not run again sooner.
  std::atomic<Clock::rep> none_idle_before_{std::numeric_limits<Clock::rep>::min()};
  // Lock order: sessions_lock_ before ports_lock_; neither is held across a suspension.
  mutable std::shared_mutex sessions_lock_;
  std::unordered_map<Key, NatSession, SocketPairHash> sessions_;
  mutable std::shared_mutex ports_lock_;
  std::unordered_map<std::uint16_t, Key> ports_;
  std::atomic<std::uint64_t> next_id_{1};
  TaskSet listeners_;
};

// The listener of one session: forwards every datagram that the session's destination sends to the
// socket as a UDP packet to the client; ends after 10 s without a datagram, on a receive error or
// once the loop is gone, and then removes its own session. Aborted when its session ends otherwise.
boost::asio::awaitable<void> nat_response_listener(UdpResponseSender responses, NatSession session,
                                                   std::shared_ptr<NatManager> nat);

}  // namespace tarvelo::tun
