// The whole road under load and faults, through the shipped service program in the demo's world
// (scripts/lib/road.sh) with a 100 MB file on the internet's file server: large transfers both
// ways in smart mode (Corvanta, names through the fake-IP DNS server) and in global mode
// (WireGuard, through wireguard-go); the Corvanta gateway killed in the middle of a transfer; the
// service killed while connected and started again; malformed clients on the pipe while another
// one connects and disconnects. One world and one service for the suite (the service is started
// again only where a case killed it), so that the scan for secrets after every case covers all
// that the service wrote in the run.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::ipc::FrameClient;
using tarvelo::testing::RoadWorld;

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  return tarvelo::testing::eventually(std::forward<F>(done), limit, 20ms);
}

std::string frame_of(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + std::string(payload);
}

std::string length_header(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

RoadWorld* world = nullptr;
std::string original_routes, original_resolv;

class RoadFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    world = new RoadWorld(std::map<std::string, std::string>{
        {"ROAD_FILE_MB", "100"},
        {"ROAD_SERVICE_LOG", "info,tarvelo_service::vpn=debug,tarvelo_service::dns_cleanup=debug"}});
    if (!world->up()) return;
    original_routes = world->routes();
    original_resolv = world->resolv_text();
  }
  static void TearDownTestSuite() {
    if (world != nullptr) world->stop_service();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    ASSERT_TRUE(world && world->up()) << (world ? world->failure() : "");
    if (world->service_pid() <= 0) {
      ASSERT_TRUE(world->start_service()) << world->failure();
    }
    ASSERT_EQ(world->control("fault/none"), "ok\n");
  }

  void TearDown() override {
    if (world == nullptr || !world->up()) return;
    pipe_.reset();
    if (world->service_pid() > 0 && status() != "disconnected") {
      call(R"({"type":"disconnect"})");
      EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
    }
    const std::string output = world->service_output();
    EXPECT_EQ(world->leaked_secrets(output), std::vector<std::string>()) << "secrets in the service's log or console output";
    // Under the sanitizers, the service program's own findings land on its console.
    for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
      EXPECT_EQ(output.find(finding), std::string::npos) << output.substr(output.find(finding), 4000);
    }
  }

  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }
  json connect(const std::string& node) { return call(json{{"type", "connect"}, {"node_id", node}}.dump()); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }
  void set_mode(const std::string& mode) {
    EXPECT_EQ(call(json{{"type", "set_mode"}, {"mode", mode}}.dump()).value("mode", ""), mode);
  }

  std::string env(const char* key) const { return world->env(key); }
  std::string log() const { return world->service_log(); }
  std::string file() const { return (world->dir() / "www" / "big.bin").string(); }
  std::string whole_sum() const { return env("ROAD_FILE_SHA256") + "  -\n"; }

  // The file by name from the file server, and the file sent to the echo server by name and back:
  // the sha256 of what arrived.
  std::string download() const {
    return world->in_client(fmt::format("curl -sf -m 180 {} | sha256sum", env("ROAD_FILE_URL")));
  }
  std::string upload_and_back() const {
    return world->in_client(
        fmt::format("nc -N -w 30 {} {} < {} | sha256sum", env("ROAD_FILE_HOST"), env("ROAD_ECHO_TCP_PORT"), file()));
  }
  int requests_from(const std::string& address) const {
    std::ifstream in(world->dir() / "logs" / "http.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return count_of(text, address + " - - [");
  }

  void expect_everything_given_back() {
    EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 10s));
    EXPECT_TRUE(eventually([&] { return world->tun_devices() == 0; }, 5s));
    EXPECT_EQ(world->routes(), original_routes);
    EXPECT_EQ(world->resolv_text(), original_resolv);
    EXPECT_EQ(world->registry_values(), 0) << "the DNS policy rule is left in the registry stand-in";
  }

  tarvelo::testing::PipeCalls pipe_;
};

// The scan after every case finds the run's secrets where they appear (and only whole ones).
TEST_F(RoadFaults, TheSecretScanFindsTheSecretsOfTheRun) {
  std::ifstream in(world->dir() / "keys" / "corvanta.password");
  std::string password;
  in >> password;
  ASSERT_FALSE(password.empty());
  const std::string uuid = env("ROAD_CV_UUID");
  EXPECT_EQ(world->leaked_secrets(fmt::format("connect user={} password={}\n", uuid, password)),
            (std::vector<std::string>{password.substr(0, 4) + "...", uuid.substr(0, 4) + "..."}));
  EXPECT_EQ(world->leaked_secrets(fmt::format("user={} password={}\n", uuid.substr(0, 8), password.substr(0, 8))),
            std::vector<std::string>());
}

// Smart mode: the name resolves to a fake address, the file comes whole through the Corvanta
// gateway, and the same file goes up to the echo server and comes back whole. Global mode: the same
// through wireguard-go.
TEST_F(RoadFaults, AHundredMegabytesEachWayInSmartAndGlobalMode) {
  struct Case {
    const char* mode;
    const char* node_key;
    const char* seen_from_key;  // the address the file server sees the request come from
  };
  for (const Case& c : {Case{"smart", "ROAD_CV_ID", "ROAD_CV_IP"}, Case{"global", "ROAD_WG_ID", "ROAD_WG_CLIENT_TUN"}}) {
    SCOPED_TRACE(c.mode);
    set_mode(c.mode);
    const json reply = connect(env(c.node_key));
    ASSERT_EQ(reply.value("status", ""), "connected") << reply << log();
    if (std::string_view(c.mode) == "smart") {
      const std::string fake = world->in_client("dig +short +time=2 +tries=2 A " + env("ROAD_FILE_HOST"));
      EXPECT_TRUE(fake.starts_with("198.18.") || fake.starts_with("198.19.")) << fake;
    }
    const int through = requests_from(env(c.seen_from_key));
    EXPECT_EQ(download(), whole_sum());
    EXPECT_EQ(requests_from(env(c.seen_from_key)), through + 1);
    EXPECT_EQ(upload_and_back(), whole_sum());

    const json stats = call(R"({"type":"get_stats"})");
    EXPECT_GE(stats.value("rx_bytes", std::uint64_t{0}), 2 * std::stoull(env("ROAD_FILE_BYTES")));
    EXPECT_GE(stats.value("tx_bytes", std::uint64_t{0}), std::stoull(env("ROAD_FILE_BYTES")));
    EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
    expect_everything_given_back();
  }
  set_mode("smart");
}

// The Corvanta gateway dies while a download runs: the download ends at once with an error (not at
// its time limit), the service keeps running and answers; the session stays up ("connected": its
// data plane runs, only the flows through the gateway break) and a fetch while the gateway is away
// fails. Once the gateway is back, a new Connect works and carries the file whole.
TEST_F(RoadFaults, TheCorvantaGatewayKilledInTheMiddleOfATransfer) {
  set_mode("smart");
  ASSERT_EQ(connect(env("ROAD_CV_ID")).value("status", ""), "connected") << log();
  const pid_t service = world->service_pid();
  const fs::path partial = world->dir() / "partial.bin";
  fs::remove(partial);

  std::string curl_result;
  std::thread transfer([&] {
    // Slow enough to be under way when the gateway goes; the time limit only bounds a hang.
    curl_result = world->in_client(fmt::format("curl -s -m 60 --limit-rate 10M -o {} {}; echo $?", partial.string(),
                                               env("ROAD_FILE_URL")));
  });
  std::error_code ec;
  EXPECT_TRUE(eventually([&] { return fs::file_size(partial, ec) > 4u << 20 && !ec; }, 30s));
  int rc = -1;
  world->road("stop-corvanta", "", &rc);
  EXPECT_EQ(rc, 0);
  transfer.join();
  // 18: the transfer ended before the whole file; 56: the connection broke. 28 would be the time limit.
  EXPECT_TRUE(curl_result == "18\n" || curl_result == "56\n") << "curl exit status " << curl_result;
  const auto got = fs::file_size(partial, ec);
  std::printf("the transfer ended with curl exit status %s after %ju bytes\n", curl_result.substr(0, 2).c_str(),
              static_cast<std::uintmax_t>(got));
  EXPECT_LT(got, std::stoull(env("ROAD_FILE_BYTES")));
  fs::remove(partial);

  EXPECT_EQ(world->service_pid(), service) << "the service ended";
  EXPECT_EQ(status(), "connected");
  EXPECT_FALSE(world->client_ok(fmt::format("curl -sf -m 20 -o /dev/null {}", env("ROAD_FILE_URL"))));
  EXPECT_EQ(status(), "connected");

  world->road("start-corvanta", "", &rc);
  ASSERT_EQ(rc, 0);
  const json reply = connect(env("ROAD_CV_ID"));
  EXPECT_EQ(reply.value("status", ""), "connected") << reply;
  EXPECT_EQ(download(), whole_sum());
  EXPECT_EQ(world->service_pid(), service);
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  expect_everything_given_back();
}

// The service is killed (SIGKILL) while a smart-mode session is up: its adapter and the routes into
// it go with it, while the DNS policy (the resolver file) and the gateway's host route through the
// old default gateway stay. The next start removes both: the resolver file and the routes are the
// original ones again, and no adapter is left.
TEST_F(RoadFaults, TheServiceKilledWhileConnectedCleansUpAtItsNextStart) {
  set_mode("smart");
  ASSERT_EQ(connect(env("ROAD_CV_ID")).value("status", ""), "connected") << log();
  pipe_.reset();
  EXPECT_NE(world->resolv_text(), original_resolv);
  EXPECT_EQ(world->tun_devices(), 1);

  const pid_t pid = world->service_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return world->service_pid() <= 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return world->tun_devices() == 0; }, 10s)) << "the adapter outlived its process";
  const std::string left = world->routes();
  std::printf("routes left by the killed service:\n%s", left.c_str());
  EXPECT_NE(world->resolv_text(), original_resolv) << "the policy is expected to outlive a killed service";

  const int cleanups = count_of(log(), "NRPT rule removed via PowerShell (DNS service notified)");
  ASSERT_TRUE(world->start_service()) << world->failure();
  EXPECT_EQ(count_of(log(), "NRPT rule removed via PowerShell (DNS service notified)"), cleanups + 1);
  EXPECT_EQ(world->resolv_text(), original_resolv);
  EXPECT_EQ(world->tun_devices(), 0);
  EXPECT_EQ(status(), "disconnected");
  EXPECT_NE(left.find(fmt::format("{} via {}", env("ROAD_CV_IP"), env("ROAD_ROUTER_LAN_IP"))), std::string::npos)
      << "the gateway's host route is expected to outlive a killed service";
  EXPECT_EQ(world->routes(), original_routes);
  EXPECT_EQ(world->registry_values(), 0);

  // The service works as before, and its session's clean-up gives everything back.
  ASSERT_EQ(connect(env("ROAD_CV_ID")).value("status", ""), "connected") << log();
  EXPECT_TRUE(world->client_ok(fmt::format("curl -sf -m 20 -r 0-1048575 -o /dev/null {}", env("ROAD_FILE_URL"))));
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  expect_everything_given_back();
}

// 64 clients keep sending what is no command (a length that cuts the text short, no JSON, no
// UTF-8, an empty frame, a length beyond the buffer limit with the bytes to match, half a frame
// then goodbye) while another client connects and disconnects: that client gets the right reply
// every time, no malformed client ever gets a reply, the service stays up, and its log stays small
// (the lines about clients are rate-limited).
TEST_F(RoadFaults, MalformedClientsDoNotDisturbConnectAndDisconnect) {
  set_mode("smart");
  const pid_t service = world->service_pid();
  const std::uint64_t log_before = log().size();

  const std::string command = R"({"type":"get_status"})";
  struct Kind {
    std::string bytes;
    bool server_closes;  // otherwise the client closes after sending
  };
  const std::vector<Kind> kinds = {
      {length_header(5) + command, true},                                // the length cuts the JSON short
      {frame_of("{\"type\":\"get_status\""), true},                      // JSON cut short
      {frame_of("not json at all"), true},                               // no JSON
      {frame_of("\xff\xfe\x80 status"), true},                           // no UTF-8
      {frame_of(""), true},                                              // empty payload
      {frame_of(command + " trailing"), true},                           // text after the value
      {length_header(0xffffffffu) + std::string((1 << 20) + 4096, 'x'), true},  // beyond the limit
      {length_header(0xffffffffu) + "{\"type\"", false},                 // a huge length, then goodbye
      {frame_of(command).substr(0, 12), false},                          // half a frame, then goodbye
      {frame_of(command).substr(0, 2), false},                           // half a header, then goodbye
  };

  // A client whose connection the server should end waits for that end (a close or a reset: the
  // server may close with bytes unread), however long load makes it take; only once the flood is
  // over and the server has had its time does a connection still open count as kept.
  constexpr int kClients = 64;
  std::atomic<bool> stop{false}, give_up{false};
  std::atomic<int> finished{0};
  std::atomic<long> sent{0}, replied{0}, not_closed{0}, refused{0};
  // Writes the bytes as the server takes them: all of them, or up to the server's close (past the
  // buffer limit), or up to the end of the wait when the server neither reads nor closes.
  enum class Sending { Sent, Closed, Kept };
  auto send_all = [&](int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Sending::Closed;
      if (give_up.load()) return Sending::Kept;
      pollfd writable{fd, POLLOUT, 0};
      (void)::poll(&writable, 1, 100);
    }
    return Sending::Sent;
  };
  std::vector<std::thread> clients;
  // However the test ends (a failure may throw), the clients stop and are joined.
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::atomic<bool>& give_up;
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      stop = true;
      give_up = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_at_exit{stop, give_up, clients};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The flood takes the CPU time that is spare: 64 threads that reconnect as fast as they can
      // would otherwise leave a busy two-core machine's service and backend too little time to
      // answer the interface's connect at all, which is not what this test is about (what the pipe
      // does with malformed frames while commands go on).
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      for (std::size_t n = 0; !stop.load(); ++n) {
        const Kind& kind = kinds[(i + n) % kinds.size()];
        auto c = FrameClient::connect("\\\\.\\pipe\\tarvelo");
        if (!c) {
          ++refused;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        const Sending sending = send_all(c->native_handle(), kind.bytes);
        ++sent;
        if (sending == Sending::Kept) ++not_closed;
        if (!kind.server_closes || sending != Sending::Sent) continue;
        for (;;) {
          auto reply = c->receive(100ms);
          if (reply) {
            ++replied;
            break;
          }
          if (reply.error().message() == "connection closed") break;
          if (reply.error().message() != "timed out" || give_up.load()) {
            ++not_closed;
            break;
          }
        }
      }
      ++finished;
    });
  }

  // The interface's commands meet the flood on a machine that may be busy with more: they are
  // answered right, however long that takes.
  constexpr auto kReplyLimit = 120s;
  const std::string node = env("ROAD_CV_ID");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    EXPECT_EQ(call(json{{"type", "connect"}, {"node_id", node}}.dump(), kReplyLimit),
              (json{{"type", "status_changed"}, {"status", "connected"}, {"mode", "smart"}, {"selected_node_id", nullptr}}));
    EXPECT_EQ(world->tun_devices(), 1);
    const json reply = call(R"({"type":"disconnect"})", kReplyLimit);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.value("type", ""), "status_changed") << reply;
    EXPECT_EQ(reply.value("mode", ""), "smart") << reply;
    // The session's task may still be stopping as the reply is written.
    EXPECT_TRUE(reply.value("status", "") == "disconnecting" || reply.value("status", "") == "disconnected") << reply;
    EXPECT_TRUE(eventually([&] { return status() == "disconnected"; }, 60s));
  }
  stop = true;
  // The flood is over: what is still open must now be closed by the server (counted below if not).
  (void)eventually([&] { return finished.load() == kClients; }, 60s);
  give_up = true;
  for (auto& t : clients) t.join();
  std::printf("%ld malformed connections, %ld refused\n", sent.load(), refused.load());

  EXPECT_GT(sent.load(), 64);
  EXPECT_EQ(replied.load(), 0) << "a malformed frame got a reply";
  EXPECT_EQ(not_closed.load(), 0) << "the server kept a malformed connection open";
  EXPECT_EQ(world->service_pid(), service) << "the service ended";
  EXPECT_EQ(status(), "disconnected");
  const std::uint64_t growth = log().size() - log_before;
  std::printf("the log grew by %ju bytes\n", static_cast<std::uintmax_t>(growth));
  // Lines about clients are held to a few a second, whatever their number.
  EXPECT_LE(growth, 256u << 10) << "the log grew by " << growth << " bytes for " << sent.load() << " malformed connections";
  EXPECT_NE(log().find("IPC client error on "), std::string::npos);
  expect_everything_given_back();
}

}  // namespace
