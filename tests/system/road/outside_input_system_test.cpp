// What local processes can make the service write, played as a hostile local user would against the
// shipped service program in smart mode, in console mode and in service mode (where the console is
// the service manager's output file): garbage datagrams to the local DNS server and UDP to fake IPs
// that no name was handed out for, from several processes at once, round after round; queries whose
// names carry control characters; a connect command with a node id of a mebibyte that tries to
// forge a line and clear the screen. Afterwards the log file and the console file have grown by a
// small bounded amount, no line was forged and no escape sequence reached either, the line limits'
// summary thread has ended and the logging holds no more descriptors than before, and get_status
// was answered throughout. After every round the service holds as many descriptors and threads
// of its own as after the idle session before the floods, and its resident memory after the
// last round is not above that after the first half of the rounds by more than a small slack.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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

// Each round: this many processes, each sending for this long.
constexpr int kProcesses = 4;
constexpr int kRoundSeconds = 3;
// The rounds: where resident memory is checked (not under the address checker), enough of them
// for a leak to add up (see kRssSlackKib).
#ifdef TARVELO_SANITIZE_ADDRESS
constexpr int kRounds = 3;
#else
constexpr int kRounds = 6;
#endif
// What one round may add to the log file and to the console file. Every kind of line the flood
// causes is limited to 5 lines and one count every two seconds; a round writes for the flood's 3
// seconds, a little more while the processes start and the last windows end, and the connect and the
// disconnect; it touches about ten kinds, each line under 300 bytes: about 150 KB at the very most
// (measured: 18 to 66 KB). Without the limits a round writes 10 to 30 MB.
constexpr std::size_t kRoundGrowthBound = 192 * 1024;
// No line of either file is longer than this (the node id is a mebibyte).
constexpr std::size_t kLongestLine = 4096;
// How much more memory the service may hold resident after the last flood round than after the
// round of the first half that left the most. What a round allocates is freed when its session
// ends (the stack's buffers, the relay sessions, the flows); the allocator keeps some of its pages,
// up to the highest mark a round has reached (a round the machine slows floods less and may leave
// less: the highest of several rounds is the mark), and the log's and the limits' state is already
// made in the first round. A leak of the relay or the stack per round costs megabytes (a flood
// round carries a hundred thousand datagrams or more on an idle machine, tens of thousands on a
// busy one), and by the last round each round of the second half has added its leak over the
// mark: a leak of 1.5 MiB a round is over the slack.
[[maybe_unused]] constexpr long kRssSlackKib = 4 * 1024;

// One abuser process: from a fixed source port (so that its relay session is the same one every
// round), one-byte datagrams to the DNS server and to fake IPs nobody asked for, and now and then
// a well-formed query for one of four names that carry ESC, CR and LF.
constexpr const char* kFlood = R"PY(
import socket, struct, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', port))
s.setblocking(False)
def query(qid, labels):
    q = struct.pack('>HHHHHH', qid, 0x0100, 1, 0, 0, 0)
    for label in labels:
        q += bytes([len(label)]) + label
    return q + b'\x00' + struct.pack('>HH', 1, 1)
names = [[b'evil\x1b[2J\r\nFORGED LINE %d' % k, b'road', b'test'] for k in range(4)]
end = time.time() + seconds
n = 0
while time.time() < end:
    for destination in (('127.0.0.1', 53), ('198.19.200.%d' % (n % 8 + 1), 9)):
        try:
            s.sendto(b'\x00', destination)
        except OSError:
            pass
    if n % 64 == 0:
        try:
            s.sendto(query(n & 0xffff, names[n // 64 % 4]), ('127.0.0.1', 53))
        except OSError:
            pass
    try:
        while True:
            s.recv(2048)
    except OSError:
        pass
    n += 1
print(n)
)PY";

std::size_t size_of(const std::string& text) { return text.size(); }

// The descriptors a process holds on its log files and console file.
int log_descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  const fs::path fd = fs::path("/proc") / std::to_string(pid) / "fd";
  for (auto it = fs::directory_iterator(fd, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string target = fs::read_symlink(it->path(), ec).string();
    if (target.find("/logs/") != std::string::npos || target.find("output.log") != std::string::npos) ++n;
  }
  return n;
}

// The names of a process's threads and what its descriptors are, for a failure's message.
std::string holdings(pid_t pid) {
  std::string out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    out += "thread " + name + "\n";
  }
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out += "fd " + it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  }
  return out;
}

// What a process holds besides the runtime's pool threads, which start on demand and stay.
bool holds_as_at(const LeakFigures& level, const LeakFigures& now) {
  return now.process.fds <= level.process.fds && now.process.own_threads() <= level.process.own_threads();
}

std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0, start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; start = at + 1, at = text.find('\n', start)) {
    longest = std::max(longest, at - start);
  }
  return std::max(longest, text.size() - start);
}

class OutsideInput : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    std::map<std::string, std::string> settings{
        {"ROAD_FILE_MB", "1"},
        // The per-flow lines of the relay and of the Corvanta client are shown too.
        {"ROAD_SERVICE_LOG", "info,tarvelo_tun::inbound=info,tarvelo_corvanta::client=info,"
                             "tarvelo_corvanta::outbound=info"}};
    if (GetParam()) settings["ROAD_SERVICE_MODE"] = "1";
    world_ = std::make_unique<RoadWorld>(settings);
    ASSERT_TRUE(world_->up()) << world_->failure();
    ASSERT_TRUE(world_->start_service()) << world_->failure();
    std::ofstream(world_->dir() / "flood.py") << kFlood;
  }
  void TearDown() override {
    if (!world_ || !world_->up()) return;
    pipe_.reset();
    world_->stop_service();
    const std::string output = world_->service_output();
    for (const char* finding : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
      EXPECT_EQ(output.find(finding), std::string::npos) << output.substr(output.find(finding), 4000);
    }
  }

  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }
  std::string status() { return call(R"({"type":"get_status"})").value("status", ""); }
  std::string console() const {
    std::ifstream in(world_->dir() / "logs" / "service.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  LeakFigures figures() const {
    return {tarvelo::testing::process_figures(world_->service_pid()), world_->routes(), world_->tun_devices()};
  }
  // Disconnects and waits until what a session leaves behind for a while is gone: the neighbour-
  // cache flush thread (within its 5-second pause) and the summary thread of the line limits (once
  // the last window has ended).
  LeakFigures disconnect_and_settle() {
    call(R"({"type":"disconnect"})", 120s);
    EXPECT_TRUE(tarvelo::testing::eventually([&] { return status() == "disconnected"; }, 30s, 20ms));
    LeakFigures now;
    EXPECT_TRUE(tarvelo::testing::eventually(
        [&] {
          now = figures();
          return now.process.flush_threads == 0 && holdings(world_->service_pid()).find("log-summaries") == std::string::npos;
        },
        60s, 50ms));
    return now;
  }

  // One round: a session of kRoundSeconds while the user interface asks for the status all the
  // while, on a connection of its own, and, when `flood`, kProcesses abusers send. Returns the
  // figures after the session has ended and the growth of the log file and the console file.
  struct Round {
    LeakFigures after;
    std::size_t log_growth = 0, console_growth = 0;
  };
  Round round(bool flood) {
    Round r;
    const std::string node = world_->env("ROAD_CV_ID");
    EXPECT_EQ(call(json{{"type", "connect"}, {"node_id", node}}.dump()).value("status", ""), "connected");
    const std::size_t log_before = size_of(world_->service_log());
    const std::size_t console_before = size_of(console());
    std::atomic<bool> running{true};
    std::atomic<int> answered{0}, unanswered{0};
    std::thread ui([&] {
      tarvelo::testing::PipeCalls ui_pipe;
      while (running.load()) {
        const json reply = ui_pipe.call(R"({"type":"get_status"})", 10s);
        (reply.value("status", "") == "connected" ? answered : unanswered).fetch_add(1);
      }
    });
    std::vector<std::thread> abusers;
    std::atomic<long> sent{0};
    for (int p = 0; flood && p < kProcesses; ++p) {
      abusers.emplace_back([&, p] {
        const std::string out = world_->in_client(fmt::format("python3 {} {} {}", (world_->dir() / "flood.py").string(),
                                                              41000 + p, kRoundSeconds));
        sent.fetch_add(std::atol(out.c_str()));
      });
    }
    if (!flood) std::this_thread::sleep_for(std::chrono::seconds(kRoundSeconds));
    for (auto& t : abusers) t.join();
    running.store(false);
    ui.join();
    std::printf("%s round: %ld datagrams sent, get_status answered %d times\n", flood ? "flood" : "quiet", sent.load(),
                answered.load());
    if (flood) {
      EXPECT_GT(sent.load(), 1000);
    }
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    r.after = disconnect_and_settle();
    // What the session started ends after it: its relay sessions, flows and the stack's tasks.
    if (level_) {
      (void)tarvelo::testing::eventually([&] { return holds_as_at(*level_, r.after = figures()); }, 60s, 50ms);
    }
    tarvelo::testing::print_figures("after the round", r.after);
    r.log_growth = size_of(world_->service_log()) - log_before;
    r.console_growth = size_of(console()) - console_before;
    std::printf("the log file grew by %zu bytes, the console file by %zu\n", r.log_growth, r.console_growth);
    return r;
  }

  std::unique_ptr<RoadWorld> world_;
  tarvelo::testing::PipeCalls pipe_;
  // What the service holds after an idle session, before the rounds.
  std::optional<LeakFigures> level_;
};

TEST_P(OutsideInput, FloodsAndForgedValuesLeaveTheLogAndConsoleSmallAndTheServiceAsItWas) {
  const std::string node = world_->env("ROAD_CV_ID");
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  // A node id that tries to forge a line and to clear the screen, as long as a frame the pipe
  // takes (1 MiB) can carry. (The connect falls back to a gateway that exists.)
  const std::string forged = "\x1b[2J\r\n2025-01-31T00:00:00.000000Z ERROR tarvelo_service: FORGED LINE node ";
  const std::string huge_id = forged + std::string((1 << 20) - 1024, 'n');
  for (int i = 0; i < 3; ++i) {
    const json reply = call(json{{"type", "connect"}, {"node_id", huge_id}}.dump());
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.value("type", ""), "error") << reply.dump().substr(0, 200);
  }
  // One session: what it starts once and keeps (pools, caches) is part of the level.
  ASSERT_EQ(call(json{{"type", "connect"}, {"node_id", node}}.dump()).value("status", ""), "connected");
  const LeakFigures level = disconnect_and_settle();
  tarvelo::testing::print_figures("level", level);
  const std::string level_holdings = holdings(world_->service_pid());
  level_ = level;

  const int level_log_fds = log_descriptors(world_->service_pid());
  // A quiet session of the same length first, for comparison in the printed figures.
  (void)round(false);
  std::vector<long> rss;
  for (int n = 1; n <= kRounds; ++n) {
    SCOPED_TRACE(fmt::format("flood round {}", n));
    const Round r = round(true);
    EXPECT_EQ(log_descriptors(world_->service_pid()), level_log_fds)
        << holdings(world_->service_pid()) << "at the level:\n" << level_holdings;
    EXPECT_EQ(r.after.routes, level.routes);
    EXPECT_EQ(r.after.devices, 0);
    // Back at the level: nothing more than after the idle session (a thread or socket that was
    // still on its way out when the level was taken may be gone by now).
    EXPECT_LE(r.after.process.fds, level.process.fds)
        << holdings(world_->service_pid()) << "at the level:\n" << level_holdings;
    EXPECT_LE(r.after.process.own_threads(), level.process.own_threads())
        << holdings(world_->service_pid()) << "at the level:\n" << level_holdings;
    EXPECT_LT(r.log_growth, kRoundGrowthBound);
    EXPECT_LT(r.console_growth, kRoundGrowthBound);
    rss.push_back(r.after.process.rss_kib);
  }

  const std::string log = world_->service_log();
  const std::string out = console();
  for (const auto& [name, text] : {std::pair{"log file", &log}, std::pair{"console file", &out}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text->find("\nFORGED LINE"), std::string::npos);
    EXPECT_EQ(text->find("\n2025-01-31T00:00:00.000000Z ERROR tarvelo_service: FORGED"), std::string::npos);
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_LE(longest_line(*text), kLongestLine);
  }
  // The lines were written, a few at a time, with the count of the others.
  EXPECT_NE(log.find("Local DNS parse error from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("more lines about malformed DNS queries were not logged"), std::string::npos);
  EXPECT_NE(log.find("UDP FakeIP 198.19.200."), std::string::npos);
  EXPECT_NE(log.find("more lines about UDP to fake IPs without a domain were not logged"), std::string::npos);
  EXPECT_NE(log.find("Connect: node=\\u{1b}[2J\\r\\n2025-01-31T00:00:00.000000Z ERROR tarvelo_service: FORGED LINE "
                     "node nnn"),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("(cut from {} bytes)", huge_id.size())), std::string::npos);
  if (GetParam()) {
    // A service has no console: the DNS server's console lines are not written at all.
    EXPECT_EQ(out.find("[dns_server]"), std::string::npos);
  } else {
    EXPECT_NE(out.find("[INFO] [dns_server] Query: evil\\u{1b}[2J\\r\\nFORGED LINE"), std::string::npos);
    EXPECT_NE(out.find("more lines about DNS queries were not logged"), std::string::npos);
  }
  std::printf("resident memory after each flood round (KiB):");
  for (long kib : rss) std::printf(" %ld", kib);
  std::printf("\n");
#ifndef TARVELO_SANITIZE_ADDRESS  // the address checker's quarantine holds freed memory on purpose
  ASSERT_EQ(rss.size(), static_cast<std::size_t>(kRounds));
  const long mark = *std::max_element(rss.begin(), rss.begin() + kRounds / 2);
  EXPECT_LE(rss.back() - mark, kRssSlackKib) << "resident memory after the first " << kRounds / 2
                                             << " flood rounds: at most " << mark << " KiB, after the last: "
                                             << rss.back() << " KiB";
#endif
}

// Each mode builds a world of its own, so each runs in one tree: console mode where the sanitizers
// watch the service under the flood, service mode (the shipped deployment) in the optimised build,
// whose resident memory is checked round by round.
#ifdef TARVELO_SANITIZE_ADDRESS
constexpr bool kServiceMode = false;
#else
constexpr bool kServiceMode = true;
#endif
INSTANTIATE_TEST_SUITE_P(Modes, OutsideInput, ::testing::Values(kServiceMode),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ServiceMode" : "ConsoleMode";
                         });

}  // namespace
