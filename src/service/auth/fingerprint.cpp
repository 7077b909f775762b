/*
 * Produces the device identity. When the registry value can be read, it is a SHA-256 hex digest of
 * the normalised machine GUID joined with the system volume's serial. Otherwise it is a random
 * UUID kept in a file under the roaming app-data folder. The hardware path keeps no state and is
 * recomputed on each call. The fallback path is guarded by one process-wide mutex and memo, and
 * uses exclusive file creation so that two processes starting together settle on one identifier.
 * Log lines pass through limiters because clients' login commands reach this code.
 */
#include "service/auth/fingerprint.hpp"

#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <uuid/uuid.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"
#include "platform/safe_file.hpp"
#include "platform/volume.hpp"
#include "service/auth/credential_format.hpp"

namespace tarvelo::service::fingerprint {

namespace tp = ::tarvelo::platform;

namespace {

constexpr const char* kTarget = "tarvelo_service::fingerprint";
// Computed for every login command (and every sign-in attempt) a pipe client sends.
log::LineLimit g_fingerprint_lines{"about the hardware fingerprint"};
log::LineLimit g_unavailable_lines{"about the unavailable hardware fingerprint"};

// Unicode white space removed at both ends, then full Unicode lower-casing.
std::string normalise_guid(const std::string& text) {
  // Trimming walks by code point, not code unit, so a surrogate pair is tested as one character;
  // for example "  AB-CD\t" becomes "ab-cd".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    const int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed(u, start, end - start);
  // The root locale keeps the lower-casing independent of the user's language settings.
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Each of the 32 digest bytes becomes two lowercase hex digits, giving 64 characters.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A missing key or a missing value gives none, which sends the caller to the fallback file. The
// key is closed before the value is looked at.
std::optional<std::string> machine_guid() {
  auto reg = tp::registry();
  auto key = reg->open_key(tp::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", 0, tp::kKeyRead);
  if (!key) return std::nullopt;
  auto value = reg->query_value(*key, "MachineGuid");
  reg->close_key(*key);
  if (!value) return std::nullopt;
  return value->as_string();
}

// ASCII white space at both ends, as a text file's content is trimmed.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  // Empty content, or content that is only white space, gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> accepted(std::string_view content) {
  if (!::tarvelo::is_valid_utf8(content)) return std::nullopt;
  const auto t = trim(content);
  // The content must be valid UTF-8 and, after trimming, exactly 36 characters with at least one
  // '-'. Its other characters are not checked.
  if (t.size() != 36 || t.find('-') == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // uuid_unparse_lower writes 36 characters plus a terminating NUL, hence 37 bytes and a
  // 36-character string.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// The fallback identity, remembered per file for the life of the process: once read or made it
// does not change, whether or not the file could be written, and concurrent first calls agree.
struct Remembered {
  std::mutex mutex;
  std::filesystem::path path;
  std::optional<std::string> id;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

std::string fallback_identifier() {
  auto& memo = remembered();
  std::lock_guard lock(memo.mutex);
  const auto path = fallback_file_path();
  // The memo holds only while the path stays the same. If the app-data folder resolves
  // differently, the file is looked up again.
  if (memo.id && memo.path == path) return *memo.id;

  // For "<APPDATA>/tarvelo/device.id", the base is <APPDATA>, the single component is "tarvelo"
  // and the name is "device.id".
  const auto base = path.parent_path().parent_path();
  const std::vector<std::string> components{path.parent_path().filename().string()};
  const std::string name = path.filename().string();

  auto read_existing = [&]() -> std::optional<std::string> {
    auto folder = tp::open_folder(base, components, false, 0);
    if (!folder) return std::nullopt;
    auto content = tp::read_file_at(folder->get(), name);
    if (!content) return std::nullopt;
    return accepted(*content);
  };

  std::optional<std::string> id = read_existing();
  if (!id) {
    std::string fresh = new_uuid();
    auto folder = tp::open_folder(base, components, true, 0755);  // a failure here is not fatal
    if (!folder) folder = tp::open_folder(base, components, false, 0);
    tp::IoResult<void> written = folder ? tp::IoResult<void>{} : std::unexpected(folder.error());
    if (written) {
      // No file, or one that is not accepted. Create it only if still absent so that two processes
      // starting together settle on one identity; a malformed file is replaced atomically.
      auto existing = tp::read_file_at(folder->get(), name);
      if (existing && !accepted(*existing)) {
        written = tp::write_file_atomic_at(folder->get(), name, fresh, 0644);
      } else {
        written = tp::create_file_exclusive_at(folder->get(), name, fresh, 0644);
        // Another process created the file between the read and this call. Its identifier is
        // adopted if accepted; otherwise the fresh one is kept and the write error is logged
        // below.
        if (!written && written.error() == std::errc::file_exists) {
          if (auto winner = read_existing()) {
            id = winner;
            written = {};
          }
        }
      }
    }
    // id is still empty unless a competing file was adopted. The fresh identifier is used even
    // when nothing was persisted, and the memo then keeps it stable for this process.
    if (!id) {
      if (written) {
        TLOG_INFO(kTarget, fmt::format("fallback device ID created: {}…", first_chars(fresh, 8)));
      } else {
        TLOG_WARN(kTarget, fmt::format("cannot persist fallback device ID: {}", tp::io_error_text(written.error())));
      }
      id = std::move(fresh);
    }
  }
  memo.path = path;
  memo.id = id;
  return *id;
}

}  // namespace

std::filesystem::path fallback_file_path() {
  auto appdata = tp::known_folder(tp::KnownFolder::RoamingAppData);
  return std::filesystem::path(appdata ? *appdata : std::filesystem::path(".")) / "tarvelo" / "device.id";
}

std::string get_device_fingerprint() {
  if (auto guid = machine_guid()) {
    std::string serial;
    // Eight lowercase hex digits. If the serial cannot be read, it stays empty and the source ends
    // in a bare colon.
    if (auto s = tp::volumes()->volume_serial_number("C:\\")) serial = fmt::format("{:08x}", *s);
    // The source has the form "<guid>:<serial>", for example "ab-cd:0a1b2c3d" before hashing.
    const std::string source = fmt::format("{}:{}", normalise_guid(*guid), serial);
    std::string fp = sha256_hex(source);
    // Only the first eight characters of the digest are logged.
    TLOG_CLIENT_LIMITED(g_fingerprint_lines, Info, kTarget, fmt::format("hardware fingerprint: {}…", first_chars(fp, 8)));
    return fp;
  }
  TLOG_CLIENT_LIMITED(g_unavailable_lines, Warn, kTarget,
                      "hardware fingerprint unavailable (VM or restricted env), falling back to file-based ID");
  return fallback_identifier();
}

// Nothing else happens: the stored identity, hardware or fallback, is left unchanged.
void reset_fingerprint() {
  TLOG_WARN(kTarget,
            "fingerprint reset requested (409 conflict) — hardware fingerprint cannot be reset client-side; "
            "server must handle duplicate registration");
}

}  // namespace tarvelo::service::fingerprint
