/*
 * Stores each credential twice, in the platform credential vault and as a file in a private
 * folder, and reads it back file-first. Every public operation first takes the per-file mutex from
 * lock_for. It then works relative to a folder descriptor from open_creds_folder, so names are
 * resolved inside that folder. write_file_verified_unlocked is the shared write path and expects
 * its caller to hold that mutex already. Loads fall back to the vault and copy what they find into
 * the file. Failures are logged through limited lines and never returned, except as a
 * WriteOutcome.
 */
#include "service/auth/credential_platform.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/text.hpp"
#include "platform/credential_vault.hpp"
#include "platform/environment.hpp"
#include "platform/safe_file.hpp"
#include "service/auth/credential_format.hpp"

namespace tarvelo::service::credential::platform {

namespace tp = ::tarvelo::platform;

namespace {

constexpr const char* kTarget = "tarvelo_service::credential::platform";
// The store is written and read for pipe clients' commands too (login, select_node, set_mode, ...).
log::LineLimit g_mkdir_failed_lines{"about credential folders that could not be made"};
log::LineLimit g_write_failed_lines{"about failed credential writes"};
log::LineLimit g_verify_failed_lines{"about credential writes that did not read back"};
log::LineLimit g_vault_write_failed_lines{"about failed credential vault writes"};
log::LineLimit g_stale_removed_lines{"about stale credential files removed"};
log::LineLimit g_stale_removal_failed_lines{"about stale credential files that could not be removed"};
log::LineLimit g_read_failed_lines{"about failed credential reads"};
log::LineLimit g_migrating_lines{"about credentials moved from the vault to files"};
log::LineLimit g_written_lines{"about credential files written"};
log::LineLimit g_vault_lines{"about credential vault writes"};
log::LineLimit g_read_lines{"about credential files read"};
constexpr std::string_view kUserName = "tarvelo";
// Owner-only permission bits: 0700 lets only the owner enter and list the folders, and 0600 lets
// only the owner read and write the files.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Program data: PROGRAMDATA when set to valid, non-empty text (read anew on every call), otherwise
// the platform's default program-data folder. An empty value would make the path relative to the
// current folder, so it counts as unset.
std::filesystem::path program_data() {
  return tp::known_folder_or_default(tp::KnownFolder::ProgramData);
}

// Every reserved character becomes '_', so "tarvelo/tarvelo/api_key" becomes
// "tarvelo_tarvelo_api_key". Targets that differ only in those characters therefore share one file
// name, and so one lock.
std::string file_name(std::string_view target) {
  std::string name(target);
  for (char& c : name) {
    if (c == '*' || c == ':' || c == '/' || c == '?' || c == '\\') c = '_';
  }
  return name;
}

// Rejects names that are empty, that refer to the folder itself or its parent, or that a system
// call would cut short at an embedded NUL. Such a target is never written to a file and is read
// only from the vault.
bool usable_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

std::string quoted(const std::filesystem::path& p) { return debug_str(p.string()); }

const std::vector<std::string>& folder_components() {
  static const std::vector<std::string> components{"tarvelo", "creds"};
  return components;
}

// With create false nothing is made, so the two folders must already exist below program data.
tp::IoResult<tp::UniqueFd> open_creds_folder(bool create) {
  return tp::open_folder(program_data(), folder_components(), create, kFolderMode);
}

std::error_code invalid_name() { return std::make_error_code(std::errc::invalid_argument); }

// One lock per credential file: a store, a load (which may migrate) and a removal of the same key
// never interleave within the process.
std::mutex& lock_for(const std::string& name) {
  static std::mutex table_mutex;
  // The map only grows. Each mutex sits behind a unique_ptr so its address survives rehashing,
  // which keeps the returned reference valid after table_mutex is released.
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The same wording is used whenever a read-back or a load finds bytes that are not valid UTF-8.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// The caller must already hold lock_for(file_name(target)). store and load call this while holding
// it, and a std::mutex cannot be taken twice by one thread.
WriteOutcome write_file_verified_unlocked(std::string_view target, std::string_view value) {
  const auto path = file_path(target);
  const auto name = file_name(target);

  // If creating the folders fails, they may still exist already, so a plain open is tried before
  // giving up.
  auto folder = open_creds_folder(true);
  if (!folder) {
    TLOG_CLIENT_LIMITED(g_mkdir_failed_lines, Warn, kTarget,
                        fmt::format("file mkdir FAILED: {}: {}", quoted(path.parent_path()), tp::io_error_text(folder.error())));
    folder = open_creds_folder(false);
  }
  // Each step runs only if the one before succeeded, so written ends holding the first error: from
  // the folder, the name check or the atomic write.
  tp::IoResult<void> written = folder ? tp::IoResult<void>{} : std::unexpected(folder.error());
  if (written && !usable_file_name(name)) written = std::unexpected(invalid_name());
  if (written) written = tp::write_file_atomic_at(folder->get(), name, value, kFileMode);
  if (!written) {
    TLOG_CLIENT_LIMITED(g_write_failed_lines, Error, kTarget,
                        fmt::format("file write FAILED: {}: {}", quoted(path), tp::io_error_text(written.error())));
    return WriteOutcome::WriteFailed;
  }

  // The read-back goes through the same folder descriptor the write used.
  auto back = tp::read_file_at(folder->get(), name);
  if (!back) {
    TLOG_CLIENT_LIMITED(g_verify_failed_lines, Error, kTarget,
                        fmt::format("file write VERIFICATION FAILED: {} — write succeeded but readback failed: {}",
                                    quoted(path), tp::io_error_text(back.error())));
    return WriteOutcome::VerifyFailed;
  }
  if (!::tarvelo::is_valid_utf8(*back)) {
    TLOG_CLIENT_LIMITED(g_verify_failed_lines, Error, kTarget,
                        fmt::format("file write VERIFICATION FAILED: {} — write succeeded but readback failed: {}",
                                    quoted(path), kInvalidUtf8));
    return WriteOutcome::VerifyFailed;
  }
  // Any difference in bytes lands here. The log gives both sizes and never the value.
  if (*back != value) {
    TLOG_CLIENT_LIMITED(g_verify_failed_lines, Error, kTarget,
                        fmt::format("file write VERIFICATION FAILED: {} — wrote {} bytes, read back {} bytes (content mismatch!)",
                                    quoted(path), value.size(), back->size()));
    return WriteOutcome::VerifyFailed;
  }
  TLOG_CLIENT_LIMITED(g_written_lines, Trace, kTarget,
                      fmt::format("file write+verify OK: {} (len={})", quoted(path), value.size()));
  return WriteOutcome::Ok;
}

}  // namespace

std::filesystem::path file_path(std::string_view target) {
  return program_data() / "tarvelo" / "creds" / file_name(target);
}

// Public form: takes the file's mutex, then does the same write and check.
WriteOutcome write_file_verified(std::string_view target, std::string_view value) {
  std::lock_guard lock(lock_for(file_name(target)));
  return write_file_verified_unlocked(target, value);
}

// The lock is held across the vault write and the file write, so a load or remove of the same key
// waits until both copies are written.
void store(std::string_view target, std::string_view value) {
  std::lock_guard lock(lock_for(file_name(target)));

  tp::Credential credential;
  credential.flags = 0;
  credential.type = tp::kCredTypeGeneric;
  credential.target_name = std::string(target);
  credential.blob = std::string(value);
  credential.persist = tp::kCredPersistLocalMachine;
  credential.user_name = std::string(kUserName);
  // The vault result only decides what is logged and whether the stale-file cleanup below may run;
  // it is never returned.
  const auto vault = tp::credential_vault()->write(credential, 0);
  if (vault) {
    TLOG_CLIENT_LIMITED(g_vault_lines, Debug, kTarget, fmt::format("credential stored in CredMan: {}", target));
  } else if (vault.error().hresult() == 0x80070520u) {
    TLOG_CLIENT_LIMITED(g_vault_lines, Debug, kTarget, fmt::format("CredMan unavailable: {}", target));
  } else {
    TLOG_CLIENT_LIMITED(g_vault_write_failed_lines, Warn, kTarget,
                        fmt::format("CredWriteW failed for {}: {}", target, vault.error()));
  }

  const auto outcome = write_file_verified_unlocked(target, value);
  // Cleanup runs only after a failed write. After VerifyFailed the file is left as it is. If the
  // vault write also failed, the old file is kept, since neither copy holds the new value.
  if (outcome == WriteOutcome::WriteFailed && vault) {
    // The file is read before the Credential Manager, so a file left over from an earlier write
    // would shadow the value just stored there. Remove it; the next load then takes the
    // Credential Manager's copy and writes the file anew.
    const auto path = file_path(target);
    const auto name = file_name(target);
    auto folder = open_creds_folder(false);
    tp::IoResult<void> removed = folder ? tp::IoResult<void>{} : std::unexpected(folder.error());
    if (removed && usable_file_name(name)) removed = tp::remove_file_at(folder->get(), name);
    if (removed) {
      TLOG_CLIENT_LIMITED(g_stale_removed_lines, Warn, kTarget,
                          fmt::format("stale file removed, CredMan holds the new value: {}", quoted(path)));
    } else if (!tp::is_not_found(removed.error())) {
      TLOG_CLIENT_LIMITED(g_stale_removal_failed_lines, Error, kTarget,
                          fmt::format("stale file removal FAILED: {}: {}", quoted(path), tp::io_error_text(removed.error())));
    }
  }
}

std::optional<std::string> load(std::string_view target) {
  // The name is computed before the lock because lock_for is keyed by it; path is used only for
  // log text.
  const auto name = file_name(target);
  std::lock_guard lock(lock_for(name));
  const auto path = file_path(target);

  auto folder = open_creds_folder(false);
  tp::IoResult<std::string> text = folder ? tp::IoResult<std::string>{} : std::unexpected(folder.error());
  if (text && !usable_file_name(name)) text = std::unexpected(invalid_name());
  if (text) text = tp::read_file_at(folder->get(), name);
  // A file that reads but is not valid UTF-8 is not returned. It falls through to the vault like a
  // missing file, with a Warn line.
  if (text && ::tarvelo::is_valid_utf8(*text)) {
    TLOG_CLIENT_LIMITED(g_read_lines, Trace, kTarget, fmt::format("file read OK: {} (len={})", quoted(path), text->size()));
    return *std::move(text);
  }
  // Not-found is the ordinary case for a key never stored, so it is logged only at Trace.
  if (!text && tp::is_not_found(text.error())) {
    TLOG_CLIENT_LIMITED(g_read_lines, Trace, kTarget, fmt::format("file not found: {}", quoted(path)));
  } else {
    const std::string why = text ? std::string(kInvalidUtf8) : tp::io_error_text(text.error());
    TLOG_CLIENT_LIMITED(g_read_failed_lines, Warn, kTarget,
                        fmt::format("file read FAILED: {}: {}", quoted(path), why));
  }

  // The vault is consulted whenever the file gave no usable value, including for an unusable file
  // name.
  auto credential = tp::credential_vault()->read(target, tp::kCredTypeGeneric, 0);
  if (!credential) return std::nullopt;
  // The blob is passed through utf8_lossy, and that converted text is both returned and written to
  // the file.
  std::string value = ::tarvelo::utf8_lossy(credential->blob);
  TLOG_CLIENT_LIMITED(g_migrating_lines, Info, kTarget,
                      fmt::format("migrating CredMan-only value to file: {}", target));
  // The migration's outcome is not checked. The value is returned even if the file could not be
  // written, and the next load then finds no file and tries again.
  write_file_verified_unlocked(target, value);
  return value;
}

void remove(std::string_view target) {
  const auto name = file_name(target);
  std::lock_guard lock(lock_for(name));
  (void)tp::credential_vault()->remove(target, tp::kCredTypeGeneric, 0);
  // The vault entry is already gone at this point, even for an unusable name; only the file step
  // is skipped.
  if (!usable_file_name(name)) return;
  // If the folder cannot be opened there is no file to remove, and nothing is tried.
  if (auto folder = open_creds_folder(false)) (void)tp::remove_file_at(folder->get(), name);
}

}  // namespace tarvelo::service::credential::platform
