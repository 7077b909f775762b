#pragma once
// The rule-set file cache: local copies of the remote rule-set files (".srs") that the rules of
// the active profile or template name, in LOCALAPPDATA\Tarvelo\RuleSets.
//
// The cache treats each file as opaque bytes; nothing in the service opens a cached file again.
// What is downloaded comes from URLs that users, templates and shared profiles supply, so:
//   - a file name is used only when it is a plain name ("unknown-" and a hash of the URL
//     otherwise, see `rule_set_file_name`), and the joined path must stay directly inside the
//     folder;
//   - downloads speak https (http only when the URL itself names it), follow at most 5
//     redirects, and stream the body with a 32 MiB cap through the service's atomic file write
//     (an exclusive temporary file beside the target, synced, renamed into place only when the
//     whole body arrived, folder synced); a failed download leaves nothing;
//   - a file counts as cached when a non-empty regular file stands under its name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tarvelo::service {

inline constexpr std::string_view kUnsafeRuleSetFilePrefix = "unknown-";
inline constexpr std::string_view kFallbackRuleSetFileName = "unknown.srs";  // when hashing fails
inline constexpr std::chrono::milliseconds kRuleSetDownloadTimeout{30000};
inline constexpr std::size_t kMaxRuleSetFileBytes = 32u * 1024u * 1024u;
inline constexpr long kMaxRuleSetRedirects = 5;

// Whether a name may stand as a cache file: 1 to 255 bytes of ASCII letters, digits, ".", "_"
// and "-", ending in ".srs", not starting with ".".
bool is_safe_rule_set_file_name(std::string_view name);

// The cache file name for a URL: the text after its last "/" (the whole URL without one) when that
// is a safe name, otherwise "unknown-" followed by the first 16 hexadecimal digits of the URL's
// SHA-256 and ".srs" (one name per URL).
std::string rule_set_file_name(std::string_view url);

// LOCALAPPDATA (or "." when unset or not valid text) / "Tarvelo" / "RuleSets".
std::filesystem::path rule_set_cache_dir();

// One file to fetch: its URL and its name in the cache.
struct DownloadEntry {
  std::string url;
  std::string file_name;
  friend bool operator==(const DownloadEntry&, const DownloadEntry&) = default;
};

struct RuleSetFileManagerOptions {
  std::filesystem::path dir = rule_set_cache_dir();
  std::chrono::milliseconds timeout = kRuleSetDownloadTimeout;  // whole request, body included
  std::size_t max_body_bytes = kMaxRuleSetFileBytes;
  long max_redirects = kMaxRuleSetRedirects;
  // PEM certificates trusted besides the system roots (the local test servers only).
  std::optional<std::string> extra_ca_pem;

  // The defaults; TARVELO_API_EXTRA_CA_FILE (the backend client's setting, api/extra_ca.hpp) names
  // a PEM file of extra trusted certificates.
  static RuleSetFileManagerOptions from_environment();
};

// (entries handled so far, entries in the list)
using DownloadProgress = std::function<void(std::uint32_t, std::uint32_t)>;

class RuleSetFileManager {
 public:
  // RuleSetFileManager::new: the cache folder (created now; a failure is ignored) and the
  // download settings. Fails only when libcurl cannot be set up.
  static Result<std::shared_ptr<RuleSetFileManager>> create(
      RuleSetFileManagerOptions options = RuleSetFileManagerOptions::from_environment());

  const std::filesystem::path& dir() const { return options_.dir; }
  const RuleSetFileManagerOptions& options() const { return options_; }

  // The file unless cached: its local path, or an error whose text says what failed ("HTTP 404
  // Not Found downloading {url}", the transport's text, the system's text of a failed write).
  // Runs the transfer on the runtime's blocking pool; must be awaited on the runtime.
  boost::asio::awaitable<Result<std::filesystem::path>> download(std::string url, std::string file_name) const;

  // Every entry in order, one after the other; a failure is logged at WARN and skipped. Calls
  // `progress` after each entry. Gives the URLs that ended with a file in place.
  boost::asio::awaitable<std::map<std::string, std::filesystem::path>> download_all(
      std::vector<DownloadEntry> entries, DownloadProgress progress) const;

  // Deletes every cached "*.srs" file whose name is not in `keep`; never fails.
  void cleanup(const std::vector<std::string>& keep) const;

 private:
  explicit RuleSetFileManager(RuleSetFileManagerOptions options) : options_(std::move(options)) {}
  RuleSetFileManagerOptions options_;
};

}  // namespace tarvelo::service
