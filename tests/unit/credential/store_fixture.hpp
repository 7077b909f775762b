/*
 * Gives tests byte-level file helpers and StoreTest. StoreTest points PROGRAMDATA and
 * TARVELO_STATE_ROOT into a fresh temporary folder and installs a RecordingVault for the test's
 * lifetime. Its destructor installs the vault that was there before.
 */
#pragma once
// A credential store in a temporary program-data folder, with a recording Credential Manager.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "recording_vault.hpp"
#include "temp_dir.hpp"

namespace tarvelo::testing {


// Returns nullopt when the file cannot be opened, and otherwise the whole content read in binary
// mode. The extra parentheses stop the first iterator from being parsed as a function parameter.
inline std::optional<std::string> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  // Missing parent folders are created first, and an existing file is truncated, so the file holds
  // exactly bytes.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // lstat reports a symbolic link itself rather than its target. 0xffffffff marks failure and can
  // never equal a real result, since only the low 12 bits are kept.
  if (::lstat(p.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  // tmp_ is declared first, so it exists when these initializers read it.
  StoreTest()
      : programdata_env_("PROGRAMDATA", (tmp_ / "pd").string()),
        state_env_("TARVELO_STATE_ROOT", (tmp_ / "state").string()) {
    previous_ = platform::install_credential_vault(vault_);
  }
  ~StoreTest() override { platform::install_credential_vault(previous_); }

  std::filesystem::path creds() const { return tmp_ / "pd" / "tarvelo" / "creds"; }
  std::filesystem::path file_of(const std::string& key) const { return creds() / ("tarvelo_tarvelo_" + key); }

  TempDir tmp_;
  ScopedEnv programdata_env_;
  ScopedEnv state_env_;
  std::shared_ptr<RecordingVault> vault_ = std::make_shared<RecordingVault>();
  std::shared_ptr<platform::CredentialVault> previous_;
};

}  // namespace tarvelo::testing
