/*
 * Emulates a Windows-style registry on Linux by keeping each key as a folder under a state root,
 * with one top folder per hive, and each value as a file whose first four bytes hold the
 * little-endian type and whose remaining bytes hold the raw data. Key paths are split on
 * backslashes and ASCII-lower-cased, so lookups ignore ASCII case. HKLM's cryptography key can
 * also answer MachineGuid from /etc/machine-id when no stored value exists. DefaultRegistry builds
 * a fresh FileRegistry under the current state root on every call. registry() and install_registry
 * share one process-wide instance under a mutex.
 */
#include "platform/registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/safe_file.hpp"

namespace tarvelo::platform {

namespace {

// ---- UTF-16LE ----

void put_unit(std::string& out, char16_t u) {
  // Low byte first, so each unit is stored little-endian.
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>(u >> 8));
}

std::string utf8_to_utf16le(std::string_view s) {
  std::string out;
  // The decoding below takes a sequence's length from its lead byte and reads continuation bytes
  // without bounds checks, so it works on the text returned by utf8_lossy rather than on the raw
  // input.
  const std::string text = utf8_lossy(s);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f, len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f, len = 3;
    } else {
      cp = c & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += len;
    // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after the
    // subtraction, then 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_unit(out, static_cast<char16_t>(0xd800 + (cp >> 10)));
      put_unit(out, static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      put_unit(out, static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Picks a 1 to 4 byte UTF-8 encoding by the code point's range.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Returns none for an odd byte count or an unpaired surrogate. Only trailing zero units are
// dropped, such as the NUL that RegistryValue::string appends; zeros inside the data are kept as
// NUL characters.
std::optional<std::string> utf16le_to_utf8(std::string_view data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::vector<char16_t> units;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          (static_cast<unsigned char>(data[i + 1]) << 8)));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();  // terminating NUL(s)
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return std::nullopt;
      // Rebuilds the code point from the pair: 0xD83D, 0xDE00 give 0x10000 + (0x3D << 10) + 0x200
      // = U+1F600.
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      // A low surrogate with no high surrogate before it.
      return std::nullopt;
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

// ---- names ----

std::string ascii_lower(std::string_view s) {
  // Only A to Z are folded; any other byte, including UTF-8 multi-byte sequences, is left as is,
  // so non-ASCII names stay case-sensitive.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The folder components of a sub-key path ("A\\B\\C"), lower-cased; none for an invalid path.
std::optional<std::vector<std::string>> key_components(std::string_view sub_key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The `<=` takes the component after the last backslash. Empty components from leading, trailing
  // or doubled backslashes are skipped, so "\\Foo\\\\Bar\\" gives {"foo", "bar"}.
  while (start <= sub_key.size()) {
    const std::size_t end = std::min(sub_key.find('\\', start), sub_key.size());
    const auto part = sub_key.substr(start, end - start);
    if (!part.empty()) {
      // Rejects components that would not stay one folder name below the hive folder: ".", "..",
      // any slash or NUL byte, or more than 255 bytes.
      if (part == "." || part == ".." || part.find('/') != std::string_view::npos ||
          part.find('\0') != std::string_view::npos || part.size() > 255) {
        return std::nullopt;
      }
      parts.push_back(ascii_lower(part));
    }
    start = end + 1;
  }
  return parts;
}

std::string value_file_name(std::string_view name) {
  std::string out = "v_";
  // Hexadecimal lets any value name, whatever its bytes, become a file name. "Ab" gives "v_6162",
  // and the empty default name gives "v_".
  for (unsigned char c : ascii_lower(name)) out += fmt::format("{:02x}", c);
  return out;
}

// Any hive other than LocalMachine maps to the HKCU folder.
std::string hive_folder(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? "HKLM" : "HKCU"; }

// Every I/O failure other than not-found is reported as access denied.
Win32Error from_io(const std::error_code& ec) {
  if (is_not_found(ec)) return {kErrorFileNotFound};
  return {kErrorAccessDenied};
}

// Written lower-case because it is compared with paths that join builds from lower-cased
// components.
constexpr std::string_view kCryptographyKey = "software\\microsoft\\cryptography";

class FileRegistry final : public Registry {
 public:
  FileRegistry(std::filesystem::path root, std::filesystem::path machine_id_file)
      : root_(std::move(root)), machine_id_file_(std::move(machine_id_file)) {}

  // The options argument is ignored. Opening fails when the folder is missing, unless the key is
  // the cryptography key and machine_guid can read an id.
  std::expected<RegistryKey, Win32Error> open_key(RegistryHive hive, std::string_view sub_key, std::uint32_t,
                                                  std::uint32_t access) override {
    auto parts = key_components(sub_key);
    if (!parts) return std::unexpected(Win32Error{kErrorInvalidParameter});
    // The key keeps its normalized path, so "SOFTWARE\\Microsoft\\\\Cryptography" is stored as
    // kCryptographyKey.
    RegistryKey key{hive, join(*parts), access, true};
    if (folder(hive, *parts, false)) return key;
    if (is_cryptography_key(key) && machine_guid()) return key;
    return std::unexpected(Win32Error{kErrorFileNotFound});
  }

  std::expected<RegistryKey, Win32Error> create_key(RegistryHive hive, std::string_view sub_key,
                                                    std::uint32_t access) override {
    auto parts = key_components(sub_key);
    if (!parts) return std::unexpected(Win32Error{kErrorInvalidParameter});
    // Creates any missing folders along the path.
    auto dir = folder(hive, *parts, true);
    if (!dir) return std::unexpected(from_io(dir.error()));
    return RegistryKey{hive, join(*parts), access, true};
  }

  std::expected<RegistryValue, Win32Error> query_value(const RegistryKey& key, std::string_view name) override {
    if (!key.open) return std::unexpected(Win32Error{kErrorInvalidParameter});
    if ((key.access & kKeyQueryValue) == 0) return std::unexpected(Win32Error{kErrorAccessDenied});
    // A missing folder is not an error here, so the MachineGuid fallback below can still answer.
    if (auto dir = folder(key.hive, split(key.path), false)) {
      if (auto bytes = read_file_at(dir->get(), value_file_name(name))) {
        // Too short to hold the four-byte type header.
        if (bytes->size() < 4) return std::unexpected(Win32Error{kErrorInvalidData});
        RegistryValue v;
        // Little-endian, matching set_value: bytes 01 00 00 00 give type 1.
        for (int i = 0; i < 4; ++i) v.type |= static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i])) << (8 * i);
        v.data = bytes->substr(4);
        return v;
      } else if (!is_not_found(bytes.error())) {
        return std::unexpected(from_io(bytes.error()));
      }
    }
    // Reached only when no stored value was found, so a MachineGuid written with set_value takes
    // precedence over the machine-id file.
    if (is_cryptography_key(key) && ascii_lower(name) == "machineguid") {
      if (auto guid = machine_guid()) return RegistryValue::string(*guid);
    }
    return std::unexpected(Win32Error{kErrorFileNotFound});
  }

  std::expected<void, Win32Error> set_value(const RegistryKey& key, std::string_view name,
                                            const RegistryValue& value) override {
    if (!key.open) return std::unexpected(Win32Error{kErrorInvalidParameter});
    if ((key.access & kKeySetValue) == 0) return std::unexpected(Win32Error{kErrorAccessDenied});
    // Creates the folders if needed, so a value can be set on a cryptography key that was opened
    // only through the machine-id fallback.
    auto dir = folder(key.hive, split(key.path), true);
    if (!dir) return std::unexpected(from_io(dir.error()));
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value.type >> (8 * i)) & 0xff));
    bytes += value.data;
    // Written atomically, so a reader finds either the old value file or the new one.
    if (auto w = write_file_atomic_at(dir->get(), value_file_name(name), bytes, 0644); !w) {
      return std::unexpected(from_io(w.error()));
    }
    return {};
  }

  std::expected<void, Win32Error> delete_tree(RegistryHive hive, std::string_view sub_key) override {
    auto parts = key_components(sub_key);
    // An empty path would name the whole hive folder, so it is refused.
    if (!parts || parts->empty()) return std::unexpected(Win32Error{kErrorInvalidParameter});
    // Existence is checked through folder(); the removal then uses a path built from the same
    // components.
    if (!folder(hive, *parts, false)) return std::unexpected(Win32Error{kErrorFileNotFound});
    std::filesystem::path path = root_ / hive_folder(hive);
    for (const auto& p : *parts) path /= p;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point to
    if (ec) return std::unexpected(from_io(ec));
    return {};
  }

  // Only clears the flag; every later call that checks `open` then fails with invalid parameter.
  void close_key(RegistryKey& key) override { key.open = false; }

  std::expected<std::vector<std::string>, Win32Error> enum_subkeys(const RegistryKey& key) override {
    if (!key.open) return std::unexpected(Win32Error{kErrorInvalidParameter});
    if ((key.access & kKeyEnumerateSubKeys) == 0) return std::unexpected(Win32Error{kErrorAccessDenied});
    auto dir = folder(key.hive, split(key.path), false);
    if (!dir) return std::unexpected(from_io(dir.error()));
    // fdopendir takes ownership of the descriptor it gets, and closedir closes it, so it is given
    // a duplicate while the UniqueFd keeps and closes its own.
    const int fd = ::dup(dir->get());
    if (fd < 0) return std::unexpected(Win32Error{kErrorAccessDenied});
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return std::unexpected(Win32Error{kErrorAccessDenied});
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Sub-keys are folders; value files and anything reached through a link are not keys.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        names.emplace_back(name);
    }
    ::closedir(d);
    // readdir order is unspecified; sorting gives callers a stable order.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += '\\';
      out += p;
    }
    return out;
  }
  // Paths stored in keys come from join and so split back cleanly. An invalid path yields no
  // components, which names the hive folder itself.
  static std::vector<std::string> split(const std::string& path) { return key_components(path).value_or(std::vector<std::string>{}); }

  static bool is_cryptography_key(const RegistryKey& key) {
    return key.hive == RegistryHive::LocalMachine && key.path == kCryptographyKey;
  }

  // Prepends the hive folder, so every key lives under root_/HKLM or root_/HKCU; folders created
  // here get mode 0755.
  IoResult<UniqueFd> folder(RegistryHive hive, std::vector<std::string> parts, bool create) const {
    parts.insert(parts.begin(), hive_folder(hive));
    return open_folder(root_, parts, create, 0755);
  }

  // /etc/machine-id holds 32 hexadecimal digits; Windows shows a machine GUID in its hyphenated
  // 8-4-4-4-12 form, so the digits are given that form.
  std::optional<std::string> machine_guid() const {
    std::ifstream in(machine_id_file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
    if (id.empty()) return std::nullopt;
    // "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef". Any other
    // non-empty content is returned unchanged.
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                         id.substr(20));
    }
    return id;
  }

  // Folder that holds the HKLM and HKCU folders.
  std::filesystem::path root_;
  std::filesystem::path machine_id_file_;
};

// Keeps no state between calls: each one goes to a new FileRegistry, so a change in state_root()
// takes effect on the next call.
class DefaultRegistry final : public Registry {
 public:
  std::expected<RegistryKey, Win32Error> open_key(RegistryHive h, std::string_view k, std::uint32_t o,
                                                  std::uint32_t a) override {
    return current().open_key(h, k, o, a);
  }
  std::expected<RegistryKey, Win32Error> create_key(RegistryHive h, std::string_view k, std::uint32_t a) override {
    return current().create_key(h, k, a);
  }
  std::expected<RegistryValue, Win32Error> query_value(const RegistryKey& k, std::string_view n) override {
    return current().query_value(k, n);
  }
  std::expected<void, Win32Error> set_value(const RegistryKey& k, std::string_view n,
                                            const RegistryValue& v) override {
    return current().set_value(k, n, v);
  }
  std::expected<void, Win32Error> delete_tree(RegistryHive h, std::string_view k) override {
    return current().delete_tree(h, k);
  }
  void close_key(RegistryKey& key) override { key.open = false; }
  std::expected<std::vector<std::string>, Win32Error> enum_subkeys(const RegistryKey& key) override {
    return current().enum_subkeys(key);
  }

 private:
  // Returned by value; each call builds a new FileRegistry.
  static FileRegistry current() { return FileRegistry(state_root() / "registry", "/etc/machine-id"); }
};

// Guards every read and write of g_registry.
std::mutex g_mutex;
std::shared_ptr<Registry> g_registry;

}  // namespace

// Encodes as UTF-16LE with one NUL unit appended: "A" gives bytes 41 00 00 00.
RegistryValue RegistryValue::string(std::string_view utf8, std::uint32_t type) {
  std::string data = utf8_to_utf16le(utf8);
  data.append(2, '\0');
  return RegistryValue{type, std::move(data)};
}

// Four little-endian bytes: 1 gives 01 00 00 00.
RegistryValue RegistryValue::dword(std::uint32_t value) {
  std::string data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return RegistryValue{kRegDword, std::move(data)};
}

std::optional<std::string> RegistryValue::as_string() const {
  // Any other type, DWORD included, gives none rather than a decoding of its bytes.
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return std::nullopt;
  return utf16le_to_utf8(data);
}

std::shared_ptr<Registry> make_file_registry(std::filesystem::path root, std::filesystem::path machine_id_file) {
  return std::make_shared<FileRegistry>(std::move(root), std::move(machine_id_file));
}

// Creates the default instance on first use; the instance is shared until install_registry
// replaces it.
std::shared_ptr<Registry> registry() {
  std::lock_guard lock(g_mutex);
  if (!g_registry) g_registry = std::make_shared<DefaultRegistry>();
  return g_registry;
}

// Returns the previous instance so a caller can put it back. Installing null makes the next
// registry() call create a new DefaultRegistry.
std::shared_ptr<Registry> install_registry(std::shared_ptr<Registry> r) {
  std::lock_guard lock(g_mutex);
  auto previous = std::move(g_registry);
  g_registry = std::move(r);
  return previous;
}

}  // namespace tarvelo::platform
