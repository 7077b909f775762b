// The adapter's network configuration and clean-up against the recording runner, IP Helper and
// registry: the exact command lines, routes and registry values of each lookup outcome, the start
// that fails when the gateway server cannot be kept outside the tunnel, the clean-up that removes
// only this run's routes and waits for the firewall rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "log_capture.hpp"
#include "platform/dns_policy.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "tun/routing/nrpt.hpp"
#include "tun/routing/windows_network_setup.hpp"

namespace tarvelo::tun::routing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using testing::LogCapture;

// The prefix of every PowerShell command line the setup runs; the scripts below are matched
// against the runner's recorded lines verbatim.
const std::string kPs = "powershell -NoProfile -NonInteractive -Command ";
// The fallback for the adapter index, run only when IP Helper has no interface of that name.
const std::string kIndexScript = kPs + "(Get-NetAdapter -Name 'tarvelo-tun' -ErrorAction SilentlyContinue).InterfaceIndex";
// The fallback for the gateway: the next hop of the default route with the lowest route metric
// plus interface metric.
const std::string kGatewayScript = kPs +
                                   "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object {$_.RouteMetric + "
                                   "$_.InterfaceMetric} | Select-Object -First 1).NextHop";
// Run on a configuration thread when the registry write of the DNS rule fails.
const std::string kNrptFallback = kPs + "Add-DnsClientNrptRule -Namespace '.' -NameServers '127.0.0.1' -Comment 'tarvelo-tun'";
// Removes any earlier rule of the same name before adding it, so repeated starts do not stack
// rules.
const std::string kFirewallAdd = kPs +
                                 "Remove-NetFirewallRule -DisplayName 'tarvelo-tun Allow All' -ErrorAction SilentlyContinue; "
                                 "New-NetFirewallRule -DisplayName 'tarvelo-tun Allow All' -InterfaceAlias 'tarvelo-tun' "
                                 "-Direction Inbound -Action Allow -Profile Any -ErrorAction SilentlyContinue";
const std::string kFirewallRemove =
    kPs + "Remove-NetFirewallRule -DisplayName 'tarvelo-tun Allow All' -ErrorAction SilentlyContinue";
// The DNS steps every clean-up runs, even with nothing configured: drop the tagged policy rules,
// reset the adapter's DNS servers, clear the cache.
const std::string kDnsCleanup = kPs +
                                "Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object {$_.Comment -eq "
                                "'tarvelo-tun'} | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue; "
                                "Set-DnsClientServerAddress -InterfaceAlias 'tarvelo-tun' -ResetServerAddresses "
                                "-ErrorAction SilentlyContinue; Clear-DnsClientCache";
// What the threads of the configuration run, in no particular order.
const std::vector<std::string> kThreadLines = {
    kPs + "Disable-NetAdapterBinding -Name 'tarvelo-tun' -ComponentId ms_tcpip6 -ErrorAction SilentlyContinue",
    kFirewallAdd,
    "netsh interface ipv4 set interface tarvelo-tun dadtransmits=0 routerdiscovery=disabled weakhostsend=enabled "
    "weakhostrecv=enabled metric=1",
    "netsh interface ipv4 delete neighbors tarvelo-tun 198.18.0.2",
    "netsh interface ipv4 add neighbors tarvelo-tun 198.18.0.2 00-00-00-00-00-00",
    "netsh interface ip set dns tarvelo-tun static 127.0.0.1",
    "ipconfig /flushdns",
};

TunInboundConfig smart_config() {
  TunInboundConfig c;
  c.tag = "tarvelo-smart";
  c.interface_name = "tarvelo-tun";
  c.addresses = {*core::IpAddress::parse("198.18.0.1")};
  c.routes = {*core::IpNetwork::parse("0.0.0.0/1"), *core::IpNetwork::parse("128.0.0.0/1")};
  // The gateway server's own exclusion first, then direct-rule networks; the IPv6 one is passed over.
  c.route_exclude = {*core::IpNetwork::parse("203.0.113.7/32"), *core::IpNetwork::parse("10.20.0.0/16"),
                     *core::IpNetwork::parse("2001:db8::/32")};
  c.auto_route = true;
  return c;
}

// The set-up on recording fakes; the runner lines made on the test's own thread are kept apart.
struct Bed {
  std::shared_ptr<fakes::FakeIpHelper> ip = std::make_shared<fakes::FakeIpHelper>();
  std::shared_ptr<fakes::FakeSystemTools> tools = std::make_shared<fakes::FakeSystemTools>();
  std::shared_ptr<fakes::FakeRegistry> registry = std::make_shared<fakes::FakeRegistry>();
  WindowsNetworkSetup setup{ip, tools, registry, {std::chrono::milliseconds(5)}};
  // Shared between configuration, clean-up and the flush thread; read here only under state.mutex.
  RoutingState state;
  TunInboundConfig config = smart_config();
  LogCapture logs{"tarvelo_tun=debug"};

  // Guards own_lines and other_lines, which the runner hook fills from several threads.
  std::mutex mutex;
  std::vector<std::string> own_lines, other_lines;
  // Fixed at construction, on the test's thread, so lines run there are told apart from those of
  // configuration threads.
  const std::thread::id test_thread = std::this_thread::get_id();

  Bed() {
    // Each run the fake records is sorted by the thread it came from: the test thread's lines keep
    // their order and are compared exactly, the others only as a set.
    tools->on_run = [this](const fakes::FakeSystemTools::Call& call) {
      std::lock_guard lock(mutex);
      (std::this_thread::get_id() == test_thread ? own_lines : other_lines).push_back(call.line());
    };
  }
  // Members are destroyed after this body, so threads that still log or run commands must end
  // here, before LogCapture and the fakes go.
  ~Bed() {
    // Detached threads end before the fakes and the log capture go.
    if (threads_started_) wait_threads();
    {
      std::lock_guard lock(state.mutex);
      // Catches a flush stop flag left in state that configure() never noted, e.g. one set by a
      // second setup sharing this bed's state.
      note_flush_thread_locked();
    }
    // Every flush thread this bed's configurations started ends with its last line, whether or not
    // it had written its first one yet (on a busy machine it may not have). A thread of another
    // set-up on this bed's state is known by its first line.
    for (const auto& stop : flush_stops) stop->store(true);
    // Each noted flag owes one stop line, e.g. two configurations with an index owe two.
    if (!flush_stops.empty()) {
      wait_for("NUD flush thread stopped", flush_stops.size());
    } else if (logs.contains("NUD flush thread started")) {
      wait_for("NUD flush thread stopped", 1);
    }
  }

  // Polls the captured log every 5 ms until at least count lines contain needle, for up to 60 s,
  // then records a failure if they never came; a count of 0 returns at once.
  void wait_for(std::string_view needle, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (logs.matching(needle).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(logs.matching(needle).size(), count) << needle;
  }
  // The configuration's detached threads have done their runs.
  void wait_threads() {
    // The two background runs each successful configuration logs on completion; one of each is
    // enough for a single start.
    wait_for("IPv6 disabled on TUN interface (background)", 1);
    wait_for("Firewall rule configured (background)", 1);
  }

  // Only success sets the flag, since a failed start leaves no threads for the destructor to
  // await; the flush flag is noted at once, before a clean-up can take it out of state.
  std::expected<void, TunError> configure() {
    auto result = setup.configure_routing(state, config);
    threads_started_ = threads_started_ || result.has_value();
    std::lock_guard lock(state.mutex);
    note_flush_thread_locked();
    return result;
  }
  // The stop flag of the flush thread a configuration started, kept past the clean-up that takes it.
  void note_flush_thread_locked() {
    // Compared by pointer, so noting the same configuration twice keeps a single flag.
    if (state.nud_flush_stop && std::find(flush_stops.begin(), flush_stops.end(), state.nud_flush_stop) == flush_stops.end())
      flush_stops.push_back(state.nud_flush_stop);
  }
  std::vector<std::shared_ptr<std::atomic<bool>>> flush_stops;
  // Each clean-up removes the firewall rule on another thread; the running count is how many
  // removal lines must exist, so a second clean-up waits for a second line.
  void cleanup() {
    ++cleanups_;
    setup.cleanup_routing(state, config);
    wait_for("Firewall rule removed (background)", cleanups_);
  }
  // Returns and clears the lines, so each check sees only what ran since the previous take.
  std::vector<std::string> take_own() {
    std::lock_guard lock(mutex);
    return std::exchange(own_lines, {});
  }
  std::vector<std::string> take_other() {
    std::lock_guard lock(mutex);
    return std::exchange(other_lines, {});
  }
  // A copy, taken under the lock the setup writes the rows under.
  std::vector<AddedRoute> added() {
    std::lock_guard lock(state.mutex);
    return state.added_routes;
  }

 private:
  bool threads_started_ = false;
  std::size_t cleanups_ = 0;
};

// The rule's full path in the fake registry, under HKLM.
std::string rule_path() { return "HKLM\\" + nrpt::rule_key(); }

platform::Ipv4Route default_route(platform::Ipv4 gw, std::uint32_t metric) {
  return {{0, 0, 0, 0}, 0, gw, 3, metric};
}

// One case per lookup outcome: the adapter index from IP Helper, PowerShell or neither, and the
// gateway from IP Helper or PowerShell. With an index the tunnel routes go through
// CreateIpForwardEntry2 (forward_calls); without one they go through route ADD with no interface.
TEST(ConfigureRouting, CommandsRoutesAndRegistryForEachLookupOutcome) {
  struct Case {
    std::string name;
    bool index_from_ip_helper;
    std::string index_output;  // PowerShell's Get-NetAdapter output
    bool gateway_from_ip_helper;
    std::string gateway_output;  // PowerShell's Get-NetRoute output
    std::vector<std::string> own_lines;
    std::vector<std::string> forward_calls;
    std::string lookups_line;
  };
  const std::vector<Case> cases = {
      {"index and gateway from IP Helper", true, "", true, "",
       {"route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
        "route ADD 10.20.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1",
        "netsh interface ip set address tarvelo-tun static 198.18.0.1 255.255.255.252", "ipconfig /flushdns"},
       {"create 0.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0", "create 128.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0"},
       "API lookups: if_index=Some(12), gateway=Some(\"192.168.1.1\")"},
      {"index from PowerShell, gateway from its fallback", false, "12\r\n", false, "  192.168.1.1\r\n",
       {kIndexScript, kGatewayScript, "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
        "route ADD 10.20.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1",
        "netsh interface ip set address tarvelo-tun static 198.18.0.1 255.255.255.252", "ipconfig /flushdns"},
       {"create 0.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0", "create 128.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0"},
       "API lookups: if_index=Some(12), gateway=Some(\"192.168.1.1\")"},
      {"no index", false, "", true, "",
       {kIndexScript, "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
        "route ADD 10.20.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1",
        "netsh interface ip set address tarvelo-tun static 198.18.0.1 255.255.255.252",
        "route ADD 0.0.0.0 MASK 128.0.0.0 198.18.0.2 METRIC 1", "route ADD 128.0.0.0 MASK 128.0.0.0 198.18.0.2 METRIC 1",
        "ipconfig /flushdns"},
       {},
       "API lookups: if_index=None, gateway=Some(\"192.168.1.1\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    // Without this entry the fake has no adapter of that name, so the PowerShell index script
    // runs.
    if (c.index_from_ip_helper) bed.ip->interfaces["tarvelo-tun"] = 12;
    // Scripted in every case but recorded only when IP Helper fails: output of 12 with CRLF parses
    // to index 12, and empty output to no index.
    bed.tools->script(kIndexScript, {0, c.index_output, ""});
    // A route to a direct-rule network through another LAN gateway; it is not a default route, and
    // later it must still be there untouched.
    bed.ip->routes.push_back({{10, 20, 0, 0}, 16, platform::Ipv4{192, 168, 1, 254}, 3, 0});  // the LAN's own
    if (c.gateway_from_ip_helper) {
      // Two default routes, metric 25 via .9 and metric 10 via .1; the lower metric wins, so
      // exclusions go via 192.168.1.1.
      bed.ip->routes.push_back(default_route({192, 168, 1, 9}, 25));
      bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 10));
    }
    bed.tools->script(kGatewayScript, {0, c.gateway_output, ""});

    ASSERT_TRUE(bed.configure().has_value());
    bed.wait_threads();
    EXPECT_THAT(bed.take_own(), ElementsAreArray(c.own_lines));
    // Lines of the configuration threads, compared as a set since their order varies.
    EXPECT_THAT(bed.take_other(), UnorderedElementsAreArray(kThreadLines));
    EXPECT_THAT(bed.ip->forward_calls, ElementsAreArray(c.forward_calls));
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: " + c.lookups_line));
    // 2+3 counts configured routes and exclusions, including the IPv6 exclusion even though it is
    // passed over.
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: Routes configured (2+3 entries)"));
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: TUN IP configured: 198.18.0.1/30"));
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: Parallel config completed"));
    EXPECT_TRUE(bed.logs.contains("INFO tarvelo_tun::routing::windows: Windows routing configured in "));

    // The DNS policy rule, value by value.
    auto values = bed.registry->values(rule_path());
    ASSERT_TRUE(values.has_value());
    using platform::RegistryValue;
    // Name is a multi-string list holding '.', written in UTF-16: the dot, its terminator and the
    // list terminator make 6 bytes.
    EXPECT_THAT(*values, ElementsAre(std::pair{std::string("Name"), RegistryValue{platform::kRegMultiSz, std::string(".\0\0\0\0\0", 6)}},
                                     std::pair{std::string("GenericDNSServers"), RegistryValue::string("127.0.0.1")},
                                     std::pair{std::string("Comment"), RegistryValue::string("tarvelo-tun")},
                                     std::pair{std::string("ConfigOptions"), RegistryValue::dword(8)},
                                     std::pair{std::string("Version"), RegistryValue::dword(2)}));
    EXPECT_EQ((*values)[1].second.data.size(), 20u);
    EXPECT_EQ((*values)[2].second.data.size(), 24u);
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: NRPT rule added via registry"));

    // The rows this run added, for the clean-up.
    std::vector<AddedRoute> expected = {{{203, 0, 113, 7}, 32, {192, 168, 1, 1}, std::nullopt, false},
                                        {{10, 20, 0, 0}, 16, {192, 168, 1, 1}, std::nullopt, false}};
    // Tunnel rows carry interface 12 only when IP Helper created them; rows from route ADD (the
    // no-index case) carry none, and exclusion rows never do.
    const std::optional<std::uint32_t> index = c.forward_calls.empty() ? std::nullopt : std::optional<std::uint32_t>(12);
    // Fields: network, prefix length, gateway, interface, and whether the route goes into the
    // adapter.
    expected.push_back({{0, 0, 0, 0}, 1, {198, 18, 0, 2}, index, true});
    expected.push_back({{128, 0, 0, 0}, 1, {198, 18, 0, 2}, index, true});
    EXPECT_EQ(bed.added(), expected);
    {
      std::lock_guard lock(bed.state.mutex);
      // A neighbour-cache flush thread is started only when the index is known.
      EXPECT_EQ(bed.state.nud_flush_stop != nullptr, index.has_value());
    }
    {
      std::lock_guard lock(bed.ip->mutex);  // the flush thread adds to it
      // The flush thread flushes only interface 12, and it flushes at least once when it runs.
      EXPECT_EQ(bed.ip->flushed.empty(), !index.has_value());
      EXPECT_TRUE(std::all_of(bed.ip->flushed.begin(), bed.ip->flushed.end(), [](auto i) { return i == 12u; }));
    }
    EXPECT_EQ(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: Initial NUD flush completed for if_index=12"),
              index.has_value());

    // The clean-up deletes exactly those rows, each through its gateway (and interface).
    bed.cleanup();
    std::vector<std::string> cleanup_lines;
    // A deletion names the interface exactly when the route was created with one.
    const std::string via_if = index ? " IF 12" : "";
    // Tunnel routes are deleted before the exclusions, the reverse of the adding order, and the
    // DNS steps follow.
    cleanup_lines.push_back("route DELETE 0.0.0.0 MASK 128.0.0.0 198.18.0.2" + via_if);
    cleanup_lines.push_back("route DELETE 128.0.0.0 MASK 128.0.0.0 198.18.0.2" + via_if);
    cleanup_lines.push_back("route DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1");
    cleanup_lines.push_back("route DELETE 10.20.0.0 MASK 255.255.0.0 192.168.1.1");
    cleanup_lines.push_back(kDnsCleanup);
    EXPECT_THAT(bed.take_own(), ElementsAreArray(cleanup_lines));
    // The firewall removal is the clean-up's only command off the test thread.
    EXPECT_THAT(bed.take_other(), ElementsAre(kFirewallRemove));
    if (index) {
      // The two entries after the two creations are the deletions, matching the created rows field
      // for field.
      EXPECT_THAT(std::vector(bed.ip->forward_calls.begin() + 2, bed.ip->forward_calls.end()),
                  ElementsAre("delete 0.0.0.0/1 via 198.18.0.2 if 12 -> 0", "delete 128.0.0.0/1 via 198.18.0.2 if 12 -> 0"));
      EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: DeleteIpForwardEntry2: 0.0.0.0/1 if_index=12"));
    }
    EXPECT_FALSE(bed.registry->has_key(rule_path()));
    // The parent policy key stays; only the rule beneath it goes.
    EXPECT_TRUE(bed.registry->has_key("HKLM\\" + std::string(platform::kDnsPolicyConfigKey)));
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows::nrpt: NRPT registry key deleted"));
    EXPECT_TRUE(bed.logs.contains("DEBUG tarvelo_tun::routing::windows: DNS cleanup completed (PowerShell + registry)"));
    EXPECT_TRUE(bed.added().empty());
    // With an index the flag's thread must report its stop; without one a count of 0 waits for
    // nothing.
    bed.wait_for("NUD flush thread stopped", index ? 1 : 0);
    // The LAN's own route to a direct-rule network was never this run's.
    EXPECT_EQ(bed.ip->routes.front(), (platform::Ipv4Route{{10, 20, 0, 0}, 16, platform::Ipv4{192, 168, 1, 254}, 3, 0}));

    // A second clean-up finds no rows and no flag, and runs the DNS steps again.
    bed.cleanup();
    // The first clean-up took the rows and the flag, so only the DNS command runs again.
    EXPECT_THAT(bed.take_own(), ElementsAre(kDnsCleanup));
  }
}

// IPv6 routes, exclusions and addresses give no command and no warning, and every command run is
// preceded by its own 'Running' debug line.
TEST(ConfigureRouting, EveryRunIsLoggedAndIpv6EntriesArePassedOverSilently) {
  Bed bed;
  bed.ip->interfaces["tarvelo-tun"] = 12;
  bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 0));
  // Counted in the 3+3 below next to the two IPv4 routes.
  bed.config.routes.push_back(*core::IpNetwork::parse("::/1"));
  // With only an IPv6 address nothing is set, so there is no 'set address' line and no 'TUN IP
  // configured' log.
  bed.config.addresses = {*core::IpAddress::parse("fd00::1")};
  ASSERT_TRUE(bed.configure().has_value());
  bed.cleanup();
  for (const auto& line : bed.tools->lines()) {
    EXPECT_EQ(line.find("2001:db8"), std::string::npos) << line;
    EXPECT_EQ(line.find("::/1"), std::string::npos) << line;
    EXPECT_EQ(line.find("set address"), std::string::npos) << line;
  }
  EXPECT_TRUE(bed.logs.contains("Routes configured (3+3 entries)"));
  EXPECT_FALSE(bed.logs.contains("TUN IP configured"));
  // One 'Running' line per recorded command, across both configuration and clean-up.
  EXPECT_EQ(bed.logs.matching("DEBUG tarvelo_tun::routing::windows: Running ").size(), bed.tools->lines().size());
  EXPECT_EQ(bed.logs.matching("WARN").size(), 0u);
}

// Each failed step is logged and replaced or skipped, and the start still succeeds.
TEST(ConfigureRouting, FailuresOfSingleStepsAreLoggedAndPassedOver) {
  Bed bed;
  bed.ip->interfaces["tarvelo-tun"] = 12;
  bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 0));
  // IP Helper refuses route creation, so both tunnel routes fall back to route ADD with IF 12.
  bed.ip->create_forward_error = platform::kErrorAccessDenied;
  // Scripts are keyed by the start of a line; the failing set address is followed by an add
  // address with the same address and mask.
  bed.tools->script("netsh interface ip set address", {1, "", "The filename, directory name, or volume label syntax is incorrect."});
  // This exclusion fails, so it is not recorded as added and the clean-up must not delete it.
  bed.tools->script("route ADD 10.20.0.0", {1, "", "The route addition failed: The object already exists."});
  // Refusing one value fails the registry path; the half rule is deleted and the PowerShell
  // command adds the rule instead.
  bed.registry->set_value_errors["GenericDNSServers"] = platform::kErrorAccessDenied;
  ASSERT_TRUE(bed.configure().has_value());
  bed.wait_threads();
  const auto own = bed.take_own();
  EXPECT_THAT(own, ElementsAre("route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
                               "route ADD 10.20.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1",
                               "netsh interface ip set address tarvelo-tun static 198.18.0.1 255.255.255.252",
                               "netsh interface ip add address tarvelo-tun 198.18.0.1 255.255.255.252",
                               "route ADD 0.0.0.0 MASK 128.0.0.0 198.18.0.2 METRIC 1 IF 12",
                               "route ADD 128.0.0.0 MASK 128.0.0.0 198.18.0.2 METRIC 1 IF 12", "ipconfig /flushdns"));
  EXPECT_TRUE(bed.logs.contains("WARN tarvelo_tun::routing::windows: CreateIpForwardEntry2: 0.0.0.0/1 failed: error code 5 (0x00000005)"));
  // After the add address fallback, the address still counts as configured.
  EXPECT_TRUE(bed.logs.contains("TUN IP configured: 198.18.0.1/30"));
  // The refused value write leaves no half rule behind, and the PowerShell fallback writes the rule.
  auto other = bed.take_other();
  EXPECT_NE(std::find(other.begin(), other.end(), kNrptFallback), other.end());
  EXPECT_FALSE(bed.registry->has_key(rule_path()));
  EXPECT_TRUE(bed.logs.contains("WARN tarvelo_tun::routing::windows: NRPT registry write failed, falling back to PowerShell"));
  // The direct-rule network that was not added is not this run's to delete.
  bed.cleanup();
  for (const auto& line : bed.take_own()) EXPECT_EQ(line.find("DELETE 10.20.0.0"), std::string::npos);
}

// Exclusions are added before any route into the adapter. The gateway server's own /32 must be
// added via the gateway or already be there; otherwise the start fails and leaves nothing
// configured. Other exclusions without a gateway only cause a warning.
TEST(ConfigureRouting, ExclusionsComeFirstAndTheGatewayServerMustStayOutsideTheTunnel) {
  struct Case {
    std::string name;
    bool gateway;                        // a default route exists
    bool server_add_fails;               // "route ADD" for the server's /32 fails
    bool server_route_present;           // ... because that route exists already
    std::vector<std::string> exclusions; // route_exclude
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"no default gateway", false, false, false, {"203.0.113.7/32", "10.20.0.0/16"},
       "Routing error: the gateway server's route 203.0.113.7/32 cannot be kept outside the tunnel: no default gateway"},
      {"the server's route cannot be added", true, true, false, {"203.0.113.7/32", "10.20.0.0/16"},
       "Routing error: the gateway server's route 203.0.113.7/32 cannot be kept outside the tunnel: it could not be added "
       "via 192.168.1.1"},
      {"the server's route exists already", true, true, true, {"203.0.113.7/32"}, std::nullopt},
      {"an IPv6 server needs no IPv4 route", false, false, false, {"2001:db8::7/32"}, std::nullopt},
      {"nothing to exclude", false, false, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.ip->interfaces["tarvelo-tun"] = 12;
    if (c.gateway) bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 0));
    // A route to the server through the same gateway the setup would use, present before the
    // start.
    if (c.server_route_present) bed.ip->routes.push_back({{203, 0, 113, 7}, 32, platform::Ipv4{192, 168, 1, 1}, 3, 0});
    if (c.server_add_fails) bed.tools->script("route ADD 203.0.113.7", {1, "", "The route addition failed: The object already exists."});
    bed.config.route_exclude.clear();
    for (const auto& e : c.exclusions) bed.config.route_exclude.push_back(*core::IpNetwork::parse(e));
    // No route into the adapter may exist while an exclusion is being added.
    std::size_t adapter_routes_at_exclusion = 0;
    bed.tools->on_run = [&, previous = bed.tools->on_run](const fakes::FakeSystemTools::Call& call) {
      previous(call);
      if (call.program == "route" && call.args[0] == "ADD" && call.args[4] != "198.18.0.2") {
        std::lock_guard lock(bed.ip->mutex);
        adapter_routes_at_exclusion += static_cast<std::size_t>(std::count_if(
            bed.ip->routes.begin(), bed.ip->routes.end(), [](const auto& r) { return r.if_index == 12u; }));
      }
    };
    // The PowerShell gateway fallback is scripted to print nothing, so it finds no gateway either.
    if (c.exclusions.empty() || !c.gateway)
      bed.tools->script(kGatewayScript, {0, "", ""});

    auto result = bed.configure();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // The message names the server's /32 and the reason, e.g. no default gateway.
      EXPECT_EQ(result.error().to_string(), *c.error);
      // Nothing of the configuration is left: no route, no address, no threads, no DNS rule.
      for (const auto& line : bed.tools->lines()) {
        // No netsh line means the address and interface settings were never applied, and no
        // Firewall line means no configuration thread ran.
        EXPECT_EQ(line.find("netsh"), std::string::npos) << line;
        EXPECT_EQ(line.find("Firewall"), std::string::npos) << line;
      }
      EXPECT_TRUE(bed.ip->forward_calls.empty());
      EXPECT_TRUE(bed.added().empty());
      EXPECT_FALSE(bed.registry->has_key(rule_path()));
      std::lock_guard lock(bed.state.mutex);
      // State keeps no flush flag and no joinable firewall thread.
      EXPECT_EQ(bed.state.nud_flush_stop, nullptr);
      EXPECT_FALSE(bed.state.firewall_rule_thread.joinable());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // Zero means every exclusion was added while no adapter route existed.
    EXPECT_EQ(adapter_routes_at_exclusion, 0u);
    // The two tunnel routes are the only IP Helper calls.
    EXPECT_EQ(bed.ip->forward_calls.size(), 2u);
    if (!c.gateway) {
      // The warning counts all exclusions, e.g. 1 for the single IPv6 one.
      EXPECT_TRUE(bed.logs.contains(fmt::format("WARN tarvelo_tun::routing::windows: No default gateway found; {} "
                                                "route_exclude entries will NOT be routed directly",
                                                c.exclusions.size())));
    }
    // A route that was there before is not this run's.
    for (const auto& row : bed.added()) EXPECT_TRUE(row.into_adapter);
    // cleanup() waits for its firewall removal to be logged, which must happen before the bed's
    // destructor runs.
    bed.cleanup();
  }
}

// The excluded routes outlive a killed run (those into the adapter go with it): each is in the
// journal from the moment it is in place, the clean-up empties the journal, and the next start
// deletes what a run that never got to its clean-up left there.
TEST(RouteJournal, ExcludedRoutesOfARunThatDiedAreDeletedAtTheNextStart) {
  // A per-process folder, so parallel runs do not share a journal file.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("route-journal-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto journal = folder / kRouteJournalName;
  // One 'network/prefix via gateway' line per exclusion; routes into the adapter are left out.
  const std::string kLines = "203.0.113.7/32 via 192.168.1.1\n10.20.0.0/16 via 192.168.1.1\n";
  const std::vector<std::string> kDeletes = {"route DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1",
                                             "route DELETE 10.20.0.0 MASK 255.255.0.0 192.168.1.1"};
  auto read = [&] {
    std::ifstream in(journal);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    Bed bed;
    // The journal path is given as an option; the bed's own setup is built with the delay alone,
    // so this second setup is used.
    WindowsNetworkSetupOptions options{std::chrono::milliseconds(5), journal};
    WindowsNetworkSetup setup{bed.ip, bed.tools, bed.registry, options};
    bed.ip->interfaces["tarvelo-tun"] = 12;
    bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 0));
    ASSERT_TRUE(setup.configure_routing(bed.state, bed.config).has_value());
    EXPECT_EQ(read(), kLines) << "only the routes outside the adapter, each once";
    // Only the owner read and write bits are set.
    EXPECT_EQ(std::filesystem::status(journal).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The run dies here: the next start deletes what the journal lists, and the journal.
    fakes::FakeSystemTools tools;
    // Deletes each listed route through its gateway, then removes the journal.
    cleanup_stale_routes(tools, journal);
    EXPECT_EQ(tools.lines(), kDeletes);
    EXPECT_FALSE(std::filesystem::exists(journal));

    // A run that gets to its clean-up leaves no journal; a start then has nothing to do.
    ASSERT_TRUE(setup.configure_routing(bed.state, bed.config).has_value());
    // The clean-up deletes the journal along with the routes.
    setup.cleanup_routing(bed.state, bed.config);
    EXPECT_FALSE(std::filesystem::exists(journal));
    fakes::FakeSystemTools after;
    cleanup_stale_routes(after, journal);
    EXPECT_TRUE(after.lines().empty());
    // This setup's threads are awaited here by hand; two configurations ran, so two IPv6 runs are
    // awaited.
    bed.wait_for("Firewall rule removed (background)", 1);
    bed.wait_for("IPv6 disabled on TUN interface (background)", 2);
  }
  // A line cut by the kill, or not a route at all, is passed over.
  {
    // Only the first line is whole and valid: the /99 prefix is out of range, the third line is no
    // route, and the last is cut off inside its gateway.
    std::ofstream(journal) << "203.0.113.7/32 via 192.168.1.1\n10.20.0.0/99 via 192.168.1.1\nrm -rf /\n10.30.0.0/16 via 192.1";
    fakes::FakeSystemTools tools;
    cleanup_stale_routes(tools, journal);
    // The valid line is still deleted, and the journal is removed anyway.
    EXPECT_EQ(tools.lines(), std::vector<std::string>{kDeletes[0]});
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
  std::filesystem::remove_all(folder);
}

// If the clean-up removed the firewall rule before the configuration thread added it, the later
// add would leave the rule behind.
TEST(CleanupRouting, WaitsForTheFirewallRuleBeforeRemovingIt) {
  Bed bed;
  bed.ip->interfaces["tarvelo-tun"] = 12;
  bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 0));
  // The firewall rule's run is slow: it ends only when the test lets it.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // Holds the configuration thread that runs the firewall command until the gate opens, then
  // records a marker line for the order check.
  bed.tools->on_run = [&, previous = bed.tools->on_run](const fakes::FakeSystemTools::Call& call) {
    previous(call);
    if (call.line() == kFirewallAdd) {
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return open; });
      // mark records the marker as a line starting with '# '.
      bed.tools->mark("firewall rule added");
    }
  };
  ASSERT_TRUE(bed.configure().has_value());
  // Runs on its own thread, since it must be free to block until the firewall thread is done.
  std::thread cleanup([&] { bed.setup.cleanup_routing(bed.state, bed.config); });
  // The clean-up has begun before the gate opens.
  bed.wait_for("Cleaning up Windows routing for tarvelo-tun", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a removal that does not wait
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  // join returns only once the gate is open; a clean-up that never returned would hang here.
  cleanup.join();
  bed.wait_for("Firewall rule removed (background)", 1);
  const auto lines = bed.tools->lines();
  const auto added = std::find(lines.begin(), lines.end(), "# firewall rule added");
  const auto removed = std::find(lines.begin(), lines.end(), kFirewallRemove);
  ASSERT_NE(added, lines.end());
  ASSERT_NE(removed, lines.end());
  // Iterators into the same vector compare by position, so the marker must come before the
  // removal.
  EXPECT_LT(added, removed);
}

// adapter_closed only drops the adapter's DNS servers through the fake: no command, route or
// registry call.
TEST(AdapterClosed, TheAdaptersDnsServersGoWithItAndNothingElseIsRun) {
  Bed bed;
  bed.setup.adapter_closed(bed.config);
  EXPECT_EQ(bed.tools->removed_adapters(), std::vector<std::string>{"tarvelo-tun"});
  EXPECT_TRUE(bed.tools->calls().empty());
  EXPECT_TRUE(bed.ip->forward_calls.empty());
  EXPECT_TRUE(bed.ip->routes.empty());
  EXPECT_TRUE(bed.registry->calls().empty());
}

// With nothing configured, each clean-up still runs the DNS command once; a launch failure and a
// failing exit are each logged as a warning.
TEST(CleanupRouting, WithoutConfigurationOnlyTheDnsStepsRun) {
  Bed bed;
  // The start failure is keyed by the beginning of the DNS command.
  bed.tools->script_start_failure(kPs + "Get-DnsClientNrptRule", "The system cannot find the file specified.");
  bed.cleanup();
  EXPECT_THAT(bed.take_own(), ElementsAre(kDnsCleanup));
  EXPECT_TRUE(bed.logs.contains(
      "WARN tarvelo_tun::routing::windows: DNS cleanup PowerShell failed to launch: The system cannot find the file specified."));
  EXPECT_FALSE(bed.logs.contains("NRPT registry key deleted"));  // there was none
  // The exit code is logged in hex and stderr is trimmed, so '  crashed ' with CRLF logs as
  // 'crashed'.
  bed.tools->script(kPs + "Get-DnsClientNrptRule", {0xc0000005u, "", "  crashed \r\n"});
  bed.cleanup();
  EXPECT_TRUE(bed.logs.contains("WARN tarvelo_tun::routing::windows: DNS cleanup PowerShell exit=exit code: 0xc0000005: crashed"));
}

// A thread the configuration waits for, or the neighbour-cache flush thread, that the system cannot
// start fails the start like the other failures: what the configuration had put in place (routes,
// the journal, DNS settings and rule, firewall rule) is taken away again, and no exception escapes.
TEST(ConfigureRouting, AThreadThatCannotBeStartedFailsTheStartAndUndoesWhatWasDone) {
  // A per-process folder for this case's journal.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("thread-fault-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto journal = folder / kRouteJournalName;
  // The same for every failing thread: the setup lines, then the undo; no route ADD into the
  // adapter, since IP Helper creates those, and no ipconfig /flushdns on the test thread.
  const std::vector<std::string> kOwnLines = {
      "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route ADD 10.20.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1",
      "netsh interface ip set address tarvelo-tun static 198.18.0.1 255.255.255.252",
      // The undoing, as the clean-up does it.
      "route DELETE 0.0.0.0 MASK 128.0.0.0 198.18.0.2 IF 12",
      "route DELETE 128.0.0.0 MASK 128.0.0.0 198.18.0.2 IF 12",
      "route DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1",
      "route DELETE 10.20.0.0 MASK 255.255.0.0 192.168.1.1",
      kDnsCleanup,
  };
  struct Case {
    std::string thread;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tun-harden", "failed to spawn the tun-harden thread"},
      {"tun-neighbour", "failed to spawn the tun-neighbour thread"},
      {"tun-dns", "failed to spawn the tun-dns thread"},
      {"nud-flush", "failed to spawn NUD flush thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    Bed bed;
    bed.ip->interfaces["tarvelo-tun"] = 12;
    bed.ip->routes.push_back(default_route({192, 168, 1, 1}, 0));
    WindowsNetworkSetupOptions options{std::chrono::milliseconds(5), journal};
    // Called with each thread's name before it starts, and throws as std::thread does when the
    // system lacks resources.
    options.before_thread_start = [&c](std::string_view name) {
      if (name == c.thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    WindowsNetworkSetup setup{bed.ip, bed.tools, bed.registry, options};
    std::expected<void, TunError> result;
    // The thrown system_error must come back as an error result, not as an exception.
    EXPECT_NO_THROW(result = setup.configure_routing(bed.state, bed.config));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Routing error: " + c.reason);
    EXPECT_TRUE(bed.logs.contains("WARN tarvelo_tun::routing::windows: Windows routing for tarvelo-tun not configured: " +
                                  c.reason));
    EXPECT_THAT(bed.take_own(), ElementsAreArray(kOwnLines));
    // Both tunnel routes were created before the failing thread, and both are deleted in the undo.
    EXPECT_THAT(bed.ip->forward_calls,
                ElementsAre("create 0.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0",
                            "create 128.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0",
                            "delete 0.0.0.0/1 via 198.18.0.2 if 12 -> 0", "delete 128.0.0.0/1 via 198.18.0.2 if 12 -> 0"));
    // The rule, the rows and the journal are all gone.
    EXPECT_FALSE(bed.registry->has_key(rule_path()));
    EXPECT_TRUE(bed.added().empty());
    EXPECT_FALSE(std::filesystem::exists(journal));
    {
      std::lock_guard lock(bed.state.mutex);
      EXPECT_EQ(bed.state.nud_flush_stop, nullptr);
      EXPECT_FALSE(bed.state.firewall_rule_thread.joinable());
    }
    // The firewall rule went after it had come; no flush thread runs.
    bed.wait_for("Firewall rule removed (background)", 1);
    bed.wait_for("IPv6 disabled on TUN interface (background)", 1);
    const auto lines = bed.tools->lines();
    const auto added = std::find(lines.begin(), lines.end(), kFirewallAdd);
    const auto removed = std::find(lines.begin(), lines.end(), kFirewallRemove);
    ASSERT_NE(added, lines.end());
    ASSERT_NE(removed, lines.end());
    EXPECT_LT(added, removed);
    // In the nud-flush case the hook throws before that thread starts, so its start line is never
    // logged.
    EXPECT_FALSE(bed.logs.contains("NUD flush thread started"));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvelo::tun::routing
