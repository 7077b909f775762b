#pragma once
// The backend API client: the one HTTPS JSON client through which the service reaches the
// product's backend, with the device's and the user's credentials and the one token refresh and
// re-send on a 401 answer.
//
// Shared by handle (`std::shared_ptr<ApiClient>`) between every subsystem that calls the backend;
// every operation may run on any runtime task at the same time. The credentials and the two
// callbacks each sit behind their own reader-writer lock, held only for the few steps that copy or
// replace what they guard and never across a network wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/client_error.hpp"
#include "api/http_client.hpp"
#include "common/error.hpp"

namespace tarvelo::api {

inline constexpr std::string_view kProductName = "Tarvelo";
inline constexpr std::string_view kProductWord = "tarvelo";
inline constexpr std::string_view kVersion = "0.5.0";

// Built-in addresses. The hosts are names under ".invalid", which never resolve: a deployment
// names its real hosts through the settings below, and nothing real is contacted by accident.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.tarvelo.invalid/api/v1/";
inline constexpr std::string_view kDefaultPublicIpUrl = "https://ip.tarvelo.invalid/";
inline constexpr std::string_view kDefaultConsoleUrl = "https://console.tarvelo.invalid";

inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;

// "Tarvelo-Windows/0.5.0 (tarvelo)"
std::string user_agent();

// The name under which the device registers: COMPUTERNAME, else HOSTNAME (set and valid text, even
// when empty), else "windows-pc".
std::string device_name();

struct ApiSettings {
  std::string base_url{kDefaultBaseUrl};          // https only; a missing final "/" is added
  std::string public_ip_url{kDefaultPublicIpUrl};  // https only
  std::string console_url{kDefaultConsoleUrl};     // handed to the backend, never fetched
  // PEM certificates trusted in addition to the system roots; for the test backend only.
  std::optional<std::string> extra_ca_pem;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_body_bytes = kMaxResponseBytes;

  // The defaults, overridden by the environment:
  //   TARVELO_API_BASE_URL, TARVELO_PUBLIC_IP_URL, TARVELO_CONSOLE_URL: the addresses;
  //   TARVELO_API_EXTRA_CA_FILE: a PEM file of extra trusted certificates (tests).
  // A value that is not a valid https address is ignored with a warning.
  static ApiSettings from_environment();
};

struct DeviceCredentials {
  std::string api_key;      // sent as "X-Device-API-Key"
  std::string fingerprint;  // sent as "X-Device-Fingerprint"
  std::optional<std::string> access_token;   // sent as "Authorization: Bearer {}"
  std::optional<std::string> refresh_token;  // read only by the token refresh

  friend bool operator==(const DeviceCredentials&, const DeviceCredentials&) = default;
};

// (access token, refresh token, expiry text as the backend sent it)
using TokensRefreshedCallback =
    std::function<void(const std::string& access_token, const std::string& refresh_token, const std::string& expires_at)>;
using SessionExpiredCallback = std::function<void()>;

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Reads a record from a whole answer text: the record, or the reader's error text
// ("{} at line {} column {}").
template <class R, class T>
concept RecordReader = requires(R reader, std::string_view text) {
  { reader(text) } -> std::convertible_to<std::expected<T, std::string>>;
};

class ApiClient : public std::enable_shared_from_this<ApiClient> {
 public:
  // Builds the client with its own HTTP client (one connection pool). Fails only when the HTTP
  // client cannot be built or a setting is unusable; the service treats that as fatal.
  static Result<std::shared_ptr<ApiClient>> create(ApiSettings settings = ApiSettings::from_environment());
  ~ApiClient();

  const ApiSettings& settings() const { return settings_; }
  const std::string& base_url() const { return settings_.base_url; }

  // The absolute address of an endpoint path ("profile", "client/gateways", with its query).
  std::string url(std::string_view path) const;

  // "X-Device-API-Key", "X-Device-Fingerprint" and, with an access token, "Authorization".
  // NoCredentials when the client holds none. A credential that is not valid header text is
  // never sent: it fails as NoCredentials too (and is logged).
  ApiResult<HttpHeaders> auth_headers() const;

  bool has_credentials() const;
  std::optional<DeviceCredentials> credentials() const;  // a copy
  void set_credentials(std::string api_key, std::string fingerprint);
  void set_credentials_with_tokens(std::string api_key, std::string fingerprint, std::string access_token,
                                   std::string refresh_token);
  void set_access_token(std::string token);
  void set_refresh_token(std::string token);
  void clear_access_token();
  void clear_refresh_token();

  void set_on_tokens_refreshed(TokensRefreshedCallback callback);
  void set_on_session_expired(SessionExpiredCallback callback);

  // ---- Decoding -------------------------------------------------------------------------------
  // Turns an answer into the record: 2xx is read (lossy UTF-8) with `reader`; 401 Unauthorized;
  // 429 RateLimited; any other status Http with the message of the error body.
  using TextReader = std::function<std::optional<std::string>(std::string_view)>;  // error text or none
  static ApiResult<void> decode_response(const HttpResponse& response, const TextReader& read);
  template <class T, RecordReader<T> Reader>
  static ApiResult<T> decode_response(const HttpResponse& response, Reader&& reader) {
    std::optional<T> out;
    auto r = decode_response(response, [&](std::string_view text) { return store(out, reader(text)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
  }
  // The message of a failed answer: the error body's "message", else its "error", else the text.
  static std::string error_message(std::string_view body_text);

  // ---- Request helpers ------------------------------------------------------------------------
  // Authenticated (device headers and bearer token), one token refresh and re-send on 401.
  template <class T, RecordReader<T> Reader>
  boost::asio::awaitable<ApiResult<T>> get(std::string path, Reader reader) {
    co_return co_await decoded<T>(Helper::Get, std::move(path), std::nullopt, std::move(reader));
  }
  template <class T, RecordReader<T> Reader>
  boost::asio::awaitable<ApiResult<T>> post(std::string path, std::string json_body, Reader reader) {
    co_return co_await decoded<T>(Helper::Post, std::move(path), std::move(json_body), std::move(reader));
  }
  template <class T, RecordReader<T> Reader>
  boost::asio::awaitable<ApiResult<T>> put(std::string path, std::string json_body, Reader reader) {
    co_return co_await decoded<T>(Helper::Put, std::move(path), std::move(json_body), std::move(reader));
  }
  // Status only: any 2xx is success and its body is not read; 429 is Http like any other status.
  boost::asio::awaitable<ApiResult<void>> put_empty(std::string path, std::string json_body);
  boost::asio::awaitable<ApiResult<void>> post_empty(std::string path);
  boost::asio::awaitable<ApiResult<void>> delete_(std::string path);
  // Without any credential header and without refresh: 401 stays Unauthorized.
  template <class T, RecordReader<T> Reader>
  boost::asio::awaitable<ApiResult<T>> get_public(std::string path, Reader reader) {
    co_return co_await decoded<T>(Helper::GetPublic, std::move(path), std::nullopt, std::move(reader));
  }
  template <class T, RecordReader<T> Reader>
  boost::asio::awaitable<ApiResult<T>> post_no_auth(std::string path, std::string json_body, Reader reader) {
    co_return co_await decoded<T>(Helper::PostNoAuth, std::move(path), std::move(json_body), std::move(reader));
  }

  // ---- Token refresh --------------------------------------------------------------------------
  // Run after a 401 to a request that carried `refused_access_token` (none: no bearer was sent).
  // True when the request may be sent again with fresh tokens. One refresh runs at a time: tasks
  // that hit a 401 while a refresh is under way wait for it and share its outcome, and a task whose
  // refused token was already replaced re-sends without refreshing again. Tokens are cleared (and
  // the session-expired callback called) only when the refresh token that was refused is still the
  // one held.
  boost::asio::awaitable<bool> try_refresh_token(std::optional<std::string> refused_access_token = std::nullopt);

  struct RefreshedTokens {
    std::string access_token;
    std::string refresh_token;
    std::string expires_at;
  };
  // POST "client/auth/otp/refresh" without credentials; 401 stays Unauthorized (no nested refresh).
  boost::asio::awaitable<ApiResult<RefreshedTokens>> refresh_tokens(std::string refresh_token);

  // ---- Endpoints with a request of their own --------------------------------------------------
  // POST "client/devices/logout" with the two device headers only; no refresh. Any non-2xx is Http.
  boost::asio::awaitable<ApiResult<void>> logout();
  // The machine's public address from the echo service: a 2xx answer whose trimmed body is an IP
  // address; a non-2xx answer is Http, any other body Decode.
  boost::asio::awaitable<ApiResult<std::string>> get_public_ip();
  // GET "client/version?platform=windows&current=0.5.0" without credentials; the body is read
  // whatever the status. Returns the body bytes for the version record's reader.
  boost::asio::awaitable<ApiResult<std::string>> check_update_body();

  // Sends one request on the client's HTTP client (for the endpoint methods and tests).
  boost::asio::awaitable<HttpResult> send_raw(HttpRequest request);

 private:
  enum class Helper : std::uint8_t { Get, Post, Put, PutEmpty, PostEmpty, Delete, GetPublic, PostNoAuth };

  ApiClient(ApiSettings settings, std::shared_ptr<HttpClient> http);

  template <class T, class E>
  static std::optional<std::string> store(std::optional<T>& out, std::expected<T, E>&& value) {
    if (!value) return std::string(std::move(value.error()));
    out = std::move(*value);
    return std::nullopt;
  }

  template <class T, class Reader>
  boost::asio::awaitable<ApiResult<T>> decoded(Helper helper, std::string path, std::optional<std::string> body,
                                               Reader reader) {
    std::optional<T> out;
    TextReader read = [&](std::string_view text) { return store(out, reader(text)); };
    auto r = co_await request(helper, std::move(path), std::move(body), &read);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*out);
  }

  // The shared body of every helper: `read` set for decoding helpers, null for status-only ones.
  boost::asio::awaitable<ApiResult<void>> request(Helper helper, std::string path, std::optional<std::string> body,
                                                  const TextReader* read);
  HttpRequest build(Helper helper, const std::string& url, const std::optional<std::string>& body,
                    HttpHeaders headers) const;

  ApiSettings settings_;
  std::shared_ptr<HttpClient> http_;

  mutable std::shared_mutex credentials_mutex_;
  std::optional<DeviceCredentials> credentials_;
  mutable std::shared_mutex tokens_refreshed_mutex_;
  TokensRefreshedCallback on_tokens_refreshed_;
  mutable std::shared_mutex session_expired_mutex_;
  SessionExpiredCallback on_session_expired_;

  struct RefreshGate;
  std::shared_ptr<RefreshGate> refresh_gate_;
};

}  // namespace tarvelo::api
