/*
 * Checks how gateway configuration, gateway lists and ping results are read from JSON and what
 * tunnel values they derive. Configuration fields are all optional but strictly typed and
 * range-checked, and the derived MTU, keep-alive, endpoint and port fall back to fixed defaults
 * when absent. Oversized numbers are clamped rather than wrapped. For lists and pings, the online
 * and latency rules are traced through mixed cases.
 */
#include "api/records.hpp"
#include "golden.hpp"

namespace tarvelo::api::test {
namespace {

TEST(GatewayConfigRecord, Golden) {
  // Every member is optional, so "{}" reads, but scalar members such as gateway_id refuse null
  // while the nested sections accept it.
  expect_reads<GatewayConfigResponse>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", ""},
      {"[true]", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {R"({"mtu":1,"mtu":2})", "duplicate field `mtu` at line 1 column 14"},
      {R"({"gateway_id":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"server_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 20"},
      {R"({"server_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
      {R"({"mtu":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"mtu":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"mtu":"1400"})", "invalid type: string \"1400\", expected u32 at line 1 column 13"},
      {R"({"routing_rules":{}})", "missing field `mode` at line 1 column 19"},
      {R"({"routing_rules":{"mode":"x"}})", ""},
      {R"({"wireguard":{"private_key":"a","public_key":"b","allowed_ips":[]}})",
       "missing field `interface_addresses` at line 1 column 66"},
      {R"({"corvanta":{}})", ""},
      {R"({"corvanta":[]})", "invalid length 0, expected struct CorvantaConfigData with 2 elements at line 1 column 14"},
      {R"({"name":null,"protocol":null,"wireguard":null,"corvanta":null,"routing_rules":null})", ""},
      {R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", ""},
      {"{} x", "trailing characters at line 1 column 4"},
  });
  // Array form: the first position may be missing, every later one is required.
  expect_reads<GatewayConfigResponse>({
      {"[]", "invalid length 1, expected struct GatewayConfigResponse with 10 elements at line 1 column 2"},
      {R"(["g",null,null,null,null,null,null,null,null,null])", ""},
      {R"(["g",null,null,null,null,null,null,null,null])",
       "invalid length 9, expected struct GatewayConfigResponse with 10 elements at line 1 column 45"},
  });
}

TEST(GatewayConfigRecord, FieldsAndTunnelSettings) {
  auto c = read_ok<GatewayConfigResponse>(
      R"({"gateway_id":"g1","dns_servers":["1.1.1.1"],"mtu":1380,"server_address":"203.0.113.5",)"
      R"("wireguard":{"private_key":"cHJpdg==","public_key":"cHVi","allowed_ips":["0.0.0.0/0"],)"
      R"("interface_addresses":[],"preshared_key":null},"corvanta":{"uuid":"u","password":"p"}})");
  EXPECT_EQ(c.gateway_id, "g1");
  EXPECT_EQ(c.wireguard_mtu(), 1380u);
  EXPECT_EQ(c.corvanta_mtu(), 1380);
  ASSERT_TRUE(c.wireguard);
  EXPECT_EQ(c.wireguard->interface_address(), "10.0.0.2/32");
  EXPECT_EQ(c.wireguard->keepalive_interval(), 25);
  EXPECT_EQ(c.wireguard->preshared_key, std::nullopt);
  // An absent server_port gives 51820 for the WireGuard endpoint and 8443 for the other protocol.
  EXPECT_EQ(c.wireguard_endpoint(), "203.0.113.5:51820");
  EXPECT_EQ(c.corvanta_port(), 8443);
  ASSERT_TRUE(c.corvanta);
  EXPECT_EQ(c.corvanta->uuid, "u");

  auto empty = read_ok<GatewayConfigResponse>("{}");
  EXPECT_EQ(empty.gateway_id, "");
  EXPECT_FALSE(empty.wireguard || empty.corvanta || empty.mtu || empty.server_port);
  // An absent MTU gives 1420 for both protocols.
  EXPECT_EQ(empty.wireguard_mtu(), 1420u);
  EXPECT_EQ(empty.corvanta_mtu(), 1420);
}

TEST(GatewayConfigRecord, OversizedMtuAndKeepaliveAreHeldNotWrapped) {
  struct C {
    std::uint32_t value;
    std::uint16_t mtu;
    std::uint16_t keepalive;
  };
  // The value feeds both the MTU and the keep-alive, so each row checks the clamping of both.
  const C cases[] = {
      {0, 1420, 0},            // an MTU of 0 means "not given"; a keep-alive of 0 means off
      {1420, 1420, 1420},
      {65535, 65535, 65535},
      {65536, 65535, 65535},   // would wrap to 0: keep-alive off / default MTU
      {65537, 65535, 65535},   // would wrap to 1
      {65561, 65535, 65535},   // would wrap to 25
      {4294967295u, 65535, 65535},
  };
  for (const auto& c : cases) {
    GatewayConfigResponse g;
    g.mtu = c.value;
    EXPECT_EQ(g.corvanta_mtu(), c.mtu) << c.value;
    // The WireGuard MTU is passed through unclamped, so an explicit 0 stays 0 here, unlike an
    // absent MTU, which gives 1420.
    EXPECT_EQ(g.wireguard_mtu(), c.value) << c.value;
    WireGuardConfigData w;
    w.keepalive = c.value;
    // The keep-alive is clamped to 65535 and 0 stays 0, so 65536 keeps the tunnel alive instead of
    // wrapping to off.
    EXPECT_EQ(w.keepalive_interval(), c.keepalive) << c.value;
  }
}

TEST(GatewayListRecord, Golden) {
  const std::string gw = R"({"id":"a","name":"A","type":"combo"})";
  expect_reads<GatewaysResponse>({
      {R"({"gateways":[]})", ""},
      {R"({"gateways":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"gateways":[{"id":"a","name":"A"}]})", "missing field `type` at line 1 column 34"},
      {R"({"gateways":[{"id":"a","name":"A","type":"x","latency":12.5}]})",
       "invalid type: floating point `12.5`, expected u32 at line 1 column 59"},
      {R"({"gateways":[{"id":"a","name":"A","type":"x","latency":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {R"({"gateways":[{"id":"a","name":"A","type":"x","host":{}}]})",
       "missing field `public_ip` at line 1 column 54"},
      {R"({"gateways":[{"id":"a","name":"A","type":"x","host":{"public_ip":"1.2.3.4","port":70000}}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 87"},
      {R"({"gateways":[{"id":"a","name":"A","type":"x","location":{"country":"de"}}]})",
       "missing field `city` at line 1 column 72"},
      {R"({"gateways":[{"id":"a","name":"A","type":"x","host":null,"location":null}]})", ""},
      {R"({"gateways":[)" + gw + "," + gw + R"(,{"id":"b"}]})", "missing field `name` at line 1 column 97"},
      {R"(["x"])", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
      {R"([[]])", ""},
  });
  auto list = read_ok<GatewaysResponse>(
      R"({"gateways":[{"id":"a","name":"A","type":"combo","load":3,"Status":"running"},)"
      R"({"id":"b","name":"B","type":"wireguard","status":"Running","is_available":true},)"
      R"({"id":"c","name":"C","type":"combo","status":"running","is_available":false},)"
      R"({"id":"d","name":"D","type":"combo","is_available":false}]})");
  ASSERT_EQ(list.gateways.size(), 4u);
  EXPECT_EQ(list.gateways[0].load, 3.0);
  // "Status" with a capital letter is an unknown member and is ignored, so status stays absent;
  // the integer load reads as 3.0.
  EXPECT_EQ(list.gateways[0].status, std::nullopt);
  // In these cases a status of exactly "running" means online even when unavailable, any other
  // status means offline, and with no status, is_available decides, absent counting as online.
  const bool online[] = {true, false, true, false};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list.gateways[i].is_online(), online[i]) << i;
}

TEST(GatewayPingRecord, GoldenAndLatencies) {
  expect_reads<GatewayPingResponse>({
      {R"({"status":"ok"})", ""},
      {R"({"status":"ok","ping_tests":null})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"status":"ok","ping_tests":[{"target":"t","latency":1,"status":"ok","timestamp":1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 84"},
      {"{\"status\":\"\xFF\"}", "invalid unicode code point at line 1 column 12"},
      {R"(["ok"])", ""},
  });
  auto p = read_ok<GatewayPingResponse>(
      R"({"status":"ok","ping_tests":[{"target":"a","latency":20,"status":"ok","timestamp":1},)"
      R"({"target":"b","latency":0.4,"status":"ok","timestamp":1},)"
      R"({"target":"c","latency":0,"status":"ok","timestamp":1},)"
      R"({"target":"d","latency":0.1,"status":"timeout","timestamp":1},)"
      R"({"target":"e","latency":2.5,"status":"OK","timestamp":1}]})");
  ASSERT_EQ(p.ping_tests.size(), 5u);
  EXPECT_EQ(p.ping_tests[0].latency, 20.0);
  // Entries with status exactly "ok" give at least 1 ms: 0.4 and 0 both become 1; the "timeout"
  // and "OK" entries give -1.
  const std::int32_t entry[] = {20, 1, 1, -1, -1};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p.ping_tests[i].entry_latency_ms(), entry[i]) << i;
  // Of the 20, 1 and 1 ms entries, the smallest is 1.
  EXPECT_EQ(p.min_latency_ms(), 1u);

  GatewayPingResponse r;
  // With no tests there is no minimum.
  EXPECT_EQ(r.min_latency_ms(), std::nullopt);
  r.ping_tests = {{"x", 2.5, "ok", 0}, {"y", 1e12, "ok", 0}, {"z", 3.49, "ok", 0}};
  EXPECT_EQ(r.min_latency_ms(), 3u);  // 2.5 rounds away from zero to 3, 3.49 to 3
  r.ping_tests = {{"y", 1e12, "ok", 0}};
  // 1e12 ms does not fit in 32 bits and is held at 4294967295.
  EXPECT_EQ(r.min_latency_ms(), 4294967295u);
}

}  // namespace
}  // namespace tarvelo::api::test
