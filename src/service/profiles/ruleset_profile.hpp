#pragma once
// The profile service: the user's routing profiles, their rule sets, the official templates,
// share codes and per-profile DNS settings, all kept on the backend and asked afresh for every
// command; activation, the rule-set file sync and the active selection file.
//
// The IPC dispatcher runs one command body per profile command (the `handle_*` methods below)
// through the synchronous bridge; each returns exactly one reply event. Failures come back as
// "profile_error" with the command's code and the error's own text.
//
// Activations and syncs share the rule-set file cache and the active selection file; one async
// lock runs them one at a time (activation: backend switch, save, sync, read-back; sync: the
// downloads and the clean-up), so one sync's clean-up never deletes a file that another sync has
// just counted, and an activation's reply shows its own choice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/records.hpp"
#include "common/error.hpp"
#include "ipc/records.hpp"
#include "rt/fwd.hpp"
#include "service/profiles/active_state.hpp"
#include "service/profiles/ruleset_file_manager.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

enum class ProfileSyncState : std::uint8_t { None, Syncing, Ready, Degraded, Failed };
// "None", "Syncing", ... (the log form)
std::string_view display_name(ProfileSyncState state);
// "none", "syncing", ... (what the user interface receives)
std::string_view wire_name(ProfileSyncState state);

// One snapshot of a rule-set file sync.
struct ProfileSyncStatus {
  ProfileSyncState state = ProfileSyncState::None;
  std::uint32_t downloaded = 0;
  std::uint32_t total = 0;
  std::string error_message;               // empty: no error
  std::vector<std::string> missing_files;  // final status only: URLs without a file, per entry

  // `ProfileSyncStatus { state: Ready, downloaded: 3, total: 3, error_message: "", missing_files: [] }`
  std::string debug_form() const;
  friend bool operator==(const ProfileSyncStatus&, const ProfileSyncStatus&) = default;
};

using SyncProgressCallback = std::function<void(ProfileSyncStatus)>;

// The rule-set files that a list of rule sets names, in order, duplicates kept: per rule, the
// ".srs" strings of a "source" array, then a ".srs" "url" string. Names by `rule_set_file_name`.
std::vector<DownloadEntry> collect_rule_set_files(const std::vector<api::ProfileRuleSet>& rule_sets);
// The file names of all entries, in order (failed ones included): what the clean-up keeps.
std::vector<std::string> keep_list(const std::vector<DownloadEntry>& entries);

// "Sync progress: {debug form}" at DEBUG, target tarvelo_service::ipc_handler.
void log_sync_progress(ProfileSyncStatus status);
// The reply record of "sync_progress_update" for a finished profile sync.
ipc::SyncProgress sync_progress_from(const std::string& profile_id, const ProfileSyncStatus& status);

class RuleSetProfileManager {
 public:
  // RuleSetProfileManager::new: the active selection file at `active_state_path()`.
  RuleSetProfileManager(std::shared_ptr<api::ApiClient> api, std::shared_ptr<RuleSetFileManager> files);
  RuleSetProfileManager(std::shared_ptr<api::ApiClient> api, std::shared_ptr<RuleSetFileManager> files,
                        std::filesystem::path active_state_file);
  ~RuleSetProfileManager();
  RuleSetProfileManager(const RuleSetProfileManager&) = delete;
  RuleSetProfileManager& operator=(const RuleSetProfileManager&) = delete;

  const std::filesystem::path& active_state_file() const { return active_state_file_; }
  const std::shared_ptr<api::ApiClient>& api() const { return api_; }
  const std::shared_ptr<RuleSetFileManager>& files() const { return files_; }

  // ---- Service operations (the error's text is the backend client's text, or the file error's)
  boost::asio::awaitable<Result<std::vector<api::RuleSetProfile>>> list_profiles();
  boost::asio::awaitable<Result<api::QuotaResponse>> fetch_quota();
  // POST ".../activate", then the save of the active selection.
  boost::asio::awaitable<Result<void>> activate_profile(std::string profile_id);
  boost::asio::awaitable<Result<api::RuleSetProfile>> create_profile(std::string name, std::string description,
                                                                     std::string default_outbound);
  boost::asio::awaitable<Result<void>> update_profile(std::string profile_id, std::string name,
                                                      std::string description, std::string default_outbound);
  boost::asio::awaitable<Result<void>> delete_profile(std::string profile_id);
  boost::asio::awaitable<Result<std::vector<api::ProfileRuleSet>>> fetch_rule_sets(std::string profile_id);
  boost::asio::awaitable<Result<api::ProfileRuleSet>> add_rule_set(std::string profile_id, std::string name,
                                                                   std::string outbound);
  // A non-empty rules text that does not read fails with the reader's message; nothing is sent.
  boost::asio::awaitable<Result<api::ProfileRuleSet>> update_rule_set(std::string profile_id,
                                                                      std::string rule_set_id, std::string name,
                                                                      std::string outbound, std::string rules_text);
  boost::asio::awaitable<Result<void>> delete_rule_set(std::string profile_id, std::string rule_set_id);
  boost::asio::awaitable<Result<void>> reorder_rule_sets(std::string profile_id,
                                                         std::vector<std::string> rule_set_ids);
  boost::asio::awaitable<Result<std::vector<api::RuleSetTemplate>>> get_templates();
  boost::asio::awaitable<Result<api::RuleSetProfile>> fork_template(std::string template_id);
  // Only after the template was found in the official list (see handle_activate_template).
  Result<void> set_active_template(const std::string& template_id);
  boost::asio::awaitable<Result<std::string>> generate_share_code(std::string profile_id);
  boost::asio::awaitable<Result<api::RuleSetProfile>> import_share_code(std::string share_code);
  boost::asio::awaitable<Result<api::DnsConfig>> get_dns_config(std::string profile_id);
  boost::asio::awaitable<Result<api::DnsConfig>> update_dns_config(std::string profile_id, api::DnsConfig config);
  boost::asio::awaitable<Result<std::string>> generate_console_link(std::string return_url);

  // The rule-set file sync of one profile: rule sets from the backend, downloads, clean-up; never
  // fails as a call. Takes the activation lock for the downloads and the clean-up.
  boost::asio::awaitable<ProfileSyncStatus> sync_profile(std::string profile_id, SyncProgressCallback on_progress);
  // The same for an official template's own rule sets (no progress reports).
  boost::asio::awaitable<ProfileSyncStatus> sync_template(std::string template_id);

  // ---- Command bodies: one reply event each ----------------------------------------------------
  boost::asio::awaitable<ipc::IpcEvent> reload_profiles();
  boost::asio::awaitable<ipc::IpcEvent> reload_rule_sets(std::string profile_id);

  boost::asio::awaitable<ipc::IpcEvent> handle_get_profiles();
  boost::asio::awaitable<ipc::IpcEvent> handle_get_profile_quota();
  boost::asio::awaitable<ipc::IpcEvent> handle_activate_profile(std::string profile_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_create_profile(std::string name, std::string description,
                                                              std::string default_outbound);
  boost::asio::awaitable<ipc::IpcEvent> handle_update_profile(std::string profile_id, std::string name,
                                                              std::string description, std::string default_outbound);
  boost::asio::awaitable<ipc::IpcEvent> handle_delete_profile(std::string profile_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_get_rule_sets(std::string profile_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_add_rule_set(std::string profile_id, std::string name,
                                                            std::string outbound);
  boost::asio::awaitable<ipc::IpcEvent> handle_update_rule_set(std::string profile_id, std::string rule_set_id,
                                                               std::string name, std::string outbound,
                                                               std::string rules_json);
  boost::asio::awaitable<ipc::IpcEvent> handle_delete_rule_set(std::string profile_id, std::string rule_set_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_reorder_rule_sets(std::string profile_id,
                                                                 std::vector<std::string> rule_set_ids);
  boost::asio::awaitable<ipc::IpcEvent> handle_get_templates();
  boost::asio::awaitable<ipc::IpcEvent> handle_fork_template(std::string template_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_activate_template(std::string template_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_sync_profile(std::string profile_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_generate_share_code(std::string profile_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_import_share_code(std::string share_code);
  boost::asio::awaitable<ipc::IpcEvent> handle_get_dns_config(std::string profile_id);
  boost::asio::awaitable<ipc::IpcEvent> handle_update_dns_config(std::string profile_id,
                                                                 std::vector<std::string> servers, bool use_custom);
  boost::asio::awaitable<ipc::IpcEvent> handle_generate_console_link(std::string redirect);

  // The body of any profile command (the 20 kinds above, "generate_console_link" included); for
  // any other kind a "profile_error" with code "UNSUPPORTED".
  boost::asio::awaitable<ipc::IpcEvent> handle(ipc::IpcCommand command);
  // The wire names of the commands `handle` serves, and the test on one name.
  static const std::vector<std::string_view>& command_names();
  static bool handles(std::string_view wire_name);

 private:
  boost::asio::awaitable<ProfileSyncStatus> sync_files(std::vector<DownloadEntry> entries,
                                                       const SyncProgressCallback& on_progress);

  std::filesystem::path active_state_file_;
  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<RuleSetFileManager> files_;
  // Runs activations and file syncs one at a time (see the top of this file).
  std::unique_ptr<rt::Mutex<void>> lock_;
};

}  // namespace tarvelo::service
