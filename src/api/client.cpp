/*
 * A client for the backend's HTTPS API. It checks addresses from the environment, builds the HTTP
 * client, and keeps device credentials under a shared mutex. `request` builds each call from a row
 * of the helper table and adds headers from `auth_headers`. It decodes the answer with
 * `decode_response` or `judge_status_only`. On a 401 it calls `try_refresh_token` once and sends
 * again with the new headers. `RefreshGate` lets one task at a time run the refresh while the
 * others wait for its outcome. Only a changed refresh token is stored, and only the two callbacks
 * are told of it.
 */
#include "api/client.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/client_text.hpp"
#include "api/extra_ca.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"

namespace tarvelo::api {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "tarvelo_api::client";
// Every local user may send commands that make requests as fast as they are answered: the debug
// lines about requests and their answers are limited per kind, as lines from outside.
log::LineLimit g_request_lines{"about backend requests"};
log::LineLimit g_retry_lines{"about backend requests sent again"};
log::LineLimit g_decode_failed_lines{"about backend answers that could not be read"};
log::LineLimit g_error_answer_lines{"about backend error answers"};
log::LineLimit g_refresh_lines{"about token refreshes"};

// Inclusive bounds: 200 and 299 count as success, while 199 and 300 do not.
bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// A header value may hold any byte but the control characters 0-8, 10-31 and 127.
bool valid_header_value(std::string_view value) {
  // A tab passes, but a CR or LF anywhere refuses the whole value, so a stored credential can
  // never add a line to the request's headers.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> valid_https_url(std::string_view text, bool directory) {
  if (!text.starts_with("https://") || text.size() <= 8) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string url(text);
  if (directory && !url.ends_with('/')) url.push_back('/');
  return url;
}

// One row per request helper: the HTTP method, the log formats for the first send and the resend,
// and whether device headers are attached.
struct HelperInfo {
  const char* method;
  const char* first_log;  // with "{}" for the URL
  // Empty on the two rows without authentication.
  const char* retry_log;
  bool authenticated;
  bool decoded;
};

}  // namespace

// Built from the product name, the version and the product word, e.g. "Name-Windows/1.2 (word)".
std::string user_agent() { return fmt::format("{}-Windows/{} ({})", kProductName, kVersion, kProductWord); }

// Each variable replaces its default only when it is set, non-empty and passes `valid_https_url`.
// A bad value is logged and the default stays. Only the base address is normalised to end in '/'.
ApiSettings ApiSettings::from_environment() {
  ApiSettings s;
  auto take = [](const char* variable, std::string& into, bool directory) {
    auto value = platform::env_var(variable);
    if (!value || value->empty()) return;
    if (auto url = valid_https_url(*value, directory)) {
      into = std::move(*url);
    } else {
      TLOG_WARN(kTarget, fmt::format("Ignoring {}: not an https address", variable));
    }
  };
  take("TARVELO_API_BASE_URL", s.base_url, true);
  take("TARVELO_PUBLIC_IP_URL", s.public_ip_url, false);
  take("TARVELO_CONSOLE_URL", s.console_url, false);
  // The file path and its PEM text are kept together, as `create` logs the one and hands the other
  // to the HTTP client.
  if (auto ca = extra_ca_from_environment()) {
    s.extra_ca_file = std::move(ca->path);
    s.extra_ca_pem = std::move(ca->pem);
  }
  return s;
}

// ---- Refresh gate ------------------------------------------------------------------------------

struct ApiClient::RefreshGate {
  // Guards both `running` and `waiters`.
  std::mutex mutex;
  // True from the moment a leader is chosen until its `leave`.
  bool running = false;
  std::vector<std::function<void(bool)>> waiters;

  // Becomes the leader when no refresh runs; otherwise waits for the running one and returns its
  // outcome (as 0 or 1; 2 means "lead").
  asio::awaitable<int> enter() {
    // `async_initiate` turns the callback into an awaitable. Every completion, the leader's own
    // included, is posted to the handler's executor rather than run inline, so no coroutine is
    // resumed while `mutex` is held.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
        [this](auto handler) {
          // Tracked outstanding work keeps the executor's context counted as busy while a waiter
          // sits in `waiters`, so it does not run out of work and stop.
          auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          // `std::function` needs a copyable callable, and the handler is move-only. It is
          // therefore held in a shared_ptr that the copies of `complete` share.
          auto state = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
          auto complete = [state, work](int value) {
            asio::post(work, [state, value]() mutable { std::move(*state)(value); });
          };
          {
            std::lock_guard lock(mutex);
            // Checked and set under one lock, so exactly one caller of a round sees `running`
            // false and leads.
            if (running) {
              waiters.push_back([complete](bool ok) { complete(ok ? 1 : 0); });
              return;
            }
            running = true;
          }
          // Called outside the lock. The value 2 tells the caller it leads.
          complete(2);
        },
        asio::use_awaitable);
  }

  // The waiters are swapped out and `running` is reset under the lock, then woken outside it. A
  // task entering after the swap starts a new round instead of joining this one.
  void leave(bool outcome) {
    std::vector<std::function<void(bool)>> woken;
    {
      std::lock_guard lock(mutex);
      running = false;
      woken.swap(waiters);
    }
    for (auto& w : woken) w(outcome);
  }
};

// ---- Construction and credentials --------------------------------------------------------------

Result<std::shared_ptr<ApiClient>> ApiClient::create(ApiSettings settings) {
  // The same check as in `from_environment`, so a base address set by any means ends in '/'.
  // `check_update` relies on this.
  auto base = valid_https_url(settings.base_url, true);
  if (!base) return fail("invalid API base address \"{}\": an https address is required", settings.base_url);
  settings.base_url = std::move(*base);
  if (settings.extra_ca_file) {
    // Any build honours the setting, so a service that runs with it says so, every start.
    TLOG_WARN(kTarget, fmt::format("{} is set: the certificates in {} are trusted besides the system roots",
                                   kExtraCaVariable, *settings.extra_ca_file));
  }
  HttpClientOptions options;
  options.timeout = settings.request_timeout;
  options.user_agent = user_agent();
  // Restricts the HTTP client to https.
  options.allowed_protocols = "https";
  options.max_body_bytes = settings.max_body_bytes;
  options.extra_ca_pem = settings.extra_ca_pem;
  auto http = HttpClient::create(std::move(options));
  if (!http) return std::unexpected(Error("building the HTTP client failed", Error(http.error().message)));
  return std::shared_ptr<ApiClient>(new ApiClient(std::move(settings), std::move(*http)));
}

ApiClient::ApiClient(ApiSettings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)), refresh_gate_(std::make_shared<RefreshGate>()) {}

ApiClient::~ApiClient() = default;

// Joins with exactly one '/' added: base "…/v1/" and path "x" give "…/v1/x", and so does base
// "…/v1". A path that starts with '/' is not trimmed.
std::string ApiClient::url(std::string_view path) const {
  if (!settings_.base_url.empty() && settings_.base_url.back() == '/') return fmt::format("{}{}", settings_.base_url, path);
  return fmt::format("{}/{}", settings_.base_url, path);
}

// Invalid stored text is reported as missing credentials, so no request goes out with it. An
// access token adds an `Authorization: Bearer` header.
ApiResult<HttpHeaders> ApiClient::auth_headers() const {
  std::shared_lock lock(credentials_mutex_);
  if (!credentials_) return std::unexpected(ApiError::no_credentials());
  const DeviceCredentials& c = *credentials_;
  if (!valid_header_value(c.api_key) || !valid_header_value(c.fingerprint) ||
      (c.access_token && !valid_header_value(*c.access_token))) {
    // Released before logging so the log write does not hold the credentials lock.
    lock.unlock();
    TLOG_WARN(kTarget, "Stored credentials are not valid header text; request not sent");
    return std::unexpected(ApiError::no_credentials());
  }
  HttpHeaders headers;
  headers.emplace_back("X-Device-API-Key", c.api_key);
  headers.emplace_back("X-Device-Fingerprint", c.fingerprint);
  if (c.access_token) headers.emplace_back("Authorization", fmt::format("Bearer {}", *c.access_token));
  return headers;
}

bool ApiClient::has_credentials() const {
  std::shared_lock lock(credentials_mutex_);
  return credentials_.has_value();
}

std::optional<DeviceCredentials> ApiClient::credentials() const {
  std::shared_lock lock(credentials_mutex_);
  return credentials_;
}

void ApiClient::set_credentials(std::string api_key, std::string fingerprint) {
  std::unique_lock lock(credentials_mutex_);
  // Replacing the credentials drops both tokens.
  credentials_ = DeviceCredentials{std::move(api_key), std::move(fingerprint), std::nullopt, std::nullopt};
}

void ApiClient::set_credentials_with_tokens(std::string api_key, std::string fingerprint, std::string access_token,
                                            std::string refresh_token) {
  std::unique_lock lock(credentials_mutex_);
  credentials_ = DeviceCredentials{std::move(api_key), std::move(fingerprint), std::move(access_token),
                                   std::move(refresh_token)};
}

void ApiClient::set_access_token(std::string token) {
  std::unique_lock lock(credentials_mutex_);
  // These setters do nothing until credentials exist.
  if (credentials_) credentials_->access_token = std::move(token);
}

void ApiClient::set_refresh_token(std::string token) {
  std::unique_lock lock(credentials_mutex_);
  if (credentials_) credentials_->refresh_token = std::move(token);
}

void ApiClient::clear_access_token() {
  std::unique_lock lock(credentials_mutex_);
  if (credentials_) credentials_->access_token.reset();
}

void ApiClient::clear_refresh_token() {
  std::unique_lock lock(credentials_mutex_);
  if (credentials_) credentials_->refresh_token.reset();
}

// Compare-and-clear: it acts only while the stored refresh token equals the given one. A stored
// token that is absent never matches, so the call returns false.
bool ApiClient::clear_tokens_if_refresh_token(std::string_view refresh_token) {
  std::unique_lock lock(credentials_mutex_);
  if (!credentials_ || credentials_->refresh_token != refresh_token) return false;
  credentials_->access_token.reset();
  credentials_->refresh_token.reset();
  return true;
}

// Same compare-and-swap as above: a pair made from an older refresh token cannot overwrite a newer
// sign-in.
bool ApiClient::store_tokens_if_refresh_token(std::string_view refresh_token, std::string access_token,
                                              std::string new_refresh_token) {
  std::unique_lock lock(credentials_mutex_);
  if (!credentials_ || credentials_->refresh_token != refresh_token) return false;
  credentials_->access_token = std::move(access_token);
  credentials_->refresh_token = std::move(new_refresh_token);
  return true;
}

void ApiClient::set_on_tokens_refreshed(TokensRefreshedCallback callback) {
  // The old callback is destroyed at the end of the function, outside the lock. Its destructor
  // therefore cannot deadlock by taking the lock again.
  TokensRefreshedCallback old;
  {
    std::unique_lock lock(tokens_refreshed_mutex_);
    old = std::exchange(on_tokens_refreshed_, std::move(callback));
  }
}

void ApiClient::set_on_session_expired(SessionExpiredCallback callback) {
  SessionExpiredCallback old;
  {
    std::unique_lock lock(session_expired_mutex_);
    old = std::exchange(on_session_expired_, std::move(callback));
  }
}

// ---- Decoding ----------------------------------------------------------------------------------

ApiError ApiClient::http_error(std::uint16_t status, std::string_view body_text) {
  // Only a redacted excerpt of the body's error message is kept.
  return ApiError::http(status, redacted_excerpt(error_message(body_text)));
}

// On 2xx, a broken body is a network error. Otherwise the body is read as lossy UTF-8, and `read`
// returns error text or nothing. A 401 and a 429 get their own kinds. Any other status becomes an
// HTTP error carrying the body's message, which is empty when the body broke.
ApiResult<void> ApiClient::decode_response(const HttpResponse& response, const TextReader& read) {
  const std::uint16_t status = response.status;
  if (is_2xx(status)) {
    if (response.body_error) return std::unexpected(ApiError::network(*response.body_error));
    const std::string text = utf8_lossy(response.body);
    if (auto error = read(text)) {
      const std::string excerpt = redacted_excerpt(text);
      TLOG_LIMITED(g_decode_failed_lines, Debug, kTarget, fmt::format("JSON decode failed: {}\nBody: {}", *error, excerpt));
      return std::unexpected(ApiError::decode(fmt::format("{} — body: {}", *error, excerpt)));
    }
    return {};
  }
  if (status == 401) return std::unexpected(ApiError::unauthorized());
  if (status == 429) return std::unexpected(ApiError::rate_limited());
  const std::string text = response.body_error ? std::string() : utf8_lossy(response.body);
  TLOG_LIMITED(g_error_answer_lines, Debug, kTarget, fmt::format("API error HTTP {}  body={}", status, redacted_excerpt(text)));
  return std::unexpected(http_error(status, text));
}

// ---- Requests ----------------------------------------------------------------------------------

namespace {

// Indexed by the `Helper` value, so the rows must stay in the enum's order and the index must be
// one of the eight rows.
const HelperInfo& info(int helper) {
  static const HelperInfo table[] = {
      {"GET", "GET {}", "GET {} (retry after refresh)", true, true},
      {"POST", "POST {}", "POST {} (retry after refresh)", true, true},
      {"PUT", "PUT {}", "PUT {} (retry after refresh)", true, true},
      {"PUT", "PUT {} (empty response)", "PUT {} (retry after refresh)", true, false},
      {"POST", "POST {} (empty body)", "POST {} (empty body, retry after refresh)", true, false},
      {"DELETE", "DELETE {}", "DELETE {} (retry after refresh)", true, false},
      {"GET", "GET {} (public)", "", false, true},
      {"POST", "POST {} (no-auth)", "", false, true},
  };
  return table[helper];
}

// Returns the token after the 7-byte "Bearer " prefix: "Bearer abc" gives "abc".
std::optional<std::string> bearer_of(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Authorization" && value.starts_with("Bearer ")) return value.substr(7);
  }
  return std::nullopt;
}

ApiResult<void> judge_status_only(const HttpResponse& response) {
  // The server's own 2xx says the request was carried out: the body is not read, so a transfer
  // that breaks after the status does not undo it.
  if (is_2xx(response.status)) return {};
  // A broken body only empties the message; the status still decides the error.
  const std::string text = response.body_error ? std::string() : utf8_lossy(response.body);
  return std::unexpected(ApiClient::http_error(response.status, text));
}

}  // namespace

// A JSON content type is added only when there is a body.
HttpRequest ApiClient::build(Helper helper, const std::string& url, const std::optional<std::string>& body,
                             HttpHeaders headers) const {
  const HelperInfo& h = info(static_cast<int>(helper));
  HttpRequest request;
  request.method = h.method;
  request.url = url;
  request.headers = std::move(headers);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  return request;
}

void ApiClient::forget_connections() { http_->forget_connections(); }

// Sends as given: no device headers, no decoding, no retry.
asio::awaitable<HttpResult> ApiClient::send_raw(HttpRequest request) { co_return co_await http_->send(std::move(request)); }

// Decoding helpers pass `read`. Helpers without a body pass null and are judged by status only.
asio::awaitable<ApiResult<void>> ApiClient::request(Helper helper, std::string path, std::optional<std::string> body,
                                                    const TextReader* read) {
  const HelperInfo& h = info(static_cast<int>(helper));
  const std::string full = url(path);
  HttpHeaders headers;
  if (h.authenticated) {
    auto made = auth_headers();
    if (!made) co_return std::unexpected(std::move(made.error()));
    headers = std::move(*made);
  }
  // Remembered so that `try_refresh_token` can tell whether the access token was replaced while
  // this request was in flight.
  const std::optional<std::string> sent_bearer = bearer_of(headers);
  TLOG_LIMITED(g_request_lines, Debug, kTarget, fmt::format(fmt::runtime(h.first_log), full));
  auto answer = co_await http_->send(build(helper, full, body, std::move(headers)));
  if (!answer) co_return std::unexpected(ApiError::network(std::move(answer.error())));

  if (read != nullptr) {
    auto result = decode_response(*answer, *read);
    // Returned at once unless this is an authenticated helper answered as unauthorized.
    if (result || !h.authenticated || !result.error().is(ApiError::Kind::Unauthorized)) co_return result;
  } else {
    // With no reader, every status but 401 is final.
    if (answer->status != 401) co_return judge_status_only(*answer);
  }

  // Only one refresh and one resend: the second answer, a 401 included, is returned as is.
  if (!co_await try_refresh_token(sent_bearer)) co_return std::unexpected(ApiError::unauthorized());
  // Built again so the resend carries the access token stored by the refresh.
  auto again = auth_headers();
  if (!again) co_return std::unexpected(std::move(again.error()));
  TLOG_LIMITED(g_retry_lines, Debug, kTarget, fmt::format(fmt::runtime(h.retry_log), full));
  auto second = co_await http_->send(build(helper, full, body, std::move(*again)));
  if (!second) co_return std::unexpected(ApiError::network(std::move(second.error())));
  if (read != nullptr) co_return decode_response(*second, *read);
  co_return judge_status_only(*second);
}

asio::awaitable<ApiResult<void>> ApiClient::put_empty(std::string path, std::string json_body) {
  co_return co_await request(Helper::PutEmpty, std::move(path), std::move(json_body), nullptr);
}

asio::awaitable<ApiResult<void>> ApiClient::post_empty(std::string path) {
  co_return co_await request(Helper::PostEmpty, std::move(path), std::nullopt, nullptr);
}

asio::awaitable<ApiResult<void>> ApiClient::delete_(std::string path) {
  co_return co_await request(Helper::Delete, std::move(path), std::nullopt, nullptr);
}

// ---- Token refresh -----------------------------------------------------------------------------

asio::awaitable<bool> ApiClient::try_refresh_token(std::optional<std::string> refused_access_token) {
  // A task whose refused token has been replaced since re-sends without refreshing again.
  auto already_replaced = [&]() -> std::optional<bool> {
    std::shared_lock lock(credentials_mutex_);
    if (!credentials_ || !credentials_->refresh_token) return false;
    if (credentials_->access_token != refused_access_token) return true;
    return std::nullopt;
  };
  // Without a refresh token the answer is false. If the stored access token differs from the
  // refused one, the answer is true. Example: requests A and B are refused with token T; A's
  // refresh stores U; B then sees U ≠ T and resends without refreshing. Only when the refused
  // token is still stored does the task join the gate.
  if (auto decided = already_replaced()) co_return *decided;

  auto gate = refresh_gate_;
  const int turn = co_await gate->enter();
  // 1 or 0: another task led this round and this is its outcome.
  if (turn != 2) co_return turn == 1;

  // Leader. The turn ends on every path, also when this coroutine is destroyed while suspended.
  struct Turn {
    std::shared_ptr<RefreshGate> gate;
    bool outcome = false;
    // Waiters get whatever `outcome` holds when the coroutine ends, which is false unless a path
    // set it.
    ~Turn() { gate->leave(outcome); }
  } leader{gate};

  std::string refresh_token;
  {
    std::shared_lock lock(credentials_mutex_);
    // Checked again, since an earlier leader may have finished between the first check and
    // `enter`.
    if (!credentials_ || !credentials_->refresh_token) co_return false;
    // Assigned before the return, so the destructor of `leader` wakes the waiters with true.
    if (credentials_->access_token != refused_access_token) co_return leader.outcome = true;
    refresh_token = *credentials_->refresh_token;
  }

  TLOG_LIMITED(g_refresh_lines, Debug, kTarget, "401 received, attempting token auto-refresh");
  auto refreshed = co_await refresh_tokens(refresh_token);
  if (refreshed) {
    // The new pair replaces only the refresh token it was made from: after a logout or a new
    // sign-in during the refresh, the answer is dropped and nobody is told of it (the request may
    // still go again with the tokens of a new sign-in).
    if (!store_tokens_if_refresh_token(refresh_token, refreshed->access_token, refreshed->refresh_token)) {
      TLOG_LIMITED(g_refresh_lines, Debug, kTarget, "token auto-refresh answer dropped: the session changed while it ran");
      // The resend goes ahead only if the credentials now hold a refresh token and a different
      // access token.
      co_return leader.outcome = already_replaced().value_or(false);
    }
    {
      // Run under its own shared lock, so `set_on_tokens_refreshed` waits until a running callback
      // returns.
      std::shared_lock lock(tokens_refreshed_mutex_);
      if (on_tokens_refreshed_) on_tokens_refreshed_(refreshed->access_token, refreshed->refresh_token, refreshed->expires_at);
    }
    TLOG_INFO(kTarget, fmt::format("token auto-refresh succeeded (expires_at={})", refreshed->expires_at));
    co_return leader.outcome = true;
  }

  TLOG_WARN(kTarget, fmt::format("token auto-refresh failed: {}", refreshed.error()));
  // Only a refused refresh clears tokens. A network or server failure keeps them for a later try.
  if (refreshed.error().is(ApiError::Kind::Unauthorized)) {
    // Only the refused refresh token is given up: tokens stored meanwhile (a new sign-in) stay.
    const bool cleared = clear_tokens_if_refresh_token(refresh_token);
    if (cleared) {
      std::shared_lock lock(session_expired_mutex_);
      // Told only when this call did the clearing, so a session replaced meanwhile is not reported
      // as expired.
      if (on_session_expired_) on_session_expired_();
    }
  }
  co_return false;
}

// ---- Endpoints with their own request ----------------------------------------------------------

asio::awaitable<ApiResult<void>> ApiClient::logout() {
  // Sends only the device key and fingerprint, never an `Authorization` header, and has no refresh
  // or resend. Any 2xx counts as done.
  const std::string full = url("client/devices/logout");
  TLOG_LIMITED(g_request_lines, Debug, kTarget, fmt::format("POST {}", full));
  HttpHeaders headers;
  {
    std::shared_lock lock(credentials_mutex_);
    if (!credentials_) co_return std::unexpected(ApiError::no_credentials());
    if (!valid_header_value(credentials_->api_key) || !valid_header_value(credentials_->fingerprint)) {
      co_return std::unexpected(ApiError::no_credentials());
    }
    headers.emplace_back("X-Device-API-Key", credentials_->api_key);
    headers.emplace_back("X-Device-Fingerprint", credentials_->fingerprint);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = full;
  request.headers = std::move(headers);
  auto answer = co_await http_->send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError::network(std::move(answer.error())));
  co_return judge_status_only(*answer);
}

// No device headers. A broken body fails before the status is looked at, and a 2xx body must be a
// bare IP address once surrounding Unicode whitespace is trimmed.
asio::awaitable<ApiResult<std::string>> ApiClient::get_public_ip() {
  HttpRequest request;
  request.url = settings_.public_ip_url;
  auto answer = co_await http_->send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError::network(std::move(answer.error())));
  if (answer->body_error) co_return std::unexpected(ApiError::network(*answer->body_error));
  const std::string text = utf8_lossy(answer->body);
  if (!is_2xx(answer->status)) co_return std::unexpected(http_error(answer->status, text));
  const std::string_view address = trim_unicode_whitespace(text);
  if (!is_ip_literal(address)) {
    co_return std::unexpected(ApiError::decode(fmt::format("not an IP address — body: {}", redacted_excerpt(text))));
  }
  co_return std::string(address);
}

asio::awaitable<ApiResult<VersionInfo>> ApiClient::check_update() {
  HttpRequest request;
  // Joined without a separator, which relies on `create` making the base end in '/'.
  request.url = fmt::format("{}client/version?platform=windows&current={}", settings_.base_url, kVersion);
  auto answer = co_await http_->send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError::network(std::move(answer.error())));
  if (answer->body_error) co_return std::unexpected(ApiError::network(*answer->body_error));
  // The raw bytes, whatever the status: an error page usually fails here.
  auto info = json::from_text<VersionInfo>(answer->body);
  // A decoding failure is reported as a network error, not a decode error.
  if (!info) {
    co_return std::unexpected(
        ApiError::network(HttpError{0, fmt::format("error decoding response body: {}", info.error().to_string())}));
  }
  co_return std::move(*info);
}

}  // namespace tarvelo::api
