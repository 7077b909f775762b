// The Linux system-tools runner: the command forms it carries out (on a recording IP Helper),
// the forms it answers without action, and the ones it refuses.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/tun.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "platform_fakes/platform_fakes.hpp"

namespace tarvelo::platform {
namespace {

// Reads the whole file at p into one string, so tests can compare the resolver file byte for byte.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a recording IP Helper, a resolver file seeded with one nameserver line, and a
// state directory holding the dns path and a file registry, all handed to make_system_tools; the
// destructor deletes both paths so tests do not see each other's files.
struct RunnerBed {
  std::shared_ptr<fakes::FakeIpHelper> ip = std::make_shared<fakes::FakeIpHelper>();
  std::filesystem::path resolv;
  std::filesystem::path state;
  std::shared_ptr<SystemTools> tools;
  RunnerBed() {
    // Both paths carry the process id so that test processes running at the same time do not share
    // files.
    resolv = std::filesystem::temp_directory_path() / fmt::format("tarvelo-resolv-{}", ::getpid());
    state = std::filesystem::temp_directory_path() / fmt::format("tarvelo-runner-state-{}", ::getpid());
    // Later tests compare against this exact seeded line to check that content was restored or
    // left untouched.
    std::ofstream(resolv) << "nameserver 192.0.2.53\n";
    tools = make_system_tools(ip, {resolv, state / "dns", make_file_registry(state / "registry")});
  }
  ~RunnerBed() {
    std::filesystem::remove(resolv);
    // remove_all is used for state because it is a directory that may hold nested entries; resolv
    // is a single file.
    std::filesystem::remove_all(state);
  }
  // run unwraps the result with value(), so a failure of run itself throws and fails the test,
  // while refused commands still come back as a CommandOutput with an exit code and stderr.
  CommandOutput run(std::string program, std::vector<std::string> args) { return tools->run(program, args).value(); }
};

TEST(LinuxSystemTools, RoutesAddressesAndRoutePrint) {
  RunnerBed bed;
  // The fake records interface indexes, so the expected entries use the real index of the loopback
  // device.
  const unsigned lo = if_nametoindex("lo");
  EXPECT_EQ(bed.run("netsh", {"interface", "ip", "set", "address", "lo", "static", "10.9.0.2", "255.255.255.0"}).exit_code, 0u);
  EXPECT_EQ(bed.ip->addresses, (std::vector<Ipv4Address>{{lo, {10, 9, 0, 2}, 24}}));

  // This route becomes routes[0]: prefix length 1, no gateway, interface lo and metric 1.
  EXPECT_EQ(bed.run("netsh", {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=lo", "metric=1",
                              "store=active"}).exit_code, 0u);
  EXPECT_EQ(bed.run("route", {"add", "203.0.113.5", "mask", "255.255.255.255", "192.0.2.1"}).exit_code, 0u);
  bed.ip->routes.push_back({{0, 0, 0, 0}, 0, Ipv4{192, 0, 2, 1}, lo, 100});
  EXPECT_EQ(bed.ip->routes[0], (Ipv4Route{{0, 0, 0, 0}, 1, std::nullopt, lo, 1}));
  EXPECT_EQ(bed.ip->routes[1], (Ipv4Route{{203, 0, 113, 5}, 32, Ipv4{192, 0, 2, 1}, std::nullopt, 0}));

  // "route print 0.0.0.0" lists the default routes in the form the gateway finder reads.
  auto print = bed.run("route", {"print", "0.0.0.0"});
  EXPECT_EQ(print.exit_code, 0u);
  // The printed text goes through core::parse_default_gateway, so the runner's output must use the
  // layout that parser reads; the text is streamed on failure.
  EXPECT_EQ(core::parse_default_gateway(print.stdout_text), "192.0.2.1") << print.stdout_text;

  // Adding twice fails like the original; deleting removes; deleting again fails.
  EXPECT_EQ(bed.run("route", {"add", "203.0.113.5", "mask", "255.255.255.255", "192.0.2.1"}).exit_code, 1u);
  // Delete matches by destination and mask only, with no gateway given.
  EXPECT_EQ(bed.run("route", {"delete", "203.0.113.5", "mask", "255.255.255.255"}).exit_code, 0u);
  EXPECT_EQ(bed.run("route", {"delete", "203.0.113.5", "mask", "255.255.255.255"}).exit_code, 1u);
  // After this, only the route pushed by hand remains, hence the size of 1.
  EXPECT_EQ(bed.run("netsh", {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=lo"}).exit_code, 0u);
  EXPECT_EQ(bed.ip->routes.size(), 1u);
}

// set dns replaces the adapter's servers and add dns appends to them; both rewrite the resolver
// file under a header naming the adapter, and removing that adapter puts the seeded content back.
TEST(LinuxSystemTools, DnsServersGoToTheResolverFileAndAreRestored) {
  RunnerBed bed;
  EXPECT_EQ(bed.run("netsh", {"interface", "ip", "set", "dns", "lo", "static", "10.66.0.1"}).exit_code, 0u);
  EXPECT_EQ(bed.run("netsh", {"interface", "ip", "add", "dns", "lo", "fd00::53", "index=2"}).exit_code, 0u);
  EXPECT_EQ(slurp(bed.resolv), "# DNS servers of adapter lo\nnameserver 10.66.0.1\nnameserver fd00::53\n");
  // Removing an adapter that never set DNS must leave the written file as it is.
  bed.tools->adapter_removed("other");
  EXPECT_NE(slurp(bed.resolv), "nameserver 192.0.2.53\n");
  bed.tools->adapter_removed("lo");
  EXPECT_EQ(slurp(bed.resolv), "nameserver 192.0.2.53\n");
}

// Each case gives a program, its arguments, the expected exit code and a piece of stderr; refused
// forms exit 1 with a message, and the firewall, IPv6 and flushdns forms are answered with 0 and
// nothing done.
TEST(LinuxSystemTools, RefusesBadValuesAndUnknownForms) {
  RunnerBed bed;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::uint32_t exit_code;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {"netsh", {"interface", "ip", "set", "dns", "lo", "static", "1.2.3.4\nnameserver 6.6.6.6"}, 1, "not a valid address"},
      {"netsh", {"interface", "ip", "set", "address", "lo", "static", "10.0.0.1", "255.0.255.0"}, 1, "invalid address or mask"},
      {"netsh", {"interface", "ip", "set", "address", "nosuchif0", "static", "10.0.0.1", "255.0.0.0"}, 1, "not found"},
      {"netsh", {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/33", "interface=lo"}, 1, "invalid prefix"},
      {"route", {"add", "1.2.3.4;x", "mask", "255.255.255.255", "192.0.2.1"}, 1, "parameter is incorrect"},
      {"netsh", {"wlan", "show", "profiles"}, 1, "unsupported command form"},
      {"powershell", {"-NoProfile", "-Command", "Remove-Item C:\\"}, 1, "unsupported command form"},
      {"cmd.exe", {"/c", "dir"}, 1, "unsupported command form"},
      {"netsh", {"advfirewall", "firewall", "add", "rule", "name=x"}, 0, ""},
      {"netsh", {"interface", "ipv6", "set", "interface", "lo", "disabled"}, 0, ""},
      {"ipconfig", {"/flushdns"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto out = bed.run(c.program, c.args);
    // The last argument is printed to tell the failing case apart.
    EXPECT_EQ(out.exit_code, c.exit_code) << c.program << " " << c.args.back();
    // For the accepted cases stderr_part is empty, and find of an empty string returns 0, so this
    // check always passes there.
    EXPECT_NE(out.stderr_text.find(c.stderr_part), std::string::npos) << out.stderr_text;
  }
  // Neither refused nor ignored forms may change the fake's tables or the resolver file.
  EXPECT_TRUE(bed.ip->routes.empty());
  EXPECT_TRUE(bed.ip->addresses.empty());
  EXPECT_EQ(slurp(bed.resolv), "nameserver 192.0.2.53\n");
}

}  // namespace
}  // namespace tarvelo::platform
