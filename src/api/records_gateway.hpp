#pragma once
// Gateway configuration, gateway list and gateway probe records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"

namespace tarvelo::api {

// "wireguard" of a gateway configuration: base64 keys, the peer's ranges and the interface address.
struct WireGuardConfigData {
  std::string private_key;
  std::string public_key;
  std::optional<std::string> preshared_key;
  std::vector<std::string> allowed_ips;
  std::vector<std::string> interface_addresses;
  std::optional<std::uint32_t> keepalive;  // seconds

  static constexpr std::uint16_t kDefaultKeepalive = 25;
  static constexpr std::string_view kDefaultInterfaceAddress = "10.0.0.2/32";

  // The first interface address, "10.0.0.2/32" when the list is empty.
  std::string interface_address() const;
  // The persistent keep-alive interval for the engine's 16-bit field: 25 when absent, and a value
  // above 65535 held at 65535 (its low 16 bits would wrap, 65536 turning keep-alive off).
  std::uint16_t keepalive_interval() const;

  static constexpr auto describe() {
    using W = WireGuardConfigData;
    return json::record("WireGuardConfigData", json::required("private_key", &W::private_key).hidden(),
                        json::required("public_key", &W::public_key),
                        json::optional("preshared_key", &W::preshared_key).hidden(),
                        json::required("allowed_ips", &W::allowed_ips),
                        json::required("interface_addresses", &W::interface_addresses),
                        json::optional("keepalive", &W::keepalive));
  }
};

// "corvanta" of a gateway configuration.
struct CorvantaConfigData {
  std::optional<std::string> uuid;
  std::optional<std::string> password;
  static constexpr auto describe() {
    return json::record("CorvantaConfigData", json::optional("uuid", &CorvantaConfigData::uuid),
                        json::optional("password", &CorvantaConfigData::password).hidden());
  }
};

// "routing_rules" of a gateway configuration; read and not used.
struct RoutingRulesData {
  std::string mode;
  std::optional<std::vector<std::string>> direct_domains;
  std::optional<std::vector<std::string>> proxy_domains;
  static constexpr auto describe() {
    using R = RoutingRulesData;
    return json::record("RoutingRulesData", json::required("mode", &R::mode),
                        json::optional("direct_domains", &R::direct_domains),
                        json::optional("proxy_domains", &R::proxy_domains));
  }
};

// The answer of GET client/gateways/{id}/config.
struct GatewayConfigResponse {
  std::string gateway_id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> dns_servers;
  std::optional<std::uint32_t> mtu;
  std::optional<std::string> protocol;
  std::optional<std::string> server_address;
  std::optional<std::uint16_t> server_port;
  std::optional<WireGuardConfigData> wireguard;
  std::optional<CorvantaConfigData> corvanta;
  std::optional<RoutingRulesData> routing_rules;

  static constexpr std::uint32_t kDefaultMtu = 1420;
  static constexpr std::uint16_t kDefaultWireGuardPort = 51820;
  static constexpr std::uint16_t kDefaultCorvantaPort = 8443;

  // The MTU of a WireGuard configuration: the value, 1420 when absent.
  std::uint32_t wireguard_mtu() const;
  // The MTU of the smart-mode adapter (16 bits): 1420 when absent or 0; a value above 65535 is
  // held at 65535 instead of being cut to its low 16 bits (65537 would give an MTU of 1).
  std::uint16_t corvanta_mtu() const;
  std::uint16_t wireguard_port() const { return server_port.value_or(kDefaultWireGuardPort); }
  std::uint16_t corvanta_port() const { return server_port.value_or(kDefaultCorvantaPort); }
  // The WireGuard peer endpoint "{server_address}:{port}".
  std::string wireguard_endpoint() const;

  static constexpr auto describe() {
    using G = GatewayConfigResponse;
    return json::record("GatewayConfigResponse", json::defaulted("gateway_id", &G::gateway_id),
                        json::optional("name", &G::name), json::optional("dns_servers", &G::dns_servers),
                        json::optional("mtu", &G::mtu), json::optional("protocol", &G::protocol),
                        json::optional("server_address", &G::server_address),
                        json::optional("server_port", &G::server_port), json::optional("wireguard", &G::wireguard),
                        json::optional("corvanta", &G::corvanta),
                        json::optional("routing_rules", &G::routing_rules));
  }
};

struct GatewayLocation {
  std::optional<std::string> continent;
  std::string country;
  std::optional<std::string> state;
  std::string city;
  static constexpr auto describe() {
    using L = GatewayLocation;
    return json::record("GatewayLocation", json::optional("continent", &L::continent),
                        json::required("country", &L::country), json::optional("state", &L::state),
                        json::required("city", &L::city));
  }
};

struct GatewayHost {
  std::string public_ip;
  std::uint16_t port = 0;
  static constexpr auto describe() {
    return json::record("GatewayHost", json::required("public_ip", &GatewayHost::public_ip),
                        json::required("port", &GatewayHost::port));
  }
};

// One gateway of the backend's list.
struct ApiGateway {
  std::string id;
  std::string name;
  std::string type;
  std::optional<GatewayLocation> location;
  std::optional<GatewayHost> host;
  std::optional<std::string> status;
  std::optional<std::uint32_t> latency;
  std::optional<bool> is_available;
  std::optional<double> load;

  // Online: "status" equals "running" when present; otherwise unless "is_available" is false.
  bool is_online() const;

  static constexpr auto describe() {
    using A = ApiGateway;
    return json::record("ApiGateway", json::required("id", &A::id), json::required("name", &A::name),
                        json::required("type", &A::type), json::optional("location", &A::location),
                        json::optional("host", &A::host), json::optional("status", &A::status),
                        json::optional("latency", &A::latency), json::optional("is_available", &A::is_available),
                        json::optional("load", &A::load));
  }
};

// The answer of GET client/gateways.
struct GatewaysResponse {
  std::vector<ApiGateway> gateways;
  static constexpr auto describe() {
    return json::record("GatewaysResponse", json::required("gateways", &GatewaysResponse::gateways));
  }
};

// One measurement reported by a gateway's probe endpoint.
struct GatewayPingTest {
  std::string target;
  double latency = 0;  // milliseconds
  std::string status;
  std::int64_t timestamp = 0;

  // The latency of a node entry's ping test: for status "ok" the latency rounded (halves away
  // from zero) and raised to at least 1; -1 for any other status.
  std::int32_t entry_latency_ms() const;

  static constexpr auto describe() {
    using P = GatewayPingTest;
    return json::record("GatewayPingTest", json::required("target", &P::target),
                        json::required("latency", &P::latency), json::required("status", &P::status),
                        json::required("timestamp", &P::timestamp));
  }
};

// The answer of a gateway's own probe endpoint (GET http://{ip}:65080/).
struct GatewayPingResponse {
  std::string status;
  std::vector<GatewayPingTest> ping_tests;

  // The smallest latency among the tests whose status is "ok" and whose latency is above 0, each
  // rounded (halves away from zero), raised to at least 1 and capped at 4294967295.
  std::optional<std::uint32_t> min_latency_ms() const;

  static constexpr auto describe() {
    return json::record("GatewayPingResponse", json::required("status", &GatewayPingResponse::status),
                        json::defaulted("ping_tests", &GatewayPingResponse::ping_tests));
  }
};

}  // namespace tarvelo::api
