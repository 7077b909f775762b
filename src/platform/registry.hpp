#pragma once
// The Windows registry: RegOpenKeyExW, RegCreateKeyExW, RegQueryValueExW, RegSetValueExW,
// RegDeleteTreeW, RegCloseKey.
//
// On this platform the registry is a file-backed key tree under the state root ("registry"): one
// folder per key, one file per value, written atomically. Key and value names compare without
// regard to ASCII case. The machine GUID ("MachineGuid" under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography) comes from /etc/machine-id unless the tree
// holds a value of its own. Tests install another registry through `install_registry`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_error.hpp"

namespace tarvelo::platform {

enum class RegistryHive { LocalMachine, CurrentUser };

inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// A value as the registry holds it: its type and its raw bytes (texts in UTF-16LE with their
// terminating NUL, as RegSetValueExW takes them).
struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::string data;

  static RegistryValue string(std::string_view utf8, std::uint32_t type = kRegSz);
  static RegistryValue dword(std::uint32_t value);
  // The text of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value, decoded from UTF-16 without its
  // terminating NUL; none for other types or undecodable data.
  std::optional<std::string> as_string() const;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// An open key (HKEY).
struct RegistryKey {
  RegistryHive hive = RegistryHive::LocalMachine;
  std::string path;  // backslash-separated sub-key path
  std::uint32_t access = 0;
  bool open = false;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::expected<RegistryKey, Win32Error> open_key(RegistryHive hive, std::string_view sub_key,
                                                          std::uint32_t options, std::uint32_t access) = 0;
  virtual std::expected<RegistryKey, Win32Error> create_key(RegistryHive hive, std::string_view sub_key,
                                                            std::uint32_t access) = 0;
  virtual std::expected<RegistryValue, Win32Error> query_value(const RegistryKey& key, std::string_view name) = 0;
  virtual std::expected<void, Win32Error> set_value(const RegistryKey& key, std::string_view name,
                                                    const RegistryValue& value) = 0;
  virtual std::expected<void, Win32Error> delete_tree(RegistryHive hive, std::string_view sub_key) = 0;
  virtual void close_key(RegistryKey& key) = 0;
  // RegEnumKeyExW over the whole key: the names of its direct sub-keys, in name order.
  virtual std::expected<std::vector<std::string>, Win32Error> enum_subkeys(const RegistryKey& key) = 0;
};

// A file-backed registry rooted at `root`, with the machine GUID read from `machine_id_file`.
std::shared_ptr<Registry> make_file_registry(std::filesystem::path root,
                                             std::filesystem::path machine_id_file = "/etc/machine-id");

// The registry the process uses: the installed one, else the file-backed tree under
// "<state root>/registry" (the state root read at each call).
std::shared_ptr<Registry> registry();

// Installs `registry` for the whole process (nullptr restores the default); returns the previous one.
std::shared_ptr<Registry> install_registry(std::shared_ptr<Registry> registry);

}  // namespace tarvelo::platform
