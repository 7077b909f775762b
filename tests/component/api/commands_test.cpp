// The account-information command bodies against the local HTTPS backend, replies compared byte
// for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client_commands.hpp"
#include "api_test/api_test_support.hpp"

namespace tarvelo::api {
namespace {

using testing::LogCapture;
using testing::Reply;
using testing::run_coro;
using testing::TestBackend;

// The reply's compact JSON text.
boost::asio::awaitable<std::string> reply_text(boost::asio::awaitable<ipc::IpcEvent> body) {
  // Awaits the command body to its one event and renders it compact, so every expected string
  // below must match key order and spacing exactly.
  ipc::IpcEvent event = co_await std::move(body);
  co_return event.to_json();
}

// Drives the coroutine to completion and returns the reply text; each call is a separate run
// against the same backend and client.
std::string run(boost::asio::awaitable<ipc::IpcEvent> body) { return run_coro(reply_text(std::move(body))); }

// Each test gets a fresh backend, a client aimed at it and a log capture, so registered replies
// and recorded requests never leak between tests.
class Commands : public ::testing::Test {
 protected:
  TestBackend backend;
  // Members initialise in declaration order, so the backend exists before the client is built from
  // it.
  std::shared_ptr<ApiClient> client = testing::client_for(backend);
  // Captures from debug level up, so the INFO and WARN lines checked below are recorded.
  LogCapture logs{"debug"};

  // Fallback event handed to handle_check_update; with only the mode set its JSON is kStatus, so
  // the other fields serialise as "disconnected" and null.
  static ipc::IpcEvent status() {
    ipc::IpcEvent::StatusChanged s;
    s.mode = "auto";
    return s;
  }
  static constexpr const char* kStatus = R"({"type":"status_changed","status":"disconnected","mode":"auto","selected_node_id":null})";
};

// Free plans come first, then business in reply order, and enterprise plans are absent. A negative
// monthly price renders as "$-5/mo" and a missing price as "Free". Explicit features are joined
// with " · ". Otherwise the text is built from devices, bandwidth and tier: "Premium" gives "Free
// servers" but "premium" gives "All servers", and 999999 devices adds no device text.
TEST_F(Commands, PlansInTierOrderWithTheirTexts) {
  backend.on("GET", "/api/v1/plans",
             Reply::json(200, R"({"plans":{)"
                              R"("business":[{"id":"b","name":"Business","price_monthly":30,"price_yearly":300,"max_devices":999999,"server_tier_access":"Premium"},)"
                              R"({"id":"c","name":"Corp","max_devices":1,"bandwidth_limit_mbps":100,"server_tier_access":"premium"}],)"
                              R"("enterprise":[{"id":"d","name":"D"}],)"
                              R"("free":[{"id":"a","name":"Free","price_monthly":-5,"features":["Fast","Secure"],"max_devices":5}]}})"));
  EXPECT_EQ(run(handle_get_plans(*client)),
            R"({"type":"plans_loaded","plans":[)"
            R"({"id":"a","name":"Free","description":"","price_monthly_text":"$-5/mo","price_yearly_text":"Free","max_devices":5,"features_text":"Fast · Secure"},)"
            R"({"id":"b","name":"Business","description":"","price_monthly_text":"$30/mo","price_yearly_text":"$300/yr","max_devices":999999,"features_text":"Free servers"},)"
            R"({"id":"c","name":"Corp","description":"","price_monthly_text":"Free","price_yearly_text":"Free","max_devices":1,"features_text":"1 devices · 100 Mbps · All servers"}]})");
  EXPECT_FALSE(logs.contains("GetPlans failed"));
  EXPECT_FALSE(backend.requests()[0].has_header("X-Device-API-Key"));  // public even with no device
}

// One plan without an id fails the whole decode, so the reply is an empty list and the decode
// error is logged as a warning.
TEST_F(Commands, PlansFailureIsAnEmptyList) {
  backend.on("GET", "/api/v1/plans", Reply::json(200, R"({"plans":{"free":[{"name":"no id"}]}})"));
  EXPECT_EQ(run(handle_get_plans(*client)), R"({"type":"plans_loaded","plans":[]})");
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: GetPlans failed: decode error: "));
}

// The first 401 comes from a one-shot reply, so the retry after the token refresh reaches the
// lasting 200 route. Used traffic converts at 1024³ bytes per GB: 1.5 gives 1610612736. The 2e10
// GB limit overflows and saturates to the largest 64-bit value.
TEST_F(Commands, Subscription) {
  client->set_credentials_with_tokens("key-123456789", "fp", "old", "refresh");
  backend.once("GET", "/api/v1/client/subscription", Reply::json(401, "{}"));
  backend.on("POST", "/api/v1/client/auth/otp/refresh",
             Reply::json(200, R"({"access_token":"new","refresh_token":"r2","expires_at":"2030-01-01T00:00:00Z"})"));
  backend.on("GET", "/api/v1/client/subscription",
             Reply::json(200, R"({"plan":"free","expires_at":null,"traffic_used_gb":1.5,"traffic_limit_gb":2e10,"can_upgrade":true})"));
  EXPECT_EQ(run(handle_get_subscription(*client)),
            R"({"type":"subscription_update","plan_name":"Free","expires_at":null,"bandwidth_used_bytes":1610612736,)"
            R"("bandwidth_limit_bytes":18446744073709551615,"show_upgrade_banner":true,"bandwidth_banner_text":null})");
  // The retried request carries the freshly refreshed access token, not "old".
  EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer new");
}

// Without credentials the handler sends nothing and still answers with the neutral free-plan
// event. Once credentials exist but the refresh is rejected too, the same event comes back with
// "auth required" logged.
TEST_F(Commands, SubscriptionFailureIsTheFreePlan) {
  const std::string neutral =
      R"({"type":"subscription_update","plan_name":"Free","expires_at":null,"bandwidth_used_bytes":0,)"
      R"("bandwidth_limit_bytes":0,"show_upgrade_banner":false,"bandwidth_banner_text":null})";
  EXPECT_EQ(run(handle_get_subscription(*client)), neutral);
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: GetSubscription failed: no credentials: device not registered"));
  EXPECT_TRUE(backend.requests().empty());

  client->set_credentials_with_tokens("key-123456789", "fp", "old", "refresh");
  backend.on("GET", "/api/v1/client/subscription", Reply::json(401, "{}"));
  backend.on("POST", "/api/v1/client/auth/otp/refresh", Reply::json(401, "{}"));
  EXPECT_EQ(run(handle_get_subscription(*client)), neutral);
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: GetSubscription failed: auth required"));
}

// One-shot replies are used in registration order. Surrounding whitespace is trimmed from the
// address. The failure reply yields an empty ip, and the warning carries the status and the body.
TEST_F(Commands, PublicIp) {
  backend.once("GET", "/ip", Reply::text(200, " 203.0.113.9\n"));
  backend.once("GET", "/ip", Reply::text(502, "<html>Bad gateway</html>"));
  EXPECT_EQ(run(handle_get_public_ip(*client)), R"({"type":"public_ip_update","ip":"203.0.113.9"})");
  EXPECT_FALSE(logs.contains("GetPublicIp failed"));
  EXPECT_EQ(run(handle_get_public_ip(*client)), R"({"type":"public_ip_update","ip":""})");
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::ipc_handler: GetPublicIp failed: HTTP 502: <html>Bad gateway</html>"));
}

// Three one-shot replies serve the three calls in turn. An offered update gives update_available
// with empty URL and notes plus an INFO line "current -> latest". "Not available" and a 500 both
// fall back to the status event, and neither logs anything.
TEST_F(Commands, UpdateCheck) {
  backend.once("GET", "/api/v1/client/version",
               Reply::json(200, R"({"latest_version":"0.6.0","update_available":true})"));
  backend.once("GET", "/api/v1/client/version",
               Reply::json(200, R"({"latest_version":"0.5.0","update_available":false})"));
  backend.once("GET", "/api/v1/client/version", Reply::json(500, R"({"error":"down"})"));
  EXPECT_EQ(run(handle_check_update(*client, status)),
            R"({"type":"update_available","latest_version":"0.6.0","download_url":"","release_notes":""})");
  EXPECT_TRUE(logs.contains("INFO tarvelo_service::ipc_handler: Update available: 0.5.0 -> 0.6.0"));
  // Clearing here limits the later no-log check to the second and third calls.
  logs.clear();
  EXPECT_EQ(run(handle_check_update(*client, status)), kStatus);
  EXPECT_EQ(run(handle_check_update(*client, status)), kStatus);
  EXPECT_FALSE(logs.contains("ipc_handler"));
  // The version check sends the platform and the client's own version as query parameters.
  EXPECT_EQ(backend.requests()[0].target, "/api/v1/client/version?platform=windows&current=0.5.0");
}

}  // namespace
}  // namespace tarvelo::api
