#pragma once
// The Windows Credential Manager (generic credentials): CredWriteW, CredReadW, CredDeleteW.
//
// On this platform the vault is a folder of small files under the state root ("credvault"; folder
// 0700, files 0600, each written atomically), one file per credential. The process uses one vault
// at a time; tests install a recording fake through `install_credential_vault`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32_error.hpp"

namespace tarvelo::platform {

inline constexpr std::uint32_t kCredTypeGeneric = 1;            // CRED_TYPE_GENERIC
inline constexpr std::uint32_t kCredPersistLocalMachine = 2;    // CRED_PERSIST_LOCAL_MACHINE
inline constexpr std::size_t kCredMaxCredentialBlobSize = 2560;  // CRED_MAX_CREDENTIAL_BLOB_SIZE
inline constexpr std::size_t kCredMaxGenericTargetNameLength = 32767;

// A CREDENTIALW record; texts are UTF-8 here, the blob is raw bytes.
struct Credential {
  std::uint32_t flags = 0;
  std::uint32_t type = kCredTypeGeneric;
  std::string target_name;
  std::optional<std::string> comment;
  std::uint64_t last_written = 0;  // FILETIME; set by the vault on write
  std::string blob;
  std::uint32_t persist = kCredPersistLocalMachine;
  std::optional<std::string> target_alias;
  std::string user_name;

  friend bool operator==(const Credential&, const Credential&) = default;
};

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // CredWriteW(credential, flags).
  virtual std::expected<void, Win32Error> write(const Credential& credential, std::uint32_t flags) = 0;
  // CredReadW(target, type, flags); the copy returned needs no CredFree.
  virtual std::expected<Credential, Win32Error> read(std::string_view target, std::uint32_t type,
                                                     std::uint32_t flags) = 0;
  // CredDeleteW(target, type, flags).
  virtual std::expected<void, Win32Error> remove(std::string_view target, std::uint32_t type,
                                                 std::uint32_t flags) = 0;
};

// A file-backed vault in `folder` (created 0700 when missing).
std::shared_ptr<CredentialVault> make_file_credential_vault(std::filesystem::path folder);

// The vault the process uses: the installed one, else the file-backed vault under
// "<state root>/credvault" (the state root read at each call).
std::shared_ptr<CredentialVault> credential_vault();

// Installs `vault` for the whole process (nullptr restores the default); returns the previous one.
std::shared_ptr<CredentialVault> install_credential_vault(std::shared_ptr<CredentialVault> vault);

}  // namespace tarvelo::platform
