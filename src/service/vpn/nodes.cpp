/*
 * Builds the user interface's node list from probed gateways. Each gateway that passes
 * gateway_matches_mode becomes a NodeInfo whose country text is the location's country, or its
 * city when the country is empty. That text is resolved to a two-letter code through the fixed
 * name table, or, for any other two ASCII letters, through CountryCodeCache, a mutex-guarded set
 * shared by the whole process. The code then becomes a UTF-8 flag. get_nodes fetches the gateway
 * list and passes it through nodes_event, which keeps list order.
 */
#include "service/vpn/nodes.hpp"

#include <array>
#include <utility>

#include "common/log.hpp"

namespace tarvelo::service {

namespace {

// One row of the name table; several rows may share a code, and a row is chosen only by exact
// equality with the lower-cased input.
struct CountryName {
  std::string_view name;  // lower case
  std::string_view code;
};

// Location names (countries, their two-letter codes and large cities) and their ISO 3166 codes.
constexpr std::array<CountryName, 162> kCountryNames = {{
    {"jp", "JP"}, {"japan", "JP"}, {"tokyo", "JP"}, {"osaka", "JP"}, {"nagoya", "JP"}, {"fukuoka", "JP"},
    {"sg", "SG"}, {"singapore", "SG"},
    {"hk", "HK"}, {"hong kong", "HK"},
    {"tw", "TW"}, {"taiwan", "TW"}, {"taipei", "TW"}, {"kaohsiung", "TW"},
    {"kr", "KR"}, {"korea", "KR"}, {"south korea", "KR"}, {"seoul", "KR"}, {"busan", "KR"},
    {"us", "US"}, {"usa", "US"}, {"united states", "US"}, {"miami", "US"}, {"dallas", "US"}, {"seattle", "US"},
    {"chicago", "US"}, {"new york", "US"}, {"san jose", "US"}, {"los angeles", "US"}, {"washington", "US"},
    {"ca", "CA"}, {"canada", "CA"}, {"toronto", "CA"}, {"montreal", "CA"}, {"vancouver", "CA"},
    {"gb", "GB"}, {"uk", "GB"}, {"united kingdom", "GB"}, {"london", "GB"}, {"manchester", "GB"},
    {"de", "DE"}, {"germany", "DE"}, {"berlin", "DE"}, {"munich", "DE"}, {"frankfurt", "DE"},
    {"fr", "FR"}, {"france", "FR"}, {"paris", "FR"}, {"marseille", "FR"},
    {"nl", "NL"}, {"netherlands", "NL"}, {"amsterdam", "NL"},
    {"au", "AU"}, {"australia", "AU"}, {"sydney", "AU"}, {"melbourne", "AU"},
    {"in", "IN"}, {"india", "IN"}, {"delhi", "IN"}, {"mumbai", "IN"}, {"chennai", "IN"}, {"bangalore", "IN"},
    {"br", "BR"}, {"brazil", "BR"}, {"sao paulo", "BR"}, {"s\xc3\xa3o paulo", "BR"}, {"rio de janeiro", "BR"},
    {"it", "IT"}, {"italy", "IT"}, {"rome", "IT"}, {"milan", "IT"},
    {"es", "ES"}, {"spain", "ES"}, {"madrid", "ES"}, {"barcelona", "ES"},
    {"se", "SE"}, {"sweden", "SE"}, {"stockholm", "SE"},
    {"ch", "CH"}, {"switzerland", "CH"}, {"zurich", "CH"}, {"geneva", "CH"},
    {"ru", "RU"}, {"russia", "RU"}, {"moscow", "RU"},
    {"id", "ID"}, {"indonesia", "ID"}, {"jakarta", "ID"},
    {"th", "TH"}, {"thailand", "TH"}, {"bangkok", "TH"},
    {"vn", "VN"}, {"vietnam", "VN"}, {"hanoi", "VN"}, {"ho chi minh", "VN"},
    {"ph", "PH"}, {"philippines", "PH"}, {"manila", "PH"},
    {"my", "MY"}, {"malaysia", "MY"}, {"kuala lumpur", "MY"},
    {"tr", "TR"}, {"turkey", "TR"}, {"istanbul", "TR"}, {"ankara", "TR"},
    {"pl", "PL"}, {"poland", "PL"}, {"warsaw", "PL"},
    {"mx", "MX"}, {"mexico", "MX"}, {"mexico city", "MX"},
    {"ar", "AR"}, {"argentina", "AR"}, {"buenos aires", "AR"},
    {"ie", "IE"}, {"ireland", "IE"}, {"dublin", "IE"},
    {"fi", "FI"}, {"finland", "FI"}, {"helsinki", "FI"},
    {"no", "NO"}, {"norway", "NO"}, {"oslo", "NO"},
    {"dk", "DK"}, {"denmark", "DK"}, {"copenhagen", "DK"},
    {"pt", "PT"}, {"portugal", "PT"}, {"lisbon", "PT"},
    {"cz", "CZ"}, {"czechia", "CZ"}, {"czech republic", "CZ"}, {"prague", "CZ"},
    {"ro", "RO"}, {"romania", "RO"}, {"bucharest", "RO"},
    {"za", "ZA"}, {"south africa", "ZA"}, {"johannesburg", "ZA"}, {"cape town", "ZA"},
    {"nz", "NZ"}, {"new zealand", "NZ"}, {"auckland", "NZ"},
    {"il", "IL"}, {"israel", "IL"}, {"tel aviv", "IL"},
    {"ua", "UA"}, {"ukraine", "UA"}, {"kyiv", "UA"},
    {"eg", "EG"}, {"egypt", "EG"}, {"cairo", "EG"},
    {"cl", "CL"}, {"chile", "CL"}, {"santiago", "CL"},
    {"co", "CO"}, {"colombia", "CO"}, {"bogota", "CO"}, {"bogot\xc3\xa1", "CO"},
    {"pe", "PE"}, {"peru", "PE"}, {"lima", "PE"},
}};

// Only the 52 ASCII letters pass, so a two-byte text that is one non-ASCII UTF-8 character never
// reaches the cache.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string CountryCodeCache::admit(const std::string& code) {
  std::lock_guard lock(mutex_);
  // A code already held is answered even when the cache is full, so a full cache still serves
  // every code it admitted earlier.
  if (codes_.contains(code)) return code;
  // With the default capacity of 256, the 257th distinct new code gets an empty string, and so an
  // empty flag.
  if (codes_.size() >= capacity_) return {};
  codes_.insert(code);
  return code;
}

std::size_t CountryCodeCache::size() const {
  std::lock_guard lock(mutex_);
  return codes_.size();
}

CountryCodeCache& country_code_cache() {
  // A function-local static is built once on first use, even with concurrent callers, and lives
  // until the process ends.
  static CountryCodeCache instance;
  return instance;
}

std::string lookup_country_code(std::string_view location, CountryCodeCache& cache) {
  // The whole text is compared without trimming: "Tokyo" lowers to "tokyo" and gives "JP", while "
  // Tokyo" matches no row.
  const std::string lower = unicode_lower(location);
  for (const auto& entry : kCountryNames) {
    if (entry.name == lower) return std::string(entry.code);
  }
  // This is checked on the original text, once the table has missed: "Zz" becomes "ZZ" through the
  // cache, while "us" never gets here because the table already holds it.
  if (location.size() == 2 && is_ascii_letter(location[0]) && is_ascii_letter(location[1])) {
    std::string code(location);
    for (char& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return cache.admit(code);
  }
  return {};
}

std::string flag_of(std::string_view code) {
  std::string out;
  for (const char c : code) {
    // Each letter is offset from the first regional-indicator symbol, so the code must be upper
    // case, as lookup_country_code returns it. For "J" the offset is 9, giving U+1F1EF.
    const char32_t symbol = U'\U0001F1E6' + static_cast<char32_t>(c - 'A');
    // The four pushes are the UTF-8 form of a code point above U+FFFF: U+1F1EF becomes F0 9F 87
    // AF, so a two-letter code yields eight bytes.
    out.push_back(static_cast<char>(0xF0 | (symbol >> 18)));
    out.push_back(static_cast<char>(0x80 | ((symbol >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((symbol >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (symbol & 0x3F)));
  }
  return out;
}

std::vector<ipc::PingTestInfo> to_ping_test_infos(const std::vector<api::GatewayPingTest>& tests) {
  std::vector<ipc::PingTestInfo> out;
  out.reserve(tests.size());
  for (const auto& t : tests) out.push_back(ipc::ping_test_info_from(t));
  return out;
}

ipc::NodeInfo gateway_to_node(const ProbedGateway& entry, CountryCodeCache& cache) {
  const auto& g = entry.gateway;
  ipc::NodeInfo node;
  node.id = g.id;
  node.name = g.name;
  // Without a location the country stays empty, and so do the code and the flag.
  if (g.location) node.country = !g.location->country.empty() ? g.location->country : g.location->city;
  node.country_code = lookup_country_code(node.country, cache);
  node.flag = flag_of(node.country_code);
  node.latency_ms = entry.latency_ms;
  node.gateway_type = g.type;
  node.local_rtt_ms = entry.local_rtt_ms;
  // Probe tests are filled only when the gateway's own endpoint answered; otherwise the field is
  // left untouched.
  if (entry.ping) node.ping_tests = to_ping_test_infos(entry.ping->ping_tests);
  return node;
}

ipc::IpcEvent nodes_event(const std::vector<ProbedGateway>& gateways, VpnMode mode, CountryCodeCache& cache) {
  ipc::IpcEvent::NodesUpdated event;
  for (const auto& entry : gateways) {
    // Gateways that do not suit the mode are left out, not marked; the rest keep their list order.
    if (gateway_matches_mode(entry.gateway, mode)) event.nodes.push_back(gateway_to_node(entry, cache));
  }
  return event;
}

boost::asio::awaitable<ipc::IpcEvent> get_nodes(std::shared_ptr<api::ApiClient> api,
                                                std::shared_ptr<GatewayCache> cache, VpnMode mode) {
  // The pointers are moved into fetch_gateways. The nodes then go through the process-wide code
  // cache, because nodes_event is called without one.
  const auto list = co_await fetch_gateways(std::move(api), std::move(cache));
  co_return nodes_event(list, mode);
}

}  // namespace tarvelo::service
