#include "api/probe.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "api/client_text.hpp"
#include "api/http_client.hpp"
#include "common/json_record.hpp"

namespace tarvelo::api {

namespace asio = boost::asio;

std::optional<std::string> probe_url(std::string_view host, std::uint16_t port) {
  // The host goes into the address unchanged: an IPv6 address must come in brackets, since
  // without them its colons would read as a port.
  const bool bracketed_v6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                            is_ipv6_literal(host.substr(1, host.size() - 2));
  if (bracketed_v6 || (!is_ipv6_literal(host) && (is_ip_literal(host) || is_dns_name(host))))
    return fmt::format("http://{}:{}/", host, port);
  return std::nullopt;
}

namespace {

// Probes share an I/O thread per set of options, nothing else: every transfer opens its own
// connection and closes it when it ends.
std::shared_ptr<HttpClient> probe_client(const ProbeOptions& options) {
  static std::mutex mutex;
  static std::map<std::tuple<long long, std::size_t>, std::shared_ptr<HttpClient>> clients;
  const auto key = std::make_tuple(static_cast<long long>(options.timeout.count()), options.max_body_bytes);
  std::lock_guard lock(mutex);
  if (auto it = clients.find(key); it != clients.end()) return it->second;
  HttpClientOptions http;
  http.timeout = options.timeout;
  http.allowed_protocols = "http";
  http.max_body_bytes = options.max_body_bytes;
  http.reuse_connections = false;
  auto made = HttpClient::create(std::move(http));
  if (!made) return nullptr;
  clients.emplace(key, *made);
  return *made;
}

}  // namespace

asio::awaitable<std::optional<std::string>> fetch_probe_body(std::string host, ProbeOptions options) {
  auto url = probe_url(host, options.port);
  if (!url) co_return std::nullopt;
  auto client = probe_client(options);
  if (!client) co_return std::nullopt;
  HttpRequest request;
  request.url = std::move(*url);
  auto answer = co_await client->send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299 || answer->body_error) co_return std::nullopt;
  co_return std::move(answer->body);
}

asio::awaitable<std::optional<GatewayPingResponse>> ping_gateway(std::string host, ProbeOptions options) {
  auto body = co_await fetch_probe_body(std::move(host), options);
  if (!body) co_return std::nullopt;
  auto record = json::from_text<GatewayPingResponse>(*body);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

}  // namespace tarvelo::api
