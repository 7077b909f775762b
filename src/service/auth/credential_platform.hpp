#pragma once
// The credential store: each value as a file under "<PROGRAMDATA>/tarvelo/creds" (the primary
// copy) and as a generic credential in the Credential Manager.
//
// Files are written through a temporary file and an atomic rename (a concurrent reader sees the
// old value or the new one, never an empty or partial one), with the folders 0700 and the files
// 0600 from the moment they exist, and no symbolic link below the program-data folder is followed.
// Operations on one target are serialised within the process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::service::credential::platform {

// Stores `value` under `target`: Credential Manager first, then the file (with read-back check).
// Failures are logged, never reported.
void store(std::string_view target, std::string_view value);

// The value stored under `target`, or none. The file is read first; a value found only in the
// Credential Manager is copied back into the file.
std::optional<std::string> load(std::string_view target);

// Removes `target` from the Credential Manager and its file; failures are ignored.
void remove(std::string_view target);

// The credential file of `target`: <program data>/tarvelo/creds/<target with * : / ? \ as _>.
std::filesystem::path file_path(std::string_view target);

// What write_file_verified found.
enum class WriteOutcome { Ok, WriteFailed, VerifyFailed };

// Writes the file of `target` and reads it back (used by `store` and by `load`'s migration).
WriteOutcome write_file_verified(std::string_view target, std::string_view value);

}  // namespace tarvelo::service::credential::platform
