// What other local users can make the pipe hold, played against the shipped service program in
// smart mode: one user's processes open far more idle connections than the pipe has places and
// send half frames; another user's ask for the rule list, grown to its size limit, and never read
// the reply; round after round. Throughout, a client of a third user (the interface) gets in and
// is answered; the abusers' connections are closed by the service on its own (half frames after
// 10 s, unread replies after 30 s) while the abusers still hold them; afterwards the service is
// back at its descriptors and threads, its memory does not grow from one round to the next, and
// the log grew by a small bounded amount.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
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

constexpr uid_t kHoarder = 65534;    // opens idle connections and half frames
constexpr uid_t kNonReader = 65533;  // asks for the rule list and never reads
constexpr int kIdle = 80;
constexpr int kHalfFrames = 4;
constexpr int kNonReading = 20;
// The places one user may hold.
constexpr int kShare = 16;
// What one round may add to the log: the lines about pipe clients are limited to five a second and
// one count line; a round lasts some 35 s: about 200 lines of under 300 bytes at the very most.
constexpr std::size_t kRoundGrowthBound = 64 * 1024;

std::string frame_of(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + std::string(payload);
}

// A process of another user that opens connections to the pipe, sends the same bytes on each
// (none: idle) and holds them, reading nothing, until it is ended.
class Abuser {
 public:
  Abuser(uid_t uid, const std::string& socket_path, int connections, std::string bytes) {
    int hold[2], report[2];
    if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's but its own two ends: another abuser's end would keep that one alive.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != hold[0] && fd != report[1]) ::close(fd);
      }
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, socket_path.c_str(), std::min(socket_path.size(), sizeof(addr.sun_path) - 1));
      int opened = 0;
      for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) continue;
        ++opened;
        if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      (void)!::write(report[1], &opened, sizeof(opened));
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    ::close(report[1]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(report[0], &opened_, sizeof(opened_)) != static_cast<ssize_t>(sizeof(opened_))) opened_ = -1;
    ::close(report[0]);
  }
  Abuser(const Abuser&) = delete;
  Abuser& operator=(const Abuser&) = delete;
  ~Abuser() { end(); }

  int opened() const { return opened_; }
  pid_t pid() const { return pid_; }
  // Closes its connections and waits for it.
  void end() {
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int opened_ = -1;
};

class PipeAbuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    world_ = new RoadWorld();
    if (!world_->up()) return;
  }
  static void TearDownTestSuite() {
    if (world_ != nullptr) world_->stop_service();
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices, other users)";
    ASSERT_TRUE(world_ && world_->up()) << (world_ ? world_->failure() : "");
    if (world_->service_pid() <= 0) {
      ASSERT_TRUE(world_->start_service()) << world_->failure();
    }
  }

  json call(const std::string& command) { return pipe_.call(command); }
  // The interface's question on a connection of its own, opened for it.
  std::string fresh_status() {
    auto client = FrameClient::connect("\\\\.\\pipe\\tarvelo");
    if (!client) return "no connection: " + client.error().message();
    auto reply = client->call(R"({"type":"get_status"})", 10s);
    if (!reply) return "no reply: " + reply.error().message();
    return json::parse(*reply, nullptr, false).value("status", "?");
  }

  static RoadWorld* world_;
  tarvelo::testing::PipeCalls pipe_;
};

RoadWorld* PipeAbuse::world_ = nullptr;

TEST_F(PipeAbuse, OtherUsersCannotLockTheInterfaceOutNorMakeTheServiceHoldReplies) {
  const pid_t service = world_->service_pid();
  const std::string socket_path = world_->env("ROAD_PIPE_DIR") + "/tarvelo";
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  EXPECT_EQ(call(json{{"type", "connect"}, {"node_id", world_->env("ROAD_CV_ID")}}.dump()).value("status", ""), "connected");

  // The rule list grown to its size limit: every rules reply is then about a mebibyte.
  json added;
  for (int i = 0; i < 256; ++i) {
    added = call(json{{"type", "add_rule"}, {"pattern", fmt::format("{:04}", i) + std::string(4092, 'r')}, {"action", "block"}}.dump());
    ASSERT_EQ(added.value("type", ""), "rules_update") << i;
  }
  EXPECT_EQ(added["rules"].size(), 256u);
  EXPECT_EQ(call(R"({"type":"add_rule","pattern":"x","action":"block"})"),
            (json{{"type", "rule_error"}, {"message", "rule refused: the list's patterns are limited to 1048576 bytes in all"}}));

  // The other users must reach the socket: the world's folder is opened for passing through.
  struct stat st {};
  ASSERT_EQ(::stat(world_->dir().c_str(), &st), 0);
  ASSERT_EQ(::chmod(world_->dir().c_str(), (st.st_mode & 07777) | 0711), 0);

  // Connections go to the service's loops in turn, each loop started (with its descriptors) on
  // first use: every loop is started before the level is taken.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(fresh_status(), "connected");
  const auto level = tarvelo::testing::process_figures(service);
  std::vector<long> rss;
  int threads_after_first = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    const std::size_t log_before = world_->service_log().size();
    Abuser half_frames(kHoarder, socket_path, kHalfFrames, frame_of(R"({"type":"get_status"})").substr(0, 9));
    Abuser idle(kHoarder, socket_path, kIdle, "");
    Abuser non_reader(kNonReader, socket_path, kNonReading, frame_of(R"({"type":"get_rules"})"));
    ASSERT_EQ(half_frames.opened(), kHalfFrames);
    ASSERT_EQ(idle.opened(), kIdle);
    ASSERT_EQ(non_reader.opened(), kNonReading);

    // The interface gets in and is answered, on new connections as on its old one.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fresh_status(), "connected");
    EXPECT_EQ(call(R"({"type":"get_status"})").value("status", ""), "connected");

    // While the abusers still hold their ends, the service lets go of all but the one user's share
    // of idle connections: the half frames after 10 s, the unread replies after 30 s.
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] { return tarvelo::testing::process_figures(service).fds <= level.fds + kShare; }, 60s, 100ms))
        << tarvelo::testing::process_figures(service).fds << " descriptors, " << level.fds << " before";
    EXPECT_EQ(fresh_status(), "connected");

    half_frames.end();
    idle.end();
    non_reader.end();
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] { return tarvelo::testing::process_figures(service).fds <= level.fds; }, 10s, 100ms))
        << tarvelo::testing::process_figures(service).fds << " descriptors, " << level.fds << " before";
    // A thread may start on first use in the first round (one did: 21 before, 22 after each
    // round); the rounds after it start none. The summary thread of limited log lines ends by
    // itself once their window has ended: it is given the time to.
    const int thread_bound = round == 0 ? level.own_threads() + 2 : threads_after_first;
    auto after = tarvelo::testing::process_figures(service);
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] { return (after = tarvelo::testing::process_figures(service)).own_threads() <= thread_bound; }, 30s, 100ms))
        << after.own_threads() << " threads of its own, at most " << thread_bound << " expected";
    if (round == 0) threads_after_first = after.own_threads();
    rss.push_back(after.rss_kib);

    const std::string log = world_->service_log();
    const std::size_t growth = log.size() - log_before;
    std::printf("round %d: the log grew by %zu bytes; %d descriptors, %d threads, %ld KiB resident\n", round + 1,
                growth, after.fds, after.own_threads(), after.rss_kib);
    EXPECT_LE(growth, kRoundGrowthBound);
    for (const char* line : {"IPC client refused: too many connections from its user",
                             "frame not completed within 10000 ms, dropping connection",
                             "reply not read within 30000 ms, dropping connection"}) {
      EXPECT_NE(log.find(line, log_before), std::string::npos) << line;
    }
  }
  // What a round leaves behind is given back by the next one (a mebibyte-sized reply to each of
  // 16 unread connections is 16 MiB).
  EXPECT_LE(rss[1], rss[0] + 8 * 1024);
  ::chmod(world_->dir().c_str(), st.st_mode & 07777);

  EXPECT_EQ(world_->service_pid(), service);
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
}

}  // namespace
