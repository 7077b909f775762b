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
#include "api/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvelo::api {

inline constexpr std::string_view kProductName = "Tarvelo";
inline constexpr std::string_view kProductWord = "tarvelo";
inline constexpr std::string_view kVersion = kClientVersion;  // "0.5.0"

// Built-in addresses. The hosts are names under ".invalid", which never resolve: a deployment
// names its real hosts through the settings below, and nothing real is contacted by accident.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.tarvelo.invalid/api/v1/";
inline constexpr std::string_view kDefaultPublicIpUrl = "https://ip.tarvelo.invalid/";
inline constexpr std::string_view kDefaultConsoleUrl = "https://console.tarvelo.invalid";

inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;

// "Tarvelo-Windows/0.5.0 (tarvelo)"
std::string user_agent();

struct ApiSettings {
  std::string base_url{kDefaultBaseUrl};          // https only; a missing final "/" is added
  std::string public_ip_url{kDefaultPublicIpUrl};  // https only
  std::string console_url{kDefaultConsoleUrl};     // handed to the backend, never fetched
  // PEM certificates trusted in addition to the system roots; for the test backend only.
  std::optional<std::string> extra_ca_pem;
  // The file they came from when the environment named one: `create` warns about it.
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::size_t max_body_bytes = kMaxResponseBytes;

  // The defaults, overridden by the environment:
  //   TARVELO_API_BASE_URL, TARVELO_PUBLIC_IP_URL, TARVELO_CONSOLE_URL: the addresses;
  //   TARVELO_API_EXTRA_CA_FILE: a PEM file of extra trusted certificates (tests; any build
  //   honours it, and `create` logs a WARN naming the file).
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

// Reads a record from a whole answer text: the record, or the reader's error (a text, or a value
// with `to_string()` giving "{} at line {} column {}").
template <class R, class T>
concept RecordReader = requires(R reader, std::string_view text) {
  { reader(text).has_value() } -> std::convertible_to<bool>;
  { *reader(text) } -> std::convertible_to<T>;
};

// The reader of a backend record.
template <class T>
auto record_reader() {
  return [](std::string_view text) { return json::from_text<T>(text); };
}

class ApiClient : public std::enable_shared_from_this<ApiClient> {
 public:
  // Builds the client with its own HTTP client (one connection pool). Fails only when the HTTP
  // client cannot be built or a setting is unusable; the service treats that as fatal.
  static Result<std::shared_ptr<ApiClient>> create(ApiSettings settings = ApiSettings::from_environment());
  ~ApiClient();

  const ApiSettings& settings() const { return settings_; }
  const std::string& base_url() const { return settings_.base_url; }

  // After the machine's routes changed (a tunnel came up or went down): later requests open new
  // connections rather than reuse ones that may now lead nowhere.
  void forget_connections();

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
  // Both tokens go, or are replaced, only while `refresh_token` is still the one held: a flow that
  // refreshed a pair never undoes what a logout or a new sign-in did meanwhile. True when done.
  bool clear_tokens_if_refresh_token(std::string_view refresh_token);
  bool store_tokens_if_refresh_token(std::string_view refresh_token, std::string access_token,
                                     std::string new_refresh_token);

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
  static std::string error_message(std::string_view body_text) { return error_body_message(body_text); }
  // Http with that message as log lines and replies may carry it: cut to 512 bytes on a character
  // boundary, the values of secret-looking members masked (a proxy's or server's page can be
  // large and can echo what it was sent).
  static ApiError http_error(std::uint16_t status, std::string_view body_text);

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
  // refused token was already replaced re-sends without refreshing again. The outcome touches the
  // tokens only while the refresh token it used is still the one held: new tokens are stored (and
  // the tokens-refreshed callback called), or a refusal clears them (and the session-expired
  // callback is called); after a logout or a new sign-in meanwhile it changes nothing.
  boost::asio::awaitable<bool> try_refresh_token(std::optional<std::string> refused_access_token = std::nullopt);

  // ---- Endpoints --------------------------------------------------------------------------------
  // Identifiers are placed into paths as one percent-encoded segment each; "", "." and ".." are
  // refused with InvalidId before anything is sent.

  // Device and authentication (no credentials sent, no refresh).
  boost::asio::awaitable<ApiResult<RegisterDeviceResponse>> register_device(RegisterDeviceRequest body);
  boost::asio::awaitable<ApiResult<OtpSendResponse>> send_otp(SendOtpRequest body);
  boost::asio::awaitable<ApiResult<OtpSendResponse>> send_otp(std::string email);
  boost::asio::awaitable<ApiResult<AuthTokenResponse>> verify_otp(VerifyOtpRequest body);
  // POST "client/auth/otp/refresh"; a 401 stays Unauthorized (no nested refresh).
  boost::asio::awaitable<ApiResult<RefreshTokenResponse>> refresh_tokens(std::string refresh_token);
  boost::asio::awaitable<ApiResult<OAuthLoginResponse>> oauth_google_exchange(GoogleOAuthExchangeRequest body);
  boost::asio::awaitable<ApiResult<OAuthLoginResponse>> oauth_github_exchange(GithubOAuthExchangeRequest body);
  boost::asio::awaitable<ApiResult<EmptyResponse>> confirm_merge(MergeConfirmRequest body);
  // POST "client/devices/logout" with the two device headers only; no refresh. Any non-2xx is Http.
  boost::asio::awaitable<ApiResult<void>> logout();
  boost::asio::awaitable<ApiResult<ProfileResponse>> get_profile();

  // Account, plans, updates and the web console.
  boost::asio::awaitable<ApiResult<SubscriptionResponse>> get_subscription();
  // GET "plans" without credentials, flattened by tier.
  boost::asio::awaitable<ApiResult<std::vector<PlanResponse>>> get_plans();
  // GET "client/version?platform=windows&current=0.5.0" without credentials; the body is read as
  // the record whatever the status. Failures are Network.
  boost::asio::awaitable<ApiResult<VersionInfo>> check_update();
  // The machine's public address from the echo service: a 2xx answer whose trimmed body is an IP
  // address; a non-2xx answer is Http, any other body Decode.
  boost::asio::awaitable<ApiResult<std::string>> get_public_ip();
  // POST "client/devices/console-link" with the console address of the settings (or the given one).
  boost::asio::awaitable<ApiResult<ConsoleLinkResponse>> generate_console_link(std::string return_url);
  boost::asio::awaitable<ApiResult<ConsoleLinkResponse>> generate_console_link(std::string console_url,
                                                                                std::string return_url);

  // Gateways.
  boost::asio::awaitable<ApiResult<GatewaysResponse>> get_gateways();
  boost::asio::awaitable<ApiResult<GatewayConfigResponse>> get_gateway_config(std::string gateway_id);

  // Rule-set profiles, rule sets, templates, sharing and DNS settings.
  boost::asio::awaitable<ApiResult<ProfilesResponse>> get_rule_set_profiles();
  boost::asio::awaitable<ApiResult<RuleSetProfile>> create_rule_set_profile(CreateProfileRequest body);
  boost::asio::awaitable<ApiResult<void>> update_rule_set_profile(std::string profile_id, UpdateProfileRequest body);
  boost::asio::awaitable<ApiResult<void>> delete_rule_set_profile(std::string profile_id);
  boost::asio::awaitable<ApiResult<void>> activate_rule_set_profile(std::string profile_id);
  boost::asio::awaitable<ApiResult<QuotaResponse>> get_profile_quota();
  boost::asio::awaitable<ApiResult<RuleSetsResponse>> get_profile_rule_sets(std::string profile_id);
  boost::asio::awaitable<ApiResult<ProfileRuleSet>> add_profile_rule_set(std::string profile_id,
                                                                          CreateRuleSetRequest body);
  boost::asio::awaitable<ApiResult<ProfileRuleSet>> update_profile_rule_set(std::string profile_id,
                                                                             std::string rule_set_id,
                                                                             UpdateRuleSetRequest body);
  boost::asio::awaitable<ApiResult<void>> delete_profile_rule_set(std::string profile_id, std::string rule_set_id);
  // The answer is any JSON value; it is not interpreted.
  boost::asio::awaitable<ApiResult<json::Value>> reorder_profile_rule_sets(std::string profile_id,
                                                                          ReorderRuleSetsRequest body);
  boost::asio::awaitable<ApiResult<TemplatesResponse>> get_templates();
  boost::asio::awaitable<ApiResult<RuleSetProfile>> fork_template(std::string template_id);
  boost::asio::awaitable<ApiResult<ShareCodeResponse>> generate_share_code(std::string profile_id);
  boost::asio::awaitable<ApiResult<ImportShareCodeResponse>> import_share_code(ImportShareCodeRequest body);
  boost::asio::awaitable<ApiResult<ImportShareCodeResponse>> import_share_code(std::string share_code);
  boost::asio::awaitable<ApiResult<DnsConfig>> get_dns_config(std::string profile_id);
  boost::asio::awaitable<ApiResult<DnsConfig>> update_dns_config(std::string profile_id, DnsConfig body);

  // Sends one request on the client's HTTP client (for the endpoint methods and tests).
  boost::asio::awaitable<HttpResult> send_raw(HttpRequest request);

 private:
  enum class Helper : std::uint8_t { Get, Post, Put, PutEmpty, PostEmpty, Delete, GetPublic, PostNoAuth };

  ApiClient(ApiSettings settings, std::shared_ptr<HttpClient> http);

  template <class T, class Expected>
  static std::optional<std::string> store(std::optional<T>& out, Expected&& value) {
    if (!value) {
      if constexpr (std::is_convertible_v<decltype(value.error()), std::string>) {
        return std::string(std::move(value.error()));
      } else {
        return value.error().to_string();
      }
    }
    out = T(std::move(*value));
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
