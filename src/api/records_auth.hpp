/*
 * Declares the request and answer bodies of device registration, one-time-code login, token
 * refresh and OAuth exchange as plain structs, each with a describe() table that ties its fields
 * to JSON keys. Answers nest smaller records: AuthTokenResponse holds an AuthDevice and optional
 * TokensInfo, and OAuthLoginResponse holds the user, the device and an optional merged account.
 * Request bodies carry the device description either nested as device_info (VerifyOtpRequest and
 * both OAuth exchanges) or copied flat by RegisterDeviceRequest::for_device. The two free
 * functions and DeviceInfo::current are defined in records.cpp, which builds the name from the
 * environment.
 */
#pragma once
// Device registration, one-time-code login, token, OAuth and profile records.

#include <optional>
#include <string>

#include "api/records_common.hpp"
#include "common/json_record.hpp"

namespace tarvelo::api {

// "Bearer": the default of "token_type".
std::string default_token_type();

// The device name: COMPUTERNAME when set and valid text, else HOSTNAME, else "windows-pc"; an
// empty value is returned as it is.
std::string device_name();

// ---- answers

struct RegisterDeviceResponse {
  // device_id may be missing from the answer; api_key is the only field listed as required.
  std::optional<std::string> device_id;
  std::string api_key;
  static constexpr auto describe() {
    using R = RegisterDeviceResponse;
    return json::record("RegisterDeviceResponse", json::optional("device_id", &R::device_id).absent_if_short(),
                        json::required("api_key", &R::api_key).hidden());
  }
};

struct OtpSendResponse {
  std::optional<std::string> message;
  std::optional<std::string> expires_at;
  static constexpr auto describe() {
    using R = OtpSendResponse;
    return json::record("OtpSendResponse", json::optional("message", &R::message).absent_if_short(),
                        json::optional("expires_at", &R::expires_at).absent_if_short());
  }
};

struct AuthDevice {
  std::string api_key;
  static constexpr auto describe() {
    return json::record("AuthDevice", json::required("api_key", &AuthDevice::api_key).hidden());
  }
};

// The "Bearer" default appears three times: in this initialiser, in the table's defaulted value
// and in default_token_type(). A default-constructed record and one read without token_type agree
// only while all three match.
struct TokensInfo {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;
  std::string token_type = "Bearer";
  static constexpr auto describe() {
    using T = TokensInfo;
    return json::record("TokensInfo", json::required("access_token", &T::access_token).hidden(),
                        json::required("refresh_token", &T::refresh_token).hidden(),
                        json::required("expires_at", &T::expires_at),
                        json::defaulted("token_type", &T::token_type, "Bearer"));
  }
};

// tokens is optional, so an answer can hold the device's api_key with no tokens at all.
struct AuthTokenResponse {
  AuthDevice device;
  std::optional<TokensInfo> tokens;
  static constexpr auto describe() {
    using R = AuthTokenResponse;
    return json::record("AuthTokenResponse", json::required("device", &R::device),
                        json::optional("tokens", &R::tokens).absent_if_short());
  }
};

// Same four fields and table as TokensInfo, but declared at the top level of this record rather
// than nested; keep the two in step.
struct RefreshTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;
  std::string token_type = "Bearer";
  static constexpr auto describe() {
    using T = RefreshTokenResponse;
    return json::record("RefreshTokenResponse", json::required("access_token", &T::access_token).hidden(),
                        json::required("refresh_token", &T::refresh_token).hidden(),
                        json::required("expires_at", &T::expires_at),
                        json::defaulted("token_type", &T::token_type, "Bearer"));
  }
};

// The answer of GET profile (the user's account).
struct ProfileResponse {
  // Of the seven fields only id and email are listed as required; the two flags are defaulted and
  // the three other strings are optional.
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> role;
  bool email_verified = false;
  bool is_temporary = false;
  std::optional<std::string> status;
  static constexpr auto describe() {
    using P = ProfileResponse;
    return json::record("ProfileResponse", json::required("id", &P::id), json::required("email", &P::email),
                        json::optional("name", &P::name).absent_if_short(),
                        json::optional("role", &P::role).absent_if_short(),
                        json::defaulted("email_verified", &P::email_verified),
                        json::defaulted("is_temporary", &P::is_temporary),
                        json::optional("status", &P::status).absent_if_short());
  }
};

struct OAuthUserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::string oauth_provider;
  static constexpr auto describe() {
    using U = OAuthUserInfo;
    // display_name is optional without absent_if_short, unlike the optional fields of the other
    // answers in this file.
    return json::record("OAuthUserInfo", json::required("id", &U::id), json::required("email", &U::email),
                        json::optional("display_name", &U::display_name),
                        json::required("oauth_provider", &U::oauth_provider));
  }
};

struct OAuthDeviceResponse {
  std::string api_key;
  static constexpr auto describe() {
    return json::record("OAuthDeviceResponse", json::required("api_key", &OAuthDeviceResponse::api_key).hidden());
  }
};

struct OAuthMergedAccount {
  std::string old_device_id;
  bool subscription_transferred = false;
  static constexpr auto describe() {
    using M = OAuthMergedAccount;
    // Both fields are listed as required, and neither has a member default beyond its empty or
    // false start.
    return json::record("OAuthMergedAccount", json::required("old_device_id", &M::old_device_id),
                        json::required("subscription_transferred", &M::subscription_transferred));
  }
};

struct OAuthLoginResponse {
  OAuthUserInfo user;
  OAuthDeviceResponse device;
  std::optional<OAuthMergedAccount> merged_account;
  static constexpr auto describe() {
    using R = OAuthLoginResponse;
    return json::record("OAuthLoginResponse", json::required("user", &R::user),
                        json::required("device", &R::device),
                        json::optional("merged_account", &R::merged_account).absent_if_short());
  }
};

// ---- request bodies

// This device as the login bodies describe it (nested as "device_info").
struct DeviceInfo {
  // These defaults describe this client as a desktop on Windows at kClientVersion; only name has
  // no default, and current() fills it.
  std::string name;
  std::string device_type = "desktop";
  std::string platform = "windows";
  std::string client_version = std::string(kClientVersion);

  // The description of this device: its name (`device_name`), "desktop", "windows", "0.5.0".
  static DeviceInfo current();

  // All four keys are listed as required, including those that carry member defaults.
  static constexpr auto describe() {
    using D = DeviceInfo;
    return json::record("DeviceInfo", json::required("name", &D::name), json::required("device_type", &D::device_type),
                        json::required("platform", &D::platform),
                        json::required("client_version", &D::client_version));
  }
};

// The body of POST client/devices/register: the device description flat, then the fingerprint.
struct RegisterDeviceRequest {
  // Repeats DeviceInfo's four fields with the same defaults, flat rather than nested; for_device
  // copies them positionally, so this declaration order must match its initialiser list.
  std::string name;
  std::string device_type = "desktop";
  std::string platform = "windows";
  std::string client_version = std::string(kClientVersion);
  std::string device_fingerprint;

  // Takes the fingerprint by value and moves it into the request; the other four fields are copied
  // from device.
  static RegisterDeviceRequest for_device(const DeviceInfo& device, std::string fingerprint);

  static constexpr auto describe() {
    using R = RegisterDeviceRequest;
    return json::record("RegisterDeviceRequest", json::required("name", &R::name),
                        json::required("device_type", &R::device_type), json::required("platform", &R::platform),
                        json::required("client_version", &R::client_version),
                        json::required("device_fingerprint", &R::device_fingerprint));
  }
};

struct SendOtpRequest {
  std::string email;
  static constexpr auto describe() {
    return json::record("SendOtpRequest", json::required("email", &SendOtpRequest::email));
  }
};

// device_info nests a whole DeviceInfo object here, unlike the flat register body.
struct VerifyOtpRequest {
  std::string email;
  std::string code;
  std::string device_fingerprint;
  DeviceInfo device_info;
  static constexpr auto describe() {
    using V = VerifyOtpRequest;
    return json::record("VerifyOtpRequest", json::required("email", &V::email),
                        json::required("code", &V::code).hidden(),
                        json::required("device_fingerprint", &V::device_fingerprint),
                        json::required("device_info", &V::device_info));
  }
};

struct RefreshTokenRequest {
  std::string refresh_token;
  static constexpr auto describe() {
    return json::record("RefreshTokenRequest",
                        json::required("refresh_token", &RefreshTokenRequest::refresh_token).hidden());
  }
};

// The Google exchange alone carries code_verifier; apart from it, the fields match the GitHub body
// below.
struct GoogleOAuthExchangeRequest {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  std::string device_fingerprint;
  DeviceInfo device_info;
  // Starts as true, not empty, so a request built without setting it carries true.
  std::optional<bool> merge_temporary_account = true;
  static constexpr auto describe() {
    using G = GoogleOAuthExchangeRequest;
    return json::record("GoogleOAuthExchangeRequest", json::required("code", &G::code).hidden(),
                        json::required("code_verifier", &G::code_verifier).hidden(),
                        json::required("redirect_uri", &G::redirect_uri),
                        json::required("device_fingerprint", &G::device_fingerprint),
                        json::required("device_info", &G::device_info),
                        json::optional("merge_temporary_account", &G::merge_temporary_account));
  }
};

struct GithubOAuthExchangeRequest {
  std::string code;
  std::string redirect_uri;
  std::string device_fingerprint;
  DeviceInfo device_info;
  std::optional<bool> merge_temporary_account = true;
  static constexpr auto describe() {
    using G = GithubOAuthExchangeRequest;
    return json::record("GithubOAuthExchangeRequest", json::required("code", &G::code).hidden(),
                        json::required("redirect_uri", &G::redirect_uri),
                        json::required("device_fingerprint", &G::device_fingerprint),
                        json::required("device_info", &G::device_info),
                        json::optional("merge_temporary_account", &G::merge_temporary_account));
  }
};

// user_choice is plain text whose accepted values are not checked here.
struct MergeConfirmRequest {
  std::string merge_token;
  std::string user_choice;
  static constexpr auto describe() {
    using M = MergeConfirmRequest;
    return json::record("MergeConfirmRequest", json::required("merge_token", &M::merge_token).hidden(),
                        json::required("user_choice", &M::user_choice));
  }
};

}  // namespace tarvelo::api
