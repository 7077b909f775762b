// Steps 1 to 7 of the run bodies against the local HTTPS backend: the start-up authentication, the
// stored-key fallback when it fails, the background retries, and a start-up that must not go on.
// The service body (service mode) is run with its stop message already sent, so it returns as
// soon as the pipe is up.

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <variant>

#include <fmt/ranges.h>

#include "auth_fixture.hpp"
#include "ipc/frame_client.hpp"
#include "rt/runtime.hpp"
#include "service/auth/credential.hpp"
#include "service/auth/credential_platform.hpp"
#include "service/auth/fingerprint.hpp"
#include "service/dispatcher.hpp"
#include "service/run_bodies.hpp"
#include "service/wiring.hpp"

namespace tarvelo::testing {
namespace {

using namespace std::chrono_literals;
namespace credential = service::credential;

constexpr const char* kRegister = "/api/v1/client/devices/register";
constexpr const char* kProfile = "/api/v1/profile";

class StartUp : public AuthScenario {
 protected:
  StartUp() {
    auto w = std::make_shared<service::ServiceWiring>(*service::service_wiring());
    w->make_api_client = [this]() -> Result<std::shared_ptr<api::ApiClient>> { return client_; };
    // A restart reads the store anew: the status values kept in memory belong to one run.
    w->credentials = std::make_shared<service::StoreCredentials>();
    w->start_background_registration = [this, real = w->start_background_registration](
                                           std::shared_ptr<api::ApiClient> c, std::string target) {
      {
        std::lock_guard lock(mutex_);
        background_.push_back(target);
      }
      real(std::move(c), std::move(target));  // waits 30 s before its first attempt
    };
    wiring_ = std::move(w);
  }

  // Runs the service body up to its wait, which ends at once.
  Result<void> run_body() {
    auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
    auto [tx, rx] = service::ShutdownChannel::create();
    tx.send();
    return runtime->block_on(service::run_service(wiring_, std::move(rx)));
  }

  // A client as a fresh start creates it: without credentials.
  void new_client() {
    api::ApiSettings settings;
    settings.base_url = backend_.base_url();
    settings.extra_ca_pem = TestBackend::ca_pem();
    settings.request_timeout = 3000ms;
    client_ = api::ApiClient::create(std::move(settings)).value();
  }

  std::vector<std::string> background() {
    std::lock_guard lock(mutex_);
    return background_;
  }

  LogCapture logs_{"tarvelo_service=info"};  // outlives every runtime of the test
  ScopedEnv pipe_dir_{"TARVELO_PIPE_DIR", (tmp_ / "run").string()};
  std::shared_ptr<service::ServiceWiring> wiring_;
  std::mutex mutex_;
  std::vector<std::string> background_;
};

const std::string kFailed = "WARN tarvelo_service::service: Device registration failed: device registration failed";
const std::string kFallback = "INFO tarvelo_service::service: Loaded stored api_key as fallback (unvalidated)";

TEST_F(StartUp, SuccessfulAuthenticationLogsNoFallbackAndStartsNoRetries) {
  backend_.on("POST", kRegister, Reply::json(200, R"({"api_key":"NEW-KEY"})"));
  ASSERT_TRUE(run_body());
  EXPECT_FALSE(logs_.contains("Device registration failed"));
  EXPECT_FALSE(logs_.contains("Loaded stored api_key"));
  EXPECT_TRUE(background().empty());
  EXPECT_EQ(client_->credentials()->api_key, "NEW-KEY");
}

// The fallback reads the stored key only when the client holds no credentials after the failed
// authentication, logs its line only when it found one, and the retries start on every failure.
TEST_F(StartUp, FailedAuthenticationFallsBackToTheStoredKeyOnlyWhenTheClientHasNone) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_key;
    bool injected_failure;  // the authentication fails without touching the client
    std::optional<std::string> client_key_after;
    bool fallback_line;
  };
  const Case cases[] = {
      // No key: registration is tried and refused; nothing to fall back on.
      {"nothing stored", std::nullopt, false, std::nullopt, false},
      // The stored key is rejected and re-registration fails: the client already holds that key,
      // so the store is not read again and no fallback line is written.
      {"key rejected", "OLD-KEY", false, "OLD-KEY", false},
      // The authentication fails before giving the client anything: the stored key is loaded.
      {"client left empty", "STORED-KEY", true, "STORED-KEY", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credential::platform::remove(credential::target_for("api_key"));
    if (c.stored_key) credential::save_api_key(*c.stored_key);
    new_client();
    backend_.on("POST", kRegister, Reply::json(500, R"({"message":"down"})"));
    backend_.on("GET", kProfile, Reply::json(401, "{}"));
    auto saved = wiring_->ensure_registered;
    if (c.injected_failure) {
      wiring_->ensure_registered = [](std::shared_ptr<api::ApiClient>) -> boost::asio::awaitable<Result<void>> {
        co_return std::unexpected(Error("device registration failed", Error("backend unreachable")));
      };
    }
    logs_.clear();
    {
      std::lock_guard lock(mutex_);
      background_.clear();
    }
    ASSERT_TRUE(run_body());
    wiring_->ensure_registered = saved;

    EXPECT_EQ(logs_.matching(kFailed).size(), 1u);
    EXPECT_EQ(logs_.contains(kFallback), c.fallback_line);
    const auto creds = client_->credentials();
    EXPECT_EQ(creds ? std::optional<std::string>(creds->api_key) : std::nullopt, c.client_key_after);
    if (c.fallback_line) {
      EXPECT_EQ(creds->fingerprint, kFingerprint);
    }
    EXPECT_EQ(background(), std::vector<std::string>{"tarvelo_service::service"});
  }
}

// A start-up that cannot build what the service needs, or that finds the pipe served by another
// instance, ends with that error: nothing is authenticated and no pipe is served.
TEST_F(StartUp, FatalStartUpErrorsEndTheBody) {
  struct Case {
    const char* name;
    std::function<void(service::ServiceWiring&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"backend client",
       [](service::ServiceWiring& w) {
         w.make_api_client = []() -> Result<std::shared_ptr<api::ApiClient>> {
           return std::unexpected(Error("cannot create the backend client", Error("curl_multi_init failed")));
         };
       },
       "cannot create the backend client"},
      {"profile service",
       [](service::ServiceWiring& w) {
         w.make_profiles = [](std::shared_ptr<api::ApiClient>) -> Result<std::shared_ptr<service::RuleSetProfileManager>> {
           return std::unexpected(Error("cannot create the rule-set file cache"));
         };
       },
       "cannot create the rule-set file cache"},
      {"network monitor",
       [](service::ServiceWiring& w) {
         w.spawn_network_monitor = [](const service::ReconnectContext&) -> Result<void> {
           return std::unexpected(Error("spawn network-monitor thread", Error("Resource temporarily unavailable")));
         };
       },
       "spawn network-monitor thread"},
      {"incomplete wiring", [](service::ServiceWiring& w) { w.make_vpn = nullptr; },
       "service wiring incomplete: make_vpn not set"},
  };
  backend_.on("POST", kRegister, Reply::json(200, R"({"api_key":"NEW-KEY"})"));
  const auto original = *wiring_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *wiring_ = original;
    c.change(*wiring_);
    const auto r = run_body();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo"));
  }
}

}  // namespace
}  // namespace tarvelo::testing

namespace tarvelo {
namespace {

// The service as shipped answers every command: each kind is either handled inline or has the body
// of its subsystem, so none falls back to a failure for want of one.
TEST(ShippedWiring, EveryCommandHasItsHandler) {
  const auto wiring = service::service_wiring();
  EXPECT_TRUE(wiring->missing().empty()) << fmt::format("{}", fmt::join(wiring->missing(), ", "));
  auto check = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using K = std::variant_alternative_t<I, ipc::IpcCommand::Kind>;
       const std::string_view name = K::wire;
       EXPECT_TRUE(service::is_inline_command(name) || wiring->bodies.find(name) != nullptr) << name;
     }()),
     ...);
  };
  check(std::make_index_sequence<ipc::IpcCommand::kKinds>{});
}

}  // namespace
}  // namespace tarvelo
