// Route and command helpers against the recording runner and IP Helper: text forms, the lookups
// with their PowerShell fallbacks, the route and netsh runs with their exact argument lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "tun/routing/helpers.hpp"

namespace tarvelo::tun::routing {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

// Both helpers dereference the parse result unchecked, so each literal passed to them must parse.
core::IpNetwork net(std::string_view text) { return *core::IpNetwork::parse(text); }
core::IpAddress ip(std::string_view text) { return *core::IpAddress::parse(text); }

// Scripted fake responses are matched on the start of the command line, as the later "route ADD"
// and "netsh" scripts show, so this prefix covers every PowerShell run below.
const std::string kPs = "powershell -NoProfile -NonInteractive -Command ";

TEST(RouteText, SplitMaskAndNextHop) {
  struct Split {
    std::string network;
    std::optional<std::pair<std::string, int>> parts;
    std::string mask;
  };
  const std::vector<Split> splits = {
      {"0.0.0.0/1", std::pair{"0.0.0.0", 1}, "128.0.0.0"},
      {"128.0.0.0/1", std::pair{"128.0.0.0", 1}, "128.0.0.0"},
      {"203.0.113.7/32", std::pair{"203.0.113.7", 32}, "255.255.255.255"},
      {"10.20.0.0/16", std::pair{"10.20.0.0", 16}, "255.255.0.0"},
      {"0.0.0.0/0", std::pair{"0.0.0.0", 0}, "0.0.0.0"},
      {"2001:db8::/32", std::nullopt, ""},
      {"::/0", std::nullopt, ""},
  };
  for (const auto& s : splits) {
    auto parts = split_route(net(s.network));
    ASSERT_EQ(parts.has_value(), s.parts.has_value()) << s.network;
    if (!parts) continue;
    EXPECT_EQ(parts->address, s.parts->first) << s.network;
    EXPECT_EQ(parts->prefix_len, s.parts->second) << s.network;
    EXPECT_EQ(prefix_mask(parts->prefix_len), s.mask) << s.network;
  }
  EXPECT_EQ(prefix_mask(24), "255.255.255.0");
  EXPECT_EQ(prefix_mask(33), "255.255.255.255");

  struct Hop {
    std::vector<core::IpAddress> addresses;
    std::string next_hop;
  };
  const std::vector<Hop> hops = {
      {{ip("198.18.0.1")}, "198.18.0.2"},
      {{ip("10.0.0.255")}, "10.0.0.0"},
      {{}, "198.18.0.2"},
      {{ip("fd00::1"), ip("10.0.0.1")}, "198.18.0.2"},
  };
  for (const auto& h : hops) EXPECT_EQ(platform::format_ipv4(tun_next_hop(h.addresses)), h.next_hop);
}

// ps_quote wraps a value in single quotes and doubles every single quote, including the
// typographic single quotes that also end a literal. Injected statements therefore stay part of
// one string, and an empty value becomes ''.
TEST(RouteText, PowerShellQuotingAndDebugForms) {
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"tarvelo-tun", "'tarvelo-tun'"},
      {"it's", "'it''s'"},
      {"'; Remove-Item C:\\ -Recurse; '", "'''; Remove-Item C:\\ -Recurse; '''"},
      {"a\u2019b\u2018c", "'a\u2019\u2019b\u2018\u2018c'"},  // typographic quotes end a literal too
      {"\u201a\u201b", "'\u201a\u201a\u201b\u201b'"},
      {"", "''"},
  };
  for (const auto& [value, literal] : quoted) EXPECT_EQ(ps_quote(value), literal) << value;

  // Lists render with escaped quotes and backslashes, optionals as Some or None, and large exit
  // codes in hex. clean_output trims surrounding whitespace and replaces invalid UTF-8 with
  // U+FFFD.
  EXPECT_EQ(debug_list({"interface", "a \"b\"\\"}), R"(["interface", "a \"b\"\\"])");
  EXPECT_EQ(debug_optional(12), "Some(12)");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(exit_status(1), "exit code: 1");
  EXPECT_EQ(exit_status(0xc0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(debug_duration(std::chrono::milliseconds(2500)), "2.5s");
  EXPECT_EQ(debug_duration(std::chrono::microseconds(150)), "150µs");
  EXPECT_EQ(clean_output(" \r\n 12\r\n"), "12");
  EXPECT_EQ(clean_output("a\xff"), "a\uFFFD");
}

// IP Helper is tried first, and PowerShell runs only when the adapter is unknown there. The
// trimmed output must parse as an unsigned 32-bit number, so a leading plus passes, but
// 4294967296, -1, text, empty output and a start failure give nothing.
TEST(Lookups, InterfaceIndexThroughIpHelperOrPowerShell) {
  struct Case {
    bool known_to_ip_helper;
    std::optional<std::string> powershell;  // its output; none: it cannot be started
    std::optional<std::uint32_t> index;
  };
  const std::vector<Case> cases = {
      {true, "99", 12},  // IP Helper answers; PowerShell is not run
      {false, "12\r\n", 12},
      {false, "+12", 12},
      {false, "tarvelo", std::nullopt},
      {false, "", std::nullopt},
      {false, "4294967296", std::nullopt},
      {false, "-1", std::nullopt},
      {false, std::nullopt, std::nullopt},
  };
  const std::string script = kPs + "(Get-NetAdapter -Name 'tarvelo-tun' -ErrorAction SilentlyContinue).InterfaceIndex";
  for (const auto& c : cases) {
    fakes::FakeIpHelper ipx;
    fakes::FakeSystemTools tools;
    if (c.known_to_ip_helper) ipx.interfaces["tarvelo-tun"] = 12;
    if (c.powershell) {
      // Exit code 1 with a parsable stdout still yields the index.
      tools.script(kPs, {1, *c.powershell, "ignored"});  // the exit code is not looked at
    } else {
      tools.script_start_failure(kPs, "The system cannot find the file specified.");
    }
    LogCapture logs("tarvelo_tun=debug");
    EXPECT_EQ(get_interface_index(ipx, tools, "tarvelo-tun"), c.index);
    if (c.known_to_ip_helper) {
      EXPECT_TRUE(tools.lines().empty());
      EXPECT_FALSE(logs.contains("falling back"));
    } else {
      EXPECT_THAT(tools.lines(), ElementsAre(script));
      // Exactly one fallback warning per lookup, whether or not PowerShell produced an index.
      EXPECT_EQ(logs.matching("WARN").size(), 1u);
      EXPECT_TRUE(logs.contains("WARN tarvelo_tun::routing::windows: Win32 API get_interface_index failed, falling back to PowerShell"));
    }
  }
}

TEST(Lookups, DefaultGatewayThroughIpHelper) {
  using platform::Ipv4Route;
  using R = std::vector<Ipv4Route>;
  struct Case {
    R routes;
    std::optional<std::string> gateway;
  };
  const platform::Ipv4 a{192, 168, 1, 1}, b{10, 0, 0, 1};
  const std::vector<Case> cases = {
      {R{{{0, 0, 0, 0}, 0, a, 3, 25}, {{0, 0, 0, 0}, 0, b, 4, 10}}, "10.0.0.1"},
      {R{{{0, 0, 0, 0}, 0, a, 3, 10}, {{0, 0, 0, 0}, 0, b, 4, 10}}, "192.168.1.1"},
      {R{{{0, 0, 0, 0}, 0, platform::Ipv4{}, 3, 0}, {{0, 0, 0, 0}, 0, b, 4, 50}}, "10.0.0.1"},
      {R{{{0, 0, 0, 0}, 0, std::nullopt, 3, 0}}, std::nullopt},                 // on-link only
      {R{{{0, 0, 0, 0}, 1, a, 3, 0}, {{10, 0, 0, 0}, 8, b, 4, 0}}, std::nullopt},  // no default route
      {R{}, std::nullopt},
  };
  for (const auto& c : cases) {
    fakes::FakeIpHelper ipx;
    ipx.routes = c.routes;
    EXPECT_EQ(get_default_gateway(ipx), c.gateway);
  }
  // A failed routing table read gives no gateway, even though the fake holds a usable default
  // route.
  fakes::FakeIpHelper unreadable;
  unreadable.routes = R{{{0, 0, 0, 0}, 0, a, 3, 0}};
  unreadable.routes_error = "netlink: Operation not permitted";
  EXPECT_EQ(get_default_gateway(unreadable), std::nullopt);
}

TEST(Lookups, DefaultGatewayFallbackTakesOnlyAnIpv4Address) {
  struct Case {
    std::optional<std::string> output;  // none: PowerShell cannot be started
    std::optional<std::string> gateway;
  };
  const std::vector<Case> cases = {
      {" \r\n 192.168.1.1 \r\n", "192.168.1.1"},
      {"0.0.0.0", std::nullopt},
      {"", std::nullopt},
      {"192.168.1.1 & calc.exe", std::nullopt},
      {"fe80::1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fakes::FakeSystemTools tools;
    if (c.output) {
      tools.script(kPs, {0, *c.output, ""});
    } else {
      tools.script_start_failure(kPs, "not found");
    }
    LogCapture logs("tarvelo_tun=debug");
    EXPECT_EQ(default_gateway_fallback(tools), c.gateway) << c.output.value_or("<not started>");
    EXPECT_THAT(tools.lines(), ElementsAre(kPs + "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object "
                                                 "{$_.RouteMetric + $_.InterfaceMetric} | Select-Object -First 1).NextHop"));
    EXPECT_TRUE(logs.contains("WARN tarvelo_tun::routing::windows: Win32 API get_default_gateway failed, falling back to PowerShell"));
  }
}

// api_route_add treats an existing route as one to replace. After the create fails, it deletes the
// route with its next hop, then without it, and creates it again, ending with a single route.
TEST(IpHelperRoutes, CreatedOrReplacedOrFailedWithTheCode) {
  const platform::Ipv4 dest{0, 0, 0, 0}, hop{198, 18, 0, 2};
  {
    fakes::FakeIpHelper ipx;
    EXPECT_TRUE(api_route_add(ipx, dest, 1, 12, 0, hop).has_value());
    EXPECT_EQ(ipx.routes, (std::vector<platform::Ipv4Route>{{dest, 1, hop, 12, 0}}));
    // The same route again: deleted with and without its next hop, then made again.
    EXPECT_TRUE(api_route_add(ipx, dest, 1, 12, 0, hop).has_value());
    EXPECT_THAT(ipx.forward_calls, ElementsAre("create 0.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0",
                                               "create 0.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 80",
                                               "delete 0.0.0.0/1 via 198.18.0.2 if 12 -> 0",
                                               "delete 0.0.0.0/1 via - if 12 -> 1168",
                                               "create 0.0.0.0/1 via 198.18.0.2 if 12 metric 0 -> 0"));
    EXPECT_EQ(ipx.routes.size(), 1u);
  }
  {
    fakes::FakeIpHelper ipx;
    ipx.create_forward_error = platform::kErrorAccessDenied;
    // A create error other than the exists code is returned unchanged.
    EXPECT_EQ(api_route_add(ipx, dest, 1, 12, 0, hop), std::unexpected(platform::kErrorAccessDenied));
    ipx.create_forward_error = platform::kErrorFileExists;  // exists, and still after the deletions
    // Here the call still reports success, unlike the access-denied case.
    EXPECT_TRUE(api_route_add(ipx, dest, 1, 12, 0, hop).has_value());
  }
}

// route ADD always carries METRIC 1 and adds IF only when an index is given. route DELETE adds the
// gateway and IF only when they are passed.
TEST(ProgramRuns, RouteAndNetshArgumentsAndTheirLogLines) {
  fakes::FakeSystemTools tools;
  LogCapture logs("tarvelo_tun=debug");
  EXPECT_EQ(run_route_add(tools, "0.0.0.0", "128.0.0.0", "198.18.0.2", 12), RunOutcome::Succeeded);
  EXPECT_EQ(run_route_add(tools, "0.0.0.0", "128.0.0.0", "198.18.0.2", std::nullopt), RunOutcome::Succeeded);
  EXPECT_EQ(run_route_delete(tools, "203.0.113.7", "255.255.255.255", "192.168.1.1"), RunOutcome::Succeeded);
  EXPECT_EQ(run_route_delete(tools, "0.0.0.0", "128.0.0.0", "198.18.0.2", 12), RunOutcome::Succeeded);
  EXPECT_THAT(tools.lines(), ElementsAre("route ADD 0.0.0.0 MASK 128.0.0.0 198.18.0.2 METRIC 1 IF 12",
                                         "route ADD 0.0.0.0 MASK 128.0.0.0 198.18.0.2 METRIC 1",
                                         "route DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1",
                                         "route DELETE 0.0.0.0 MASK 128.0.0.0 198.18.0.2 IF 12"));
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_tun::routing::windows: route ADD 0.0.0.0/128.0.0.0 via 198.18.0.2 metric 1 if=Some(12)"));
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_tun::routing::windows: route ADD 0.0.0.0/128.0.0.0 via 198.18.0.2 metric 1 if=None"));
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_tun::routing::windows: route DELETE 203.0.113.7/255.255.255.255"));

  tools.clear();
  logs.clear();
  // Nonzero exits make each run Failed or false, and the warning joins trimmed stderr, then
  // trimmed stdout, as the expected lines show.
  tools.script("route ADD", {1, "out text\r\n", " The object already exists.\r\n"});
  tools.script("route DELETE", {1, "", "Element not found.\n"});
  tools.script("netsh", {1, "  Run as administrator  ", "The requested operation requires elevation.\n"});
  // ipconfig is scripted but never run in this test.
  tools.script_start_failure("ipconfig", "No such file or directory");
  EXPECT_EQ(run_route_add(tools, "10.0.0.0", "255.0.0.0", "192.168.1.1", std::nullopt), RunOutcome::Failed);
  EXPECT_EQ(run_route_delete(tools, "10.0.0.0", "255.0.0.0"), RunOutcome::Failed);
  EXPECT_FALSE(run_netsh(tools, {"interface", "ip", "set", "dns", "tarvelo-tun", "static", "127.0.0.1"}));
  // These start failures override the earlier scripts for route and netsh, so route calls become
  // NotStarted and netsh false, each with a spawn error warning.
  tools.script_start_failure("route", "No such file or directory");
  tools.script_start_failure("netsh", "No such file or directory");
  EXPECT_EQ(run_route_add(tools, "10.0.0.0", "255.0.0.0", "192.168.1.1", std::nullopt), RunOutcome::NotStarted);
  EXPECT_EQ(run_route_delete(tools, "10.0.0.0", "255.0.0.0"), RunOutcome::NotStarted);
  EXPECT_FALSE(run_netsh(tools, {"interface"}));
  EXPECT_THAT(logs.matching("WARN"),
              ElementsAre("WARN tarvelo_tun::routing::windows: route ADD 10.0.0.0/255.0.0.0 via 192.168.1.1 failed: The "
                          "object already exists. out text",
                          "WARN tarvelo_tun::routing::windows: route DELETE 10.0.0.0/255.0.0.0 failed: Element not found.",
                          "WARN tarvelo_tun::routing::windows: netsh [\"interface\", \"ip\", \"set\", \"dns\", \"tarvelo-tun\", "
                          "\"static\", \"127.0.0.1\"] failed: The requested operation requires elevation. Run as administrator",
                          "WARN tarvelo_tun::routing::windows: route ADD 10.0.0.0/255.0.0.0 spawn error: No such file or directory",
                          "WARN tarvelo_tun::routing::windows: route DELETE 10.0.0.0/255.0.0.0 spawn error: No such file or directory",
                          "WARN tarvelo_tun::routing::windows: netsh [\"interface\"] spawn error: No such file or directory"));
  // Every run, whatever its outcome, is in the log at DEBUG before it starts.
  EXPECT_EQ(logs.matching("DEBUG tarvelo_tun::routing::windows: Running ").size(), tools.lines().size());
  // The Running line shows the program followed by its arguments in the debug list form.
  EXPECT_TRUE(logs.contains("DEBUG tarvelo_tun::routing::windows: Running route [\"ADD\", \"10.0.0.0\", \"MASK\", "
                            "\"255.0.0.0\", \"192.168.1.1\", \"METRIC\", \"1\"]"));
}

}  // namespace
}  // namespace tarvelo::tun::routing
