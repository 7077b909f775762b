// What other local users can make the pipe hold, played against the shipped service program in
// smart mode: one user's processes open far more idle connections than the pipe has places and
// send half frames; another user's ask for the rule list, grown to its size limit, and never read
// the reply; round after round. Throughout, a client of a third user (the interface) gets in and
// is answered; the abusers' connections are closed by the service on its own (half frames after
// 10 s, unread replies after 30 s) while the abusers still hold them; afterwards the service is
// back at its descriptors and threads, its memory does not grow from one round to the next, and
// the log grew by a small bounded amount. And another user's commands sent as fast as they are
// answered, on all of its connections (among them connects overtaken by disconnects, with the
// debug directives on): what they make the service write stays small at every level, the
// interface is answered throughout and its Connect is not held up.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventually.hpp"
#include "ipc/frame_client.hpp"
#include "road_world/flooder.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::ipc::FrameClient;
using tarvelo::testing::Flooder;
using tarvelo::testing::frame_of;
using tarvelo::testing::monotonic_ns;
using tarvelo::testing::RoadWorld;

constexpr uid_t kHoarder = 65534;    // opens idle connections and half frames
constexpr uid_t kNonReader = 65533;  // asks for the rule list and never reads
constexpr int kIdle = 80;
constexpr int kHalfFrames = 4;
constexpr int kNonReading = 20;
// The places one user may hold.
constexpr int kShare = 16;
// What one round may add to the log: the lines about pipe clients are limited to five every two
// seconds and one count line; a round lasts some 35 s: about 120 lines of under 300 bytes at most.
constexpr std::size_t kRoundGrowthBound = 64 * 1024;
// What a round of commands sent as fast as they are answered may add to the log file and to the
// console file: each kind of line they cause is limited to five every two seconds and one count line.
constexpr std::size_t kFloodGrowthBound = 192 * 1024;
// What 20 s of another user's connects and disconnects may add to the log: the lines above debug,
// and all of them with the debug directives on.
constexpr std::size_t kAboveDebugBound = 100 * 1000;
constexpr std::size_t kAllLevelsBound = 1000 * 1000;
// What the allocator may keep of a flood's memory for later use.
constexpr long kFloodRssSlackKib = 16 * 1024;

// The bytes of the log lines in `text` written above debug (the level follows the time stamp).
std::size_t bytes_above_debug(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::size_t space = line.find(' ');
    const std::string_view level = space == std::string_view::npos ? line : line.substr(space + 1, 5);
    if (level != "DEBUG" && level != "TRACE") n += line.size() + 1;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return n;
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
    // The session task's figure of the tasks running besides it, when it ends.
    // The debug directives one sets to diagnose the interface: the lines a client can cause at
    // will are bounded at every level.
    world_ = new RoadWorld(std::map<std::string, std::string>{
        {"ROAD_SERVICE_LOG", "tarvelo_service::vpn=debug,tarvelo_service::ipc_handler=debug,tarvelo_api=debug"}});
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

  // Another user's commands, `frames` sent on all of its places as fast as they are answered for
  // `length`, while the interface asks for the status now and then, each answered within `limit`,
  // at least twice before the flood stops sending; then, when `answers` is given, the flood waits
  // that long at most for the replies still owed, and every one comes. The replies the flood read.
  long flood_while_the_interface_asks(const std::vector<std::string>& frames, std::chrono::seconds length,
                                      std::chrono::seconds limit, std::chrono::seconds answers = 0s) {
    Flooder flood(kHoarder, world_->env("ROAD_PIPE_DIR") + "/tarvelo", kShare, frames, length, answers);
    std::vector<std::int64_t> answered_at;
    while (!flood.ended(100ms)) {
      const json status = pipe_.call(R"({"type":"get_status"})", limit);
      EXPECT_EQ(status.value("type", ""), "status_changed") << status;
      if (status.value("type", "") != "status_changed") break;
      answered_at.push_back(monotonic_ns());
    }
    const Flooder::Report report = flood.wait();
    const auto while_sending = std::count_if(answered_at.begin(), answered_at.end(),
                                             [&](std::int64_t at) { return at < report.sending_ended; });
    std::printf("%ld replies to the flood (%ld owed at its end), %zu to the interface's get_status meanwhile, %td of "
                "them while the flood was sending\n",
                report.replies, report.owed, answered_at.size(), while_sending);
    EXPECT_GT(report.replies, 0);
    EXPECT_FALSE(report.let_go) << "the service let go of the flood's connections";
    if (answers > 0s) {
      EXPECT_EQ(report.owed, 0) << "replies the flood still waited for after " << answers.count() << " s";
    }
    EXPECT_GE(while_sending, 2) << "get_status answered while the flood was sending";
    return report.replies;
  }

  static RoadWorld* world_;
  tarvelo::testing::PipeCalls pipe_;
};

RoadWorld* PipeAbuse::world_ = nullptr;

TEST_F(PipeAbuse, OtherUsersCannotLockTheInterfaceOutNorMakeTheServiceHoldReplies) {
#ifndef TARVELO_SANITIZE_ADDRESS
  GTEST_SKIP() << "runs where the sanitizers watch the service";
#endif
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

// What another user's commands, sent as fast as they are answered on all 16 connections it may
// hold, make the service write and hold: disconnect (with a session up and without) and the
// commands that write a line at each call without changing the session or the credentials (failed
// sign-ins and their fingerprints, profile updates, the public address that cannot be had, ...).
// Each round adds little to the log file and to the console file; the interface's get_status is
// answered throughout and its Connect right after the flood is answered within 2 s of the time it
// takes without one; afterwards tasks, descriptors, threads and memory are back at their level.
TEST_F(PipeAbuse, CommandsAsFastAsTheyAreAnsweredWriteLittleAndHoldNothingUp) {
  const pid_t service = world_->service_pid();
  const std::filesystem::path console = world_->dir() / "logs" / "service.log";
  const std::string node = world_->env("ROAD_CV_ID");
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  ASSERT_TRUE(tarvelo::testing::eventually([&] { return call(R"({"type":"get_status"})").value("status", "") == "disconnected"; }, 30s));

  // The interface's Connect, timed; then its Disconnect, once the session's task has ended.
  const auto connect = [&] {
    const auto start = std::chrono::steady_clock::now();
    const json reply = call(json{{"type", "connect"}, {"node_id", node}}.dump());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.value("status", ""), "connected") << reply;
    return took;
  };
  const std::regex task_line(R"(CORVANTA TUN task ended \((\d+) other tasks running\))");
  const auto disconnect = [&] {
    const std::size_t from = world_->service_log().size();
    EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
    std::smatch m;
    std::string added;
    EXPECT_TRUE(tarvelo::testing::eventually([&] {
      added = world_->service_log().substr(from);
      return std::regex_search(added, m, task_line) && call(R"({"type":"get_status"})").value("status", "") == "disconnected";
    }, 30s)) << added;
    return m.empty() ? -1L : std::stol(m[1]);
  };
  // The tasks besides a session's own, its least figure over a few sessions (a figure also counts
  // what is under way at that moment, a status request being answered, say).
  const auto tasks = [&] {
    long least = -1;
    for (int i = 0; i < 3; ++i) {
      connect();
      const long figure = disconnect();
      if (least < 0 || (figure >= 0 && figure < least)) least = figure;
    }
    return least;
  };

  std::chrono::steady_clock::duration without_flood{};
  for (int i = 0; i < 2; ++i) {
    without_flood = std::max(without_flood, connect());
    disconnect();
  }
  const long level_tasks = tasks();
  ASSERT_GE(level_tasks, 0);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(fresh_status(), "disconnected");  // every loop of the pipe started
  const auto level = tarvelo::testing::process_figures(service);

  std::vector<std::string> frames;
  for (const char* command : {R"({"type":"disconnect"})",
                              R"({"type":"send_otp","email":"flood"})",
                              R"({"type":"verify_otp","email":"flood@road.test","code":"000000"})",
                              R"({"type":"oauth_google_exchange","code":"c","code_verifier":"v","redirect_uri":"https://flood.invalid/"})",
                              R"({"type":"oauth_github_exchange","code":"c","redirect_uri":"https://flood.invalid/"})",
                              R"({"type":"update_profile","profile_id":"p","name":"n","description":"d","default_outbound":"proxy"})",
                              R"({"type":"get_public_ip"})",
                              R"({"type":"get_profile"})",
                              R"({"type":"get_subscription"})"}) {
    frames.push_back(frame_of(command));
  }
  struct stat st {};
  ASSERT_EQ(::stat(world_->dir().c_str(), &st), 0);
  ASSERT_EQ(::chmod(world_->dir().c_str(), (st.st_mode & 07777) | 0711), 0);

  std::vector<long> rss;
  int threads_after_first = 0;
  for (const bool session_up : {true, false}) {
    SCOPED_TRACE(session_up ? "with a session up" : "without a session");
    if (session_up) connect();
    const std::size_t log_before = world_->service_log().size();
    const auto console_before = std::filesystem::file_size(console);

    const long replies = flood_while_the_interface_asks(frames, 10s, 10s);

    const auto took = connect();
    EXPECT_LE(took, without_flood + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                        << " ms, without the flood "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(without_flood).count()
                                        << " ms";
    disconnect();

    const std::size_t log_growth = world_->service_log().size() - log_before;
    const auto console_growth = std::filesystem::file_size(console) - console_before;
    std::printf("%s: %ld replies to the flood; the log grew by %zu bytes, the console by %ju; connect took %lld ms "
                "(%lld ms without a flood)\n",
                session_up ? "with a session" : "without a session", replies, log_growth,
                static_cast<std::uintmax_t>(console_growth),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(without_flood).count()));
    EXPECT_LE(log_growth, kFloodGrowthBound);
    EXPECT_LE(console_growth, kFloodGrowthBound);

    // Back at the level: the flood's commands that were still under way end (a public-address
    // request waits for its time limit), and with them their tasks and descriptors.
    long figure = -1;
    EXPECT_TRUE(tarvelo::testing::eventually([&] { return (figure = tasks()) <= level_tasks; }, 90s, 100ms))
        << figure << " tasks besides a session's, " << level_tasks << " before";
    auto after = tarvelo::testing::process_figures(service);
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] { return (after = tarvelo::testing::process_figures(service)).fds <= level.fds; }, 30s, 100ms))
        << after.fds << " descriptors, " << level.fds << " before";
    const int thread_bound = session_up ? level.own_threads() + 2 : threads_after_first;
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] { return (after = tarvelo::testing::process_figures(service)).own_threads() <= thread_bound; }, 30s, 100ms))
        << after.own_threads() << " threads of its own, at most " << thread_bound << " expected";
    if (session_up) threads_after_first = after.own_threads();
    rss.push_back(after.rss_kib);
    std::printf("after: %d descriptors (%d before), %d threads (%d), %ld KiB resident (%ld)\n", after.fds, level.fds,
                after.own_threads(), level.own_threads(), after.rss_kib, level.rss_kib);
  }
  ::chmod(world_->dir().c_str(), st.st_mode & 07777);
#ifndef TARVELO_SANITIZE_ADDRESS  // the address checker's quarantine holds freed memory on purpose
  // Near the level after the first flood, and nothing more after the next.
  EXPECT_LE(rss[0], level.rss_kib + kFloodRssSlackKib) << "resident memory before the floods: " << level.rss_kib << " KiB";
  EXPECT_LE(rss[1], rss[0] + 8 * 1024);
#endif
  EXPECT_EQ(world_->service_pid(), service);
}

// Another user's connects ("auto", each overtaken by a disconnect on another of its connections)
// and disconnects, as fast as they are answered for 20 s, with the debug directives on: the lines
// they cause are limited at every level, so the log grows little above debug and boundedly in all;
// the interface's get_status is answered throughout and its Connect right after the flood is
// answered.
TEST_F(PipeAbuse, AnotherUsersConnectsAndDisconnectsWriteLittleAtEveryLevel) {
  const pid_t service = world_->service_pid();
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  ASSERT_TRUE(tarvelo::testing::eventually(
      [&] { return call(R"({"type":"get_status"})").value("status", "") == "disconnected"; }, 30s));

  struct stat st {};
  ASSERT_EQ(::stat(world_->dir().c_str(), &st), 0);
  ASSERT_EQ(::chmod(world_->dir().c_str(), (st.st_mode & 07777) | 0711), 0);
  struct Flood {
    const char* name;
    std::vector<std::string> commands;  // connection i sends commands[i % size]
  };
  const std::vector<Flood> floods = {
      {"connects overtaken by disconnects", {R"({"type":"connect","node_id":"auto"})", R"({"type":"disconnect"})"}},
      {"disconnects", {R"({"type":"disconnect"})"}},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    std::vector<std::string> frames;
    for (const auto& command : flood.commands) frames.push_back(frame_of(command));
    const std::size_t log_before = world_->service_log().size();

    // Every command of the flood is answered before the interface's Connect: a Disconnect of the
    // flood still under way would rightly cancel it.
    const long replies = flood_while_the_interface_asks(frames, 20s, 60s, 60s);

    // What the flood wrote, before the interface's own connect writes its lines.
    const std::string added = world_->service_log().substr(log_before);
    const std::size_t above_debug = bytes_above_debug(added);
    std::printf("%s: %ld replies; the log grew by %zu bytes, %zu of them above debug\n", flood.name, replies,
                added.size(), above_debug);
    EXPECT_LE(above_debug, kAboveDebugBound);
    EXPECT_LE(added.size(), kAllLevelsBound);

    // The interface's Connect is answered and brings the session up.
    const json connected = pipe_.call(json{{"type", "connect"}, {"node_id", world_->env("ROAD_CV_ID")}}.dump(), 60s);
    EXPECT_EQ(connected.value("status", ""), "connected") << connected;
    EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] { return call(R"({"type":"get_status"})").value("status", "") == "disconnected"; }, 30s));
  }
  ::chmod(world_->dir().c_str(), st.st_mode & 07777);
  EXPECT_EQ(world_->service_pid(), service);
}

}  // namespace
