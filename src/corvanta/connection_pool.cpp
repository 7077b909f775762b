/*
 * Keeps a deque of TCP connections to one fixed server address, opened in advance, each stamped
 * with its creation time by now(), which is the injected clock or else steady_clock. acquire takes
 * entries from the front, closes any that are too old or that idle_socket_usable rejects, and
 * opens a new connection when none is left. spawn_maintenance runs maintenance_loop on a task that
 * holds a shared_ptr to the pool. On each tick the loop prunes unusable entries and tops the pool
 * up to min(target, max_size). When the stop sender is dropped, it closes every pooled connection.
 * mutex_ guards the deque and is never held across a co_await.
 */
#include "corvanta/connection_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "corvanta/client.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace tarvelo::corvanta {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "tarvelo_corvanta::connection_pool";

tcp::endpoint to_endpoint(const core::SocketAddress& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_bytes()), a.port};
  return {asio::ip::address_v6(a.ip.v6_bytes()), a.port};
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds d) { return debug_duration(d); }

// Peeks one byte without blocking and without consuming it. EAGAIN or EWOULDBLOCK means the socket
// is open with nothing waiting, so it is usable; EINTR is also treated as usable. Any other error,
// a return of 0 (peer closed) or a waiting byte makes it unusable.
bool idle_socket_usable(ConnectionPool::Socket& socket) {
  if (!socket.is_open()) return false;
  char probe;
  const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return false;  // 0: the gateway closed it; >0: bytes before our request
}

// An empty clock makes now() fall back to steady_clock, so tests can pass a clock and production
// code can omit it.
ConnectionPool::ConnectionPool(core::SocketAddress server, std::size_t max_size, std::chrono::nanoseconds max_age,
                               std::chrono::nanoseconds connect_timeout, Clock clock)
    : server_(server), max_size_(max_size), max_age_(max_age), connect_timeout_(connect_timeout), clock_(std::move(clock)) {}

ConnectionPool::~ConnectionPool() = default;

std::chrono::steady_clock::time_point ConnectionPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t ConnectionPool::size() const {
  std::lock_guard guard(mutex_);
  return connections_.size();
}

// Connects straight to server_ without a lookup. connect_timeout_ is truncated to whole
// milliseconds: 1.5ms becomes 1ms, and anything under 1ms becomes 0ms.
asio::awaitable<std::expected<ConnectionPool::Socket, CorvantaError>> ConnectionPool::create_connection() {
  auto socket = co_await connect_with_timeout(
      to_endpoint(server_), std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_),
      fmt::format("Connection to {} timed out", server_.to_string()));
  if (!socket) co_return std::unexpected(CorvantaError::io(std::move(socket.error())));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  // A pooled connection may wait idle and then carry a long flow: keep-alive, as the client's own
  // connections have, tells a connection that died silently from one that is only quiet.
  if (const auto ec = enable_tcp_keepalive(*socket, kPooledKeepaliveIdle)) {
    // A socket whose keep-alive could not be set is closed, not pooled or returned.
    socket->close(ignored);
    co_return std::unexpected(CorvantaError::io(core::IoError::os(ec)));
  }
  co_return std::move(*socket);
}

// Entries are added at the back and taken from the front, so the oldest is tried first. Every
// entry examined and rejected is closed, so one call can empty the pool. The lock's scope ends
// before create_connection is awaited.
asio::awaitable<std::expected<ConnectionPool::Socket, CorvantaError>> ConnectionPool::acquire() {
  {
    std::unique_lock guard(mutex_);
    while (!connections_.empty()) {
      PooledConnection entry = std::move(connections_.front());
      connections_.pop_front();
      const auto age = now() - entry.created_at;
      const bool young = age < max_age_;
      // The socket is probed only when the entry is young enough, because && skips the probe
      // otherwise.
      if (young && idle_socket_usable(entry.stream)) {
        const std::size_t remaining = connections_.size();
        // The lock is released before logging and returning, so no other caller waits on it
        // meanwhile.
        guard.unlock();
        TLOG_DEBUG(kTarget, fmt::format("Reusing pooled connection to {} (age: {}, pool remaining: {})",
                                        server_.to_string(), format_duration(age), remaining));
        co_return std::move(entry.stream);
      }
      // Too old, or closed by the gateway while it waited: never hand it out.
      if (young) {
        TLOG_TRACE(kTarget, fmt::format("Dropping closed pooled connection (age: {})", format_duration(age)));
      } else {
        TLOG_TRACE(kTarget, fmt::format("Dropping expired pooled connection (age: {})", format_duration(age)));
      }
      boost::system::error_code ignored;
      entry.stream.close(ignored);
    }
  }
  TLOG_DEBUG(kTarget, fmt::format("Creating new connection to {}", server_.to_string()));
  co_return co_await create_connection();
}

// The caller must hold mutex_. It applies the same rule as acquire, age below max_age_ and the
// probe passing, and closes each entry it removes.
std::size_t ConnectionPool::remove_unusable_locked() {
  const auto t = now();
  const auto before = connections_.size();
  std::erase_if(connections_, [&](PooledConnection& c) {
    if (t - c.created_at < max_age_ && idle_socket_usable(c.stream)) return false;
    boost::system::error_code ignored;
    c.stream.close(ignored);
    return true;
  });
  return before - connections_.size();
}

ConnectionPool::Maintenance ConnectionPool::spawn_maintenance(std::shared_ptr<ConnectionPool> pool,
                                                              std::size_t target, std::chrono::nanoseconds period) {
  // Only the receiver goes into the task. The returned Maintenance keeps the sender, and dropping
  // it is what ends the loop.
  auto [stop, stopped] = rt::oneshot<std::monostate>();
  // The task holds the pool: it is freed once both the outbound and the task have let go.
  auto task = rt::spawn([pool = std::move(pool), stopped = std::move(stopped), target, period]() mutable {
    return pool->maintenance_loop(std::move(stopped), target, period);
  });
  return Maintenance{std::move(stop), std::move(task)};
}

asio::awaitable<void> ConnectionPool::maintenance_loop(rt::OneshotReceiver<std::monostate> stop, std::size_t target,
                                                       std::chrono::nanoseconds period) {
  // The first tick completes at once; ticks missed while a tick's work ran are skipped.
  auto ticks = rt::interval(std::chrono::duration_cast<rt::Duration>(period));
  ticks.set_missed_tick_behavior(rt::MissedTickBehavior::Skip);
  // The goal never exceeds max_size_: with target 8 and max_size 4, the goal is 4.
  const std::size_t goal = std::min(target, max_size_);

  while (true) {
    // Index 1 means the receiver completed, which happens when the sender is dropped.
    auto woke = co_await rt::select(ticks.tick(), stop.recv());
    if (woke.index() == 1) break;  // the sender is gone (nothing is ever sent)

    std::size_t removed = 0;
    std::size_t remaining = 0;
    std::size_t current = 0;
    {
      std::lock_guard guard(mutex_);
      removed = remove_unusable_locked();
      remaining = connections_.size();
      current = remaining;
    }
    if (removed > 0)
      TLOG_DEBUG(kTarget, fmt::format("Cleaned up {} expired connections (remaining: {})", removed, remaining));
    if (current >= goal) continue;

    // With a goal of 4 and 1 connection left after pruning, 3 connections are opened, one after
    // another.
    const std::size_t n = goal - current;
    TLOG_DEBUG(kTarget, fmt::format("Warming pool: creating {} connections to {} (current: {}, target: {})", n,
                                    server_.to_string(), current, goal));
    std::uint32_t warmed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The connect is awaited without the lock, so acquire may take entries or other code may add
      // some meanwhile.
      auto socket = co_await create_connection();
      if (!socket) {
        TLOG_WARN(kTarget, fmt::format("Failed to warm connection: {}", socket.error().to_string()));
        continue;
      }
      std::lock_guard guard(mutex_);
      // The size is checked again under the lock because the pool may have changed during the
      // connect. A surplus connection is closed instead of pooled.
      if (connections_.size() < max_size_) {
        connections_.push_back(PooledConnection{std::move(*socket), now()});
        ++warmed;
      } else {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    // size() takes mutex_ itself; the lock from the loop body was released at the end of each
    // iteration.
    TLOG_DEBUG(kTarget, fmt::format("Warmed {} connections (pool size: {})", warmed, size()));
  }

  {
    // After stopping, the pool object may still be alive but is empty, so a later acquire opens
    // fresh connections.
    std::lock_guard guard(mutex_);
    for (auto& c : connections_) {
      boost::system::error_code ignored;
      c.stream.close(ignored);
    }
    connections_.clear();
  }
  TLOG_DEBUG(kTarget, "Connection pool maintenance stopped");
}

}  // namespace tarvelo::corvanta
