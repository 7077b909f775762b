/*
 * Drives RouterImpl through rule tables, the exact and suffix domain index, GeoIP and rule-set
 * rules, log output and DNS resolution, plus DomainTrie and country lookups on a generated MaxMind
 * database. Each awaitable is finished synchronously by run, which gives every call its own
 * io_context. Outbounds are NamedOutbound stubs registered under the tags the rules name, so a
 * route is judged only by the tag it returns. Log assertions read one process-wide Recorder that
 * recorder() installs on first use and empties on each call, so a test sees only its own lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <boost/asio.hpp>

#include "common/log.hpp"
#include "core/router/router_impl.hpp"
#include "mmdb_writer.hpp"

namespace tarvelo::core {
namespace {

namespace asio = boost::asio;

// Runs the awaitable to completion on a fresh io_context and returns its value; the awaitable and
// the result slot are passed as parameters of the coroutine lambda, not captured, because
// parameters live in the coroutine frame while captures would die with the temporary lambda before
// io.run starts it.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(a)); }(std::move(aw), out),
                 asio::detached);
  io.run();
  return std::move(*out);
}

// Stub outbound: the router tests only read its tag, and connecting always fails.
class NamedOutbound final : public Outbound {
 public:
  explicit NamedOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string_view tag() const override { return tag_; }
  asio::awaitable<std::expected<OutboundConnection, ProtocolError>> connect(const Address&, Session) override {
    co_return std::unexpected(ProtocolError::invalid_request("not for tests"));
  }
  asio::awaitable<std::expected<std::optional<OutboundConnection>, ProtocolError>> connect_udp(Session) override {
    co_return std::optional<OutboundConnection>{};
  }
  bool supports_udp() const override { return false; }

 private:
  std::string tag_;
};

std::shared_ptr<OutboundManager> manager_with(std::initializer_list<const char*> tags) {
  auto m = std::make_shared<OutboundManager>();
  for (const char* t : tags) EXPECT_TRUE(run(m->register_outbound(std::make_shared<NamedOutbound>(t))));
  return m;
}

// Builds a session for the given destination; the inbound tag and source IP can be overridden to
// reach the inbound-tag and source-CIDR rules.
Session flow(Address dest, std::string inbound = "tarvelo-smart", std::string source = "192.168.1.10") {
  Session s;
  s.inbound_tag = std::move(inbound);
  s.source = {*IpAddress::parse(source), 50123};
  s.destination = std::move(dest);
  return s;
}
Address dom(std::string host, std::uint16_t port = 443) { return Address::domain(std::move(host), port); }
Address sock(std::string_view text) { return Address::socket(*SocketAddress::parse(text)); }
std::vector<IpNetwork> nets(std::initializer_list<const char*> list) {
  std::vector<IpNetwork> out;
  for (const char* n : list) out.push_back(*IpNetwork::parse(n));
  return out;
}
std::vector<DomainRegex> regexes(std::initializer_list<const char*> list) {
  std::vector<DomainRegex> out;
  for (const char* p : list) out.push_back(*DomainRegex::compile(p));
  return out;
}

// Turns a route result into the chosen outbound's tag, or "error: " plus the error text, so one
// string comparison checks both outcomes.
std::string route_tag(RouterImpl& router, const Session& s) {
  auto r = run(router.route(s));
  return r ? std::string((*r)->tag()) : "error: " + r.error().to_string();
}

class Recorder final : public log::Destination {
 public:
  void write(log::Level, std::string_view, std::string_view message, std::initializer_list<log::Field>) override {
    std::lock_guard g(m);
    lines.emplace_back(message);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// The Recorder is heap-allocated, never freed, and installed only on the first call, with router
// logging at debug level; later calls just clear the captured lines under the same lock that write
// takes.
Recorder& recorder() {
  static Recorder* r = [] {
    auto* rec = new Recorder;
    log::install(log::Filter::parse("tarvelo_core::router=debug"), rec);
    return rec;
  }();
  std::lock_guard g(r->m);
  r->lines.clear();
  return *r;
}

TEST(Router, EmptyRouterSendsEverythingToTheDefault) {
  auto& logs = recorder();
  RouterImpl router({}, "corvanta", manager_with({"corvanta"}));
  EXPECT_EQ(route_tag(router, flow(dom("example.com"))), "corvanta");
  EXPECT_EQ(route_tag(router, flow(sock("[2001:db8::1]:53"))), "corvanta");
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                            "no rule matched for example.com:443, using default outbound: corvanta",
                            "no rule matched for [2001:db8::1]:53, using default outbound: corvanta"}));
  // An unknown default tag is not rejected at construction; the failure surfaces from route as an
  // outbound-not-found error naming that tag.
  RouterImpl orphan({}, "missing", manager_with({"corvanta"}));
  EXPECT_EQ(route_tag(orphan, flow(dom("example.com"))), "error: outbound not found: missing");
}

TEST(Router, RuleTable) {
  auto mgr = manager_with({"corvanta", "direct", "block", "a", "b", "c", "kw", "re", "ip", "port", "in", "src", "any"});
  auto rule = [](std::string out, std::uint64_t index) {
    Rule r;
    r.outbound = std::move(out);
    r.index = index;
    return r;
  };
  std::vector<Rule> rules;
  {  // two rules list the same exact domain: the later one wins through the index
    Rule r1 = rule("a", 1);
    r1.domains = std::vector<std::string>{"dup.test"};
    Rule r2 = rule("b", 2);
    r2.domains = std::vector<std::string>{"dup.test"};
    r2.ports = std::vector<std::uint16_t>{};  // ignored by the index
    rules.push_back(r1);
    rules.push_back(r2);
  }
  {
    Rule r = rule("c", 3);
    r.domain_suffixes = std::vector<std::string>{"example.com"};
    rules.push_back(r);
  }
  {  // regex and keyword together: the expressions alone decide
    Rule r = rule("re", 4);
    r.domain_regexes = regexes({"^video[0-9]+\\."});
    r.domain_keywords = std::vector<std::string>{"tube"};
    rules.push_back(r);
  }
  {
    Rule r = rule("kw", 5);
    r.domain_keywords = std::vector<std::string>{"ads"};
    rules.push_back(r);
  }
  {  // present but empty list: never matches
    Rule r = rule("block", 6);
    r.ports = std::vector<std::uint16_t>{};
    rules.push_back(r);
  }
  {
    Rule r = rule("ip", 7);
    r.ip_cidrs = nets({"198.18.0.0/15", "2001:db8::/32"});
    rules.push_back(r);
  }
  {
    Rule r = rule("port", 8);
    r.ports = std::vector<std::uint16_t>{25, 587};
    rules.push_back(r);
  }
  {
    Rule r = rule("in", 9);
    r.inbound_tags = std::vector<std::string>{"other-inbound"};
    rules.push_back(r);
  }
  {
    Rule r = rule("src", 10);
    r.source_ip_cidrs = nets({"10.9.0.0/16"});
    r.ports = std::vector<std::uint16_t>{8080};
    rules.push_back(r);
  }
  {  // no conditions: catches everything that got this far
    Rule r = rule("any", 11);
    r.ports = std::vector<std::uint16_t>{9999};
    rules.push_back(r);
  }
  RouterImpl router(rules, "corvanta", mgr);

  struct Case {
    Session session;
    const char* expected;
  };
  // dup.test reaches b although b's empty port list would fail in the rule loop, as rule 6 shows,
  // so the exact-domain index decides it and the later rule replaces the earlier; video12.cdn.test
  // contains no "tube" yet routes to re, so once rule 4's regex matches its keyword is not also
  // required.
  const Case cases[] = {
      {flow(dom("dup.test")), "b"},
      {flow(dom("example.com")), "c"},
      {flow(dom("a.b.example.com")), "c"},
      {flow(dom("badexample.com")), "corvanta"},  // whole labels only, in the index and in the rule loop
      {flow(dom("example.com.")), "corvanta"},
      {flow(dom("video12.cdn.test")), "re"},
      {flow(dom("mytube.test")), "corvanta"},  // only the keyword of rule 4 fits: the rule fails
      {flow(dom("ads.tracker.test")), "kw"},
      {flow(dom("198.18.0.5")), "corvanta"},  // IP lists never match a domain
      {flow(sock("198.19.255.1:80")), "ip"},
      {flow(sock("[2001:db8:1::5]:80")), "ip"},
      {flow(sock("203.0.113.5:80")), "corvanta"},
      {flow(sock("203.0.113.5:587")), "port"},
      {flow(dom("mail.test", 25)), "port"},
      {flow(dom("x.test", 1), "other-inbound"), "in"},
      {flow(dom("x.test", 8080), "tarvelo-smart", "10.9.4.4"), "src"},
      {flow(dom("x.test", 8080), "tarvelo-smart", "10.8.4.4"), "corvanta"},
      {flow(sock("203.0.113.5:9999")), "any"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_tag(router, c.session), c.expected) << c.session.destination.to_string();
}

TEST(Router, RegexOnlyRuleAndLogLines) {
  auto& logs = recorder();
  // r is first in the list but its log line shows 7, so rule log lines use Rule::index rather than
  // the list position.
  Rule r;
  r.outbound = "re";
  r.index = 7;
  r.domain_regexes = regexes({"corp"});
  Rule s;
  s.outbound = "sfx";
  s.domain_suffixes = std::vector<std::string>{"example.org"};
  Rule e;
  e.outbound = "exact";
  e.domains = std::vector<std::string>{"host.example.org"};
  // s comes before e, yet host.example.org goes to exact: the exact match wins over the earlier
  // suffix rule.
  RouterImpl router({r, s, e}, "corvanta", manager_with({"corvanta", "re", "sfx", "exact"}));
  EXPECT_EQ(route_tag(router, flow(dom("intranet.corp.test"))), "re");
  EXPECT_EQ(route_tag(router, flow(sock("10.0.0.1:443"))), "corvanta");
  EXPECT_EQ(route_tag(router, flow(dom("a.example.org"))), "sfx");
  EXPECT_EQ(route_tag(router, flow(dom("host.example.org"))), "exact");
  // Rule-loop matches log the rule index, while index matches log the matched domain and whether
  // it was an exact or a suffix hit; unmatched flows log the default tag.
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                            "matched rule 7 for intranet.corp.test:443, outbound: re",
                            "no rule matched for 10.0.0.1:443, using default outbound: corvanta",
                            "matched domain a.example.org (suffix) for a.example.org:443, outbound: sfx",
                            "matched domain host.example.org (exact) for host.example.org:443, outbound: exact"}));
}

// Each test gets a freshly written database with four /8 entries: two country records whose codes
// differ in case, one record without a country, and one whose country is a string where a map is
// expected; addresses outside these blocks have no entry.
class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrently running test binaries from sharing one file.
    path_ = (std::filesystem::temp_directory_path() / fmt::format("router-geo-{}.mmdb", ::getpid())).string();
    namespace m = test::mmdb;
    ASSERT_TRUE(m::write(path_, {
                                    {0x01000000, 8, m::country("AU")},                    // 1.0.0.0/8
                                    {0x02000000, 8, m::country("fr")},                    // 2.0.0.0/8
                                    {0x03000000, 8, m::map({{"city", m::str("x")}})},     // no country
                                    {0x04000000, 8, m::map({{"country", m::str("x")}})},  // not a record
                                }));
    auto db = MaxMindDb::open(path_);
    // A fatal failure in SetUp skips the test body, so db_ is set whenever a body runs.
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
  }
  // TearDown runs after failed tests too, so the file is removed either way.
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
  std::shared_ptr<MaxMindDb> db_;
};

TEST_F(GeoTest, LookupCountryTexts) {
  struct Case {
    const char* ip;
    const char* result;
  };
  const Case cases[] = {
      {"1.2.3.4", "AU"},
      {"2.200.0.1", "fr"},
      {"3.0.0.1", "error: No country code for IP 3.0.0.1"},
      {"5.0.0.1", "error: IP 5.0.0.1 not found in database"},
  };
  for (const auto& c : cases) {
    auto r = db_->lookup_country(*IpAddress::parse(c.ip));
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.result) << c.ip;
  }
  auto decode = db_->lookup_country(*IpAddress::parse("4.0.0.1"));
  ASSERT_FALSE(decode);
  EXPECT_TRUE(decode.error().starts_with("Failed to decode country data: ")) << decode.error();
  // The database declares ip_version 4, so an IPv6 lookup fails in the lookup step instead of
  // reporting not found.
  auto v6 = db_->lookup_country(*IpAddress::parse("2001:db8::1"));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().starts_with("Failed to lookup IP 2001:db8::1: ")) << v6.error();
  EXPECT_EQ(geoip_country_code(*db_, *IpAddress::parse("1.1.1.1")), "AU");
  EXPECT_EQ(geoip_country_code(*db_, *IpAddress::parse("9.1.1.1")), std::nullopt);
  EXPECT_FALSE(MaxMindDb::open(path_ + ".absent"));
}

TEST_F(GeoTest, GeoIpRulesAndRuleSets) {
  Rule geo;
  geo.outbound = "geo";
  geo.geoip_countries = std::vector<std::string>{"FR", "au"};  // any ASCII case
  Rule ipset;
  ipset.outbound = "set-ip";
  ipset.rule_set = "cn-ip";
  ipset.ports = std::vector<std::uint16_t>{1};  // ignored: the rule set alone decides
  Rule domset;
  domset.outbound = "set-dom";
  domset.rule_set = "streaming";
  Rule missing;
  missing.outbound = "never";
  missing.rule_set = "absent";

  auto rsm = std::make_shared<RuleSetManager>();
  rsm->ip_sets->insert("cn-ip", std::make_shared<IpRuleSet>(IpRuleSet{"fr", db_}));
  auto trie = std::make_shared<DomainTrie>();
  // The trie maps domain suffixes to set names; a domain belongs to a set only when its longest
  // matching suffix names that set, which the not.video.test entry tests.
  trie->insert("video.test", "streaming");
  trie->insert("not.video.test", "other");
  rsm->domain_sets->insert("streaming", std::make_shared<DomainRuleSet>(DomainRuleSet{"streaming", trie}));

  auto mgr = manager_with({"corvanta", "geo", "set-ip", "set-dom", "never"});
  RouterExtras extras;
  extras.geoip = std::make_shared<GeoIpDatabase>(db_);
  extras.rule_set_manager = rsm;
  RouterImpl router({missing, ipset, domset, geo}, "corvanta", mgr, extras);
  struct Case {
    Address dest;
    const char* expected;
  };
  const Case cases[] = {
      {sock("2.1.1.1:443"), "set-ip"},  // rule set code "fr" matches exactly
      {sock("1.1.1.1:443"), "geo"},     // "AU" against "au": case does not matter for GeoIP rules
      {sock("3.1.1.1:443"), "corvanta"},
      {sock("9.9.9.9:443"), "corvanta"},
      {dom("cdn.video.test"), "set-dom"},
      {dom("a.not.video.test"), "corvanta"},  // longest suffix gives another code
      {dom("video.test.evil"), "corvanta"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_tag(router, flow(c.dest)), c.expected) << c.dest.to_string();

  // Without a GeoIP database the GeoIP rule cannot match; without a rule-set manager no set rule can.
  RouterImpl bare({ipset, domset, geo}, "corvanta", mgr);
  // The same rules without extras fall through to the default for an address and a domain that
  // matched in the router above.
  EXPECT_EQ(route_tag(bare, flow(sock("1.1.1.1:443"))), "corvanta");
  EXPECT_EQ(route_tag(bare, flow(dom("cdn.video.test"))), "corvanta");
}

TEST(DomainTrie, ExactAndLongestSuffixAtLabelBoundaries) {
  DomainTrie t;
  t.insert("example.com", "a");
  t.insert("b.example.com", "b");
  t.insert("example.com", "a2");  // replaces
  t.insert("com.", "dot");
  EXPECT_EQ(t.lookup_exact("example.com"), "a2");
  EXPECT_EQ(t.lookup_exact("x.example.com"), std::nullopt);
  EXPECT_EQ(t.lookup_exact("com"), std::nullopt);  // a node without a value
  EXPECT_EQ(t.lookup_suffix("x.example.com"), "a2");
  EXPECT_EQ(t.lookup_suffix("x.b.example.com"), "b");
  EXPECT_EQ(t.lookup_suffix("badexample.com"), std::nullopt);
  EXPECT_EQ(t.lookup_suffix("Example.com"), std::nullopt);  // case-sensitive
  EXPECT_EQ(t.lookup_suffix("example.com."), "dot");  // the trailing dot is an empty top label
  EXPECT_EQ(t.lookup_exact("example.com."), std::nullopt);
  // domain_has_suffix follows the trie's label rule, and a name counts as its own suffix; a
  // shorter name never has a longer suffix.
  EXPECT_TRUE(domain_has_suffix("a.example.com", "example.com"));
  EXPECT_TRUE(domain_has_suffix("example.com", "example.com"));
  EXPECT_FALSE(domain_has_suffix("badexample.com", "example.com"));
  EXPECT_FALSE(domain_has_suffix("com", "example.com"));
}

TEST(RouterResolve, ResolverOrSystem) {
  class FixedResolver final : public DnsResolver {
   public:
    // host is taken by value, so the string stays in the coroutine frame for as long as the
    // resolution runs.
    asio::awaitable<std::expected<std::vector<IpAddress>, CoreError>> resolve(std::string host) override {
      if (host == "fail.test") co_return std::unexpected(CoreError::dns_resolution_failed("nope"));
      co_return std::vector<IpAddress>{IpAddress::v4(192, 0, 2, 7)};
    }
  };
  RouterExtras extras;
  extras.dns_resolver = std::make_shared<FixedResolver>();
  // A configured resolver answers the lookup, and its error reaches the caller with its text
  // unchanged.
  RouterImpl with({}, "corvanta", manager_with({"corvanta"}), extras);
  auto a = run(with.resolve("any.test"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(0).to_string(), "192.0.2.7");
  auto f = run(with.resolve("fail.test"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "dns resolution failed: nope");

  RouterImpl system({}, "corvanta", manager_with({"corvanta"}));
  // Without a resolver an IP literal comes back as that single address; localhost depends on the
  // host's own resolver, so only a non-empty answer is checked.
  auto literal = run(system.resolve("203.0.113.9"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<IpAddress>{IpAddress::v4(203, 0, 113, 9)});
  auto local = run(system.resolve("localhost"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->empty());
}

}  // namespace
}  // namespace tarvelo::core
