#pragma once
// The state every command of the user interface works on, and the inline commands that work on it
// directly (the dispatcher maps commands and replies onto these).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "service/credential_access.hpp"
#include "service/vpn_control.hpp"

namespace tarvelo::service {

class CommandBodies;
class RuleSetProfileManager;

using RuleAction = ipc::RuleAction;  // 0 proxy, 1 direct, 2 block

// One rule of the user's list: id "r" + Unix milliseconds when added, the pattern as sent, action.
struct UserRule {
  std::string id;
  std::string pattern;
  RuleAction action = RuleAction::Proxy;
  friend bool operator==(const UserRule&, const UserRule&) = default;
};

// Bounds of the user's rule list: any local program can add rules, and every reply carries the
// whole list. Besides the count, the patterns are bounded in all by their size as a reply writes
// them (JSON-escaped: a control character takes six bytes), so that a rules_update reply stays
// below about 1.6 MiB (1 MiB of patterns and some 60 bytes of id and fields per rule) whatever the
// rules hold. 1 MiB is the most the service takes in one command, and holds 10,000 patterns of
// 100 bytes, several times an ordinary domain pattern.
inline constexpr std::size_t kMaxRulePatternBytes = 4096;
inline constexpr std::size_t kMaxUserRules = 10'000;
inline constexpr std::size_t kMaxRuleListBytes = 1'048'576;

struct RuleLimits {
  std::size_t pattern_bytes = kMaxRulePatternBytes;  // one pattern, as sent
  std::size_t rules = kMaxUserRules;
  std::size_t list_bytes = kMaxRuleListBytes;  // all patterns, JSON-escaped
};

// A rule that was not added, and why (the text names the limit).
struct RuleRefused {
  std::string message;
};

// The user's rules: memory only, empty at every start.
class RuleList {
 public:
  explicit RuleList(RuleLimits limits = {}) : limits_(limits) {}
  std::vector<UserRule> snapshot() const;
  // Appends a rule and returns the whole list as it then stands. Ids are unique: a rule added in
  // the same millisecond as (or, with the clock set back, before) the previous one takes the
  // previous id's number plus one. A pattern longer than the pattern limit, a rule beyond the
  // count limit, or one whose pattern would take the list beyond its size limit, is refused and
  // the list stays as it was.
  std::expected<std::vector<UserRule>, RuleRefused> add(std::string pattern, RuleAction action, std::int64_t now_ms);
  // Removes every rule with this id; returns what remains.
  std::vector<UserRule> remove(std::string_view id);

 private:
  const RuleLimits limits_;
  mutable std::mutex mutex_;
  std::vector<UserRule> rules_;
  std::size_t list_bytes_ = 0;  // the patterns of rules_, JSON-escaped
  std::optional<std::uint64_t> last_ms_;
};

// The "status_changed" reply's content.
struct StatusView {
  VpnStatus status = VpnStatus::Disconnected;
  VpnMode mode = VpnMode::Auto;
  std::optional<std::string> selected_node_id;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};

// Delay between a "disconnect" and its DNS clean-up.
inline constexpr std::chrono::milliseconds kDisconnectCleanupDelay{3000};
// However many "disconnect" commands follow, a clean-up waits at most this long after the first.
inline constexpr std::chrono::milliseconds kDisconnectCleanupLongestWait{10000};

// The DNS clean-up that "disconnect" commands leave behind. A pipe client may send them as fast as
// they are answered, so however many come, at most one clean-up waits and one runs: a disconnect
// joins the clean-up that waits, which runs `delay` after the latest disconnect it covers but no
// later than `longest_wait` after the first; a disconnect that comes while a clean-up runs is
// covered by the next one, which waits until that one is over.
class DisconnectCleanups : public std::enable_shared_from_this<DisconnectCleanups> {
 public:
  using Clock = std::chrono::steady_clock;
  // Carries out one clean-up, on the runtime, and calls `done` once it is over or skipped; a
  // clean-up that never calls it (the runtime stops under it) holds up every later one.
  using Run = std::function<void(std::function<void()> done)>;

  // A disconnect at `now`. The clean-up does what the latest `run` given says.
  void request(const boost::asio::any_io_executor& runtime, Run run, std::chrono::milliseconds delay,
               std::chrono::milliseconds longest_wait, Clock::time_point now = Clock::now());

  // When the waiting clean-up is due; nothing when none waits.
  std::optional<Clock::time_point> due() const;
  bool running() const;

 private:
  struct Waiting {
    Clock::time_point first;
    Clock::time_point due;
    Run run;
  };
  void arm_locked(Clock::time_point due);
  void on_timer();
  void on_done();

  mutable std::mutex mutex_;
  boost::asio::any_io_executor runtime_;
  std::optional<Waiting> waiting_;
  bool armed_ = false;    // a timer waits for the waiting clean-up's due time
  bool running_ = false;  // a clean-up has been handed over and has not called `done` yet
};

class IpcHandler {
 public:
  std::shared_ptr<VpnControl> vpn;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<GatewayCache> gateways;
  std::shared_ptr<RuleList> rules;
  std::shared_ptr<RuleSetProfileManager> profiles;
  std::shared_ptr<const MemoryTuning> tuning;
  std::shared_ptr<ReconnectState> reconnect;

  // Services the inline commands call.
  std::shared_ptr<CredentialAccess> credentials;
  // ApiClient::set_credentials (device key, fingerprint; no session tokens).
  std::function<void(api::ApiClient&, std::string, std::string)> set_client_credentials;
  std::function<void()> cleanup_stale_dns;
  // The asynchronous bodies of the commands not handled inline.
  std::shared_ptr<const CommandBodies> bodies;
  // The runtime the delayed clean-up runs on.
  boost::asio::any_io_executor runtime;
  std::chrono::milliseconds cleanup_delay = kDisconnectCleanupDelay;
  std::chrono::milliseconds cleanup_longest_wait = kDisconnectCleanupLongestWait;
  std::shared_ptr<DisconnectCleanups> disconnect_cleanups = std::make_shared<DisconnectCleanups>();

  // IpcHandler::status_event's content: status under the VPN lock, then mode, then the mode's node.
  StatusView status_view();
  // The same without waiting for the VPN lock: nothing while a connect or disconnect holds it.
  std::optional<StatusView> try_status_view();

  StatusView disconnect();
  StatusView select_node(const std::string& node_id);
  StatusView set_mode(std::string_view mode);
  TrafficCounters get_stats();
  void login(const std::string& token);
  std::vector<UserRule> get_rules();
  std::expected<std::vector<UserRule>, RuleRefused> add_rule(std::string pattern, RuleAction action);
  std::vector<UserRule> remove_rule(std::string_view id);
};

// "smart" and "global" exactly; anything else is auto.
VpnMode parse_vpn_mode(std::string_view text);

}  // namespace tarvelo::service
