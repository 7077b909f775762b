#include "corvanta/connection_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "corvanta/client.hpp"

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

// A single-value channel that nobody publishes on: the receiver wakes when the sender closes it.
struct PoolStopSender::State {
  explicit State(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

PoolStopSender& PoolStopSender::operator=(PoolStopSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PoolStopSender::close() {
  if (state_) {
    state_->channel.close();
    state_.reset();
  }
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

bool idle_socket_usable(ConnectionPool::Socket& socket) {
  if (!socket.is_open()) return false;
  char probe;
  const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return false;  // 0: the gateway closed it; >0: bytes before our request
}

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

asio::awaitable<std::expected<ConnectionPool::Socket, CorvantaError>> ConnectionPool::create_connection() {
  auto socket = co_await connect_with_timeout(
      to_endpoint(server_), std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_),
      fmt::format("Connection to {} timed out", server_.to_string()));
  if (!socket) co_return std::unexpected(CorvantaError::io(std::move(socket.error())));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_return std::move(*socket);
}

asio::awaitable<std::expected<ConnectionPool::Socket, CorvantaError>> ConnectionPool::acquire() {
  {
    std::unique_lock guard(mutex_);
    while (!connections_.empty()) {
      PooledConnection entry = std::move(connections_.front());
      connections_.pop_front();
      const auto age = now() - entry.created_at;
      if (age < max_age_ && idle_socket_usable(entry.stream)) {
        const std::size_t remaining = connections_.size();
        guard.unlock();
        TLOG_DEBUG(kTarget, fmt::format("Reusing pooled connection to {} (age: {}, pool remaining: {})",
                                        server_.to_string(), format_duration(age), remaining));
        co_return std::move(entry.stream);
      }
      // Too old, or closed by the gateway while it waited: never hand it out.
      TLOG_TRACE(kTarget, fmt::format("Dropping expired pooled connection (age: {})", format_duration(age)));
      boost::system::error_code ignored;
      entry.stream.close(ignored);
    }
  }
  TLOG_DEBUG(kTarget, fmt::format("Creating new connection to {}", server_.to_string()));
  co_return co_await create_connection();
}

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

ConnectionPool::Maintenance ConnectionPool::spawn_maintenance(const asio::any_io_executor& executor,
                                                              std::shared_ptr<ConnectionPool> pool, std::size_t target,
                                                              std::chrono::nanoseconds period) {
  auto state = std::make_shared<PoolStopSender::State>(executor);
  auto* raw = pool.get();
  std::future<void> done = asio::co_spawn(
      executor,
      [](std::shared_ptr<ConnectionPool> p, ConnectionPool* self, std::shared_ptr<PoolStopSender::State> s,
         std::size_t t, std::chrono::nanoseconds per) -> asio::awaitable<void> {
        co_await self->maintenance_loop(std::move(s), t, per);
        p.reset();
      }(std::move(pool), raw, state, target, period),
      asio::use_future);
  return Maintenance{PoolStopSender(std::move(state)), done.share()};
}

asio::awaitable<void> ConnectionPool::maintenance_loop(std::shared_ptr<PoolStopSender::State> stop, std::size_t target,
                                                       std::chrono::nanoseconds period) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick completes at once
  const std::size_t goal = std::min(target, max_size_);

  while (true) {
    timer.expires_at(next_tick);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          stop->channel.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) break;
    // Ticks missed while a tick's work ran are skipped, not made up in a burst.
    next_tick += period;
    if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now() + period;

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

    const std::size_t n = goal - current;
    TLOG_DEBUG(kTarget, fmt::format("Warming pool: creating {} connections to {} (current: {}, target: {})", n,
                                    server_.to_string(), current, goal));
    std::uint32_t warmed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto socket = co_await create_connection();
      if (!socket) {
        TLOG_WARN(kTarget, fmt::format("Failed to warm connection: {}", socket.error().to_string()));
        continue;
      }
      std::lock_guard guard(mutex_);
      if (connections_.size() < max_size_) {
        connections_.push_back(PooledConnection{std::move(*socket), now()});
        ++warmed;
      } else {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    TLOG_DEBUG(kTarget, fmt::format("Warmed {} connections (pool size: {})", warmed, size()));
  }

  {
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
