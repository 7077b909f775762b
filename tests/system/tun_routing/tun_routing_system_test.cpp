// The adapter's network configuration on the real platform, in a namespace of its own with a real
// TUN device and a LAN with a default gateway: the routes the kernel shows, the namespace's resolver
// file, what the clean-up leaves (byte for byte what was there), and the stale-rule clean-up after
// the configuring process was killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "netns/netns.hpp"
#include "platform/dns_policy.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/system_tools.hpp"
#include "scoped_env.hpp"
#include "service/dns_cleanup.hpp"
#include "subprocess.hpp"
#include "temp_dir.hpp"
#include "tun/routing/helpers.hpp"
#include "tun/routing/nrpt.hpp"
#include "tun/routing/windows_network_setup.hpp"

namespace tarvelo::tun::routing {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::sh;

// Runs the command through the shell and gathers its standard output in 4096-byte reads until
// fread returns 0. If popen fails, the result is an empty string. The command's exit status is
// dropped by pclose, so callers judge the result by its text alone.
std::string out_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reads the whole file in binary mode, so the byte-for-byte comparisons against kOriginal and the
// policy text hold exactly. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls done every 10 ms for at most 5 s. This local overload takes no timeout, unlike the calls
// that pass one explicitly.
template <class F>
bool eventually(F&& done) {
  return tarvelo::testing::eventually(std::forward<F>(done), std::chrono::seconds(5), std::chrono::milliseconds(10));
}

// SetUp writes this text to the namespace's resolver file; after clean-up the file must equal it
// byte for byte.
constexpr std::string_view kOriginal = "# the namespace's own\nnameserver 192.0.2.53\n";

// Each test gets its own namespace holding a veth LAN with a default gateway, plus a resolver file
// under /etc/netns/<name>. `ip netns exec` bind-mounts that file over /etc/resolv.conf.
class TunRoutingSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    if (!sh("command -v ip")) GTEST_SKIP() << "ip missing";
    ns_ = std::make_unique<testing::Netns>("trt");
    ASSERT_TRUE(ns_->ok());
    // Names derive from the pid, so parallel runs do not clash and stay within the kernel's
    // interface-name limit. For example, pid 4242 gives tvt4242, tvl4242 and peer tvp4242.
    const std::string id = std::to_string(::getpid());
    tun_ = "tvt" + id;
    lan_ = "tvl" + id;
    const std::string n = "ip -n " + ns_->name() + " ";
    for (const std::string& c : {
             // The LAN: a veth pair inside the namespace, its far end standing for the router.
             n + "link add " + lan_ + " type veth peer name tvp" + id,
             n + "addr add 198.51.100.2/24 dev " + lan_,
             n + "link set tvp" + id + " up",
             n + "link set " + lan_ + " up",
             n + "route add default via 198.51.100.1",
             // Routes of the LAN's own that a direct-rule network and the adapter's routes coincide with.
             n + "route add 10.20.0.0/16 via 198.51.100.254 proto static",
             n + "route add 0.0.0.0/1 via 198.51.100.254 metric 50 proto static",
         }) {
      ASSERT_TRUE(sh(c)) << c;
    }
    etc_netns_ = fs::path("/etc/netns") / ns_->name();
    fs::create_directories(etc_netns_);
    resolv_ = etc_netns_ / "resolv.conf";
    // Written in binary so that it holds exactly kOriginal, with no translation.
    std::ofstream(resolv_, std::ios::binary) << kOriginal;
  }

  // The TUN descriptor is closed before the namespace is dropped. The /etc/netns directory is
  // removed even if SetUp stopped partway, once it has been set.
  void TearDown() override {
    if (tun_fd_ >= 0) ::close(tun_fd_);
    if (!etc_netns_.empty()) fs::remove_all(etc_netns_);
    ns_.reset();
  }

  // Appends 2>&1, so the text of a failing command ends up in the output that the matchers print.
  std::string ns_cmd(const std::string& args) { return out_of("ip -n " + ns_->name() + " " + args + " 2>&1"); }
  // Only the IPv4 main table is read, so whole-text comparisons ignore other tables and IPv6.
  std::string routes() { return ns_cmd("-4 route show table main"); }

  // The device is brought up so that routes through it can be added.
  void open_tun() {
    tun_fd_ = ns_->open_tun(tun_);
    ASSERT_GE(tun_fd_, 0);
    ASSERT_TRUE(sh("ip -n " + ns_->name() + " link set " + tun_ + " up"));
  }
  // close_tun waits until `ip link show` fails, meaning the device, with its address and prefix
  // route, is gone before routes are compared.
  void close_tun() {
    ::close(tun_fd_);
    tun_fd_ = -1;
    ASSERT_TRUE(eventually([&] { return !sh("ip -n " + ns_->name() + " link show " + tun_); }));
  }

  // Runs `body` on a thread inside the namespace (threads it starts stay there too).
  template <class F>
  void in_namespace(F body) {
    // The thread is joined before returning, so body may capture locals by reference. A failed
    // ASSERT inside only leaves the lambda: body is skipped, but the test carries on.
    std::thread t([&] {
      ASSERT_TRUE(ns_->enter());
      body();
    });
    t.join();
  }

  TunInboundConfig config() const {
    TunInboundConfig c;
    c.interface_name = tun_;
    c.addresses = {*core::IpAddress::parse("198.18.0.1")};
    c.routes = {*core::IpNetwork::parse("0.0.0.0/1"), *core::IpNetwork::parse("128.0.0.0/1")};
    c.route_exclude = {*core::IpNetwork::parse("203.0.113.7/32"), *core::IpNetwork::parse("10.20.0.0/16"),
                       *core::IpNetwork::parse("2001:db8::/32")};
    c.auto_route = true;
    return c;
  }

  // Counts only the direct entries of state, and returns 0 when the directory does not exist.
  std::size_t kept_files(const fs::path& state) {
    std::size_t n = 0;
    if (fs::exists(state))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(state)) ++n;
    return n;
  }

  std::unique_ptr<testing::Netns> ns_;
  std::string tun_, lan_;
  fs::path etc_netns_, resolv_;
  // Holds -1 when no device is open; TearDown and close_tun rely on this.
  int tun_fd_ = -1;
  testing::TempDir tmp_;
};

TEST_F(TunRoutingSystem, ConfigureRoutesIntoTheAdapterAndCleanupLeavesWhatWasThere) {
  struct Case {
    std::string name;
    bool resolver_is_link;  // as a resolver manager keeps it
  };
  // Both cases run in the same namespace in turn, so the link case starts from whatever the file
  // case left behind.
  for (const Case& c : {Case{"resolver file", false}, Case{"resolver link", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path stub = tmp_ / "stub-resolv.conf";
    // Replaces the resolver file with a symlink into tmp_, as a resolver manager keeps it; the
    // clean-up must bring the link back.
    if (c.resolver_is_link) {
      std::ofstream(stub, std::ios::binary) << "nameserver 127.0.0.53\n";
      fs::remove(resolv_);
      fs::create_symlink(stub, resolv_);
    }
    // Taken before the adapter exists, so it can be compared with the routes after close_tun.
    const std::string routes_before = routes();
    open_tun();

    LogCapture logs("tarvelo_tun=debug");
    // A registry and state directory per case keep the two runs from sharing policy or kept files.
    auto registry = platform::make_file_registry(tmp_ / c.name / "registry");
    const fs::path state = tmp_ / c.name / "dns";
    std::unique_ptr<WindowsNetworkSetup> setup;
    RoutingState routing;
    in_namespace([&] {
      auto ip = platform::make_ip_helper();
      setup = std::make_unique<WindowsNetworkSetup>(ip, platform::make_system_tools(ip, {resolv_, state, registry}),
                                                    registry, WindowsNetworkSetupOptions{std::chrono::milliseconds(20)});
      auto configured = setup->configure_routing(routing, config());
      ASSERT_TRUE(configured.has_value()) << configured.error().to_string();
    });
    // IPv6 is switched off in the background; the test waits for it before reading disable_ipv6.
    ASSERT_TRUE(eventually([&] { return logs.contains("IPv6 disabled on TUN interface (background)"); }));

    const std::string during = routes();
    EXPECT_THAT(during, ::testing::HasSubstr("0.0.0.0/1 via 198.18.0.2 dev " + tun_ + " proto static \n"));
    EXPECT_THAT(during, ::testing::HasSubstr("128.0.0.0/1 via 198.18.0.2 dev " + tun_ + " proto static \n"));
    EXPECT_THAT(during, ::testing::HasSubstr("203.0.113.7 via 198.51.100.1 dev " + lan_ + " proto static metric 1 \n"));
    EXPECT_THAT(during, ::testing::HasSubstr("10.20.0.0/16 via 198.51.100.1 dev " + lan_ + " proto static metric 1 \n"));
    // The interface metric is the metric of the adapter's own prefix route.
    EXPECT_THAT(during, ::testing::HasSubstr("198.18.0.0/30 dev " + tun_ + " proto kernel scope link src 198.18.0.1 metric 1"));
    EXPECT_THAT(ns_cmd("route get 203.0.113.7"), ::testing::HasSubstr("via 198.51.100.1 dev " + lan_));
    EXPECT_THAT(ns_cmd("route get 192.0.2.80"), ::testing::HasSubstr("via 198.18.0.2 dev " + tun_));
    EXPECT_EQ(out_of("ip netns exec " + ns_->name() + " cat /proc/sys/net/ipv6/conf/" + tun_ + "/disable_ipv6"), "1\n");
    // The namespace's resolver sends every name to the local DNS server; a link was replaced, its
    // target left alone.
    const std::string policy = "# DNS policy: every name to its servers\nnameserver 127.0.0.1\n";
    EXPECT_EQ(out_of("ip netns exec " + ns_->name() + " cat /etc/resolv.conf"), policy);
    EXPECT_FALSE(fs::is_symlink(resolv_));
    if (c.resolver_is_link) {
      EXPECT_EQ(slurp(stub), "nameserver 127.0.0.53\n");
    }
    EXPECT_EQ(platform::servers_for_every_name(platform::read_dns_policy(*registry)), std::vector<std::string>{"127.0.0.1"});

    in_namespace([&] { setup->cleanup_routing(routing, config()); });
    // Firewall removal and the neighbour flush run in the background; both are awaited before
    // routes are read.
    ASSERT_TRUE(eventually([&] { return logs.contains("Firewall rule removed (background)"); }));
    ASSERT_TRUE(eventually([&] { return logs.contains("NUD flush thread stopped"); }));
    const std::string after_cleanup = routes();
    EXPECT_THAT(after_cleanup, ::testing::Not(::testing::HasSubstr("via 198.18.0.2")));
    // Only the metric-1 exclusions are removed; the LAN's own routes to the same destinations must
    // survive.
    EXPECT_THAT(after_cleanup, ::testing::Not(::testing::HasSubstr("via 198.51.100.1 dev " + lan_ + " proto static metric 1")));
    // The LAN's own routes to the same destinations are still there.
    EXPECT_THAT(after_cleanup, ::testing::HasSubstr("0.0.0.0/1 via 198.51.100.254 dev " + lan_ + " proto static metric 50"));
    EXPECT_THAT(after_cleanup, ::testing::HasSubstr("10.20.0.0/16 via 198.51.100.254 dev " + lan_ + " proto static"));
    EXPECT_TRUE(platform::read_dns_policy(*registry).empty());

    // With the adapter gone (its address and prefix route go with it), all is as it was.
    close_tun();
    EXPECT_EQ(routes(), routes_before);
    if (c.resolver_is_link) {
      ASSERT_TRUE(fs::is_symlink(resolv_));
      EXPECT_EQ(fs::read_symlink(resolv_), stub);
      EXPECT_EQ(slurp(stub), "nameserver 127.0.0.53\n");
    } else {
      EXPECT_FALSE(fs::is_symlink(resolv_));
      EXPECT_EQ(slurp(resolv_), kOriginal);
    }
    EXPECT_EQ(kept_files(state), 0u);
  }
}

// Checks that the IP helper on this platform keeps route and address identity by destination, next
// hop and interface, reporting duplicates and misses with platform error codes.
TEST_F(TunRoutingSystem, IpHelperRoutesHaveWindowsIdentity) {
  open_tun();
  in_namespace([&] {
    auto ip = platform::make_ip_helper();
    const auto tun = static_cast<std::uint32_t>(*ip->alias_to_luid(tun_));
    const auto lan = static_cast<std::uint32_t>(*ip->alias_to_luid(lan_));
    ASSERT_TRUE(ip->set_ipv4_address({tun, {198, 18, 0, 1}, 30}).has_value());
    ASSERT_TRUE(ip->add_ipv4_address({tun, {198, 18, 0, 5}, 30}).has_value());
    // Adding the same address a second time fails.
    EXPECT_FALSE(ip->add_ipv4_address({tun, {198, 18, 0, 5}, 30}).has_value());
    const platform::Ipv4Route ours{{128, 0, 0, 0}, 1, platform::Ipv4{198, 18, 0, 2}, tun, 0};
    const platform::Ipv4Route lans{{128, 0, 0, 0}, 1, platform::Ipv4{198, 51, 100, 254}, lan, 0};
    EXPECT_TRUE(ip->create_forward_entry(ours).has_value());
    // An identical route a second time gives kErrorFileExists rather than replacing it.
    EXPECT_EQ(ip->create_forward_entry(ours), std::unexpected(platform::Win32Error{platform::kErrorFileExists}));
    // Another next hop on another interface is another route, even with the same metric.
    EXPECT_TRUE(ip->create_forward_entry(lans).has_value());
    EXPECT_TRUE(api_route_add(*ip, ours.destination, 1, tun, 0, *ours.gateway).has_value());  // replaced
    EXPECT_TRUE(ip->delete_forward_entry(ours).has_value());
    // Deleting twice gives kErrorNotFound on the second attempt.
    EXPECT_EQ(ip->delete_forward_entry(ours), std::unexpected(platform::Win32Error{platform::kErrorNotFound}));
  });
  // Read from outside the namespace after the thread has joined: only the LAN's route remains.
  EXPECT_THAT(ns_cmd("-4 route show 128.0.0.0/1"), ::testing::HasSubstr("via 198.51.100.254 dev " + lan_));
  EXPECT_THAT(ns_cmd("-4 route show 128.0.0.0/1"), ::testing::Not(::testing::HasSubstr("198.18.0.2")));
  EXPECT_THAT(ns_cmd("-4 addr show dev " + tun_), ::testing::HasSubstr("198.18.0.5/30"));
}

// ScopedEnv points the child's and this process's state root and resolver file into tmp_. The
// child inherits both, so the clean-up finds the child's state.
TEST_F(TunRoutingSystem, StaleCleanupAfterAKilledRunRestoresTheResolverOnce) {
  const fs::path state_root = tmp_ / "state";
  testing::ScopedEnv root_env("TARVELO_STATE_ROOT", state_root.string());
  testing::ScopedEnv resolv_env("TARVELO_RESOLV_CONF", resolv_.string());
  const std::string rule = nrpt::rule_key();
  auto registry = platform::registry();  // the process's own, under the state root

  testing::Subprocess child({TARVELO_CONFIGURE_CHILD, ns_->name(), tun_});
  // The child prints either "configured" or the error text; out() and err() show which on failure.
  ASSERT_TRUE(child.wait_for_output("configured\n", std::chrono::seconds(60))) << child.out() << child.err();
  EXPECT_EQ(slurp(resolv_), "# DNS policy: every name to its servers\nnameserver 127.0.0.1\n");
  EXPECT_TRUE(registry->open_key(platform::RegistryHive::LocalMachine, rule, 0, platform::kKeyRead).has_value());
  // SIGKILL gives the child no chance to clean up, leaving the NRPT rule, the policy resolver file
  // and kept state in place.
  child.send_signal(SIGKILL);
  EXPECT_EQ(child.wait(), -SIGKILL);
  // The child held the only TUN descriptor, so its death removes the device.
  ASSERT_TRUE(eventually([&] { return !sh("ip -n " + ns_->name() + " link show " + tun_); }));
  // Nothing restored the resolver file: the killed run had no clean-up.
  EXPECT_NE(slurp(resolv_), kOriginal);

  LogCapture logs("tarvelo_service::dns_cleanup=debug");
  in_namespace([] { service::dns_cleanup::cleanup_stale_dns(); });
  EXPECT_FALSE(registry->open_key(platform::RegistryHive::LocalMachine, rule, 0, platform::kKeyRead).has_value());
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_EQ(kept_files(state_root / "dns"), 0u);
  // The removal by the rule's comment already took the key; the registry step finds none.
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::dns_cleanup: NRPT rule removed via PowerShell (DNS service notified)"));

  // The second run (the shutdown's, say) changes nothing.
  struct stat before {};
  ASSERT_EQ(::stat(resolv_.c_str(), &before), 0);
  std::vector<std::string> tree_before;
  for (const auto& e : fs::recursive_directory_iterator(state_root)) tree_before.push_back(e.path().string());
  // Clears the log so the check below sees only the second run's lines.
  logs.clear();
  in_namespace([] { service::dns_cleanup::cleanup_stale_dns(); });
  struct stat after {};
  ASSERT_EQ(::stat(resolv_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::vector<std::string> tree_after;
  for (const auto& e : fs::recursive_directory_iterator(state_root)) tree_after.push_back(e.path().string());
  EXPECT_EQ(tree_after, tree_before);
  EXPECT_EQ(slurp(resolv_), kOriginal);
  EXPECT_FALSE(logs.contains("registry key deleted"));
}

}  // namespace
}  // namespace tarvelo::tun::routing
