#pragma once
// A few TCP connections to the gateway, opened in advance so that a new flow can start its
// handshake without waiting for a TCP connect. Each connection is handed out once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/net/ip.hpp"
#include "corvanta/error.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::corvanta {

// Keep-alive of the pool's connections: probes start after this long without traffic.
inline constexpr std::chrono::seconds kPooledKeepaliveIdle{30};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct PooledConnection {
    Socket stream;
    std::chrono::steady_clock::time_point created_at;
  };

  // The maintenance task: dropping `stop` (nothing is ever sent on it) ends the task.
  struct Maintenance {
    rt::OneshotSender<std::monostate> stop;
    rt::JoinHandle<void> task;
  };

  ConnectionPool(core::SocketAddress server, std::size_t max_size, std::chrono::nanoseconds max_age,
                 std::chrono::nanoseconds connect_timeout, Clock clock = {});
  ~ConnectionPool();

  // The oldest pooled connection that is younger than max_age and still open, or a new one.
  boost::asio::awaitable<std::expected<Socket, CorvantaError>> acquire();

  // Starts maintenance_loop as a task of the calling thread's runtime (so it must be called on a
  // runtime thread) with `target` connections kept ready every `period`.
  static Maintenance spawn_maintenance(std::shared_ptr<ConnectionPool> pool, std::size_t target,
                                       std::chrono::nanoseconds period);

  boost::asio::awaitable<void> maintenance_loop(rt::OneshotReceiver<std::monostate> stop, std::size_t target,
                                                std::chrono::nanoseconds period);

  boost::asio::awaitable<std::expected<Socket, CorvantaError>> create_connection();

  std::size_t size() const;
  const core::SocketAddress& server() const { return server_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  // Removes aged or closed entries; returns how many went.
  std::size_t remove_unusable_locked();

  core::SocketAddress server_;
  std::size_t max_size_;
  mutable std::mutex mutex_;  // guards connections_; never held across a suspension point
  std::deque<PooledConnection> connections_;
  std::chrono::nanoseconds max_age_;
  std::chrono::nanoseconds connect_timeout_;
  Clock clock_;
};

// Whether a pooled, idle socket is still usable: open, not closed by the peer, and with no bytes
// waiting (nothing may arrive before our handshake request).
bool idle_socket_usable(ConnectionPool::Socket& socket);

// "1.5s", "250ms", "12µs", "7ns"
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace tarvelo::corvanta
