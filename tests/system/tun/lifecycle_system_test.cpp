// Start, stop and the failures of the TUN inbound: what they leave behind.

#include <dirent.h>

#include "eventually.hpp"
#include "fixture.hpp"
#include "log_capture.hpp"
#include "lwip/net_stack.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"
#include "tun/tcp_stack.hpp"

namespace tarvelo::tun::systest {
namespace {

std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Threads of the process, without the runtime's pool threads (started on demand, kept until the
// runtime ends).
std::size_t count_threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      n += name != "tarvelo-block" && name != "tarvelo-comp";
    }
    ::closedir(d);
  }
  return n;
}

// A router that holds the worker of the flow's task until the test lets it go, deaf to aborts
// meanwhile as blocking code is; the task then stops at its next wait.
class HoldingRouter final : public core::Router {
 public:
  boost::asio::awaitable<std::expected<std::shared_ptr<core::Outbound>, core::CoreError>> route(
      const core::Session&) override {
    entered.store(true);
    let_go.wait(false);
    co_await rt::sleep(24h);
    co_return std::unexpected(core::CoreError::no_matching_rule());
  }
  boost::asio::awaitable<std::expected<std::vector<core::IpAddress>, core::CoreError>> resolve(
      std::string_view) override {
    co_return std::vector<core::IpAddress>{};
  }
  void release() {
    let_go.store(true);
    let_go.notify_all();
  }
  std::atomic<bool> entered{false};

 private:
  std::atomic<bool> let_go{false};
};

class TunInboundLifecycle : public TunInboundSystem {
 protected:
  bool adapter_exists() { return testing::sh("ip -n " + client_->name() + " link show " + kTunName); }

  // Whether something in the client namespace holds 127.0.0.1:53.
  bool port_53_free() {
    bool free = false;
    in_client([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto a = v4("127.0.0.1", 53);
      free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    });
    return free;
  }

  void expect_nothing_left(const char* when) {
    EXPECT_FALSE(adapter_exists()) << when;
    EXPECT_TRUE(port_53_free()) << when;
    const auto live = inbound_->liveness();
    EXPECT_FALSE(live.loop_thread) << when;
    EXPECT_FALSE(live.dns_task) << when;
    EXPECT_FALSE(live.cleanup_task) << when;
    EXPECT_EQ(live.nat_listeners, 0u) << when;
    EXPECT_EQ(live.nat_sessions, 0u) << when;
    EXPECT_EQ(TunTcpStack::live_tasks(), 0) << when;
    EXPECT_EQ(lwip::pcb_counts().active, 0u) << when;
  }
};

TEST_F(TunInboundLifecycle, FiftyStartsAndStopsLeaveNoThreadTaskDeviceSocketOrBinding) {
  servers_->tcp(kGatewayIp, 7100, [](int fd) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) send_all(fd, buf, static_cast<std::size_t>(n));
  });
  auto tcp = std::make_shared<test::DirectTcpOutbound>("tcp");
  tcp->add_host("echo.test", *core::IpAddress::parse(kGatewayIp));
  auto router = std::make_shared<test::FixedRouter>(tcp);

  std::size_t threads = 0, fds = 0;
  for (int cycle = 0; cycle < 50; ++cycle) {
    auto started = start(router, config());
    ASSERT_TRUE(started) << "cycle " << cycle << ": " << started.error().to_string();
    // Each run carries a name query, a TCP flow and a UDP datagram (the relay has no outbound).
    in_client([&] {
      std::string ip;
      for (int i = 0; i < 50 && ip.empty(); ++i) ip = dns_a("echo.test");
      ASSERT_FALSE(ip.empty()) << "cycle " << cycle;
      const int fd = tcp_connect(ip, 7100, 30);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "x", 1));
      char c = 0;
      EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
      ::close(fd);
      const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto to = v4(ip, 9);
      ::sendto(u, "u", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(u);
    });
    stop();
    if (cycle == 0) {
      // The runtime's blocking pool keeps the threads it started: count from here.
      threads = count_threads();
      fds = count_dir("/proc/self/fd");
    }
    expect_nothing_left(("cycle " + std::to_string(cycle)).c_str());
    if (HasFailure()) return;
  }
  // What ends by itself a little after the last stop (the summary thread of limited log lines,
  // once their window has ended) is given the time to.
  EXPECT_TRUE(testing::eventually([&] { return count_threads() <= threads; }, 60s)) << count_threads() << " > " << threads;
  EXPECT_TRUE(testing::eventually([&] { return count_dir("/proc/self/fd") <= fds; }, 60s))
      << count_dir("/proc/self/fd") << " > " << fds;
  EXPECT_EQ(network_->configures.load(), 50);
  EXPECT_EQ(network_->cleanups.load(), 50);
  EXPECT_EQ(network_->adapter_closes.load(), 50);
}

TEST_F(TunInboundLifecycle, FailedStartsLeaveNothingBehind) {
  auto router = std::make_shared<test::FixedRouter>(nullptr);
  {  // the network configuration refuses: the start fails and the adapter goes again
    network_->fail = true;
    auto started = start(router, config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "outbound not found: Failed to configure routing: Routing error: refused by the test");
    expect_nothing_left("routing refused");
    EXPECT_EQ(network_->adapter_closes.load(), 1);
    network_->fail = false;
  }
  {  // no adapter can be made under that name
    auto cfg = config();
    cfg.interface_name = "a-name-too-long-for-it";
    auto started = start(router, cfg);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string().rfind("outbound not found: Failed to create TUN device: Device error: "
                                                "Failed to create adapter: ",
                                                0),
              0u)
        << started.error().to_string();
    expect_nothing_left("bad adapter name");
    EXPECT_EQ(network_->configures.load(), 1);  // the first case only
  }
  {  // without auto_route the system's networking is not touched, start or stop
    auto cfg = config();
    cfg.auto_route = false;
    ASSERT_TRUE(start(router, cfg));
    stop();
    stop();
    EXPECT_EQ(network_->configures.load(), 1);
    EXPECT_EQ(network_->cleanups.load(), 0);
    EXPECT_EQ(network_->adapter_closes.load(), 1);  // the first case's: without auto_route it has none
    expect_nothing_left("without auto_route");
  }
}

TEST_F(TunInboundLifecycle, AdapterThatCannotBeReadEndsTheDataPlaneAndCleansUp) {
  auto started = start(std::make_shared<test::FixedRouter>(nullptr), config());
  ASSERT_TRUE(started) << started.error().to_string();
  auto status = inbound_->status();
  ASSERT_TRUE(testing::sh("ip -n " + client_->name() + " link del " + kTunName));
  // The status says why the data plane ended; the inbound has cleaned up by itself.
  testing::eventually([&] { return inbound_->current_status().state == TunInboundStatus::State::Failed; }, 60s);
  const auto now = inbound_->current_status();
  ASSERT_EQ(now.state, TunInboundStatus::State::Failed);
  ASSERT_TRUE(now.error);
  EXPECT_EQ(now.error->to_string().rfind("Device error: Failed to read from TUN device: ", 0), 0u)
      << now.error->to_string();
  testing::eventually([&] { return network_->cleanups.load() != 0; }, 60s);
  EXPECT_EQ(network_->cleanups.load(), 1);
  EXPECT_EQ(network_->adapter_closes.load(), 1);
  expect_nothing_left("after the failure");
  stop();  // the session control's stop afterwards is harmless
  EXPECT_EQ(inbound_->current_status().state, TunInboundStatus::State::Failed);
}

// The runtime released while a live inbound's last owner is a task that waits, as a session's task
// does: the release aborts the task, whose frame lets go of the inbound on the runtime's only
// worker. The inbound's end waits for its packet loop, and the loop's end for the tasks it started
// (a flow's proxy among them), which need a worker: the release still ends, every task with it.
TEST_F(TunInboundLifecycle, ALiveInboundReleasedWithItsOneWorkerRuntimeEndsWithEveryTask) {
  make_runtime(1, 60s);  // the grace only ends a release that hangs
  ASSERT_TRUE(runtime_);
  servers_->tcp(kGatewayIp, 7100, [](int fd) {
    char buf[256];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(fd, buf, static_cast<std::size_t>(n))) return;
    }
  });
  auto tcp = std::make_shared<test::DirectTcpOutbound>("tcp");
  tcp->add_host("echo.test", *core::IpAddress::parse(kGatewayIp));
  auto started = start(std::make_shared<test::FixedRouter>(tcp), config());
  ASSERT_TRUE(started) << started.error().to_string();

  // A flow that stays open: its proxy task is one the loop waits for.
  int flow = -1;
  in_client([&] {
    std::string ip;
    for (int i = 0; i < 50 && ip.empty(); ++i) ip = dns_a("echo.test");
    ASSERT_FALSE(ip.empty());
    flow = tcp_connect(ip, 7100, 30);
    ASSERT_GE(flow, 0);
    ASSERT_TRUE(send_all(flow, "x", 1));
    char c = 0;
    ASSERT_EQ(::recv(flow, &c, 1, 0), 1);
  });
  ASSERT_GE(flow, 0);
  ASSERT_GT(TunTcpStack::live_tasks(), 0);

  // The inbound's last owner.
  auto [never_tx, never_rx] = rt::oneshot<int>();
  auto hold = [](std::shared_ptr<TunInbound> inbound, rt::OneshotReceiver<int> until) -> boost::asio::awaitable<void> {
    (void)co_await until.recv();
    inbound.reset();
  };
  runtime_->spawn(hold(std::exchange(inbound_, nullptr), std::move(never_rx))).detach();

  testing::LogCapture log("warn");
  std::atomic<bool> released{false};
  std::thread release([&] {
    runtime_.reset();
    released.store(true);
  });
  if (!testing::eventually([&] { return released.load(); }, 90s)) {
    // The thread cannot be taken back: the run ends here rather than hang.
    std::fprintf(stderr, "the runtime's release never ended\n");
    std::fflush(stderr);
    std::abort();
  }
  release.join();
  EXPECT_FALSE(log.contains("Tasks still running at shutdown")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(adapter_exists());
  EXPECT_TRUE(port_53_free());
  EXPECT_EQ(TunTcpStack::live_tasks(), 0);
  EXPECT_EQ(lwip::pcb_counts().active, 0u);
  // No clean-up ran, but what goes with the adapter went.
  EXPECT_EQ(network_->cleanups.load(), 0);
  EXPECT_EQ(network_->adapter_closes.load(), 1);
  ::close(flow);
}

// The runtime released while a flow's proxy task holds its worker: the release gives up on the
// task, and so does the packet loop's end; the inbound then goes, and the loop's counters with
// everyone but the task. The task updates them when it ends at last: they live as long as it does.
TEST_F(TunInboundLifecycle, AProxyTaskTheReleaseGaveUpOnKeepsTheLoopCountersItUpdates) {
  make_runtime(2, 1s);
  ASSERT_TRUE(runtime_);
  auto router = std::make_shared<HoldingRouter>();
  auto started = start(router, config());
  ASSERT_TRUE(started) << started.error().to_string();
  std::weak_ptr<LoopStats> stats = inbound_->loop_stats();

  // A flow into the adapter's range; its proxy task waits in the router.
  int flow = -1;
  in_client([&] { flow = tcp_connect("198.18.0.9", 7100, 30); });
  ASSERT_GE(flow, 0);
  ASSERT_TRUE(testing::eventually([&] { return router->entered.load(); }, 30s));

  testing::LogCapture log("warn");
  std::thread release([&] { runtime_.reset(); });
  // Returns once the loop has ended, which the release lets it do without the held task.
  inbound_.reset();
  EXPECT_TRUE(log.contains("the runtime stopped before every task had ended")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(stats.expired()) << "the counters went while a task that updates them still runs";
  // A weak reference keeps the memory make_shared took: none is left while the task ends.
  stats.reset();
  router->release();
  release.join();
  ::close(flow);
}

}  // namespace
}  // namespace tarvelo::tun::systest
