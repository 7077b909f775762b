/*
 * Keeps a cache folder of rule-set (.srs) files under LOCALAPPDATA. It fetches missing files,
 * names them safely and removes those no longer wanted. download checks the name, reuses a
 * non-empty cached file, or else runs a blocking libcurl fetch on the blocking pool. That fetch
 * streams the body into an atomically written file. download_all calls download for each entry in
 * turn and reports progress, and cleanup deletes .srs files missing from a keep list. create
 * initialises libcurl once per process, and it must run before any fetch.
 */
#include "service/profiles/ruleset_file_manager.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/extra_ca.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "platform/environment.hpp"
#include "platform/safe_file.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::service {

namespace {

constexpr const char* kTarget = "tarvelo_service::ruleset_file_manager";
// Rule-set files are downloaded for every sync a pipe client asks for.
log::LineLimit g_download_failed_lines{"about failed rule-set downloads"};

// Only letters, digits, '.', '_' and '-' are allowed. A path separator or any other byte that
// could lead out of the folder is refused.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Gives the standard reason phrase for the error text. A code not listed, such as 599, gives
// "<unknown status code>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string os_error_text(int errno_value) {
  return platform::io_error_text(std::error_code(errno_value, std::generic_category()));
}

// Where the body goes: a temporary file opened by the caller. Bodies of answers that are not a
// success are read and dropped; a body that passes the cap ends the transfer.
struct Sink {
  // This is the handle whose response code on_body reads for every chunk.
  CURL* easy = nullptr;
  int fd = -1;
  // The number of body bytes allowed for a success answer. written never passes it.
  std::size_t cap = 0;
  std::size_t written = 0;
  // Set when a chunk would pass the cap, so fetch_into reports the cap instead of curl's write
  // error.
  bool over_cap = false;
  // The errno of a failed write to fd. fetch_into checks it before anything else.
  int write_errno = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  // The status is read per chunk because the bodies of redirects and error answers come through
  // this same callback. Those are consumed by returning n but not written, so only the final 2xx
  // body lands in the file.
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;
  // Subtracting as cap - written cannot underflow, because written never exceeds cap. With cap 100
  // and written 90, a 20-byte chunk is refused. Returning 0 makes curl abort the transfer.
  if (n > sink->cap - sink->written) {
    sink->over_cap = true;
    return 0;
  }
  std::size_t done = 0;
  // Partial writes loop over the rest, and EINTR is retried. Any other error stops the transfer
  // with its errno kept.
  while (done < n) {
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->written += n;
  return n;
}

bool names_plain_http(std::string_view url) {
  if (url.size() < 7) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "http://"[i]) return false;
  }
  return true;
}

// Fetches `url` into the already created file `fd`. Blocking; runs on the blocking pool.
Result<void> fetch_into(const RuleSetFileManagerOptions& options, const std::string& url, int fd) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(Error("could not start a file download"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Aggregate initialisation leaves written, over_cap and write_errno at their defaults.
  Sink sink{easy, fd, options.max_body_bytes};
  // https always; plain http only when the URL itself names it (and then for its redirects too).
  const char* protocols = names_plain_http(url) ? "http,https" : "https";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which it needs because this runs
  // on pool threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // curl's own size check stops a body whose declared length already passes the cap before on_body
  // sees any of it.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  if (options.extra_ca_pem) api::trust_extra_ca(easy, *options.extra_ca_pem);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  // The status is read before curl_easy_cleanup frees the handle.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);

  // The order matters. A local write failure and the cap both also make curl fail the transfer, so
  // they are checked before rc, or curl's generic error would hide the cause.
  if (sink.write_errno != 0) return std::unexpected(Error(os_error_text(sink.write_errno)));
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(Error(fmt::format("body of {} exceeds {} bytes", url, options.max_body_bytes)));
  if (rc != CURLE_OK) {
    // errbuf holds curl's detailed text when it set one. Otherwise the text comes from the code
    // itself.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(Error(fmt::format("error sending request for url ({}): {}", url, text)));
  }
  if (status < 200 || status > 299)
    return std::unexpected(Error(fmt::format("HTTP {} {} downloading {}", status, reason_phrase(status), url)));
  // A 2xx answer with no body counts as a failure, just like an error status.
  if (sink.written == 0) return std::unexpected(Error(fmt::format("empty body downloading {}", url)));
  return {};
}

// Whether a usable copy stands under the name: a non-empty regular file. Anything else (nothing,
// an empty file, a folder) is fetched again.
bool is_cached(const std::filesystem::path& target) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under the name is not taken as a cached file
  // and is fetched again.
  if (::lstat(target.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

bool is_safe_rule_set_file_name(std::string_view name) {
  // Five bytes is the shortest possible name, "x.srs", so ".srs" alone fails. A leading '.' is
  // refused, which also rules out "." and "..".
  if (name.size() < 5 || name.size() > 255 || name.front() == '.' || !name.ends_with(".srs")) return false;
  for (char c : name)
    if (!is_name_byte(c)) return false;
  return true;
}

std::string rule_set_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (is_safe_rule_set_file_name(last)) return std::string(last);
  // A name of its own for each such URL, so that two of them never share a cached file.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The first 8 digest bytes become 16 hex digits after the prefix. If hashing fails, every such
  // URL shares the one fallback name.
  if (EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8)
    return std::string(kFallbackRuleSetFileName);
  std::string name(kUnsafeRuleSetFilePrefix);
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", digest[i]);
  return name + ".srs";
}

std::filesystem::path rule_set_cache_dir() {
  std::filesystem::path base = platform::env_var("LOCALAPPDATA").value_or(".");
  return base / "Tarvelo" / "RuleSets";
}

RuleSetFileManagerOptions RuleSetFileManagerOptions::from_environment() {
  RuleSetFileManagerOptions options;
  // Only the extra CA comes from the environment. Every other option keeps its default.
  if (auto ca = api::extra_ca_from_environment()) options.extra_ca_pem = std::move(ca->pem);
  return options;
}

Result<std::shared_ptr<RuleSetFileManager>> RuleSetFileManager::create(RuleSetFileManagerOptions options) {
  static std::once_flag curl_once;
  static CURLcode curl_init = CURLE_OK;
  // curl_global_init must run once before any handle is made. Its result is kept, so every later
  // create fails in the same way if it failed.
  std::call_once(curl_once, [] { curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init != CURLE_OK)
    return std::unexpected(Error(fmt::format("failed to build the rule-set file download client: {}",
                                             curl_easy_strerror(curl_init))));
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);  // a failure shows at the first write
  return std::shared_ptr<RuleSetFileManager>(new RuleSetFileManager(std::move(options)));
}

boost::asio::awaitable<Result<std::filesystem::path>> RuleSetFileManager::download(std::string url,
                                                                                  std::string file_name) const {
  // Callers name files with rule_set_file_name; a name from anywhere else is checked again so that
  // no name can reach outside the folder.
  if (!is_safe_rule_set_file_name(file_name))
    co_return std::unexpected(Error(fmt::format("unsafe rule-set file name {:?}", file_name)));
  const std::filesystem::path target = options_.dir / file_name;
  // This is a second guard: the joined path must sit directly in the cache folder.
  if (target.parent_path() != options_.dir)
    co_return std::unexpected(Error(fmt::format("unsafe rule-set file name {:?}", file_name)));

  if (is_cached(target)) {
    TLOG_DEBUG(kTarget, fmt::format("SRS file already cached: {}", file_name));
    co_return target;
  }
  TLOG_DEBUG(kTarget, fmt::format("Downloading SRS: {} -> {}", url, file_name));

  // The lambda owns its own copies of the options, the URL and the target, because it runs on
  // another thread.
  RuleSetFileManagerOptions options = options_;
  std::optional<Result<void>> outcome;
  try {
    // Built in a named variable: g++ 12 destroys a capturing lambda made inside a co_await twice.
    auto fetch = [options = std::move(options), url, target]() -> Result<void> {
      // Streamed into a temporary file beside the target and renamed into place only once the
      // whole body arrived; the folder may have gone since the last download and is made again.
      std::optional<Error> failure;
      auto written = platform::write_file_atomic(
          target,
          [&](int fd) {
            auto fetched = fetch_into(options, url, fd);
            if (!fetched) failure = std::move(fetched.error());
            return fetched.has_value();
          },
          0644);
      if (failure) return std::unexpected(std::move(*failure));
      if (!written) return std::unexpected(Error(platform::io_error_text(written.error())));
      return {};
    };
    outcome = co_await rt::spawn_blocking(std::move(fetch));
  } catch (const boost::system::system_error&) {
    throw;  // an abort of the awaiting task goes on unwinding
  } catch (const std::exception&) {
    // Any other exception from the pool leaves outcome empty, which becomes "background task
    // failed".
    outcome.reset();
  }
  if (!outcome) co_return std::unexpected(Error("background task failed"));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return target;
}

boost::asio::awaitable<std::map<std::string, std::filesystem::path>> RuleSetFileManager::download_all(
    std::vector<DownloadEntry> entries, DownloadProgress progress) const {
  std::map<std::string, std::filesystem::path> done;
  // The count is narrowed to 32 bits for the progress callback.
  const auto total = static_cast<std::uint32_t>(entries.size());
  std::uint32_t handled = 0;
  // Entries are downloaded one after another. A failure is logged under a line limit, with the URL
  // and message cut to 1024, and the loop goes on. The map therefore holds only the successes,
  // keyed by URL.
  for (auto& entry : entries) {
    auto result = co_await download(entry.url, entry.file_name);
    if (result) {
      done.emplace(entry.url, std::move(*result));
    } else {
      TLOG_LIMITED(g_download_failed_lines, Warn, kTarget,
                   fmt::format("Failed to download {}: {}", log::cut(entry.url, 1024), log::cut(result.error().message(), 1024)));
    }
    ++handled;
    // Progress is reported after every entry, failed or not. For three entries the calls are
    // (1,3), (2,3) and (3,3).
    if (progress) progress(handled, total);
  }
  co_return done;
}

void RuleSetFileManager::cleanup(const std::vector<std::string>& keep) const {
  std::error_code ec;
  // A missing or unreadable folder leaves nothing to clean. An error while iterating ends the pass
  // quietly, leaving the remaining entries as they are.
  std::filesystem::directory_iterator it(options_.dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& path = it->path();
    // Only .srs entries are considered. Other files in the folder stay.
    if (path.extension() != ".srs") continue;
    const std::string name = path.filename().string();
    bool kept = false;
    // keep holds bare file names compared exactly, so "geo.srs" matches only an entry named
    // "geo.srs".
    for (const auto& k : keep)
      if (k == name) {
        kept = true;
        break;
      }
    if (kept) continue;
    TLOG_DEBUG(kTarget, fmt::format("Removing orphan SRS file: {}", name));
    ::unlink(path.c_str());  // a folder of that name, or a file in use, stays
  }
}

}  // namespace tarvelo::service
