/*
 * Carries out the user interface's inline commands against shared service state: a rule list held
 * in memory with limits on count and escaped size, status snapshots from the VPN control and
 * credential store, login, mode and node choice, and disconnect. A disconnect stops the tunnel at
 * once and passes its DNS clean-up to DisconnectCleanups. DisconnectCleanups merges bursts of
 * disconnects behind one timer on the runtime, so at most one clean-up waits and one runs. The
 * reconnect flag is checked when the clean-up finally runs, not when it is requested.
 */
#include "service/ipc_handler.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio.hpp>

#include "api/client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace tarvelo::service {

namespace {
constexpr std::string_view kTarget = "tarvelo_service::ipc_handler";

// A pattern's size as a reply writes it, without the quotation marks.
std::size_t escaped_size(std::string_view pattern) {
  std::string escaped;
  json::append_escaped(escaped, pattern);
  return escaped.size() - 2;
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::vector<UserRule> RuleList::snapshot() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

std::expected<std::vector<UserRule>, RuleRefused> RuleList::add(std::string pattern, RuleAction action,
                                                                std::int64_t now_ms) {
  // Checked before escaping and before taking the lock, so an oversized pattern costs neither an
  // escape pass nor a wait.
  if (pattern.size() > limits_.pattern_bytes) {
    return std::unexpected(RuleRefused{fmt::format("rule pattern of {} bytes refused: the limit is {} bytes",
                                                   pattern.size(), limits_.pattern_bytes)});
  }
  const std::size_t bytes = escaped_size(pattern);
  std::lock_guard lock(mutex_);
  if (rules_.size() >= limits_.rules) {
    return std::unexpected(RuleRefused{fmt::format("rule refused: the list is limited to {} rules", limits_.rules)});
  }
  // Written as a difference because list_bytes_ never exceeds list_bytes, so this cannot wrap.
  // With 1,048,576 allowed and 1,048,500 used, a 100-byte escaped pattern is refused.
  if (bytes > limits_.list_bytes - list_bytes_) {
    return std::unexpected(RuleRefused{
        fmt::format("rule refused: the list's patterns are limited to {} bytes in all", limits_.list_bytes)});
  }
  // Ids rise strictly. A negative clock becomes 0, and a time at or before the last id's takes
  // that id plus one, so two adds at 1000 ms give r1000 and r1001.
  std::uint64_t ms = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  if (last_ms_ && ms <= *last_ms_) ms = *last_ms_ + 1;
  last_ms_ = ms;
  rules_.push_back(UserRule{fmt::format("r{}", ms), std::move(pattern), action});
  list_bytes_ += bytes;
  return rules_;
}

std::vector<UserRule> RuleList::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Each rule with the id is removed and its escaped size comes off the total; an unknown id
  // leaves both unchanged.
  std::erase_if(rules_, [&](const UserRule& r) {
    if (r.id != id) return false;
    list_bytes_ -= escaped_size(r.pattern);
    return true;
  });
  return rules_;
}

VpnMode parse_vpn_mode(std::string_view text) {
  if (text == "smart") return VpnMode::Smart;
  if (text == "global") return VpnMode::Global;
  return VpnMode::Auto;
}

StatusView IpcHandler::status_view() {
  StatusView view;
  view.status = vpn->status();
  auto stored = credentials->status_values();
  view.mode = stored.mode;
  view.selected_node_id = std::move(stored.node);
  return view;
}

std::optional<StatusView> IpcHandler::try_status_view() {
  const auto status = vpn->try_status();
  if (!status) return std::nullopt;
  StatusView view;
  view.status = *status;
  auto stored = credentials->status_values();
  view.mode = stored.mode;
  view.selected_node_id = std::move(stored.node);
  return view;
}

void DisconnectCleanups::request(const boost::asio::any_io_executor& runtime, Run run, std::chrono::milliseconds delay,
                                 std::chrono::milliseconds longest_wait, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  runtime_ = runtime;
  if (waiting_) {
    // The due time only moves later: delay after this disconnect, capped at longest_wait after the
    // first. With 3 s and 10 s, disconnects at 0, 2 and 9 s give due times of 3, 5 and min(12, 10)
    // = 10 s.
    waiting_->due = std::max(waiting_->due, std::min(now + delay, waiting_->first + longest_wait));
    waiting_->run = std::move(run);
    return;  // the timer finds the later due time when it fires
  }
  waiting_.emplace(Waiting{now, now + delay, std::move(run)});
  // While a clean-up runs, on_done arms the timer for this one instead.
  if (!running_ && !armed_) arm_locked(waiting_->due);
}

std::optional<DisconnectCleanups::Clock::time_point> DisconnectCleanups::due() const {
  std::lock_guard lock(mutex_);
  if (!waiting_) return std::nullopt;
  return waiting_->due;
}

bool DisconnectCleanups::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void DisconnectCleanups::arm_locked(Clock::time_point due) {
  armed_ = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_, due);
  // The handler keeps both the timer and this object alive until the wait ends; a wait that ends
  // with an error runs nothing.
  timer->async_wait([timer, self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

void DisconnectCleanups::on_timer() {
  Run run;
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
    if (!waiting_ || running_) return;
    // A later request moved the due time after this timer was set, so the timer waits again rather
    // than running early.
    if (Clock::now() < waiting_->due) {
      arm_locked(waiting_->due);
      return;
    }
    run = std::move(waiting_->run);
    waiting_.reset();
    running_ = true;
  }
  auto done = [self = shared_from_this()] { self->on_done(); };
  // Called outside the lock because run may call done at once, and on_done takes the same mutex.
  // An empty run counts as finished.
  if (run) {
    run(std::move(done));
  } else {
    done();
  }
}

void DisconnectCleanups::on_done() {
  std::lock_guard lock(mutex_);
  running_ = false;
  // Arms the clean-up requested while this one ran. If its due time has already passed, the timer
  // fires at once.
  if (waiting_ && !armed_) arm_locked(waiting_->due);
}

StatusView IpcHandler::disconnect() {
  // Cleared before the tunnel goes down. If the flag reads true again when the delayed clean-up
  // runs, that clean-up is skipped.
  reconnect->vpn_active.store(false);
  vpn->disconnect();
  if (api) api->forget_connections();  // kept-alive connections may have gone through the tunnel

  // The DNS clean-up follows a little later, once the tunnel has let go. A session that has come
  // up again by then owns the DNS policy: removing it would cut that session's name resolution.
  // Its lines are the client's doing.
  auto run = [vpn = vpn, reconnect = reconnect, cleanup = cleanup_stale_dns](std::function<void()> done) {
    // Captures copies of the shared pointers and the clean-up function, not this handler. done is
    // called on every path, because without it every later clean-up would wait.
    if (reconnect->vpn_active.load()) {
      VpnControl::log_skipped_dns_clean_up();
      done();
      return;
    }
    auto cleanup_for_client = [cleanup] {
      if (cleanup) log::for_client(cleanup);
    };
    vpn->clean_up_unless_in_use(std::move(cleanup_for_client), std::move(done));
  };
  disconnect_cleanups->request(runtime, std::move(run), cleanup_delay, cleanup_longest_wait);
  return status_view();
}

StatusView IpcHandler::select_node(const std::string& node_id) {
  const VpnMode mode = credentials->get_vpn_mode();
  credentials->save_gateway_for_mode(mode, node_id);
  return status_view();
}

StatusView IpcHandler::set_mode(std::string_view mode) {
  credentials->set_vpn_mode(parse_vpn_mode(mode));
  return status_view();
}

TrafficCounters IpcHandler::get_stats() { return vpn->stats(); }

void IpcHandler::login(const std::string& token) {
  // Tokens belong to the session of the key they were issued with: a different key must not
  // inherit them (the next start would pair them with it).
  const auto previous = credentials->load_api_key();
  credentials->save_api_key(token);
  // A missing previous key or a different token clears the session tokens; logging in again with
  // the same key keeps them.
  if (!previous || *previous != token) credentials->clear_session_tokens();
  credentials->set_user_logged_in(true);
  std::string fingerprint = credentials->get_device_fingerprint();
  if (api && set_client_credentials) set_client_credentials(*api, token, std::move(fingerprint));
}

std::vector<UserRule> IpcHandler::get_rules() { return rules->snapshot(); }

std::expected<std::vector<UserRule>, RuleRefused> IpcHandler::add_rule(std::string pattern, RuleAction action) {
  return rules->add(std::move(pattern), action, unix_millis_now());
}

std::vector<UserRule> IpcHandler::remove_rule(std::string_view id) { return rules->remove(id); }

}  // namespace tarvelo::service
