/*
 * Serves the profile commands of the pipe. Each handle_* method turns one command into calls on
 * the API client and answers with exactly one IPC event, or a ProfileError carrying a
 * command-specific code. Backend failures become the service's general Error with the client's
 * display text. Activating a profile or template and syncing a profile or template hold lock_, so
 * a backend switch, the state save and the file sync do not interleave with another such step. A
 * sync collects the ".srs" URLs named in rule JSON, downloads them through RuleSetFileManager,
 * deletes cached files no longer named, and grades the outcome Ready, Degraded or Failed.
 */
#include "service/profiles/ruleset_profile.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "rt/sync.hpp"

namespace tarvelo::service {

namespace asio = boost::asio;

namespace {

// Log target shared by every line this file writes.
constexpr const char* kHandlerTarget = "tarvelo_service::ipc_handler";
// A pipe client may send update_profile as fast as it is answered.
log::LineLimit g_update_failed_lines{"about failed update_profile commands"};
// The commands' debug lines, which a client can cause as often as it is answered.
log::LineLimit g_sync_progress_lines{"about rule-set sync progress"};
// Caps the one summary line each reload writes.
log::LineLimit g_reload_lines{"about profile list reloads"};
// Each reload writes one line per profile under this limit, so a long profile list uses it up
// faster than the summary limit.
log::LineLimit g_reloaded_profile_lines{"about the profiles of a reload"};
// Shared by the command's start line and its success line, so one update_profile uses two lines of
// this limit.
log::LineLimit g_update_lines{"about update_profile commands"};

// A backend failure as the profile service's general error: the client's display text unchanged.
Error general(const api::ApiError& e) { return Error(e.to_string()); }

// Moves the value out of a successful ApiResult; a failure becomes the general error with the
// client's text.
template <class T>
Result<T> lift(api::ApiResult<T>&& r) {
  if (!r) return std::unexpected(general(r.error()));
  return std::move(*r);
}
// Overload for calls without a value: success carries nothing, a failure converts as above.
inline Result<void> lift(api::ApiResult<void>&& r) {
  if (!r) return std::unexpected(general(r.error()));
  return {};
}

// The code tells the client which command failed; the message is the error's text unchanged.
ipc::IpcEvent profile_error(std::string code, const Error& e) {
  return ipc::IpcEvent::ProfileError{std::move(code), e.message()};
}

// Renders user-supplied text with json::append_debug_string, the same form debug_form uses, so
// names and descriptions embedded in log lines look alike.
std::string debug_text(std::string_view s) {
  std::string out;
  json::append_debug_string(out, s);
  return out;
}

// Matching is case-sensitive and on the suffix only: "a/x.srs" counts, "a/x.SRS" and "a/x.srs?v=1"
// do not.
bool is_srs_url(std::string_view s) { return s.size() >= 4 && s.ends_with(".srs"); }

// An empty callback: sync_files's report tests it before calling, so passing this means no reports
// at all.
const SyncProgressCallback kNoProgress;

}  // namespace

// ---- Sync status ------------------------------------------------------------------------------

std::string_view display_name(ProfileSyncState state) {
  // The capitalised names that debug_form prints.
  switch (state) {
    case ProfileSyncState::None: return "None";
    case ProfileSyncState::Syncing: return "Syncing";
    case ProfileSyncState::Ready: return "Ready";
    case ProfileSyncState::Degraded: return "Degraded";
    case ProfileSyncState::Failed: return "Failed";
  }
  // Reached only for a value outside the enumerators; it falls back to the None text.
  return "None";
}

// The lower-case names sent in SyncProgress.state to the pipe client.
std::string_view wire_name(ProfileSyncState state) {
  switch (state) {
    case ProfileSyncState::None: return "none";
    case ProfileSyncState::Syncing: return "syncing";
    case ProfileSyncState::Ready: return "ready";
    case ProfileSyncState::Degraded: return "degraded";
    case ProfileSyncState::Failed: return "failed";
  }
  return "none";
}

// For a Ready status with 2 of 2 files this gives "ProfileSyncStatus { state: Ready, downloaded:
// 2, total: 2, error_message: " then the message in debug form, then ", missing_files: [] }"; "{{"
// is fmt's escape for a literal brace.
std::string ProfileSyncStatus::debug_form() const {
  std::string out = fmt::format("ProfileSyncStatus {{ state: {}, downloaded: {}, total: {}, error_message: ",
                                display_name(state), downloaded, total);
  json::append_debug_string(out, error_message);
  out += ", missing_files: [";
  for (std::size_t i = 0; i < missing_files.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_debug_string(out, missing_files[i]);
  }
  out += "] }";
  return out;
}

// Passed as the progress callback by handle_sync_profile; every report, Syncing and final alike,
// becomes one limited Debug line.
void log_sync_progress(ProfileSyncStatus status) {
  TLOG_LIMITED(g_sync_progress_lines, Debug, kHandlerTarget, fmt::format("Sync progress: {}", status.debug_form()));
}

// Translates a sync status into the wire record tagged as a "profile" entity; error_message is set
// only when the status has a non-empty message.
ipc::SyncProgress sync_progress_from(const std::string& profile_id, const ProfileSyncStatus& status) {
  ipc::SyncProgress p;
  p.entity_id = profile_id;
  p.entity_type = "profile";
  p.state = std::string(wire_name(status.state));
  p.downloaded = status.downloaded;
  p.total = status.total;
  if (!status.error_message.empty()) p.error_message = status.error_message;
  return p;
}

// Walks every rule of every rule set that has rules_json and takes each ".srs" string in the
// rule's "source" array and its "url" string, in that order. Rules that are not objects, elements
// that are not strings and rule sets without rules_json are skipped. Duplicates are kept: a URL
// named twice gives two entries with the same file name. Example:
// {"source":["a/x.srs","b"],"url":"c/y.srs"} yields x.srs then y.srs.
std::vector<DownloadEntry> collect_rule_set_files(const std::vector<api::ProfileRuleSet>& rule_sets) {
  std::vector<DownloadEntry> entries;
  auto add = [&](const std::string& url) { entries.push_back(DownloadEntry{url, rule_set_file_name(url)}); };
  for (const auto& rs : rule_sets) {
    if (!rs.rules_json) continue;
    for (const auto& rule : rs.rules_json->rules) {
      const auto* obj = rule.as_object();
      if (obj == nullptr) continue;
      if (auto it = obj->find("source"); it != obj->end()) {
        if (const auto* arr = it->second.as_array()) {
          for (const auto& el : *arr)
            if (const auto* s = el.as_string(); s && is_srs_url(*s)) add(*s);
        }
      }
      if (auto it = obj->find("url"); it != obj->end()) {
        if (const auto* s = it->second.as_string(); s && is_srs_url(*s)) add(*s);
      }
    }
  }
  return entries;
}

// The cache names that cleanup must spare, one per entry, repeats included.
std::vector<std::string> keep_list(const std::vector<DownloadEntry>& entries) {
  std::vector<std::string> keep;
  keep.reserve(entries.size());
  for (const auto& e : entries) keep.push_back(e.file_name);
  return keep;
}

// ---- Construction -----------------------------------------------------------------------------

RuleSetProfileManager::RuleSetProfileManager(std::shared_ptr<api::ApiClient> api,
                                             std::shared_ptr<RuleSetFileManager> files)
    : RuleSetProfileManager(std::move(api), std::move(files), active_state_path()) {}

// lock_ is the one mutex that activations and syncs on this manager share.
RuleSetProfileManager::RuleSetProfileManager(std::shared_ptr<api::ApiClient> api,
                                             std::shared_ptr<RuleSetFileManager> files,
                                             std::filesystem::path active_state_file)
    : active_state_file_(std::move(active_state_file)),
      api_(std::move(api)),
      files_(std::move(files)),
      lock_(std::make_unique<rt::Mutex<void>>()) {}

RuleSetProfileManager::~RuleSetProfileManager() = default;

// ---- Service operations -----------------------------------------------------------------------

asio::awaitable<Result<std::vector<api::RuleSetProfile>>> RuleSetProfileManager::list_profiles() {
  // A failed listing returns the general error; otherwise only the profiles array is handed on.
  auto r = co_await api_->get_rule_set_profiles();
  if (!r) co_return std::unexpected(general(r.error()));
  co_return std::move(r->profiles);
}

asio::awaitable<Result<api::QuotaResponse>> RuleSetProfileManager::fetch_quota() {
  co_return lift(co_await api_->get_profile_quota());
}

// The backend switch comes first, so a refused activation saves nothing locally; if the local save
// fails after the backend switched, the save's error is returned.
asio::awaitable<Result<void>> RuleSetProfileManager::activate_profile(std::string profile_id) {
  if (auto r = co_await api_->activate_rule_set_profile(profile_id); !r) co_return std::unexpected(general(r.error()));
  co_return save_active_profile(active_state_file_, profile_id);
}

// Request records are built in named variables before they are awaited on: g++ 12 destroys an
// aggregate temporary made inside a co_await expression twice.

asio::awaitable<Result<api::RuleSetProfile>> RuleSetProfileManager::create_profile(std::string name,
                                                                                   std::string description,
                                                                                   std::string default_outbound) {
  auto body = api::CreateProfileRequest::from_command(std::move(name), std::move(description), std::move(default_outbound));
  // The request is built in a named variable first, as the comment above requires.
  co_return lift(co_await api_->create_rule_set_profile(std::move(body)));
}

asio::awaitable<Result<void>> RuleSetProfileManager::update_profile(std::string profile_id, std::string name,
                                                                    std::string description,
                                                                    std::string default_outbound) {
  api::UpdateProfileRequest body{std::move(name), std::move(description), std::move(default_outbound)};
  co_return lift(co_await api_->update_rule_set_profile(std::move(profile_id), std::move(body)));
}

asio::awaitable<Result<void>> RuleSetProfileManager::delete_profile(std::string profile_id) {
  co_return lift(co_await api_->delete_rule_set_profile(std::move(profile_id)));
}

asio::awaitable<Result<std::vector<api::ProfileRuleSet>>> RuleSetProfileManager::fetch_rule_sets(
    std::string profile_id) {
  auto r = co_await api_->get_profile_rule_sets(std::move(profile_id));
  if (!r) co_return std::unexpected(general(r.error()));
  co_return std::move(r->rule_sets);
}

asio::awaitable<Result<api::ProfileRuleSet>> RuleSetProfileManager::add_rule_set(std::string profile_id,
                                                                                 std::string name,
                                                                                 std::string outbound) {
  api::CreateRuleSetRequest body{std::move(name), std::move(outbound), 4u, std::nullopt};
  co_return lift(co_await api_->add_profile_rule_set(std::move(profile_id), std::move(body)));
}

asio::awaitable<Result<api::ProfileRuleSet>> RuleSetProfileManager::update_rule_set(std::string profile_id,
                                                                                    std::string rule_set_id,
                                                                                    std::string name,
                                                                                    std::string outbound,
                                                                                    std::string rules_text) {
  // A rules text that does not read is the user's mistake to see: sending the update without it
  // would report success and keep the old rules.
  auto request = api::UpdateRuleSetRequest::from_command(std::move(name), std::move(outbound), rules_text);
  // A rules text that fails to parse returns here as a general error and the backend is never
  // called.
  if (!request) co_return std::unexpected(Error(request.error().to_string()));
  co_return lift(
      co_await api_->update_profile_rule_set(std::move(profile_id), std::move(rule_set_id), std::move(*request)));
}

asio::awaitable<Result<void>> RuleSetProfileManager::delete_rule_set(std::string profile_id, std::string rule_set_id) {
  co_return lift(co_await api_->delete_profile_rule_set(std::move(profile_id), std::move(rule_set_id)));
}

asio::awaitable<Result<void>> RuleSetProfileManager::reorder_rule_sets(std::string profile_id,
                                                                       std::vector<std::string> rule_set_ids) {
  api::ReorderRuleSetsRequest body{std::move(rule_set_ids)};
  auto r = co_await api_->reorder_profile_rule_sets(std::move(profile_id), std::move(body));
  if (!r) co_return std::unexpected(general(r.error()));
  // The reorder response carries nothing used here; only success or failure is passed on.
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<api::RuleSetTemplate>>> RuleSetProfileManager::get_templates() {
  auto r = co_await api_->get_templates();
  if (!r) co_return std::unexpected(general(r.error()));
  co_return std::move(r->templates);
}

asio::awaitable<Result<api::RuleSetProfile>> RuleSetProfileManager::fork_template(std::string template_id) {
  co_return lift(co_await api_->fork_template(std::move(template_id)));
}

// Writes only the local active-state file and calls no backend; handle_activate_template checks
// that the template exists before calling this.
Result<void> RuleSetProfileManager::set_active_template(const std::string& template_id) {
  return save_active_template(active_state_file_, template_id);
}

asio::awaitable<Result<std::string>> RuleSetProfileManager::generate_share_code(std::string profile_id) {
  auto r = co_await api_->generate_share_code(std::move(profile_id));
  if (!r) co_return std::unexpected(general(r.error()));
  // Only the share code string is kept from the response.
  co_return std::move(r->share_code);
}

asio::awaitable<Result<api::RuleSetProfile>> RuleSetProfileManager::import_share_code(std::string share_code) {
  auto r = co_await api_->import_share_code(std::move(share_code));
  if (!r) co_return std::unexpected(general(r.error()));
  // Only the imported profile is kept from the response.
  co_return std::move(r->profile);
}

asio::awaitable<Result<api::DnsConfig>> RuleSetProfileManager::get_dns_config(std::string profile_id) {
  co_return lift(co_await api_->get_dns_config(std::move(profile_id)));
}

asio::awaitable<Result<api::DnsConfig>> RuleSetProfileManager::update_dns_config(std::string profile_id,
                                                                                 api::DnsConfig config) {
  co_return lift(co_await api_->update_dns_config(std::move(profile_id), std::move(config)));
}

asio::awaitable<Result<std::string>> RuleSetProfileManager::generate_console_link(std::string return_url) {
  auto r = co_await api_->generate_console_link(std::move(return_url));
  if (!r) co_return std::unexpected(general(r.error()));
  // Only the link string is kept from the response.
  co_return std::move(r->link);
}

// ---- Rule-set file sync -----------------------------------------------------------------------

asio::awaitable<ProfileSyncStatus> RuleSetProfileManager::sync_files(std::vector<DownloadEntry> entries,
                                                                     const SyncProgressCallback& on_progress) {
  // Wraps the optional callback so each report below may be sent without testing it.
  auto report = [&](const ProfileSyncStatus& s) {
    if (on_progress) on_progress(s);
  };
  const auto total = static_cast<std::uint32_t>(entries.size());
  // An empty list skips both the download and the cleanup, so files cached from an earlier sync
  // stay in place.
  if (total == 0) {
    // Nothing named: the cache keeps what it holds.
    ProfileSyncStatus ready{ProfileSyncState::Ready, 0, 0, {}, {}};
    report(ready);
    co_return ready;
  }
  // Sent before any transfer, so the client sees the total at once, as 0 of total.
  report(ProfileSyncStatus{ProfileSyncState::Syncing, 0, total, {}, {}});
  const auto keep = keep_list(entries);
  // Named first: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  DownloadProgress progress = [&](std::uint32_t handled, std::uint32_t count) {
    report(ProfileSyncStatus{ProfileSyncState::Syncing, handled, count, {}, {}});
  };
  // entries is passed as an lvalue and so copied into download_all; the loop below still reads the
  // original after the await.
  auto done = co_await files_->download_all(entries, std::move(progress));
  // Runs even when every download failed; keep names all entries, failed ones too, so only ".srs"
  // files named by no entry are removed.
  files_->cleanup(keep);

  // Grading: with 3 entries and 2 URLs done this is Degraded with 1 missing URL; 0 done gives
  // Failed and 3 done gives Ready.
  ProfileSyncStatus final_status;
  for (const auto& e : entries)
    if (!done.contains(e.url)) final_status.missing_files.push_back(e.url);
  // done is keyed by URL, so a URL named twice counts once here while total counts both entries;
  // in that case downloaded stays below total even when the state is Ready.
  final_status.downloaded = static_cast<std::uint32_t>(done.size());
  final_status.total = total;
  final_status.state = final_status.missing_files.empty() ? ProfileSyncState::Ready
                       : final_status.downloaded == 0     ? ProfileSyncState::Failed
                                                          : ProfileSyncState::Degraded;
  report(final_status);
  co_return final_status;
}

namespace {
// A sync that never reached the download step: no counts, only the message.
ProfileSyncStatus failed_status(std::string message) {
  return ProfileSyncStatus{ProfileSyncState::Failed, 0, 0, std::move(message), {}};
}
}  // namespace

asio::awaitable<ProfileSyncStatus> RuleSetProfileManager::sync_profile(std::string profile_id,
                                                                       SyncProgressCallback on_progress) {
  // The rule sets are fetched before the lock is taken, so a backend failure answers without
  // waiting on another sync, and the Failed status still reaches the callback.
  auto rule_sets = co_await fetch_rule_sets(profile_id);
  if (!rule_sets) {
    auto status = failed_status(rule_sets.error().message());
    if (on_progress) on_progress(status);
    co_return status;
  }
  // The guard lives until the coroutine returns, so it covers the whole of sync_files; sync_files
  // takes no lock itself.
  auto guard = co_await lock_->lock();
  co_return co_await sync_files(collect_rule_set_files(*rule_sets), on_progress);
}

// Same shape as sync_profile, but the rule sets come from the template list and no progress is
// reported.
asio::awaitable<ProfileSyncStatus> RuleSetProfileManager::sync_template(std::string template_id) {
  auto templates = co_await get_templates();
  if (!templates) co_return failed_status(templates.error().message());
  auto it = std::find_if(templates->begin(), templates->end(), [&](const auto& t) { return t.id == template_id; });
  // An id missing from the list fails with this message, never with an empty download.
  if (it == templates->end()) co_return failed_status(fmt::format("Template {} not found", template_id));
  auto guard = co_await lock_->lock();
  co_return co_await sync_files(collect_rule_set_files(it->rule_sets), kNoProgress);
}

// ---- Command bodies ---------------------------------------------------------------------------

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::reload_profiles() {
  // A failure to list profiles answers RELOAD_FAILED; a failure to fetch the quota does not.
  auto profiles = co_await list_profiles();
  if (!profiles) co_return profile_error("RELOAD_FAILED", profiles.error());
  TLOG_LIMITED(g_reload_lines, Debug, kHandlerTarget, fmt::format("reload_profiles: API returned {} profiles:", profiles->size()));
  for (const auto& p : *profiles) {
    TLOG_LIMITED(g_reloaded_profile_lines, Debug, kHandlerTarget,
                 fmt::format("  profile id={} name={} active={} outbound={}", p.id, debug_text(p.name), p.is_active,
                             p.default_outbound));
  }
  // A quota that cannot be fetched is not a licence to create: the user interface would offer a
  // button the backend then refuses.
  ipc::QuotaInfo quota{0, 0, false};
  // On a failed quota fetch the zero quota built above stays and the reload still succeeds.
  if (auto q = co_await fetch_quota()) quota = ipc::quota_info_from(*q);
  ipc::IpcEvent::ProfilesUpdated ev;
  ev.profiles.reserve(profiles->size());
  for (const auto& p : *profiles) ev.profiles.push_back(ipc::profile_info_from(p));
  ev.quota = quota;
  co_return ev;
}

// Used after rule-set edits so the answer holds the profile's full current list of rule sets.
asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::reload_rule_sets(std::string profile_id) {
  auto rule_sets = co_await fetch_rule_sets(profile_id);
  if (!rule_sets) co_return profile_error("RELOAD_RS_FAILED", rule_sets.error());
  ipc::IpcEvent::RuleSetsUpdated ev;
  ev.profile_id = std::move(profile_id);
  for (const auto& rs : *rule_sets) ev.rule_sets.push_back(ipc::rule_set_info_from(rs));
  co_return ev;
}

// get_profiles answers exactly as a reload after an edit does.
asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_get_profiles() { co_return co_await reload_profiles(); }

// The quota alone is answered as ProfilesUpdated with its profile list left empty.
asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_get_profile_quota() {
  auto q = co_await fetch_quota();
  if (!q) co_return profile_error("QUOTA_FAILED", q.error());
  ipc::IpcEvent::ProfilesUpdated ev;
  ev.quota = ipc::quota_info_from(*q);
  co_return ev;
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_activate_profile(std::string profile_id) {
  // The backend switch, the save, the sync and the read-back run as one step against other
  // activations and syncs.
  auto guard = co_await lock_->lock();
  // On a refused activation nothing is synced and the active state is not read back.
  if (auto r = co_await activate_profile(profile_id); !r) co_return profile_error("ACTIVATE_FAILED", r.error());
  // A failed rule-set fetch skips the sync silently; the activation itself still counts as done.
  if (auto rule_sets = co_await fetch_rule_sets(profile_id)) {
    // The sync's status is dropped here; files that failed to download do not change this
    // command's answer.
    co_await sync_files(collect_rule_set_files(*rule_sets), kNoProgress);
  }
  // The answer reports what the state file holds after the save, not the id the client asked for.
  auto state = read_active_state(active_state_file_);
  co_return ipc::IpcEvent::ActiveStateChanged{std::move(state.type), std::move(state.id)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_create_profile(std::string name, std::string description,
                                                                            std::string default_outbound) {
  auto r = co_await create_profile(std::move(name), std::move(description), std::move(default_outbound));
  if (!r) co_return profile_error("CREATE_FAILED", r.error());
  // Once the create has succeeded, a failing reload answers RELOAD_FAILED, not CREATE_FAILED.
  co_return co_await reload_profiles();
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_update_profile(std::string profile_id, std::string name,
                                                                            std::string description,
                                                                            std::string default_outbound) {
  TLOG_LIMITED(g_update_lines, Debug, kHandlerTarget,
               fmt::format("UpdateProfile: id={} name={} desc={} outbound={}", profile_id, debug_text(name),
                           debug_text(description), default_outbound));
  // profile_id is passed as a copy because the failure log below still needs it.
  auto r = co_await update_profile(profile_id, std::move(name), std::move(description), std::move(default_outbound));
  if (!r) {
    TLOG_LIMITED(g_update_failed_lines, Warn, kHandlerTarget,
                 fmt::format("UpdateProfile failed for id={}: {}", log::cut(profile_id), log::cut(r.error().message(), 1024)));
    co_return profile_error("UPDATE_FAILED", r.error());
  }
  TLOG_LIMITED(g_update_lines, Debug, kHandlerTarget, "UpdateProfile succeeded, reloading profiles");
  co_return co_await reload_profiles();
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_delete_profile(std::string profile_id) {
  auto r = co_await delete_profile(std::move(profile_id));
  if (!r) co_return profile_error("DELETE_FAILED", r.error());
  co_return co_await reload_profiles();
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_get_rule_sets(std::string profile_id) {
  auto rule_sets = co_await fetch_rule_sets(profile_id);
  if (!rule_sets) co_return profile_error("GET_RULESETS_FAILED", rule_sets.error());
  ipc::IpcEvent::RuleSetsUpdated ev;
  ev.profile_id = std::move(profile_id);
  for (const auto& rs : *rule_sets) ev.rule_sets.push_back(ipc::rule_set_info_from(rs));
  co_return ev;
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_add_rule_set(std::string profile_id, std::string name,
                                                                          std::string outbound) {
  // A copy of profile_id goes to the add so the original can be moved into the reload afterwards.
  auto r = co_await add_rule_set(profile_id, std::move(name), std::move(outbound));
  if (!r) co_return profile_error("ADD_RS_FAILED", r.error());
  co_return co_await reload_rule_sets(std::move(profile_id));
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_update_rule_set(std::string profile_id,
                                                                             std::string rule_set_id, std::string name,
                                                                             std::string outbound,
                                                                             std::string rules_json) {
  // As with the add, profile_id is copied here and moved into the reload afterwards.
  auto r = co_await update_rule_set(profile_id, std::move(rule_set_id), std::move(name), std::move(outbound),
                                    std::move(rules_json));
  if (!r) co_return profile_error("UPDATE_RS_FAILED", r.error());
  co_return co_await reload_rule_sets(std::move(profile_id));
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_delete_rule_set(std::string profile_id,
                                                                             std::string rule_set_id) {
  auto r = co_await delete_rule_set(profile_id, std::move(rule_set_id));
  if (!r) co_return profile_error("DELETE_RS_FAILED", r.error());
  co_return co_await reload_rule_sets(std::move(profile_id));
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_reorder_rule_sets(std::string profile_id,
                                                                               std::vector<std::string> rule_set_ids) {
  auto r = co_await reorder_rule_sets(profile_id, std::move(rule_set_ids));
  if (!r) co_return profile_error("REORDER_FAILED", r.error());
  co_return co_await reload_rule_sets(std::move(profile_id));
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_get_templates() {
  auto templates = co_await get_templates();
  if (!templates) co_return profile_error("TEMPLATES_FAILED", templates.error());
  // Template records are turned into their wire form by collect_template_infos.
  co_return ipc::IpcEvent::TemplatesLoaded{ipc::collect_template_infos(*templates)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_fork_template(std::string template_id) {
  auto r = co_await fork_template(std::move(template_id));
  if (!r) co_return profile_error("FORK_FAILED", r.error());
  co_return co_await reload_profiles();
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_activate_template(std::string template_id) {
  // The template must exist before it becomes the active selection: a saved id of nothing would
  // be reported as active.
  auto guard = co_await lock_->lock();
  // The lock is taken before the lookup, so the save and the sync below follow the same template
  // list without another activation between them.
  auto templates = co_await get_templates();
  if (!templates) co_return profile_error("ACTIVATE_TEMPLATE_FAILED", templates.error());
  auto it = std::find_if(templates->begin(), templates->end(), [&](const auto& t) { return t.id == template_id; });
  if (it == templates->end())
    co_return profile_error("ACTIVATE_TEMPLATE_FAILED", Error(fmt::format("Template {} not found", template_id)));
  // A failed save answers with the save's own error text under the same code.
  if (auto saved = set_active_template(template_id); !saved)
    co_return profile_error("ACTIVATE_TEMPLATE_FAILED", saved.error());
  // The sync's status is dropped; the answer reports only the active state.
  co_await sync_files(collect_rule_set_files(it->rule_sets), kNoProgress);
  auto state = read_active_state(active_state_file_);
  co_return ipc::IpcEvent::ActiveStateChanged{std::move(state.type), std::move(state.id)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_sync_profile(std::string profile_id) {
  // Progress goes only to the debug log; the client gets the final status in one
  // SyncProgressUpdate event.
  auto status = co_await sync_profile(profile_id, &log_sync_progress);
  co_return ipc::IpcEvent::SyncProgressUpdate{sync_progress_from(profile_id, status)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_generate_share_code(std::string profile_id) {
  auto code = co_await generate_share_code(std::move(profile_id));
  if (!code) co_return profile_error("SHARE_FAILED", code.error());
  co_return ipc::IpcEvent::ShareCodeResult{std::move(*code)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_import_share_code(std::string share_code) {
  auto profile = co_await import_share_code(std::move(share_code));
  if (!profile) co_return profile_error("IMPORT_FAILED", profile.error());
  co_return ipc::IpcEvent::ProfileImported{ipc::profile_info_from(*profile)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_get_dns_config(std::string profile_id) {
  auto config = co_await get_dns_config(std::move(profile_id));
  if (!config) co_return profile_error("DNS_FAILED", config.error());
  co_return ipc::IpcEvent::DnsConfigUpdated{std::move(*config)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_update_dns_config(std::string profile_id,
                                                                               std::vector<std::string> servers,
                                                                               bool use_custom) {
  // The answer carries the config the backend returns, which may differ from what was sent.
  api::DnsConfig wanted{std::move(servers), use_custom};
  auto config = co_await update_dns_config(std::move(profile_id), std::move(wanted));
  if (!config) co_return profile_error("DNS_UPDATE_FAILED", config.error());
  co_return ipc::IpcEvent::DnsConfigUpdated{std::move(*config)};
}

asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle_generate_console_link(std::string redirect) {
  auto link = co_await generate_console_link(std::move(redirect));
  if (!link) co_return profile_error("CONSOLE_LINK_FAILED", link.error());
  co_return ipc::IpcEvent::ConsoleLinkResult{std::move(*link)};
}

// Twenty wire names, one for each branch of handle; adding a command means changing both places,
// or handles and handle disagree.
const std::vector<std::string_view>& RuleSetProfileManager::command_names() {
  static const std::vector<std::string_view> names = {
      "get_profiles",      "get_profile_quota", "activate_profile",    "create_profile",    "update_profile",
      "delete_profile",    "get_rule_sets",     "add_rule_set",        "update_rule_set",   "delete_rule_set",
      "reorder_rule_sets", "get_templates",     "fork_template",       "activate_template", "sync_profile",
      "generate_share_code", "import_share_code", "get_dns_config",    "update_dns_config", "generate_console_link"};
  return names;
}

// A linear search over the twenty names; the match is exact and case-sensitive.
bool RuleSetProfileManager::handles(std::string_view wire_name) {
  const auto& names = command_names();
  return std::find(names.begin(), names.end(), wire_name) != names.end();
}

// Tests each alternative in turn and moves its fields into the matching handler, since the command
// is held by value.
asio::awaitable<ipc::IpcEvent> RuleSetProfileManager::handle(ipc::IpcCommand command) {
  using C = ipc::IpcCommand;
  auto& k = command.kind;
  if (std::holds_alternative<C::GetProfiles>(k)) co_return co_await handle_get_profiles();
  if (std::holds_alternative<C::GetProfileQuota>(k)) co_return co_await handle_get_profile_quota();
  if (auto* c = std::get_if<C::ActivateProfile>(&k)) co_return co_await handle_activate_profile(std::move(c->profile_id));
  if (auto* c = std::get_if<C::CreateProfile>(&k))
    co_return co_await handle_create_profile(std::move(c->name), std::move(c->description),
                                             std::move(c->default_outbound));
  if (auto* c = std::get_if<C::UpdateProfile>(&k))
    co_return co_await handle_update_profile(std::move(c->profile_id), std::move(c->name), std::move(c->description),
                                             std::move(c->default_outbound));
  if (auto* c = std::get_if<C::DeleteProfile>(&k)) co_return co_await handle_delete_profile(std::move(c->profile_id));
  if (auto* c = std::get_if<C::GetRuleSets>(&k)) co_return co_await handle_get_rule_sets(std::move(c->profile_id));
  if (auto* c = std::get_if<C::AddRuleSet>(&k))
    co_return co_await handle_add_rule_set(std::move(c->profile_id), std::move(c->name), std::move(c->outbound));
  if (auto* c = std::get_if<C::UpdateRuleSet>(&k))
    co_return co_await handle_update_rule_set(std::move(c->profile_id), std::move(c->rule_set_id), std::move(c->name),
                                              std::move(c->outbound), std::move(c->rules_json));
  if (auto* c = std::get_if<C::DeleteRuleSet>(&k))
    co_return co_await handle_delete_rule_set(std::move(c->profile_id), std::move(c->rule_set_id));
  if (auto* c = std::get_if<C::ReorderRuleSets>(&k))
    co_return co_await handle_reorder_rule_sets(std::move(c->profile_id), std::move(c->rule_set_ids));
  if (std::holds_alternative<C::GetTemplates>(k)) co_return co_await handle_get_templates();
  if (auto* c = std::get_if<C::ForkTemplate>(&k)) co_return co_await handle_fork_template(std::move(c->template_id));
  if (auto* c = std::get_if<C::ActivateTemplate>(&k))
    co_return co_await handle_activate_template(std::move(c->template_id));
  if (auto* c = std::get_if<C::SyncProfile>(&k)) co_return co_await handle_sync_profile(std::move(c->profile_id));
  if (auto* c = std::get_if<C::GenerateShareCode>(&k))
    co_return co_await handle_generate_share_code(std::move(c->profile_id));
  if (auto* c = std::get_if<C::ImportShareCode>(&k)) co_return co_await handle_import_share_code(std::move(c->share_code));
  if (auto* c = std::get_if<C::GetDnsConfig>(&k)) co_return co_await handle_get_dns_config(std::move(c->profile_id));
  if (auto* c = std::get_if<C::UpdateDnsConfig>(&k))
    co_return co_await handle_update_dns_config(std::move(c->profile_id), std::move(c->servers), c->use_custom);
  if (auto* c = std::get_if<C::GenerateConsoleLink>(&k))
    co_return co_await handle_generate_console_link(std::move(c->redirect));
  // Any alternative not tested above answers UNSUPPORTED with the command's wire name.
  co_return ipc::IpcEvent::ProfileError{"UNSUPPORTED", fmt::format("not a profile command: {}", command.wire_name())};
}

}  // namespace tarvelo::service
