// The mode filter, the automatic choice and the node list (against a golden answer).

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "service/vpn/nodes.hpp"

namespace tarvelo::service {
namespace {

// Reads the whole fixture file from VPN_FIXTURES_DIR into one string by streaming its buffer,
// without checking that the file opened.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VPN_FIXTURES_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a gateway with only the fields the selection code reads. Status defaults to "running" and
// availability is left unset, and the name is derived from the id, so "a" becomes "name of a".
api::ApiGateway gateway(std::string id, std::string type, std::optional<std::string> status = "running",
                        std::optional<bool> available = std::nullopt) {
  api::ApiGateway g;
  g.id = id;
  g.name = "name of " + id;
  g.type = std::move(type);
  g.status = std::move(status);
  g.is_available = available;
  return g;
}

// The given latency goes into both of the last two fields and the second field stays empty.
// Without a latency, all three are empty, which the choice treats as unmeasured.
ProbedGateway probed(api::ApiGateway g, std::optional<std::uint32_t> latency = std::nullopt) {
  return ProbedGateway{std::move(g), std::nullopt, latency, latency};
}

// The table shows that type matching folds case, so "WireGuard" acts like "wireguard". It also
// shows that spaces are not trimmed, so " combo" counts as an unknown type. Unknown types such as
// "vrouter2" serve only Auto, and "vrouter" serves no mode at all.
TEST(GatewayMode, TypesServeModesAfterLowerCasing) {
  struct Case {
    const char* type;
    bool auto_, global, smart;
  };
  for (const auto& c : std::vector<Case>{{"wireguard", true, true, false},
                                         {"WireGuard", true, true, false},
                                         {"combo", true, false, true},
                                         {"COMBO", true, false, true},
                                         {"vrouter", false, false, false},
                                         {"VRouter", false, false, false},
                                         {"vrouter2", true, false, false},
                                         {" combo", true, false, false},
                                         {"experimental", true, false, false}}) {
    SCOPED_TRACE(c.type);
    const auto g = gateway("g", c.type);
    EXPECT_EQ(gateway_matches_mode(g, VpnMode::Auto), c.auto_);
    EXPECT_EQ(gateway_matches_mode(g, VpnMode::Global), c.global);
    EXPECT_EQ(gateway_matches_mode(g, VpnMode::Smart), c.smart);
  }
  EXPECT_EQ(unicode_lower("\xC3\x84RGER \xC4\xB0"), "\xC3\xA4rger i\xCC\x87");  // full Unicode lower-casing
}

// The candidates are the gateways of the mode's types that are online, and the lowest latency
// among them wins, with the earlier entry winning a tie. Any measured gateway beats an unmeasured
// one, even at 4000000000 ms, and with no measurements the first online gateway wins. A gateway is
// online only when its status is exactly "running". With no status it falls back to is_available,
// where unset counts as online and false as offline.
TEST(AutomaticChoice, FastestOnlineGatewayOfTheModeWinsEarliestOnTies) {
  struct Case {
    const char* name;
    std::vector<ProbedGateway> list;
    VpnMode mode;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"equal times: the earlier", {probed(gateway("a", "combo"), 40), probed(gateway("b", "combo"), 40)}, VpnMode::Auto, "a"},
      {"the shortest time",
       {probed(gateway("a", "combo")), probed(gateway("b", "combo"), 80), probed(gateway("c", "combo"), 35)},
       VpnMode::Auto, "c"},
      {"nobody measured: the first online",
       {probed(gateway("a", "combo", "stopped")), probed(gateway("b", "combo")), probed(gateway("c", "combo"))},
       VpnMode::Auto, "b"},
      {"unmeasured loses to measured", {probed(gateway("a", "combo")), probed(gateway("b", "combo"), 4000000000u)},
       VpnMode::Auto, "b"},
      {"only the mode's types",
       {probed(gateway("a", "combo"), 1), probed(gateway("b", "WireGuard"), 90)}, VpnMode::Global, "b"},
      {"status Running is not online", {probed(gateway("a", "wireguard", "Running"), 1)}, VpnMode::Global, std::nullopt},
      {"no status, no availability: online", {probed(gateway("a", "combo", std::nullopt), 5)}, VpnMode::Smart, "a"},
      {"no status, unavailable: offline",
       {probed(gateway("a", "combo", std::nullopt, false), 5), probed(gateway("b", "combo", std::nullopt, true), 9)},
       VpnMode::Smart, "b"},
      {"vrouter never", {probed(gateway("a", "vrouter"), 1)}, VpnMode::Auto, std::nullopt},
      {"all offline", {probed(gateway("a", "combo", "down"), 1), probed(gateway("b", "combo", "down"), 2)},
       VpnMode::Auto, std::nullopt},
      {"empty list", {}, VpnMode::Auto, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_gateway(c.list, c.mode);
    // The chosen gateway is mapped to its id, or nullopt when none is chosen, so that both can be
    // compared with the expected optional.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen);
  }
}

// The cases cover country names, city names and two-letter codes, all matched regardless of case.
// "UK" maps to GB, and accented and plain spellings of the same place match. A doubled space is
// not collapsed. Any other two ASCII letters are upper-cased and returned as a code, while three
// letters, a digit, a non-ASCII letter or empty text give "".
TEST(CountryCode, NamesCodesAndTwoLetterTexts) {
  CountryCodeCache cache;
  struct Case {
    const char* location;
    const char* code;
  };
  for (const auto& c : std::vector<Case>{{"Japan", "JP"},
                                         {"TOKYO", "JP"},
                                         {"UK", "GB"},
                                         {"gb", "GB"},
                                         {"Great Britain", ""},
                                         {"new york", "US"},
                                         {"New  York", ""},
                                         {"S\xC3\xA3o Paulo", "BR"},
                                         {"S\xC3\x83O PAULO", "BR"},
                                         {"sao paulo", "BR"},
                                         {"Bogot\xC3\xA1", "CO"},
                                         {"Xy", "XY"},
                                         {"xy", "XY"},
                                         {"Abc", ""},
                                         {"X1", ""},
                                         {"\xC3\xA9t", ""},
                                         {"", ""}}) {
    EXPECT_EQ(lookup_country_code(c.location, cache), c.code) << c.location;
  }
  EXPECT_EQ(flag_of("JP"), "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
  EXPECT_EQ(flag_of(""), "");
}

// The cache holds at most 3 codes that come only from two-letter texts. Once it is full, a new
// code gives "", but a held code still resolves in either case. Known names such as "Japan" take
// no slot, which the final size of 3 confirms.
TEST(CountryCode, TheCacheOfOtherCodesIsBounded) {
  CountryCodeCache cache(3);
  EXPECT_EQ(lookup_country_code("Qa", cache), "QA");
  EXPECT_EQ(lookup_country_code("Qb", cache), "QB");
  EXPECT_EQ(lookup_country_code("Qc", cache), "QC");
  EXPECT_EQ(lookup_country_code("Qd", cache), "");    // full: a new code gives nothing
  EXPECT_EQ(lookup_country_code("qa", cache), "QA");  // a held code still does
  EXPECT_EQ(lookup_country_code("Japan", cache), "JP");
  EXPECT_EQ(cache.size(), 3u);
}

// The backend's list and the probe figures of its hosts, as fetch_gateways would have merged them.
std::vector<ProbedGateway> fixture_list() {
  auto response = json::from_text<api::GatewaysResponse>(read_fixture("gateways.json"));
  EXPECT_TRUE(response.has_value());
  const auto probes = nlohmann::json::parse(read_fixture("probes.json"));
  std::vector<ProbedGateway> list;
  for (auto& g : response->gateways) {
    ProbedGateway entry{g, std::nullopt, std::nullopt, std::nullopt};
    // Probe figures are keyed by the gateway's public IP; a gateway with no host looks up an empty
    // key.
    const std::string host = g.host ? g.host->public_ip : "";
    if (probes.contains(host)) {
      const auto& p = probes[host];
      // Latency and local round-trip get the same figure, just as probed() does.
      if (p.contains("local_rtt_ms")) entry.latency_ms = entry.local_rtt_ms = p["local_rtt_ms"].get<std::uint32_t>();
      // The ping object is dumped back to text so it goes through the same typed reader as backend
      // responses.
      if (p.contains("ping")) entry.ping = *json::from_text<api::GatewayPingResponse>(p["ping"].dump());
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// Both sides are parsed as ordered JSON, so key order and values must match but whitespace need
// not. On a mismatch, the produced text is printed.
TEST(NodeList, MatchesTheGoldenAnswer) {
  CountryCodeCache cache;
  const std::string got = nodes_event(fixture_list(), VpnMode::Auto, cache).to_json();
  EXPECT_EQ(nlohmann::ordered_json::parse(got), nlohmann::ordered_json::parse(read_fixture("nodes_updated.golden.json")))
      << got;
}

TEST(NodeList, ModeFilterKeepsOfflineGatewaysInListOrder) {
  CountryCodeCache cache;
  // Smart mode keeps every gateway of a Smart type, offline ones included, in the backend's order.
  const auto event = nodes_event(fixture_list(), VpnMode::Smart, cache);
  std::vector<std::string> ids;
  // std::get throws if the event holds any alternative other than NodesUpdated.
  for (const auto& n : std::get<ipc::IpcEvent::NodesUpdated>(event.kind).nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"7d7f0b5e-1c2a-4e53-9a51-0c3d1e2f3a41", "uk-1", "gb-1", "xy-1", "abc-1", "sp-1"}));
  // An empty list still produces the event, with an empty nodes array.
  EXPECT_EQ(nodes_event({}, VpnMode::Global, cache).to_json(), R"({"type":"nodes_updated","nodes":[]})");
}

}  // namespace
}  // namespace tarvelo::service
