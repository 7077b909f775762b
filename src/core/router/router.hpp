#pragma once
// The routing interface the TUN inbound calls for every flow.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/net/ip.hpp"
#include "core/outbound/outbound.hpp"

namespace tarvelo::core {

class Router {
 public:
  virtual ~Router() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<Outbound>, CoreError>> route(const Session& session) = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<IpAddress>, CoreError>> resolve(std::string_view host) = 0;
};

// A name resolver the router may be given in place of the system's.
class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<IpAddress>, CoreError>> resolve(std::string host) = 0;
};

}  // namespace tarvelo::core
