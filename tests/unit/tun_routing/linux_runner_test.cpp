// The Linux system-tools runner's forms for the adapter's configuration, on a recording IP Helper
// with a temporary resolver file, state folder and registry: PowerShell scripts (quoting included),
// interface settings, routes identified by their gateway, and the DNS client with its resolver file
// (replaced atomically, a link replaced and not followed, the original kept across runs; written in
// place where the file is a mount point; what another program wrote meanwhile is kept).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/dns_policy.hpp"
#include "platform/registry.hpp"
#include "platform/resolver_file.hpp"
#include "platform/system_tools.hpp"
#include "log_capture.hpp"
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
const std::string kAddRule = "Add-DnsClientNrptRule -Namespace '.' -NameServers '127.0.0.1' -Comment 'tarvelo-tun'";
const std::string kRemoveRules = "Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object {$_.Comment -eq "
                                 "'tarvelo-tun'} | Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue";

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs `body` on a thread of its own in a private mount namespace in which `source` is bind-mounted
// over `target`, as `ip netns exec` and container runtimes mount a resolver file. The namespace, and
// the mount with it, ends with the thread. Empty, or what could not be made.
std::string with_bind_mount(const fs::path& source, const fs::path& target, const std::function<void()>& body) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("private mounts: ") + std::strerror(errno);
    } else if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure = std::string("bind mount: ") + std::strerror(errno);
    } else {
      body();
    }
  }).join();
  return failure;
}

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

// Under `ip netns exec` and in containers the resolver file is a bind mount, which no rename can
// replace: the settings are written into the file itself, and so is the original when it comes back.
TEST(LinuxRunnerDns, ResolverFileThatIsAMountPointIsWrittenAndRestoredInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace of its own)";
  RunnerBed bed;
  const std::string underneath = "# the file under the mount\nnameserver 192.0.2.99\n";
  std::ofstream(bed.resolv, std::ios::binary | std::ios::trunc) << underneath;
  const fs::path netns = bed.tmp / "netns";
  const fs::path mounted_file = netns / "resolv.conf";
  fs::create_directories(netns);
  std::ofstream(mounted_file, std::ios::binary) << kOriginal;
  fs::permissions(mounted_file, fs::perms(0640));
  struct stat before {};
  ASSERT_EQ(::stat(mounted_file.c_str(), &before), 0);

  const std::string failure = with_bind_mount(mounted_file, bed.resolv, [&] {
    struct Step {
      std::string name;
      std::function<CommandOutput()> run;
      std::string_view expected;
      std::size_t kept;
    };
    const std::vector<Step> steps = {
        {"policy rule", [&] { return bed.ps(kAddRule); }, kPolicy, 1},
        // A later process removes it: the original comes back.
        {"rule removed", [&] { return bed.runner()->run("powershell", {"-NoProfile", "-NonInteractive", "-Command", kRemoveRules}).value(); },
         kOriginal, 0},
        {"adapter servers", [&] { return bed.run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "10.66.0.1"}); },
         "# DNS servers of adapter lo\nnameserver 10.66.0.1\n", 2},  // the original and the adapter's servers
        {"adapter reset",
         [&] { return bed.ps("Set-DnsClientServerAddress -InterfaceAlias 'lo' -ResetServerAddresses -ErrorAction SilentlyContinue"); },
         kOriginal, 0},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const CommandOutput out = step.run();
      EXPECT_EQ(out.exit_code, 0u) << out.stderr_text;
      EXPECT_EQ(slurp(bed.resolv), step.expected);
      EXPECT_EQ(bed.kept_files(), step.kept);
    }
  });
  ASSERT_EQ(failure, "");
  // The mounted file is the same file, with its own mode, and holds its original; the file under the
  // mount was never touched; no temporary file stays in either folder.
  EXPECT_EQ(slurp(mounted_file), kOriginal);
  struct stat after {};
  ASSERT_EQ(::stat(mounted_file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(bed.resolv), underneath);
  EXPECT_EQ(names_in(bed.etc), std::set<std::string>{"resolv.conf"});
  EXPECT_EQ(names_in(netns), std::set<std::string>{"resolv.conf"});
}

// What another program writes into the resolver file during a session is newer than the original
// kept at its start: the end of the session leaves it there (and says so), and it is the original
// the next session keeps.
TEST(LinuxRunnerDns, RestoreKeepsWhatAnotherProgramWroteMeanwhile) {
  constexpr std::string_view kOther = "# written by another program\nnameserver 198.51.100.7\n";
  struct Case {
    std::string name;
    bool bind_mount;
    // What the other program does to the file while the policy rule is in place.
    std::function<void(RunnerBed&)> change;
  };
  auto rename_over = [kOther](RunnerBed& b) {
    std::ofstream(b.etc / "resolv.conf.new", std::ios::binary) << kOther;
    fs::rename(b.etc / "resolv.conf.new", b.resolv);
  };
  auto in_place = [kOther](RunnerBed& b) { std::ofstream(b.resolv, std::ios::binary | std::ios::trunc) << kOther; };
  const std::vector<Case> cases = {
      {"replaced by rename", false, rename_over},
      {"rewritten in place", false, in_place},
      {"rewritten in place under a bind mount", true, in_place},
      // The service brings its settings back (a flush of the DNS client, as a reconnection makes):
      // the other program's content is the one to restore at the end.
      {"replaced, then the settings applied again", false,
       [rename_over](RunnerBed& b) {
         rename_over(b);
         ASSERT_EQ(b.run("ipconfig", {"/flushdns"}).exit_code, 0u);
         EXPECT_EQ(slurp(b.resolv), kPolicy);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bind_mount && ::geteuid() != 0) continue;
    RunnerBed bed;
    testing::LogCapture logs{"tarvelo_platform=warn"};
    auto session = [&] {
      // First session: the other program changes the file meanwhile.
      ASSERT_EQ(bed.ps(kAddRule).exit_code, 0u);
      ASSERT_EQ(slurp(bed.resolv), kPolicy);
      c.change(bed);
      ASSERT_EQ(bed.ps(kRemoveRules).exit_code, 0u);
      EXPECT_EQ(slurp(bed.resolv), kOther);
      EXPECT_EQ(bed.kept_files(), 0u);
      // A flush after the end changes nothing.
      ASSERT_EQ(bed.run("ipconfig", {"/flushdns"}).exit_code, 0u);
      EXPECT_EQ(slurp(bed.resolv), kOther);
      // Second session: its end brings back what the other program wrote.
      ASSERT_EQ(bed.ps(kAddRule).exit_code, 0u);
      EXPECT_EQ(slurp(bed.resolv), kPolicy);
      ASSERT_EQ(bed.ps(kRemoveRules).exit_code, 0u);
      EXPECT_EQ(slurp(bed.resolv), kOther);
      EXPECT_EQ(bed.kept_files(), 0u);
    };
    if (c.bind_mount) {
      const fs::path mounted_file = bed.tmp / "netns-resolv.conf";
      std::ofstream(mounted_file, std::ios::binary) << kOriginal;
      ASSERT_EQ(with_bind_mount(mounted_file, bed.resolv, session), "");
      EXPECT_EQ(slurp(mounted_file), kOther);
    } else {
      session();
    }
    const auto kept = logs.matching("was changed by another program");
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_THAT(kept[0], ::testing::StartsWith("WARN tarvelo_platform::resolver_file: resolver file "));
  }
}

// A write in place cut short between the new bytes and the cut to their length (a kill, a power
// loss) leaves the new text followed by the old file's tail. The next process takes that mix for
// the service's own: the original comes back, and a new session keeps the same original; what
// another program writes afterwards is still kept.
TEST(LinuxRunnerDns, AWriteInPlaceCutShortIsTakenForTheServicesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace of its own)";
  // Longer than the policy text, so that the session's start leaves a tail of it.
  const std::string long_original = "# the machine's own, with a long comment line\nsearch corp.example\n"
                                    "nameserver 192.0.2.53\noptions timeout:2\n";
  const std::string other = "# written by another program\nnameserver 198.51.100.7\n";
  static std::atomic<int> writes_in_place;
  static std::atomic<bool> cut_next;
  ResolverFile::set_in_place_write_hook([] {
    ++writes_in_place;
    return !cut_next.exchange(false);
  });
  struct Case {
    std::string name;
    std::string original;
    bool cut_at_the_end;  // the session's end is cut short, not its start
    // What happens after the cut, before the next process cleans up; none: nothing.
    std::function<void(RunnerBed&)> meanwhile;
    std::string expected;  // the file after the next process's clean-up
    bool warned;
  };
  const std::vector<Case> cases = {
      {"start cut short", long_original, false, nullptr, long_original, false},
      {"end cut short", std::string(kOriginal), true, nullptr, std::string(kOriginal), false},
      {"start cut short, then a new session", long_original, false,
       [](RunnerBed& b) {
         auto next = b.runner();
         ASSERT_EQ(next->run("powershell", {"-NoProfile", "-NonInteractive", "-Command", kAddRule})->exit_code, 0u);
         EXPECT_EQ(slurp(b.resolv), kPolicy);
       },
       long_original, false},
      {"start cut short, then another program writes", long_original, false,
       [&other](RunnerBed& b) { std::ofstream(b.resolv, std::ios::binary | std::ios::trunc) << other; }, other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerBed bed;
    testing::LogCapture logs{"tarvelo_platform=warn"};
    const fs::path mounted_file = bed.tmp / "netns-resolv.conf";
    std::ofstream(mounted_file, std::ios::binary) << c.original;
    writes_in_place = 0;
    const std::string failure = with_bind_mount(mounted_file, bed.resolv, [&] {
      std::string cut_text;
      if (c.cut_at_the_end) {
        ASSERT_EQ(bed.ps(kAddRule).exit_code, 0u);
        ASSERT_EQ(slurp(bed.resolv), kPolicy);
        cut_next = true;
        EXPECT_NE(bed.ps(kRemoveRules).exit_code, 0u);
        cut_text = c.original + std::string(kPolicy.substr(c.original.size()));
      } else {
        cut_next = true;
        EXPECT_NE(bed.ps(kAddRule).exit_code, 0u);
        cut_text = std::string(kPolicy) + c.original.substr(kPolicy.size());
      }
      ASSERT_FALSE(cut_next);
      ASSERT_EQ(slurp(bed.resolv), cut_text);
      bed.tools.reset();  // the process ends there
      if (c.meanwhile) c.meanwhile(bed);
      // The next process's clean-up at its start.
      auto next = bed.runner();
      ASSERT_EQ(next->run("powershell", {"-NoProfile", "-NonInteractive", "-Command", kRemoveRules})->exit_code, 0u);
      EXPECT_EQ(slurp(bed.resolv), c.expected);
      EXPECT_EQ(bed.kept_files(), 0u);
      // And a flush later changes nothing.
      ASSERT_EQ(next->run("ipconfig", {"/flushdns"})->exit_code, 0u);
      EXPECT_EQ(slurp(bed.resolv), c.expected);
    });
    ASSERT_EQ(failure, "");
    EXPECT_GT(writes_in_place, 0);
    EXPECT_EQ(slurp(mounted_file), c.expected);
    EXPECT_EQ(names_in(bed.etc), std::set<std::string>{"resolv.conf"});
    EXPECT_EQ(logs.matching("was changed by another program").size(), c.warned ? 1u : 0u)
        << ::testing::PrintToString(logs.lines());
  }
  ResolverFile::set_in_place_write_hook(nullptr);
}

// An original kept by an earlier version of the service notes nothing of what was written: it is
// put back whatever the file holds, as that version would have done.
TEST(LinuxRunnerDns, AnOriginalKeptWithoutDigestsIsRestoredAsBefore) {
  RunnerBed bed;
  ASSERT_EQ(bed.ps(kAddRule).exit_code, 0u);
  ASSERT_EQ(bed.kept_files(), 1u);
  const fs::path record = fs::directory_iterator(bed.state)->path();
  const std::string kept = slurp(record);
  ASSERT_TRUE(kept.starts_with("file 644 written=")) << kept;
  for (const std::string_view text : {std::string_view("# rewritten meanwhile\nnameserver 198.51.100.7\n"), kPolicy}) {
    SCOPED_TRACE(std::string(text));
    std::ofstream(bed.resolv, std::ios::binary | std::ios::trunc) << text;
    // The record as the earlier version wrote it: kind and mode, path, bytes.
    std::ofstream(record, std::ios::binary | std::ios::trunc)
        << "file 644\n" << bed.resolv.string() << "\n" << kOriginal;
    ASSERT_EQ(bed.ps(kRemoveRules).exit_code, 0u);
    EXPECT_EQ(slurp(bed.resolv), kOriginal);
    EXPECT_EQ(bed.kept_files(), 0u);
  }
}

}  // namespace
}  // namespace tarvelo::platform
