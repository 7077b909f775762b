/*
 * Runs the local DNS server of smart mode. A coroutine binds a UDP socket, retrying, and then
 * answers datagrams one after another through DnsServer::handle_query, which parses the query,
 * logs it and picks the answer. The bound port is published on the DnsServer while the task runs
 * and reset to 0 however the task ends. Each kind of per-query log line passes through a line
 * limit of its own, so a stream of queries cannot fill the log.
 */
#include "tun/dns_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "rt/time.hpp"
#include "tun/dns.hpp"
#include "tun/net_util.hpp"

namespace tarvelo::tun {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "tarvelo_tun::inbound";
// A UDP datagram is at most this long: a larger read buffer is never needed, and a smaller one
// would fail the receive for a long datagram.
constexpr std::size_t kReceiveBuffer = 65536;

// Every query a local process sends makes lines (two on the console for an ordinary one): each
// kind passes through a limit of its own.
log::LineLimit g_query_lines{"about DNS queries"};
log::LineLimit g_non_a_lines{"about DNS queries of other types than A"};
log::LineLimit g_allocated_lines{"about fake IPs handed out"};
log::LineLimit g_parse_error_lines{"about malformed DNS queries"};
log::LineLimit g_send_error_lines{"about DNS answers that could not be sent"};

}  // namespace

// The pool is built on the fixed range and held in shared ownership. The server and every holder
// of fake_ip_pool() use the same pool.
DnsServer::DnsServer() : fake_ip_pool_(std::make_shared<FakeIpPool>(std::move(*FakeIpPool::create(kFakeIpRange)))) {}

std::expected<std::vector<std::uint8_t>, std::string> DnsServer::handle_query(std::span<const std::uint8_t> datagram) {
  auto query = parse_dns_query(datagram);
  if (!query) return std::unexpected(std::move(query.error()));
  TCONSOLE_LIMITED(g_query_lines, Info,
                   fmt::format("[dns_server] Query: {} {}", log::cut(query->name), query->query_type.to_string()));
  // Every type other than A, AAAA included, gets the successful answer without records, so no fake
  // address goes out for any other type.
  if (query->query_type.kind != DnsQueryType::A) {
    TCONSOLE_LIMITED(g_non_a_lines, Info,
                     fmt::format("[dns_server] Non-A query type: {}, returning empty NOERROR",
                                 query->query_type.to_string()));
    return build_empty_response(*query);
  }
  // The pool is asked by the query's name. The address it returns goes out with TTL kFakeIpTtl (60
  // s).
  const auto address = fake_ip_pool_->allocate(query->name);
  TCONSOLE_LIMITED(g_allocated_lines, Info,
                   fmt::format("[dns_server] Allocated Fake IP {} for {}", address.to_string(), log::cut(query->name)));
  return build_a_response(*query, address, kFakeIpTtl);
}

asio::awaitable<void> run_local_dns_server(std::shared_ptr<DnsServer> server, DnsServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address_text = options.listen.to_string();
  const auto endpoint = to_udp_endpoint(options.listen);
  std::optional<asio::ip::udp::socket> socket;
  std::string last_error;
  // Each attempt uses a fresh socket, and the wait comes only between attempts. With the defaults,
  // 10 attempts and 500 ms, there are at most 9 waits, 4.5 s in all.
  for (int attempt = 1; attempt <= options.bind_attempts; ++attempt) {
    asio::ip::udp::socket s(executor);
    boost::system::error_code ec;
    s.open(endpoint.protocol(), ec);
    if (!ec) s.bind(endpoint, ec);
    if (!ec) {
      socket.emplace(std::move(s));
      break;
    }
    last_error = ec.message();
    if (attempt < options.bind_attempts) {
      TLOG_WARN(kTarget, fmt::format("DNS bind attempt {} failed: {}, retrying in 500ms", attempt, last_error));
      co_await rt::sleep(options.bind_retry);
    }
  }
  // A bind that never succeeds ends the task by a normal return, not by exception, and the
  // listening port stays 0.
  if (!socket) {
    TLOG_ERROR(kTarget, fmt::format("Failed to bind local DNS server on {} after {} attempts: {} (another process may "
                                    "be using port 53)",
                                    address_text, options.bind_attempts, last_error));
    co_return;
  }
  // The port is read from the bound socket, so it is the one in use even when the listen address
  // asks for port 0.
  server->set_listening_port(socket->local_endpoint().port());
  // Clears the published port on every exit from here on, whether an error return or the abort
  // exception.
  struct PortReset {
    DnsServer* server;
    ~PortReset() { server->set_listening_port(0); }
  } port_reset{server.get()};
  TLOG_INFO(kTarget, fmt::format("Local FakeIP DNS server listening on {}", address_text));

  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // An abort is rethrown, so cancellation ends the task by exception, distinct from the error
    // return below.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // A reset or refusal does not end the server. It is logged at debug level and the next
    // datagram is read.
    if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) {
      TLOG_DEBUG(kTarget, "Local DNS recv: connection reset (harmless on Windows), continuing");
      continue;
    }
    if (ec) {
      TLOG_ERROR(kTarget, fmt::format("Local DNS recv error: {}", ec.message()));
      co_return;
    }
    const std::string source = fmt::format("{}:{}", from.address().to_string(), from.port());
    // The span covers only the n bytes received. The 64 KiB buffer is reused for every datagram.
    auto answer = server->handle_query({buffer.data(), n});
    // A datagram that does not parse gets no reply.
    if (!answer) {
      TLOG_LIMITED(g_parse_error_lines, Warn, kTarget, fmt::format("Local DNS parse error from {}: {}", source, answer.error()));
      continue;
    }
    // The reply is awaited before the next receive, so queries are answered strictly one at a
    // time.
    auto [send_ec, sent] =
        co_await socket->async_send_to(asio::buffer(*answer), from, asio::as_tuple(asio::use_awaitable));
    if (send_ec == asio::error::operation_aborted) throw boost::system::system_error(send_ec);
    // A failed send is logged under its own limit and the loop goes on; only an abort during the
    // send ends the task.
    if (send_ec) {
      TLOG_LIMITED(g_send_error_lines, Warn, kTarget,
                   fmt::format("Failed to send DNS response to {}: {}", source, send_ec.message()));
    } else {
      TLOG_DEBUG(kTarget, fmt::format("Local DNS: {} ({}B -> {}B)", source, n, sent));
    }
  }
}

}  // namespace tarvelo::tun
