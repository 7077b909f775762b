// What another local user can make the service write, whatever the line, played against the shipped
// service program with a registered device and smart mode up: every kind of command a client can
// send (the disruptive ones too), as fast as they are answered on all the connections that user may
// hold, while the service's credentials are in a state that makes the commands that reach the
// backend write a line each: signed in while the backend answers 401 and refuses the token refresh
// with 503; and after a login with a key that cannot be sent as header text. At the default filter
// and with every target at trace (there also get_profile alone after the bad key, whose every
// command reaches the API client's line about the key: it is held back), each round adds little to
// the log; the interface's get_status is answered while the flood sends, and its Connect works
// afterwards. And the service stopped during a flood of get_profile after the bad key, in console
// and in service mode: the lines that flood caused are all in the log, written or counted.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "eventually.hpp"
#include "road_world/flooder.hpp"
#include "road_world/pipe_calls.hpp"
#include "road_world/road_world.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvelo::testing::Flooder;
using tarvelo::testing::RoadWorld;

constexpr uid_t kOtherUser = 65534;
constexpr const char* kEmail = "demo@road.test";
// A device key that cannot go into a request header (a control character).
constexpr const char* kBadKey = "dk_flood\x01key";
constexpr auto kFlood = 10s;

// Every target at trace: the built-in directives fix "tarvelo_service", "tarvelo_ipc", ... for those
// very targets, so the longer prefixes reach past them to every module under each.
constexpr const char* kEveryTargetAtTrace =
    "trace,tarvelo_service::=trace,tarvelo_ipc::=trace,tarvelo_core::=trace,tarvelo_tun::=trace,"
    "tarvelo_corvanta::=trace,lwip::=trace";

// The API client's line for each request it does not send because the stored credentials are not
// header text, and the line of each get_profile command that failed (a named limit of its own):
// with the bad key, each get_profile command writes both, before it is answered.
constexpr std::string_view kKeyLine = " WARN tarvelo_api::client: Stored credentials are not valid header text";
constexpr std::string_view kKeySummary = " WARN tarvelo_api::client: ";
constexpr std::string_view kKeySite = "from client.cpp:";
constexpr std::string_view kFailedLine = " WARN tarvelo_service::ipc_handler: GetProfile failed: ";
constexpr std::string_view kFailedSummary = " WARN tarvelo_service::ipc_handler: ";
constexpr std::string_view kFailedKind = "about failed get_profile commands";

struct Pass {
  const char* name;
  const char* directives;  // TARVELO_LOG ("": none, the default filter)
  std::size_t round_bound;  // what one round may add to the log
  // Whether the bad key's state also has a round of get_profile alone, whose every command writes
  // the API client's line about the key (the default filter leaves that target at errors only).
  bool get_profile_round;
};

const Pass kPasses[] = {
    {"DefaultFilter", "", 100 * 1000, false},
    {"EveryTargetAtTrace", kEveryTargetAtTrace, 1000 * 1000, true},
};

// The log's lines, one by one.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    f(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// The lines of `text` that hold `needle`.
long lines_holding(std::string_view text, std::string_view needle) {
  long n = 0;
  for_each_line(text, [&](std::string_view line) { n += line.find(needle) != std::string_view::npos; });
  return n;
}

// The counts of the summaries in `text` after `level_target` ("... LEVEL target: N more lines
// {about}... were not logged"; a call site's `about` is "from FILE:").
std::vector<long> summaries(std::string_view text, std::string_view level_target, std::string_view about) {
  std::vector<long> counts;
  const std::string tail = fmt::format(" more lines {}", about);
  for_each_line(text, [&](std::string_view line) {
    const std::size_t at = line.find(level_target);
    if (at == std::string_view::npos || !line.ends_with(" were not logged")) return;
    const std::string_view rest = line.substr(at + level_target.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || !rest.substr(digits).starts_with(tail)) return;
    counts.push_back(std::stol(std::string(rest.substr(0, digits))));
  });
  return counts;
}

long sum(const std::vector<long>& counts) {
  long total = 0;
  for (const long n : counts) total += n;
  return total;
}

// One frame of each of the 43 kinds of command, `login` with `key`.
std::vector<std::string> every_command(const std::string& key, const std::string& node) {
  const std::vector<json> commands = {
      {{"type", "connect"}, {"node_id", "auto"}},
      {{"type", "disconnect"}},
      {{"type", "select_node"}, {"node_id", node}},
      {{"type", "get_status"}},
      {{"type", "get_stats"}},
      {{"type", "get_nodes"}},
      {{"type", "get_profile"}},
      {{"type", "login"}, {"token", key}},
      {{"type", "logout"}},
      {{"type", "send_otp"}, {"email", "flood@road.test"}},
      {{"type", "verify_otp"}, {"email", "flood@road.test"}, {"code", "000000"}},
      {{"type", "oauth_google_exchange"}, {"code", "c"}, {"code_verifier", "v"}, {"redirect_uri", "https://flood.invalid/"}},
      {{"type", "oauth_github_exchange"}, {"code", "c"}, {"redirect_uri", "https://flood.invalid/"}},
      {{"type", "confirm_merge"}, {"merge_token", "m"}, {"choice", "keep"}},
      {{"type", "set_mode"}, {"mode", "smart"}},
      {{"type", "get_rules"}},
      {{"type", "add_rule"}, {"pattern", "flood.test"}, {"action", "block"}},
      {{"type", "remove_rule"}, {"id", "flood"}},
      {{"type", "sync_rules"}},
      {{"type", "get_subscription"}},
      {{"type", "get_plans"}},
      {{"type", "get_public_ip"}},
      {{"type", "get_profiles"}},
      {{"type", "activate_profile"}, {"profile_id", "p"}},
      {{"type", "create_profile"}, {"name", "n"}, {"description", "d"}, {"default_outbound", "proxy"}},
      {{"type", "update_profile"}, {"profile_id", "p"}, {"name", "n"}, {"description", "d"}, {"default_outbound", "proxy"}},
      {{"type", "delete_profile"}, {"profile_id", "p"}},
      {{"type", "get_profile_quota"}},
      {{"type", "get_rule_sets"}, {"profile_id", "p"}},
      {{"type", "add_rule_set"}, {"profile_id", "p"}, {"name", "n"}, {"outbound", "proxy"}},
      {{"type", "update_rule_set"}, {"profile_id", "p"}, {"rule_set_id", "r"}, {"name", "n"}, {"outbound", "proxy"}, {"rules_json", "[]"}},
      {{"type", "delete_rule_set"}, {"profile_id", "p"}, {"rule_set_id", "r"}},
      {{"type", "reorder_rule_sets"}, {"profile_id", "p"}, {"rule_set_ids", {"r", "s"}}},
      {{"type", "get_templates"}},
      {{"type", "fork_template"}, {"template_id", "t"}},
      {{"type", "generate_share_code"}, {"profile_id", "p"}},
      {{"type", "import_share_code"}, {"share_code", "s"}},
      {{"type", "get_dns_config"}, {"profile_id", "p"}},
      {{"type", "update_dns_config"}, {"profile_id", "p"}, {"servers", {"192.0.2.53"}}, {"use_custom", true}},
      {{"type", "sync_profile"}, {"profile_id", "p"}},
      {{"type", "activate_template"}, {"template_id", "t"}},
      {{"type", "generate_console_link"}, {"redirect", "/flood"}},
      {{"type", "check_update"}},
  };
  std::vector<std::string> frames;
  for (const auto& command : commands) frames.push_back(tarvelo::testing::frame_of(command.dump()));
  return frames;
}

// The kinds of line that take the most room in `text`: lines grouped by level, target and the
// first words of the message (up to the first digit, quote or 48 bytes), the largest groups first.
std::string largest_kinds(std::string_view text, std::size_t count = 8) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> kinds;  // kind -> lines, bytes
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t level = line.find(' ');  // after the time stamp
    const std::size_t colon = line.find(": ", level == std::string_view::npos ? 0 : level);
    std::string kind(line.substr(0, std::min(line.size(), colon == std::string_view::npos ? 0 : colon + 2)));
    if (level != std::string_view::npos) kind.erase(0, level + 1);
    if (colon != std::string_view::npos) {
      const std::string_view message = line.substr(colon + 2);
      const std::size_t cut = std::min<std::size_t>(message.find_first_of("0123456789\"'"), 48);
      kind += message.substr(0, std::min(cut, message.size()));
    }
    auto& [lines, bytes] = kinds[kind];
    ++lines;
    bytes += line.size() + 1;
  }
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> sorted(kinds.begin(), kinds.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::string out;
  for (std::size_t i = 0; i < std::min(count, sorted.size()); ++i) {
    out += fmt::format("  {:>8} bytes {:>6} lines  {}\n", sorted[i].second.second, sorted[i].second.first, sorted[i].first);
  }
  return out;
}

class LogBudget : public ::testing::TestWithParam<Pass> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices, other users)";
  }

  json call(const std::string& command, std::chrono::milliseconds timeout = 30s) { return pipe_.call(command, timeout); }

  // The code the backend mailed for kEmail.
  std::string mailed_code() const {
    std::ifstream in(world_->env("ROAD_CODE_FILE"));
    std::string email, code;
    in >> email >> code;
    return email == kEmail ? code : std::string();
  }

  // Another user's flood of `frames` for kFlood, every command answered at its end, while the
  // interface asks for the status: what it added to the log, checked against the pass's bound.
  // With `key_line_held`, the flood's commands each wrote the API client's line about the key, and
  // the log holds that line's summary, with a count, by the end of the flood.
  void flood_round(const char* name, const std::vector<std::string>& frames, bool key_line_held = false) {
    SCOPED_TRACE(name);
    const std::size_t log_before = world_->service_log().size();
    Flooder flood(kOtherUser, world_->env("ROAD_PIPE_DIR") + "/tarvelo", Flooder::kMaxConnections, frames, kFlood, 60s,
                  Flooder::Frames::Rotating);
    std::vector<std::int64_t> answered_at;
    while (!flood.ended(100ms)) {
      const json status = call(R"({"type":"get_status"})", 10s);
      ASSERT_EQ(status.value("type", ""), "status_changed") << status;
      answered_at.push_back(tarvelo::testing::monotonic_ns());
    }
    const Flooder::Report report = flood.wait();
    // Only the answers that came before the flood stopped sending count as answered during it.
    const auto answered = std::count_if(answered_at.begin(), answered_at.end(),
                                        [&](std::int64_t at) { return at < report.sending_ended; });
    const std::string added = world_->service_log().substr(log_before);
    const std::size_t growth = added.size();
    std::printf("%s, %s: %ld replies to the flood (%ld owed at its end), %td get_status answered while it sent; the "
                "log grew by %zu bytes, most by\n%s",
                GetParam().name, name, report.replies, report.owed, answered, growth, largest_kinds(added).c_str());
    EXPECT_GT(report.replies, 0);
    EXPECT_FALSE(report.let_go) << "the service let go of the flood's connections";
    EXPECT_EQ(report.owed, 0) << "replies the flood still waited for after a minute";
    EXPECT_GE(answered, 2) << "get_status answered while the flood sent";
    EXPECT_LE(growth, GetParam().round_bound);
    if (key_line_held) {
      const std::vector<long> held = summaries(added, kKeySummary, kKeySite);
      std::printf("the API client's line about the key: %ld written, %zu summaries counting %ld\n",
                  lines_holding(added, kKeyLine), held.size(), sum(held));
      EXPECT_GT(sum(held), 0) << "the API client's line about the key was not held back";
    }
  }

  std::unique_ptr<RoadWorld> world_;
  tarvelo::testing::PipeCalls pipe_;
};

TEST_P(LogBudget, EveryCommandAsFastAsItIsAnsweredWritesLittleWhateverTheCredentials) {
  std::map<std::string, std::string> settings;
  if (*GetParam().directives != '\0') settings["ROAD_SERVICE_LOG"] = GetParam().directives;
  world_ = std::make_unique<RoadWorld>(settings);
  ASSERT_TRUE(world_->up()) << world_->failure();
  ASSERT_TRUE(world_->start_service()) << world_->failure();

  // A registered device, signed in, smart mode up.
  ASSERT_TRUE(tarvelo::testing::eventually(
      [&] { return json::parse(world_->control("stats"), nullptr, false).value("devices", 0) >= 1; }, 30s));
  std::vector<std::string> keys;
  for (const auto& secret : json::parse(world_->control("issued"), nullptr, false)) {
    if (secret.is_string() && secret.get<std::string>().starts_with("dk_")) keys.push_back(secret.get<std::string>());
  }
  ASSERT_EQ(keys.size(), 1u) << "the service's device key";
  const std::string key = keys.front();
  ASSERT_EQ(call(json{{"type", "send_otp"}, {"email", kEmail}}.dump()).value("type", ""), "ok");
  ASSERT_EQ(call(json{{"type", "verify_otp"}, {"email", kEmail}, {"code", mailed_code()}}.dump()).value("success", false), true);
  const std::string node = world_->env("ROAD_CV_ID");
  const std::string connect = json{{"type", "connect"}, {"node_id", node}}.dump();
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  EXPECT_EQ(call(connect, 60s).value("status", ""), "connected");

  // The other user must reach the socket: the world's folder is opened for passing through.
  struct stat st {};
  ASSERT_EQ(::stat(world_->dir().c_str(), &st), 0);
  ASSERT_EQ(::chmod(world_->dir().c_str(), (st.st_mode & 07777) | 0711), 0);

  ASSERT_EQ(world_->control("fault/401"), "ok\n");
  ASSERT_EQ(world_->control("refresh/5xx"), "ok\n");
  flood_round("signed in, the backend answering 401 and refusing the refresh", every_command(key, node));
  ASSERT_EQ(world_->control("fault/none"), "ok\n");
  ASSERT_EQ(world_->control("refresh/normal"), "ok\n");

  EXPECT_EQ(call(json{{"type", "login"}, {"token", kBadKey}}.dump()).value("success", false), true);
  if (GetParam().get_profile_round) {  // one kind alone first: the mix logs out now and then
    flood_round("a key that cannot be sent as header text: get_profile",
                {tarvelo::testing::frame_of(R"({"type":"get_profile"})")}, true);
  }
  flood_round("a key that cannot be sent as header text", every_command(kBadKey, node));
  ::chmod(world_->dir().c_str(), st.st_mode & 07777);

  // The interface signs in again and connects.
  EXPECT_EQ(call(json{{"type", "login"}, {"token", key}}.dump()).value("success", false), true);
  EXPECT_EQ(call(R"({"type":"set_mode","mode":"smart"})").value("mode", ""), "smart");
  const json connected = call(connect, 60s);
  EXPECT_EQ(connected.value("status", ""), "connected") << connected;
  EXPECT_EQ(call(R"({"type":"disconnect"})").value("type", ""), "status_changed");
  EXPECT_TRUE(world_->stop_service());
}

INSTANTIATE_TEST_SUITE_P(Filters, LogBudget, ::testing::ValuesIn(kPasses),
                         [](const ::testing::TestParamInfo<Pass>& info) { return std::string(info.param.name); });

// The service stopped while another user floods get_profile after the login with the bad key, with
// every target at trace (parameter: in service mode, through the manager's stop): the lines of the
// API client's call site and of the named limit of failed get_profile commands, written or counted
// in summaries, are as many as the commands that caused them. The windows that ended during the
// flood have their summaries, and so has the last one, which the service writes as it stops.
class LogBudgetAtStop : public ::testing::TestWithParam<bool> {};

TEST_P(LogBudgetAtStop, TheLinesOfAFloodAreAllCountedWhenTheServiceStopsDuringIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices, other users)";
  std::map<std::string, std::string> settings{{"ROAD_SERVICE_LOG", kEveryTargetAtTrace}};
  if (GetParam()) settings["ROAD_SERVICE_MODE"] = "1";
  RoadWorld world(settings);
  ASSERT_TRUE(world.up()) << world.failure();
  ASSERT_TRUE(world.start_service()) << world.failure();
  ASSERT_TRUE(tarvelo::testing::eventually(
      [&] { return json::parse(world.control("stats"), nullptr, false).value("devices", 0) >= 1; }, 30s));
  tarvelo::testing::PipeCalls pipe;
  EXPECT_EQ(pipe.call(json{{"type", "login"}, {"token", kBadKey}}.dump()).value("success", false), true);
  pipe.reset();
  struct stat st {};
  ASSERT_EQ(::stat(world.dir().c_str(), &st), 0);
  ASSERT_EQ(::chmod(world.dir().c_str(), (st.st_mode & 07777) | 0711), 0);

  // Flooding for longer than the test waits for anything: the stop comes during the flood, once a
  // window of the API client's line has ended with lines held back and a later one has written its
  // burst, so that the flood's lines in it are held back.
  Flooder flood(kOtherUser, world.env("ROAD_PIPE_DIR") + "/tarvelo", Flooder::kMaxConnections,
                {tarvelo::testing::frame_of(R"({"type":"get_profile"})")}, 300s, 0s);
  const auto held_in_a_later_window = [&] {
    const std::string log = world.service_log();
    const std::size_t ended = summaries(log, kKeySummary, kKeySite).size();
    return ended > 0 && lines_holding(log, kKeyLine) >= static_cast<long>((ended + 1) * tarvelo::log::kSiteBurst);
  };
  EXPECT_TRUE(tarvelo::testing::eventually(held_in_a_later_window, 60s, 100ms))
      << "no window of the flood ended with the API client's line held back";
  ASSERT_TRUE(world.stop_service());
  const Flooder::Report report = flood.wait();
  ASSERT_TRUE(report.let_go) << "the flood ended before the service stopped";

  // Each reply came after its command's two lines; a command still owed its reply may have written
  // them or not. The API client's line has the summary seen before the stop and the last window's.
  const std::string log = world.service_log();
  struct Kind {
    const char* name;
    std::string_view line;
    std::string_view summary;
    std::string_view about;
    std::size_t least_summaries;
  };
  const Kind kinds[] = {
      {"the API client's line about the key", kKeyLine, kKeySummary, kKeySite, 2},
      {"failed get_profile commands", kFailedLine, kFailedSummary, kFailedKind, 1},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const long written = lines_holding(log, kind.line);
    const std::vector<long> held = summaries(log, kind.summary, kind.about);
    std::printf("%s: %ld replies to the flood (%ld owed when the service let go); %ld lines written, %zu "
                "summaries counting %ld\n",
                kind.name, report.replies, report.owed, written, held.size(), sum(held));
    EXPECT_GE(held.size(), kind.least_summaries);
    EXPECT_GE(written + sum(held), report.replies);
    EXPECT_LE(written + sum(held), report.replies + report.owed);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LogBudgetAtStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ServiceMode" : "ConsoleMode");
                         });

}  // namespace
