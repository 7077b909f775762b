// What local processes can make the UDP relay hold, played as a hostile local user would against the
// shipped service program in smart mode: a burst of datagrams from one new socket, then thousands
// of sockets that each send one datagram through the relay and close while the gateway is held, so
// that connects pile up to their cap. Throughout, the service holds no more descriptors than its
// caps allow and the user interface's get_status is answered; after each session the sockets and
// the other descriptors are back at their level (event loops' apart, see
// descriptors_but_event_loops), the threads do not grow from one round to the next, and the log grew
// by a bounded amount. The service has no setting for the relay's idle time (two minutes), so the
// sessions end with the disconnect here; the idle end itself is shown by the component test.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::testing::LeakFigures;
using tarvelo::testing::RoadWorld;

// The relay's caps (tun/udp.hpp): sessions at once and connects in flight.
constexpr int kRelaySessions = 1024;
constexpr int kRelayConnecting = 64;
// What else the service may open meanwhile: the DNS server's, the stack's and the pipe's own.
constexpr int kOtherDescriptors = 64;
constexpr int kSockets = 3000;
constexpr int kBurst = 500;
// What the whole abuse may add to the log file: every line it causes (sessions created, sources
// refused, datagrams dropped, fake-IP look-ups) is limited to 5 lines and one count every two
// seconds per kind, each under 300 bytes, for a few seconds of abuse, plus the connect and the disconnect.
constexpr std::size_t kLogGrowthBound = 192 * 1024;

// argv: host, port, then "burst N" (one socket, N datagrams; prints the echoes it got) or
// "sockets N" (N sockets, one datagram each, each closed at once; prints N).
constexpr const char* kAbuser = R"PY(
import socket, sys, time
host, port, mode, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
address = (socket.gethostbyname(host), port)
if mode == 'burst':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for k in range(n):
        s.sendto(b'burst %d' % k, address)
    s.settimeout(10)
    got = 0
    try:
        while got < n:
            s.recv(2048)
            got += 1
            s.settimeout(2)
    except OSError:
        pass
    print(got)
else:
    for k in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.sendto(b'socket %d' % k, address)
        except OSError:
            pass
        s.close()
    print(n)
)PY";

// What a process's descriptors are, for a failure's message.
std::string descriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  const fs::path fd = fs::path("/proc") / std::to_string(pid) / "fd";
  for (auto it = fs::directory_iterator(fd, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  }
  return out;
}

// A process's descriptors whose target starts with `prefix` (all with "").
int descriptors_of(pid_t pid, std::string_view prefix) {
  int n = 0;
  std::error_code ec;
  const fs::path fd = fs::path("/proc") / std::to_string(pid) / "fd";
  for (auto it = fs::directory_iterator(fd, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += fs::read_symlink(it->path(), ec).string().starts_with(prefix);
  }
  return n;
}
int sockets(pid_t pid) { return descriptors_of(pid, "socket:"); }
// Every descriptor but those of event loops (eventfd, epoll, timerfd): a session of any kind, UDP
// or none, leaves one event loop's three behind at present, which is not the relay's doing.
int descriptors_but_event_loops(pid_t pid) { return descriptors_of(pid, "") - descriptors_of(pid, "anon_inode:"); }

// The UDP associations the Corvanta gateway has begun to relay: the relay sessions that reached it.
// The gateway prints a line as each begins (corvanta-test-gateway).
std::size_t gateway_udp_associations(const RoadWorld& world) {
  std::ifstream in(world.dir() / "logs" / "corvanta.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with("udp association ");
  return n;
}

class RelayAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    world_ = std::make_unique<RoadWorld>(std::map<std::string, std::string>{
        {"ROAD_FILE_MB", "1"}, {"ROAD_SERVICE_LOG", "info,tarvelo_tun::inbound=info"}});
    ASSERT_TRUE(world_->up()) << world_->failure();
    // The service starts with the usual soft descriptor limit below the hard one, as a service
    // manager starts it; it raises the soft limit itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    lowered.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool started = world_->start_service();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(started) << world_->failure();
    std::ofstream(world_->dir() / "abuser.py") << kAbuser;
  }
  void TearDown() override {
    if (!world_ || !world_->up()) return;
    pipe_.reset();
    world_->stop_service();
  }

  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }
  LeakFigures figures() const {
    return {tarvelo::testing::process_figures(world_->service_pid()), world_->routes(), world_->tun_devices()};
  }
  void connect() {
    ASSERT_EQ(call(json{{"type", "connect"}, {"node_id", world_->env("ROAD_CV_ID")}}.dump()).value("status", ""),
              "connected");
  }
  // Disconnects and waits until what a session leaves behind for a while is gone: the DNS clean-up
  // after the disconnect, the neighbour-cache flush thread and the line limits' summary thread.
  LeakFigures disconnect_and_settle() {
    const std::size_t log_before = world_->service_log().size();
    call(R"({"type":"disconnect"})", 120s);
    EXPECT_TRUE(tarvelo::testing::eventually([&] { return status() == "disconnected"; }, 30s, 20ms));
    // The DNS clean-up that follows a disconnect (a few seconds later) has run: a blocking-pool
    // thread it starts carries its own name by then (a thread just started still bears its
    // parent's, and would count as one of the service's own), and none starts while the figures
    // are taken.
    EXPECT_TRUE(tarvelo::testing::eventually([&] {
      return world_->service_log().find("NRPT rule removed via PowerShell", log_before) != std::string::npos;
    }, 30s, 50ms));
    LeakFigures now;
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] {
          now = figures();
          return now.process.flush_threads == 0 && !has_thread("log-summaries");
        },
        60s, 50ms));
    return now;
  }
  bool has_thread(const std::string& name) const {
    std::error_code ec;
    const fs::path task = fs::path("/proc") / std::to_string(world_->service_pid()) / "task";
    for (auto it = fs::directory_iterator(task, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::ifstream in(it->path() / "comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == name) return true;
    }
    return false;
  }
  std::string abuse(const std::string& mode, int n) {
    return world_->in_client(fmt::format("python3 {} {} {} {} {}", (world_->dir() / "abuser.py").string(),
                                         world_->env("ROAD_FILE_HOST"), world_->env("ROAD_ECHO_UDP_PORT"), mode, n));
  }

  std::unique_ptr<RoadWorld> world_;
  tarvelo::testing::PipeCalls pipe_;
};

TEST_F(RelayAbuse, ABurstAndThousandsOfSocketsStayWithinTheCapsAndLeaveNothingBehind) {
  const pid_t pid = world_->service_pid();
  // The descriptor limit was raised to the hard one at start-up.
  {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "limits");
    std::string line;
    while (std::getline(in, line) && !line.starts_with("Max open files")) {
    }
    unsigned long soft = 0, hard = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Max open files %lu %lu", &soft, &hard), 2) << line;
    EXPECT_EQ(soft, hard);
    EXPECT_NE(world_->service_log().find(fmt::format("Descriptor limit raised from 1024 to {}", hard)),
              std::string::npos);
  }
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  // One session with a relayed echo: what it starts once and keeps is part of the level.
  connect();
  EXPECT_NE(abuse("burst", 1), "0\n");
  const LeakFigures level = disconnect_and_settle();
  tarvelo::testing::print_figures("level", level);
  const int level_sockets = sockets(pid);
  const int level_descriptors = descriptors_but_event_loops(pid);

  std::vector<LeakFigures> rounds;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(fmt::format("round {}", n));
    const std::size_t log_before = world_->service_log().size();
    connect();
    const int connected_fds = figures().process.fds;
    std::atomic<bool> running{true};
    std::atomic<int> answered{0}, unanswered{0}, most_fds{0};
    std::thread ui([&] {
      tarvelo::testing::PipeCalls ui_pipe;
      while (running.load()) {
        const json reply = ui_pipe.call(R"({"type":"get_status"})", 10s);
        (reply.value("status", "") == "connected" ? answered : unanswered).fetch_add(1);
      }
    });
    std::thread watch([&] {
      while (running.load()) {
        most_fds.store(std::max(most_fds.load(), tarvelo::testing::process_figures(pid).fds));
        std::this_thread::sleep_for(10ms);
      }
    });

    // A burst from one new socket: one relay session, whose queue carries the datagrams that
    // arrive while it connects. Each needless connect would reach the gateway as a UDP association
    // of its own: the gateway counts them (the service's sockets would also count what the
    // connection pool opens and closes meanwhile).
    const std::size_t before_burst = gateway_udp_associations(*world_);
    const std::string echoed = abuse("burst", kBurst);
    std::printf("burst of %d datagrams: %d echoes\n", kBurst, std::atoi(echoed.c_str()));
    EXPECT_GT(std::atoi(echoed.c_str()), 0);
    EXPECT_EQ(gateway_udp_associations(*world_), before_burst + 1) << descriptors(pid);

    // Thousands of sources, each one datagram: sessions up to the caps, the rest refused. The
    // gateway is held (stopped) meanwhile, so the relay's connects wait in their handshakes and the
    // cap on connects in flight is reached however fast this machine runs the abuser or the service.
    {
      const pid_t gateway = world_->pid_of("corvanta");
      ASSERT_GT(gateway, 0);
      ASSERT_EQ(::kill(gateway, SIGSTOP), 0);
      struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
      } resume{gateway};
      EXPECT_EQ(abuse("sockets", kSockets), fmt::format("{}\n", kSockets));
      EXPECT_TRUE(tarvelo::testing::eventually(
          [&] { return world_->service_log().find("UDP relay refused", log_before) != std::string::npos; }));
    }
    running.store(false);
    ui.join();
    watch.join();
    std::printf("descriptors: %d connected, at most %d during the abuse; get_status answered %d times\n",
                connected_fds, most_fds.load(), answered.load());
    EXPECT_LE(most_fds.load(), connected_fds + kRelaySessions + kRelayConnecting + kOtherDescriptors);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);

    const LeakFigures after = disconnect_and_settle();
    tarvelo::testing::print_figures("after the round", after);
    EXPECT_EQ(sockets(pid), level_sockets) << descriptors(pid);
    EXPECT_EQ(descriptors_but_event_loops(pid), level_descriptors) << descriptors(pid);
    EXPECT_EQ(after.routes, level.routes);
    EXPECT_EQ(after.devices, 0);
    if (!rounds.empty()) {
      // The threads the first round left (the runtime's pools start on demand) are all there are.
      EXPECT_EQ(after.process.own_threads(), rounds.front().process.own_threads());
    }
    rounds.push_back(after);
    const std::size_t growth = world_->service_log().size() - log_before;
    std::printf("the log file grew by %zu bytes\n", growth);
    EXPECT_LT(growth, kLogGrowthBound);
  }
}

}  // namespace
