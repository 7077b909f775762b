#pragma once
// The active selection: which routing profile or official template the user activated last,
// remembered in "active_state.json" in the folder "Tarvelo" of the local application-data folder.
//
// The file is written only by the two activations and read back only for their reply. It holds
// one JSON object with "type" then "id", indented by two spaces, no final line break:
//
//   {
//     "type": "profile",
//     "id": "p1"
//   }
//
// A save goes through the service's atomic file write (platform/safe_file.hpp): an exclusive
// temporary file in the same folder, synced, renamed over the old file, folder synced; so a reader
// never sees a half-written record and an interrupted save leaves the previous one in place.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvelo::service {

struct ActiveState {
  std::string type = "none";  // "profile" or "template" as saved; "none" when nothing is stored
  std::string id;

  // Nothing activated yet: type "none", empty id. What every failed read gives.
  static ActiveState default_state() { return {}; }

  friend bool operator==(const ActiveState&, const ActiveState&) = default;
};

// LOCALAPPDATA (or "." when unset or not valid text) / "Tarvelo" / "active_state.json".
std::filesystem::path active_state_path();

// The file's text for a record (2-space indent, no final line feed).
std::string active_state_text(const ActiveState& state);

// Reads a record from the file's text: one object with a string "type" (required) and a string
// "id" (optional, empty when absent), other keys skipped; anything else gives the default record.
ActiveState parse_active_state(std::string_view text);

// Reads the file; a missing, unreadable, non-UTF-8 or malformed file gives the default record.
ActiveState read_active_state(const std::filesystem::path& path);

// Replaces the file with the record: creates the missing folders, then writes atomically. The
// error carries the system's text for the step that failed ("Permission denied (os error 13)").
Result<void> write_active_state(const std::filesystem::path& path, const ActiveState& state);

Result<void> save_active_profile(const std::filesystem::path& path, const std::string& profile_id);
Result<void> save_active_template(const std::filesystem::path& path, const std::string& template_id);


}  // namespace tarvelo::service
