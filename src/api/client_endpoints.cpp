// One method per backend endpoint: the path, the helper that gives the endpoint its credentials
// and its reading of the answer, the request body and the answer record.

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/client_text.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/text.hpp"

namespace tarvelo::api {

namespace asio = boost::asio;

namespace {

// This file logs under the API client's target, at debug level for gateway configuration requests.
constexpr const char* kTarget = "tarvelo_api::client";
// A connect asks for a gateway's configuration each time: a client may send connects at will.
log::LineLimit g_gateway_config_lines{"about gateway configuration requests"};

// An identifier as one path segment, or InvalidId.
ApiResult<std::string> segment(std::string_view id) {
  // When path_segment refuses an id, the id itself goes into the InvalidId error and nothing is
  // sent. A valid id comes back percent-encoded as one segment, so "a/b" cannot become two path
  // levels.
  auto encoded = path_segment(id);
  if (!encoded) return std::unexpected(ApiError::invalid_id(std::string(id)));
  return std::move(*encoded);
}

// "client/rule-set-profiles/{id}{rest}"
ApiResult<std::string> profile_path(std::string_view id, std::string_view rest = {}) {
  // Example: id "p1" with rest "/rule-sets" gives "client/rule-set-profiles/p1/rule-sets". Rest is
  // appended unencoded, and the callers here pass only fixed literals.
  auto s = segment(id);
  if (!s) return std::unexpected(std::move(s.error()));
  return fmt::format("client/rule-set-profiles/{}{}", *s, rest);
}

// The profile id is checked first, so when both ids are refused the error carries the profile id.
ApiResult<std::string> rule_set_path(std::string_view profile_id, std::string_view rule_set_id) {
  auto p = segment(profile_id);
  if (!p) return std::unexpected(std::move(p.error()));
  auto r = segment(rule_set_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return fmt::format("client/rule-set-profiles/{}/rule-sets/{}", *p, *r);
}

}  // namespace

// ---- Device and authentication ------------------------------------------------------------------

asio::awaitable<ApiResult<RegisterDeviceResponse>> ApiClient::register_device(RegisterDeviceRequest body) {
  // Sent through post_no_auth because the device has no credentials yet; a 401 comes back as
  // Unauthorized without a refresh attempt.
  std::string json = json::to_text(body);
  co_return co_await post_no_auth<RegisterDeviceResponse>("client/devices/register", std::move(json),
                                                          record_reader<RegisterDeviceResponse>());
}

asio::awaitable<ApiResult<OtpSendResponse>> ApiClient::send_otp(SendOtpRequest body) {
  std::string json = json::to_text(body);
  co_return co_await post_no_auth<OtpSendResponse>("client/auth/otp/send", std::move(json),
                                                   record_reader<OtpSendResponse>());
}

// Wraps the address in the request record and sends it through the overload above.
asio::awaitable<ApiResult<OtpSendResponse>> ApiClient::send_otp(std::string email) {
  SendOtpRequest body{std::move(email)};
  co_return co_await send_otp(std::move(body));
}

// Sent without credentials. The tokens in the answer are only returned; storing them in the client
// is left to the caller.
asio::awaitable<ApiResult<AuthTokenResponse>> ApiClient::verify_otp(VerifyOtpRequest body) {
  std::string json = json::to_text(body);
  co_return co_await post_no_auth<AuthTokenResponse>("client/auth/otp/verify", std::move(json),
                                                     record_reader<AuthTokenResponse>());
}

// post_no_auth keeps a 401 from this endpoint as Unauthorized, so no refresh starts inside a
// refresh. No device headers are sent; the refresh token travels only in the JSON body.
asio::awaitable<ApiResult<RefreshTokenResponse>> ApiClient::refresh_tokens(std::string refresh_token) {
  std::string json = json::to_text(RefreshTokenRequest{std::move(refresh_token)});
  co_return co_await post_no_auth<RefreshTokenResponse>("client/auth/otp/refresh", std::move(json),
                                                        record_reader<RefreshTokenResponse>());
}

// Both OAuth exchanges go out unauthenticated and differ only in path and request record.
asio::awaitable<ApiResult<OAuthLoginResponse>> ApiClient::oauth_google_exchange(GoogleOAuthExchangeRequest body) {
  std::string json = json::to_text(body);
  co_return co_await post_no_auth<OAuthLoginResponse>("client/auth/oauth/google/exchange", std::move(json),
                                                      record_reader<OAuthLoginResponse>());
}

asio::awaitable<ApiResult<OAuthLoginResponse>> ApiClient::oauth_github_exchange(GithubOAuthExchangeRequest body) {
  std::string json = json::to_text(body);
  co_return co_await post_no_auth<OAuthLoginResponse>("client/auth/oauth/github/exchange", std::move(json),
                                                      record_reader<OAuthLoginResponse>());
}

asio::awaitable<ApiResult<EmptyResponse>> ApiClient::confirm_merge(MergeConfirmRequest body) {
  std::string json = json::to_text(body);
  // EmptyResponse is still read through the record reader, so a 2xx body that does not read as
  // that record fails the call.
  co_return co_await post_no_auth<EmptyResponse>("client/auth/oauth/merge/confirm", std::move(json),
                                                 record_reader<EmptyResponse>());
}

asio::awaitable<ApiResult<ProfileResponse>> ApiClient::get_profile() {
  // Authenticated GET: device headers plus bearer, with one refresh and re-send on a 401.
  co_return co_await get<ProfileResponse>("profile", record_reader<ProfileResponse>());
}

// ---- Account, plans, web console ----------------------------------------------------------------

asio::awaitable<ApiResult<SubscriptionResponse>> ApiClient::get_subscription() {
  co_return co_await get<SubscriptionResponse>("client/subscription", record_reader<SubscriptionResponse>());
}

asio::awaitable<ApiResult<std::vector<PlanResponse>>> ApiClient::get_plans() {
  // Plans are public: no credentials are sent and a 401 is not refreshed. The answer groups plans
  // by tier, and it is flattened into one list in tier order before returning.
  auto plans = co_await get_public<PlansResponse>("plans", record_reader<PlansResponse>());
  if (!plans) co_return std::unexpected(std::move(plans.error()));
  co_return flatten_plans_by_tier(std::move(*plans));
}

asio::awaitable<ApiResult<ConsoleLinkResponse>> ApiClient::generate_console_link(std::string return_url) {
  // Copied because the overload takes the address by value, and settings_ must stay unchanged.
  std::string console_url = settings_.console_url;
  co_return co_await generate_console_link(std::move(console_url), std::move(return_url));
}

asio::awaitable<ApiResult<ConsoleLinkResponse>> ApiClient::generate_console_link(std::string console_url,
                                                                                 std::string return_url) {
  // Both addresses travel in the JSON body; the console address is handed to the backend, never
  // fetched here.
  std::string json = json::to_text(ConsoleLinkRequest{std::move(console_url), std::move(return_url)});
  co_return co_await post<ConsoleLinkResponse>("client/devices/console-link", std::move(json),
                                               record_reader<ConsoleLinkResponse>());
}

// ---- Gateways -----------------------------------------------------------------------------------

asio::awaitable<ApiResult<GatewaysResponse>> ApiClient::get_gateways() {
  co_return co_await get<GatewaysResponse>("client/gateways", record_reader<GatewaysResponse>());
}

asio::awaitable<ApiResult<GatewayConfigResponse>> ApiClient::get_gateway_config(std::string gateway_id) {
  // The id is encoded before any logging, so a refused id returns InvalidId with no log line and
  // no request.
  auto id = segment(gateway_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = fmt::format("client/gateways/{}/config", *id);
  // The whole debug block, including the credentials copy, runs only when debug logging is on for
  // this target.
  if (log::enabled(log::Level::Debug, kTarget)) {
    const std::string full = url(path);
    if (auto c = credentials()) {
      // A fingerprint longer than 8 bytes is cut with utf8_prefix and followed by "...", so
      // "abcdef0123" becomes "abcdef01...". The API key goes through shorten_secret instead of
      // appearing whole.
      const std::string fingerprint =
          c->fingerprint.size() > 8 ? std::string(utf8_prefix(c->fingerprint, 8)) + "..." : c->fingerprint;
      // Limited through g_gateway_config_lines because each connect triggers this request.
      TLOG_LIMITED(g_gateway_config_lines, Debug, kTarget,
                   fmt::format("get_gateway_config → GET {}  api_key={}  fingerprint={}", full,
                               shorten_secret(c->api_key), fingerprint));
    } else {
      // Logged when the client holds no credentials; the request below is still attempted.
      TLOG_LIMITED(g_gateway_config_lines, Debug, kTarget,
                   fmt::format("get_gateway_config → GET {}  NO CREDENTIALS SET", full));
    }
  }
  co_return co_await get<GatewayConfigResponse>(std::move(path), record_reader<GatewayConfigResponse>());
}

// ---- Rule-set profiles --------------------------------------------------------------------------

asio::awaitable<ApiResult<ProfilesResponse>> ApiClient::get_rule_set_profiles() {
  co_return co_await get<ProfilesResponse>("client/rule-set-profiles", record_reader<ProfilesResponse>());
}

asio::awaitable<ApiResult<RuleSetProfile>> ApiClient::create_rule_set_profile(CreateProfileRequest body) {
  std::string json = json::to_text(body);
  co_return co_await post<RuleSetProfile>("client/rule-set-profiles", std::move(json), record_reader<RuleSetProfile>());
}

asio::awaitable<ApiResult<void>> ApiClient::update_rule_set_profile(std::string profile_id, UpdateProfileRequest body) {
  // Status-only PUT: any 2xx succeeds and the answer body is not read.
  auto path = profile_path(profile_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::string json = json::to_text(body);
  co_return co_await put_empty(std::move(*path), std::move(json));
}

asio::awaitable<ApiResult<void>> ApiClient::delete_rule_set_profile(std::string profile_id) {
  auto path = profile_path(profile_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await delete_(std::move(*path));
}

asio::awaitable<ApiResult<void>> ApiClient::activate_rule_set_profile(std::string profile_id) {
  // Activation is a POST with no body, judged by status only.
  auto path = profile_path(profile_id, "/activate");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await post_empty(std::move(*path));
}

asio::awaitable<ApiResult<QuotaResponse>> ApiClient::get_profile_quota() {
  co_return co_await get<QuotaResponse>("client/rule-set-profiles/quota", record_reader<QuotaResponse>());
}

asio::awaitable<ApiResult<RuleSetsResponse>> ApiClient::get_profile_rule_sets(std::string profile_id) {
  // The same path serves listing with GET and adding with POST in add_profile_rule_set below.
  auto path = profile_path(profile_id, "/rule-sets");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await get<RuleSetsResponse>(std::move(*path), record_reader<RuleSetsResponse>());
}

asio::awaitable<ApiResult<ProfileRuleSet>> ApiClient::add_profile_rule_set(std::string profile_id,
                                                                         CreateRuleSetRequest body) {
  auto path = profile_path(profile_id, "/rule-sets");
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::string json = json::to_text(body);
  co_return co_await post<ProfileRuleSet>(std::move(*path), std::move(json), record_reader<ProfileRuleSet>());
}

asio::awaitable<ApiResult<ProfileRuleSet>> ApiClient::update_profile_rule_set(std::string profile_id,
                                                                            std::string rule_set_id,
                                                                            UpdateRuleSetRequest body) {
  // Both ids are validated before the body is serialised, so a refused id costs no JSON work and
  // no request.
  auto path = rule_set_path(profile_id, rule_set_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::string json = json::to_text(body);
  co_return co_await put<ProfileRuleSet>(std::move(*path), std::move(json), record_reader<ProfileRuleSet>());
}

asio::awaitable<ApiResult<void>> ApiClient::delete_profile_rule_set(std::string profile_id, std::string rule_set_id) {
  auto path = rule_set_path(profile_id, rule_set_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await delete_(std::move(*path));
}

asio::awaitable<ApiResult<json::Value>> ApiClient::reorder_profile_rule_sets(std::string profile_id,
                                                                         ReorderRuleSetsRequest body) {
  // Read as any JSON value and handed back uninterpreted.
  auto path = profile_path(profile_id, "/rule-sets/order");
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::string json = json::to_text(body);
  co_return co_await put<json::Value>(std::move(*path), std::move(json), record_reader<json::Value>());
}

asio::awaitable<ApiResult<TemplatesResponse>> ApiClient::get_templates() {
  // The query is fixed to official templates sorted by rating.
  co_return co_await get<TemplatesResponse>("client/rule-set-profiles/templates?type=official&sort=rating",
                                            record_reader<TemplatesResponse>());
}

asio::awaitable<ApiResult<RuleSetProfile>> ApiClient::fork_template(std::string template_id) {
  auto id = segment(template_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = fmt::format("client/rule-set-profiles/templates/{}/fork", *id);
  // post always carries a JSON body, so fork and share send an empty JSON object.
  co_return co_await post<RuleSetProfile>(std::move(path), "{}", record_reader<RuleSetProfile>());
}

asio::awaitable<ApiResult<ShareCodeResponse>> ApiClient::generate_share_code(std::string profile_id) {
  auto path = profile_path(profile_id, "/share");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await post<ShareCodeResponse>(std::move(*path), "{}", record_reader<ShareCodeResponse>());
}

asio::awaitable<ApiResult<ImportShareCodeResponse>> ApiClient::import_share_code(ImportShareCodeRequest body) {
  std::string json = json::to_text(body);
  co_return co_await post<ImportShareCodeResponse>("client/rule-set-profiles/import", std::move(json),
                                                   record_reader<ImportShareCodeResponse>());
}

// Wraps the code in the request record and reuses the overload above.
asio::awaitable<ApiResult<ImportShareCodeResponse>> ApiClient::import_share_code(std::string share_code) {
  ImportShareCodeRequest body{std::move(share_code)};
  co_return co_await import_share_code(std::move(body));
}

asio::awaitable<ApiResult<DnsConfig>> ApiClient::get_dns_config(std::string profile_id) {
  auto path = profile_path(profile_id, "/dns-config");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await get<DnsConfig>(std::move(*path), record_reader<DnsConfig>());
}

asio::awaitable<ApiResult<DnsConfig>> ApiClient::update_dns_config(std::string profile_id, DnsConfig body) {
  auto path = profile_path(profile_id, "/dns-config");
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::string json = json::to_text(body);
  // The answer is read as a DnsConfig and returned, rather than the body that was sent.
  co_return co_await put<DnsConfig>(std::move(*path), std::move(json), record_reader<DnsConfig>());
}

}  // namespace tarvelo::api
