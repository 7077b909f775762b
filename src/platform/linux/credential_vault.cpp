/*
 * Stores each generic credential in its own file inside a vault folder, as a little-endian binary
 * record behind a magic header, and fills in the CredWriteW, CredReadW and CredDeleteW checks
 * around it. Each call validates flags and parameters, opens the folder through open_folder
 * (creating it only for writes) and works on the file named by file_name_for. I/O errors become
 * kErrorNotFound or kErrorAccessDenied, and records that do not decode become kErrorInvalidData.
 * DefaultCredentialVault builds a fresh FileCredentialVault from state_root() on each call, and
 * credential_vault() hands out the installed vault or a lazily made default, both under
 * g_vault_mutex.
 */
#include "platform/credential_vault.hpp"

#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/safe_file.hpp"

namespace tarvelo::platform {

namespace {

constexpr std::string_view kMagic = "TVCRED1\n";
constexpr std::uint32_t kCredPreserveCredentialBlob = 0x1;  // CRED_PRESERVE_CREDENTIAL_BLOB

Win32Error win32_from_io(const std::error_code& ec) {
  // Any error other than a missing file or folder, whatever its cause, is reported as access
  // denied.
  if (is_not_found(ec)) return {kErrorNotFound};
  return {kErrorAccessDenied};
}

// FILETIME: 100-nanosecond intervals since 1601-01-01.
std::uint64_t filetime_now() {
  using namespace std::chrono;
  const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Nanoseconds since 1970 divided by 100 give 100-nanosecond units; the constant then shifts the
  // count to the 1601 epoch, so at the Unix epoch the result is exactly that constant.
  return static_cast<std::uint64_t>(since_1970 / 100) + 116444736000000000ull;
}

// Target names are compared without regard to ASCII case, as the Credential Manager does.
std::string file_name_for(std::uint32_t type, std::string_view target) {
  // The key is "<type>:" plus the target with only A-Z lowered, so type 1 with "Srv" and with
  // "SRV" both hash "1:srv"; hashing gives a fixed 64-hex-digit name whatever the target's length
  // or characters.
  std::string key = fmt::format("{}:", type);
  for (char c : target) key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string name;
  for (unsigned char b : digest) name += fmt::format("{:02x}", b);
  return name + ".cred";
}

void put_u32(std::string& out, std::uint32_t v) {
  // Little-endian, lowest byte first, matching Reader::u32 and Reader::u64.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view s) {
  // A text is its length as a u32 followed by its bytes.
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
void put_opt(std::string& out, const std::optional<std::string>& s) {
  // A presence byte of 1 or 0 comes before an optional text, so an unset field and an empty one
  // decode differently.
  out.push_back(s ? '\1' : '\0');
  if (s) put_text(out, *s);
}

std::string encode(const Credential& c) {
  // The field order here must match decode exactly; changing either side makes existing files read
  // as kErrorInvalidData.
  std::string out(kMagic);
  put_u32(out, c.flags);
  put_u32(out, c.type);
  put_u32(out, c.persist);
  put_u64(out, c.last_written);
  put_text(out, c.target_name);
  put_opt(out, c.comment);
  put_opt(out, c.target_alias);
  put_text(out, c.user_name);
  put_text(out, c.blob);
  return out;
}

// Consumes the record from the front; each method returns false when the data runs out, and decode
// then rejects the whole record.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (data_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(8);
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || data_.size() < n) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool opt(std::optional<std::string>& s) {
    if (data_.empty()) return false;
    const char present = data_[0];
    data_.remove_prefix(1);
    // Only a zero byte means absent; any other value is read as present.
    if (present == '\0') {
      s.reset();
      return true;
    }
    s.emplace();
    return text(*s);
  }
  bool done() const { return data_.empty(); }

 private:
  std::string_view data_;
};

std::optional<Credential> decode(std::string_view data) {
  // Rejects a wrong magic header, any truncated field and any bytes left after the blob.
  if (data.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader r(data.substr(kMagic.size()));
  Credential c;
  if (!r.u32(c.flags) || !r.u32(c.type) || !r.u32(c.persist) || !r.u64(c.last_written) ||
      !r.text(c.target_name) || !r.opt(c.comment) || !r.opt(c.target_alias) || !r.text(c.user_name) ||
      !r.text(c.blob) || !r.done()) {
    return std::nullopt;
  }
  return c;
}

class FileCredentialVault final : public CredentialVault {
 public:
  explicit FileCredentialVault(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<void, Win32Error> write(const Credential& credential, std::uint32_t flags) override {
    // The only flag accepted is the one that keeps the stored blob.
    if ((flags & ~kCredPreserveCredentialBlob) != 0) return std::unexpected(Win32Error{kErrorInvalidFlags});
    if (credential.type != kCredTypeGeneric || credential.target_name.empty() ||
        credential.target_name.size() > kCredMaxGenericTargetNameLength ||
        credential.blob.size() > kCredMaxCredentialBlobSize || credential.persist < 1 || credential.persist > 3) {
      return std::unexpected(Win32Error{kErrorInvalidParameter});
    }
    // Only writes create the vault folder; read and remove on a missing folder get kErrorNotFound.
    auto dir = open(true);
    if (!dir) return std::unexpected(win32_from_io(dir.error()));
    const auto name = file_name_for(credential.type, credential.target_name);
    Credential stored = credential;
    // With the preserve flag, the blob comes from the stored credential, so the write fails with
    // the read's error when none exists yet or it does not decode.
    if (flags & kCredPreserveCredentialBlob) {
      auto old = read_at(dir->get(), name);
      if (!old) return std::unexpected(old.error());
      stored.blob = old->blob;
    }
    // The vault always stamps the time, overriding whatever last_written the caller passed.
    stored.last_written = filetime_now();
    if (auto w = write_file_atomic_at(dir->get(), name, encode(stored), 0600); !w) {
      return std::unexpected(win32_from_io(w.error()));
    }
    return {};
  }

  std::expected<Credential, Win32Error> read(std::string_view target, std::uint32_t type,
                                             std::uint32_t flags) override {
    // Reads and removals accept no flags at all.
    if (flags != 0) return std::unexpected(Win32Error{kErrorInvalidFlags});
    if (type != kCredTypeGeneric || target.empty()) return std::unexpected(Win32Error{kErrorInvalidParameter});
    auto dir = open(false);
    if (!dir) return std::unexpected(win32_from_io(dir.error()));
    return read_at(dir->get(), file_name_for(type, target));
  }

  std::expected<void, Win32Error> remove(std::string_view target, std::uint32_t type,
                                         std::uint32_t flags) override {
    if (flags != 0) return std::unexpected(Win32Error{kErrorInvalidFlags});
    if (type != kCredTypeGeneric || target.empty()) return std::unexpected(Win32Error{kErrorInvalidParameter});
    auto dir = open(false);
    if (!dir) return std::unexpected(win32_from_io(dir.error()));
    // Removing a credential that has no file gives kErrorNotFound through win32_from_io.
    if (auto r = remove_file_at(dir->get(), file_name_for(type, target)); !r) {
      return std::unexpected(win32_from_io(r.error()));
    }
    return {};
  }

 private:
  IoResult<UniqueFd> open(bool create) const {
    // The folder is opened by name under its parent, created with mode 0700 when create is set.
    return open_folder(folder_.parent_path(), {folder_.filename().string()}, create, 0700);
  }

  static std::expected<Credential, Win32Error> read_at(int dir, const std::string& name) {
    auto bytes = read_file_at(dir, name);
    if (!bytes) return std::unexpected(win32_from_io(bytes.error()));
    auto c = decode(*bytes);
    if (!c) return std::unexpected(Win32Error{kErrorInvalidData});
    return *std::move(c);
  }

  std::filesystem::path folder_;
};

// The process default: the file vault under the state root as it is at the time of each call.
class DefaultCredentialVault final : public CredentialVault {
 public:
  std::expected<void, Win32Error> write(const Credential& credential, std::uint32_t flags) override {
    return current().write(credential, flags);
  }
  std::expected<Credential, Win32Error> read(std::string_view target, std::uint32_t type,
                                             std::uint32_t flags) override {
    return current().read(target, type, flags);
  }
  std::expected<void, Win32Error> remove(std::string_view target, std::uint32_t type,
                                         std::uint32_t flags) override {
    return current().remove(target, type, flags);
  }

 private:
  // Nothing is cached, so each call follows the state root as it is at that moment.
  static FileCredentialVault current() { return FileCredentialVault(state_root() / "credvault"); }
};

std::mutex g_vault_mutex;
std::shared_ptr<CredentialVault> g_vault;

}  // namespace

std::shared_ptr<CredentialVault> make_file_credential_vault(std::filesystem::path folder) {
  return std::make_shared<FileCredentialVault>(std::move(folder));
}

// The default is made on first use; callers hold their own shared_ptr, so a vault in use stays
// alive after install_credential_vault replaces it.
std::shared_ptr<CredentialVault> credential_vault() {
  std::lock_guard lock(g_vault_mutex);
  if (!g_vault) g_vault = std::make_shared<DefaultCredentialVault>();
  return g_vault;
}

std::shared_ptr<CredentialVault> install_credential_vault(std::shared_ptr<CredentialVault> vault) {
  std::lock_guard lock(g_vault_mutex);
  auto previous = std::move(g_vault);
  // Installing nullptr makes the next credential_vault() create a fresh default.
  g_vault = std::move(vault);
  return previous;
}

}  // namespace tarvelo::platform
