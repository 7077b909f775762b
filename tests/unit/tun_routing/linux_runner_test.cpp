// The Linux system-tools runner's forms for the adapter's configuration, on a recording IP Helper
// with a temporary resolver file, state folder and registry: PowerShell scripts (quoting included),
// interface settings, routes identified by their gateway, and the DNS client with its resolver file
// (replaced atomically, a link replaced and not followed, the original kept across runs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dns_policy.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "platform_fakes/platform_fakes.hpp"
#include "temp_dir.hpp"
#include "tun/routing/helpers.hpp"

namespace tarvelo::platform {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::string_view kOriginal = "# the machine's own\nnameserver 192.0.2.53\n";
constexpr std::string_view kPolicy = "# DNS policy: every name to its servers\nnameserver 127.0.0.1\n";
const std::string kRuleKey = fmt::format("{}\\tarvelo-tun", kDnsPolicyConfigKey);

struct RunnerBed {
  testing::TempDir tmp;
  std::shared_ptr<fakes::FakeIpHelper> ip = std::make_shared<fakes::FakeIpHelper>();
  std::shared_ptr<Registry> registry = make_file_registry(tmp / "registry");
  fs::path etc = tmp / "etc";
  fs::path resolv = etc / "resolv.conf";
  fs::path state = tmp / "state" / "dns";
  std::shared_ptr<SystemTools> tools = runner();

  RunnerBed() {
    fs::create_directories(etc);
    std::ofstream(resolv, std::ios::binary) << kOriginal;
  }
  // Another runner on the same files, as a later process would have.
  std::shared_ptr<SystemTools> runner() { return make_system_tools(ip, {resolv, state, registry}); }
  CommandOutput run(std::string program, std::vector<std::string> args) { return tools->run(program, args).value(); }
  CommandOutput ps(const std::string& script) {
    return run("powershell", {"-NoProfile", "-NonInteractive", "-Command", script});
  }
  std::size_t kept_files() {
    std::size_t n = 0;
    if (fs::exists(state))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(state)) ++n;
    return n;
  }
};

using tun::routing::ps_quote;

TEST(LinuxRunnerPowerShell, StatementFormsWithQuotedValues) {
  RunnerBed bed;
  bed.ip->routes = {{{0, 0, 0, 0}, 0, Ipv4{192, 168, 1, 9}, 2, 25}, {{0, 0, 0, 0}, 0, Ipv4{192, 168, 1, 1}, 2, 10},
                    {{10, 0, 0, 0}, 8, Ipv4{192, 168, 1, 2}, 2, 0}};
  const std::string lo_index = std::to_string(if_nametoindex("lo"));
  struct Case {
    std::string script;
    std::uint32_t exit_code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"(Get-NetAdapter -Name " + ps_quote("lo") + " -ErrorAction SilentlyContinue).InterfaceIndex", 0, lo_index + "\n"},
      {"(Get-NetAdapter -Name 'nosuch0' -ErrorAction SilentlyContinue).InterfaceIndex", 0, ""},
      // A quote inside a value ends nothing: the whole text is the name, and no further statement runs.
      {"(Get-NetAdapter -Name " + ps_quote("lo'; Remove-Item C:\\ -Recurse; '") + " -ErrorAction SilentlyContinue).InterfaceIndex",
       0, ""},
      {"(Get-NetAdapter -Name " + ps_quote("l\u2019o") + " -ErrorAction SilentlyContinue).InterfaceIndex", 0, ""},
      {"(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object {$_.RouteMetric + $_.InterfaceMetric} | "
       "Select-Object -First 1).NextHop",
       0, "192.168.1.1\n"},
      {"Remove-NetFirewallRule -DisplayName 'tarvelo-tun Allow All' -ErrorAction SilentlyContinue; New-NetFirewallRule "
       "-DisplayName 'tarvelo-tun Allow All' -InterfaceAlias 'lo' -Direction Inbound -Action Allow -Profile Any "
       "-ErrorAction SilentlyContinue",
       0, ""},
      {"Disable-NetAdapterBinding -Name 'nosuch0' -ComponentId ms_tcpip6 -ErrorAction SilentlyContinue", 0, ""},
      // Anything else is refused as a whole, before any statement runs.
      {"(Get-NetAdapter -Name 'lo' -ErrorAction SilentlyContinue).InterfaceIndex; Remove-Item C:\\", 1, ""},
      {"(Get-NetAdapter -Name 'lo' -ErrorAction SilentlyContinue).InterfaceIndex; ", 1, ""},
      {"(Get-NetAdapter -Name 'lo -ErrorAction SilentlyContinue).InterfaceIndex", 1, ""},
      {"(Get-NetAdapter -Name \"lo\" -ErrorAction SilentlyContinue).InterfaceIndex", 1, ""},
      {"Add-DnsClientNrptRule -Namespace '.' -NameServers '127.0.0.1\nnameserver 6.6.6.6' -Comment 'x'", 1, ""},
  };
  for (const auto& c : cases) {
    auto out = bed.ps(c.script);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script << "\n" << out.stderr_text;
    EXPECT_EQ(out.stdout_text, c.out) << c.script;
  }
  EXPECT_EQ(bed.run("powershell", {"-NoProfile", "-Command", "Clear-DnsClientCache"}).exit_code, 1u);
  EXPECT_TRUE(read_dns_policy(*bed.registry).empty());
  EXPECT_EQ(slurp(bed.resolv), kOriginal);
}

TEST(LinuxRunnerNetsh, InterfaceSettingsNeighboursAndAddresses) {
  RunnerBed bed;
  const auto lo = if_nametoindex("lo");
  struct Case {
    std::vector<std::string> args;
    std::uint32_t exit_code;
  };
  const std::vector<Case> cases = {
      {{"interface", "ipv4", "set", "interface", "lo", "dadtransmits=0", "routerdiscovery=disabled", "weakhostsend=enabled",
        "weakhostrecv=enabled", "metric=1"},
       0},
      {{"interface", "ipv4", "set", "interface", "lo", "forwarding=enabled"}, 1},
      {{"interface", "ipv4", "set", "interface", "nosuch0", "metric=1"}, 1},
      {{"interface", "ipv4", "delete", "neighbors", "lo", "198.18.0.2"}, 0},
      {{"interface", "ipv4", "add", "neighbors", "lo", "198.18.0.2", "00-00-00-00-00-00"}, 0},
      {{"interface", "ipv4", "add", "neighbors", "lo", "198.18.0.2", "00:00:00:00:00:00"}, 1},
      {{"interface", "ipv4", "add", "neighbors", "lo", "fe80::1", "00-00-00-00-00-00"}, 1},
      {{"interface", "ip", "add", "address", "lo", "10.9.0.3", "255.255.255.252"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bed.run("netsh", c.args).exit_code, c.exit_code) << c.args[4] << " " << c.args.back();
  EXPECT_EQ(bed.ip->interface_metrics, (std::map<std::uint32_t, std::uint32_t>{{lo, 1}}));
  EXPECT_EQ(bed.ip->addresses, (std::vector<Ipv4Address>{{lo, {10, 9, 0, 3}, 30}}));
}

TEST(LinuxRunnerRoutes, IdentifiedByDestinationGatewayAndInterface) {
  RunnerBed bed;
  const auto lo = if_nametoindex("lo");
  const Ipv4Route lan{{10, 20, 0, 0}, 16, Ipv4{192, 168, 1, 254}, std::nullopt, 0};
  bed.ip->routes = {lan};
  EXPECT_EQ(bed.run("route", {"ADD", "10.20.0.0", "MASK", "255.255.0.0", "192.168.1.1", "METRIC", "1"}).exit_code, 0u);
  // The same destination and gateway, whatever the metric, is the same route.
  auto again = bed.run("route", {"ADD", "10.20.0.0", "MASK", "255.255.0.0", "192.168.1.1", "METRIC", "7"});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_NE(again.stderr_text.find("already exists"), std::string::npos);
  EXPECT_EQ(bed.run("route", {"ADD", "0.0.0.0", "MASK", "128.0.0.0", "198.18.0.2", "METRIC", "1", "IF", std::to_string(lo)}).exit_code, 0u);
  EXPECT_EQ(bed.run("route", {"ADD", "0.0.0.0", "MASK", "128.0.0.0", "198.18.0.2", "METRIC", "1", "IF", "99999"}).exit_code, 1u);
  EXPECT_EQ(bed.run("route", {"ADD", "0.0.0.0", "MASK", "128.0.0.0", "198.18.0.2", "IF"}).exit_code, 1u);
  EXPECT_EQ(bed.ip->routes, (std::vector<Ipv4Route>{lan, {{10, 20, 0, 0}, 16, Ipv4{192, 168, 1, 1}, std::nullopt, 1},
                                                    {{0, 0, 0, 0}, 1, Ipv4{198, 18, 0, 2}, lo, 1}}));

  // Naming the gateway (and interface) deletes only the route through it.
  EXPECT_EQ(bed.run("route", {"DELETE", "10.20.0.0", "MASK", "255.255.0.0", "192.168.1.1"}).exit_code, 0u);
  EXPECT_EQ(bed.run("route", {"DELETE", "10.20.0.0", "MASK", "255.255.0.0", "192.168.1.1"}).exit_code, 1u);
  EXPECT_EQ(bed.run("route", {"DELETE", "0.0.0.0", "MASK", "128.0.0.0", "198.18.0.2", "IF", "99999"}).exit_code, 1u);
  EXPECT_EQ(bed.run("route", {"DELETE", "0.0.0.0", "MASK", "128.0.0.0", "198.18.0.2", "IF", std::to_string(lo)}).exit_code, 0u);
  EXPECT_EQ(bed.ip->routes, (std::vector<Ipv4Route>{lan}));
  // Without a gateway every route of the destination goes.
  bed.ip->routes.push_back({{10, 20, 0, 0}, 16, Ipv4{192, 168, 1, 1}, std::nullopt, 1});
  EXPECT_EQ(bed.run("route", {"DELETE", "10.20.0.0", "MASK", "255.255.0.0"}).exit_code, 0u);
  EXPECT_TRUE(bed.ip->routes.empty());
  EXPECT_EQ(bed.run("route", {"DELETE", "10.20.0.0", "MASK", "255.255.0.0", "10.0.0.1;x"}).exit_code, 1u);
}

TEST(LinuxRunnerDns, PolicyRuleOutranksAdapterServersAndTheOriginalComesBack) {
  RunnerBed bed;
  const std::string add_rule = "Add-DnsClientNrptRule -Namespace '.' -NameServers '127.0.0.1' -Comment 'tarvelo-tun'";
  const std::string remove_rules = "Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object {$_.Comment -eq "
                                   "'tarvelo-tun'} | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue";
  EXPECT_EQ(bed.run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "10.66.0.1"}).exit_code, 0u);
  EXPECT_EQ(slurp(bed.resolv), "# DNS servers of adapter lo\nnameserver 10.66.0.1\n");
  ASSERT_EQ(bed.ps(add_rule).exit_code, 0u);
  EXPECT_EQ(slurp(bed.resolv), kPolicy);
  auto rules = read_dns_policy(*bed.registry);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key.front(), '{');  // a GUID, as the cmdlet names its rules
  EXPECT_EQ(rules[0].comment, "tarvelo-tun");
  // Another rule's comment does not match.
  ASSERT_EQ(bed.ps("Add-DnsClientNrptRule -Namespace '.corp' -NameServers '10.0.0.53' -Comment 'other'").exit_code, 0u);
  ASSERT_EQ(bed.ps(remove_rules).exit_code, 0u);
  ASSERT_EQ(read_dns_policy(*bed.registry).size(), 1u);
  EXPECT_EQ(slurp(bed.resolv), "# DNS servers of adapter lo\nnameserver 10.66.0.1\n");
  ASSERT_EQ(bed.ps("Set-DnsClientServerAddress -InterfaceAlias 'lo' -ResetServerAddresses -ErrorAction SilentlyContinue; "
                   "Clear-DnsClientCache")
                .exit_code,
            0u);
  EXPECT_EQ(slurp(bed.resolv), kOriginal);
  EXPECT_EQ(bed.kept_files(), 0u);
}

TEST(LinuxRunnerDns, ResolverLinkIsReplacedNotFollowedAndComesBackAfterACrash) {
  struct Case {
    std::string name;
    std::function<void(RunnerBed&)> make_original;
    std::function<void(RunnerBed&)> check_original;
  };
  const std::vector<Case> cases = {
      {"regular file with its own mode",
       [](RunnerBed& b) { fs::permissions(b.resolv, fs::perms(0640)); },
       [](RunnerBed& b) {
         EXPECT_EQ(slurp(b.resolv), kOriginal);
         EXPECT_EQ(fs::status(b.resolv).permissions(), fs::perms(0640));
       }},
      {"link of a resolver manager",
       [](RunnerBed& b) {
         fs::create_directories(b.tmp / "run");
         std::ofstream(b.tmp / "run" / "stub-resolv.conf") << "nameserver 127.0.0.53\n";
         fs::remove(b.resolv);
         fs::create_symlink("../run/stub-resolv.conf", b.resolv);
       },
       [](RunnerBed& b) {
         ASSERT_TRUE(fs::is_symlink(b.resolv));
         EXPECT_EQ(fs::read_symlink(b.resolv), "../run/stub-resolv.conf");
         EXPECT_EQ(slurp(b.tmp / "run" / "stub-resolv.conf"), "nameserver 127.0.0.53\n");
       }},
      {"no file at all", [](RunnerBed& b) { fs::remove(b.resolv); },
       [](RunnerBed& b) { EXPECT_FALSE(fs::exists(fs::symlink_status(b.resolv))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerBed bed;
    c.make_original(bed);
    const std::string link_target = fs::is_symlink(bed.resolv) ? slurp(bed.resolv) : "";
    // A run writes the rule into the registry and is killed: nothing restores the file.
    {
      auto key = bed.registry->create_key(RegistryHive::LocalMachine, kRuleKey,
                                          kKeyAllAccess);
      ASSERT_TRUE(key.has_value());
      ASSERT_TRUE(bed.registry->set_value(*key, "Name", multi_string({"."})).has_value());
      ASSERT_TRUE(bed.registry->set_value(*key, "GenericDNSServers", RegistryValue::string("127.0.0.1")).has_value());
      ASSERT_TRUE(bed.registry->set_value(*key, "Comment", RegistryValue::string("tarvelo-tun")).has_value());
      ASSERT_EQ(bed.run("ipconfig", {"/flushdns"}).exit_code, 0u);
      ASSERT_FALSE(fs::is_symlink(bed.resolv));
      EXPECT_EQ(slurp(bed.resolv), kPolicy);
      if (!link_target.empty()) {
        EXPECT_EQ(slurp(bed.tmp / "run" / "stub-resolv.conf"), link_target);
      }
      EXPECT_EQ(bed.kept_files(), 1u);
      bed.tools.reset();
    }
    // The next process removes the rule and flushes: the original is back, byte for byte.
    auto later = bed.runner();
    ASSERT_TRUE(bed.registry->delete_tree(RegistryHive::LocalMachine, kRuleKey));
    ASSERT_EQ(later->run("ipconfig", {"/flushdns"})->exit_code, 0u);
    c.check_original(bed);
    EXPECT_EQ(bed.kept_files(), 0u);
    // Once more changes nothing, not even the file's identity.
    struct stat before {};
    const bool present = ::lstat(bed.resolv.c_str(), &before) == 0;
    ASSERT_EQ(later->run("ipconfig", {"/flushdns"})->exit_code, 0u);
    struct stat after {};
    ASSERT_EQ(::lstat(bed.resolv.c_str(), &after) == 0, present);
    if (present) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    c.check_original(bed);
  }
}

TEST(LinuxRunnerDns, AdapterServersEndWithTheAdapter) {
  RunnerBed bed;
  // Servers kept for an adapter that no longer exists (its process was killed) count for nothing.
  fs::create_directories(bed.state);
  ASSERT_EQ(bed.run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "10.66.0.1"}).exit_code, 0u);
  for (const auto& e : fs::directory_iterator(bed.state)) {
    if (e.path().extension() == ".adapter") std::ofstream(e.path(), std::ios::binary) << "gone0\n10.66.0.1\n";
  }
  EXPECT_EQ(bed.runner()->run("ipconfig", {"/flushdns"})->exit_code, 0u);
  EXPECT_EQ(slurp(bed.resolv), kOriginal);
  EXPECT_EQ(bed.kept_files(), 0u);
}

}  // namespace
}  // namespace tarvelo::platform
