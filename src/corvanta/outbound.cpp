/*
 * Carries TCP and UDP flows to a gateway over Corvanta. Each connect call maps the destination to
 * a Corvanta target, builds a new CorvantaClient from make_config, then tries a stream from the
 * shared connection pool. A failure of the I/O kind, or a failed acquire, falls back to one direct
 * connection, while any other handshake failure ends the flow. The pool is shared with its
 * maintenance task, started in the constructor. Each kind of per-flow log line passes through a
 * LineLimit of its own.
 */
#include "corvanta/outbound.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace tarvelo::corvanta {

namespace asio = boost::asio;
using core::ProtocolError;

namespace {
constexpr std::string_view kTarget = "tarvelo_corvanta::outbound";

// Every flow may make these lines: each kind passes through a limit of its own. (The per-flow INFO
// lines are below the fixed filter of this target unless the filter is widened.)
log::LineLimit g_pooled_failed_lines{"about pooled Corvanta connections that failed"};
log::LineLimit g_acquire_failed_lines{"about an empty Corvanta connection pool"};
log::LineLimit g_connected_lines{"about Corvanta connections established"};
log::LineLimit g_relay_established_lines{"about Corvanta UDP relay sessions established"};

// A pooled connection the gateway closed while it waited fails its handshake with an I/O error;
// such a failure says nothing about the gateway, so the flow deserves one fresh connection.
bool stale_connection_failure(const CorvantaError& e) { return e.kind() == CorvantaError::Kind::Io; }
}  // namespace

// A domain keeps its host text; a socket address becomes IPv4 or IPv6 by its IP family; the port
// is kept in every case.
std::pair<CorvantaAddress, std::uint16_t> corvanta_target(const core::Address& destination) {
  if (const auto* d = destination.as_domain()) return {CorvantaAddress::domain(d->host), d->port};
  // Any address that is not a domain is taken to be a socket address.
  const auto& s = *destination.as_socket();
  if (s.ip.is_v4()) return {CorvantaAddress::ipv4(s.ip.v4_bytes()), s.port};
  return {CorvantaAddress::ipv6(s.ip.v6_bytes()), s.port};
}

// pool_ is initialised before maintenance_, which is handed that pool; this follows the members'
// declaration order in the class.
CorvantaOutbound::CorvantaOutbound(std::string tag, core::SocketAddress server, Uuid user_uuid, std::string password,
                                   PoolSettings pool_settings)
    : tag_(std::move(tag)),
      password_(std::move(password)),
      server_(server),
      user_uuid_(user_uuid),
      pool_(std::make_shared<ConnectionPool>(server, pool_settings.capacity, pool_settings.max_age,
                                             pool_settings.connect_timeout, std::move(pool_settings.clock))),
      maintenance_(ConnectionPool::spawn_maintenance(pool_, pool_settings.target, pool_settings.period)) {}

CorvantaOutbound::~CorvantaOutbound() {
  // Only this member is wiped here; copies placed in configs by make_config are not touched.
  if (!password_.empty()) secure_wipe(password_.data(), password_.size());
  // Dropping the stop sender (a member) ends the maintenance task; it is not waited for.
}

// A new config is built on each call with its own copy of the password; the timeout and keepalive
// values are fixed here and do not follow PoolSettings.
CorvantaConfig CorvantaOutbound::make_config() const {
  CorvantaConfig c;
  c.server_address = server_.ip.to_string();
  c.server_port = server_.port;
  c.password = password_;
  c.user_uuid = user_uuid_;
  c.connect_timeout_ms = 30000;
  c.tcp_keepalive = true;
  c.tcp_keepalive_secs = 30;
  return c;
}

asio::awaitable<std::expected<core::OutboundConnection, ProtocolError>> CorvantaOutbound::connect(
    const core::Address& destination_ref, core::Session session) {
  const core::Address destination = destination_ref;  // copied before the first suspension
  // Target and port come from the local copy, not from destination_ref.
  auto [target, port] = corvanta_target(destination);
  auto client = CorvantaClient::create(make_config());
  if (!client) co_return std::unexpected(ProtocolError::handshake_failed(
      fmt::format("Failed to create client: {}", client.error().to_string())));

  std::optional<EncryptedStream> stream;
  if (pool_) {
    // The pooled stream was dialled in advance; this flow's Corvanta handshake runs over it in
    // connect_with_stream.
    auto pooled = co_await pool_->acquire();
    if (pooled) {
      auto result = co_await client->connect_with_stream(std::move(*pooled), target, port);
      if (result) {
        stream.emplace(std::move(*result));
      } else if (!stale_connection_failure(result.error())) {
        co_return std::unexpected(ProtocolError::handshake_failed(
            fmt::format("CORVANTA pooled connection failed: {}", result.error().to_string())));
      } else {
        // An I/O failure leaves stream empty, so the block below dials once more; at most one
        // retry is made.
        TLOG_LIMITED(g_pooled_failed_lines, Warn, kTarget, fmt::format("Pooled connection failed, retrying on a fresh connection: {}",
                                       result.error().to_string()));
      }
    } else {
      // A failed acquire is not fatal: the flow goes straight to a direct connection.
      TLOG_LIMITED(g_acquire_failed_lines, Warn, kTarget, fmt::format("Pool acquire failed, falling back to direct: {}", pooled.error().to_string()));
    }
  }
  // Reached with no pooled stream or after a stale one failed; a failure here is final.
  if (!stream) {
    auto result = co_await client->connect(target, port);
    if (!result) co_return std::unexpected(ProtocolError::handshake_failed(
        fmt::format("CORVANTA connection failed: {}", result.error().to_string())));
    stream.emplace(std::move(*result));
  }
  TLOG_LIMITED(g_connected_lines, Info, kTarget, fmt::format("Connected to {} via CORVANTA (encrypted)", destination.to_string()));
  // The stream moves into a heap EncryptedStream owned by the returned connection together with
  // the session.
  co_return core::OutboundConnection{std::move(session), std::make_unique<EncryptedStream>(std::move(*stream))};
}

asio::awaitable<std::expected<std::optional<core::OutboundConnection>, ProtocolError>> CorvantaOutbound::connect_udp(
    core::Session session) {
  auto client = CorvantaClient::create(make_config());
  if (!client) co_return std::unexpected(ProtocolError::handshake_failed(
      fmt::format("Failed to create client: {}", client.error().to_string())));

  std::optional<EncryptedStream> stream;
  if (pool_) {
    auto pooled = co_await pool_->acquire();
    if (pooled) {
      // Same pooled-then-direct order as connect, but the UDP handshake takes no target or port.
      auto result = co_await client->connect_udp_with_stream(std::move(*pooled));
      if (result) {
        stream.emplace(std::move(*result));
      } else if (!stale_connection_failure(result.error())) {
        co_return std::unexpected(ProtocolError::handshake_failed(
            fmt::format("CORVANTA UDP pooled connection failed: {}", result.error().to_string())));
      } else {
        TLOG_LIMITED(g_pooled_failed_lines, Warn, kTarget, fmt::format("Pooled connection failed for UDP, retrying on a fresh connection: {}",
                                       result.error().to_string()));
      }
    } else {
      TLOG_LIMITED(g_acquire_failed_lines, Warn, kTarget,
                fmt::format("Pool acquire failed for UDP, falling back to direct: {}", pooled.error().to_string()));
    }
  }
  // The direct fallback for UDP; on success a connection is returned, never an empty optional.
  if (!stream) {
    auto result = co_await client->connect_udp();
    if (!result) co_return std::unexpected(ProtocolError::handshake_failed(
        fmt::format("CORVANTA UDP connection failed: {}", result.error().to_string())));
    stream.emplace(std::move(*result));
  }
  TLOG_LIMITED(g_relay_established_lines, Info, kTarget, "UDP relay session established via CORVANTA");
  co_return core::OutboundConnection{std::move(session), std::make_unique<EncryptedStream>(std::move(*stream))};
}

}  // namespace tarvelo::corvanta
