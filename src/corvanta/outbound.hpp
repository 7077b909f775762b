#pragma once
// The outbound that carries flows to a gateway over Corvanta.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/outbound/outbound.hpp"
#include "corvanta/client.hpp"
#include "corvanta/connection_pool.hpp"

namespace tarvelo::corvanta {

// Pool settings of an outbound; the defaults are the service's.
struct PoolSettings {
  std::size_t capacity = 8;
  std::chrono::nanoseconds max_age = std::chrono::seconds(60);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::size_t target = 4;
  std::chrono::nanoseconds period = std::chrono::seconds(15);
  ConnectionPool::Clock clock;  // monotonic clock; empty = steady_clock
};

class CorvantaOutbound final : public core::Outbound {
 public:
  // Creates the connection pool and starts its maintenance task, so it must run on a thread of the
  // runtime (rt::Runtime) that is to carry the task.
  CorvantaOutbound(std::string tag, core::SocketAddress server, Uuid user_uuid, std::string password,
                   PoolSettings pool_settings = {});
  ~CorvantaOutbound() override;

  std::string_view tag() const override { return tag_; }
  boost::asio::awaitable<std::expected<core::OutboundConnection, core::ProtocolError>> connect(
      const core::Address& destination, core::Session session) override;
  boost::asio::awaitable<std::expected<std::optional<core::OutboundConnection>, core::ProtocolError>> connect_udp(
      core::Session session) override;
  bool supports_udp() const override { return true; }

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  // The pool's maintenance task; it ends once this outbound is gone.
  rt::AbortHandle maintenance_task() const { return maintenance_.task.abort_handle(); }

  // The settings of every connection of this outbound.
  CorvantaConfig make_config() const;

 private:
  std::string tag_;
  std::string password_;
  core::SocketAddress server_;
  Uuid user_uuid_;
  std::shared_ptr<ConnectionPool> pool_;
  ConnectionPool::Maintenance maintenance_;
};

// The Corvanta target and port of a flow's destination.
std::pair<CorvantaAddress, std::uint16_t> corvanta_target(const core::Address& destination);

}  // namespace tarvelo::corvanta
