#pragma once
// A few TCP connections to the gateway, opened in advance so that a new flow can start its
// handshake without waiting for a TCP connect. Each connection is handed out once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/net/ip.hpp"
#include "corvanta/error.hpp"

namespace tarvelo::corvanta {

// The stop signal of a maintenance task: closing the sender (destroying it) ends the task.
class PoolStopSender {
 public:
  struct State;
  explicit PoolStopSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  PoolStopSender(PoolStopSender&&) noexcept = default;
  PoolStopSender& operator=(PoolStopSender&& other) noexcept;
  PoolStopSender(const PoolStopSender&) = delete;
  PoolStopSender& operator=(const PoolStopSender&) = delete;
  ~PoolStopSender() { close(); }
  void close();

 private:
  std::shared_ptr<State> state_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct PooledConnection {
    Socket stream;
    std::chrono::steady_clock::time_point created_at;
  };

  // The maintenance task: its stop sender and a future that is ready once the task has ended.
  struct Maintenance {
    PoolStopSender stop;
    std::shared_future<void> done;
  };

  ConnectionPool(core::SocketAddress server, std::size_t max_size, std::chrono::nanoseconds max_age,
                 std::chrono::nanoseconds connect_timeout, Clock clock = {});
  ~ConnectionPool();

  // The oldest pooled connection that is younger than max_age and still open, or a new one.
  boost::asio::awaitable<std::expected<Socket, CorvantaError>> acquire();

  // Starts maintenance_loop on `executor` with `target` connections kept ready every `period`.
  static Maintenance spawn_maintenance(const boost::asio::any_io_executor& executor, std::shared_ptr<ConnectionPool> pool,
                                       std::size_t target, std::chrono::nanoseconds period);

  boost::asio::awaitable<void> maintenance_loop(std::shared_ptr<PoolStopSender::State> stop, std::size_t target,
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
