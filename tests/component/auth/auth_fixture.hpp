/*
 * Provides a fixture that isolates the auth service from the machine it runs on. Environment
 * variables point the program data, state, roaming and local profile directories into a temporary
 * directory. A file-backed registry and a fixed volume serial replace the platform ones. An
 * ApiClient is pointed at a local HTTPS backend and trusts its test CA, and its token-refresh and
 * session-expiry callbacks are wired to the auth service. The auth context reads the time from
 * now_, which the test controls, and helpers run Boost.Asio coroutines to completion and read
 * stored credential files back as text.
 */
#pragma once
// Start-up authentication and login flows against the local HTTPS test backend, with a temporary
// credential store (file vault included), a known hardware identity and an injected clock.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "platform/registry.hpp"
#include "platform/volume.hpp"
#include "service/auth/auth.hpp"
#include "service/auth/credential.hpp"
#include "temp_dir.hpp"
#include "test_backend/test_backend.hpp"

namespace tarvelo::testing {


// Every volume query gets the same serial, whatever path is asked, so the computed fingerprint
// stays equal to kFingerprint.
class FixedSerial final : public platform::Volumes {
 public:
  std::expected<std::uint32_t, platform::Win32Error> volume_serial_number(std::string_view) override {
    return 0x0000abcdu;
  }
};

// Starts `op` on `io`, its result to land in `out`.
template <class T>
void start(boost::asio::io_context& io, boost::asio::awaitable<T> op, std::optional<T>& out) {
  // The result goes through a pointer to `out`, so `out` must outlive the io_context's run; an
  // exception thrown by the operation is rethrown by the completion handler and so leaves
  // io.run().
  auto body = [](boost::asio::awaitable<T> o, std::optional<T>* result) -> boost::asio::awaitable<void> {
    result->emplace(co_await std::move(o));
  };
  boost::asio::co_spawn(io, body(std::move(op), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> op) {
  // A fresh context per call keeps one coroutine's leftover work from running inside the next
  // test's call.
  boost::asio::io_context io;
  std::optional<T> out;
  start(io, std::move(op), out);
  // run() returns once the coroutine and any work it started are finished, by which time `out` has
  // been filled.
  io.run();
  return std::move(*out);
}

// Overload for operations with no result: there is nothing to store, so it spawns directly with
// the same rethrowing handler.
inline void run(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Binary mode returns the bytes exactly as stored; nullopt means the file is absent or unreadable,
// which lets tests tell a deleted credential from an empty one.
inline std::optional<std::string> file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fingerprint of the machine id and serial below, as sha256sum prints it for
// "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4:0000abcd".
inline constexpr const char* kFingerprint = "d8e8d3f84ce4b01da221e7ffaf64c642e419244d6102a0ff36ceca5b9317c30f";

class AuthScenario : public ::testing::Test {
 protected:
  // Written to the file the registry reads as the machine id; together with FixedSerial's serial
  // it determines kFingerprint.
  static constexpr const char* kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";

  // Members are initialised in declaration order, so tmp_ exists before the ScopedEnv members
  // build paths under it, and backend_ exists before the body reads its URL.
  AuthScenario()
      : programdata_("PROGRAMDATA", (tmp_ / "pd").string()),
        state_("TARVELO_STATE_ROOT", (tmp_ / "state").string()),
        appdata_("APPDATA", (tmp_ / "app").string()),
        localappdata_("LOCALAPPDATA", (tmp_ / "local").string()),
        computer_("COMPUTERNAME", std::string("test-pc")) {
    {
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // make_file_registry is given its path.
      std::ofstream(tmp_ / "machine-id") << kMachineId;
    }
    // Both install calls return the instance they replace, which is kept so the destructor can put
    // it back.
    previous_registry_ = platform::install_registry(platform::make_file_registry(tmp_ / "reg", tmp_ / "machine-id"));
    previous_volumes_ = platform::install_volumes(std::make_shared<FixedSerial>());
    api::ApiSettings settings;
    settings.base_url = backend_.base_url();
    settings.extra_ca_pem = TestBackend::ca_pem();
    settings.request_timeout = std::chrono::milliseconds(3000);
    client_ = api::ApiClient::create(std::move(settings)).value();
    client_->set_on_tokens_refreshed(service::auth::on_tokens_refreshed);
    client_->set_on_session_expired(service::auth::on_session_expired);
    // The lambda captures this, so each call reads now_ as it is at that moment, and a test moves
    // time by assigning now_.
    context_.now = [this] { return now_; };
  }
  // The backend stops before the platform hooks are restored; after this body the members are
  // destroyed in reverse declaration order, so the environment variables are reset before the
  // temporary directory goes.
  ~AuthScenario() override {
    backend_.stop();
    platform::install_registry(previous_registry_);
    platform::install_volumes(previous_volumes_);
  }

  std::filesystem::path cred_file(const std::string& key) const {
    // Each credential key is one file under the creds directory of PROGRAMDATA, with the key name
    // appended to a fixed prefix.
    return tmp_ / "pd" / "tarvelo" / "creds" / ("tarvelo_tarvelo_" + key);
  }
  std::optional<std::string> stored(const std::string& key) const { return file_text(cred_file(key)); }


  TempDir tmp_;
  ScopedEnv programdata_;
  ScopedEnv state_;
  ScopedEnv appdata_;
  ScopedEnv localappdata_;  // the profile service's cache and active selection
  ScopedEnv computer_;
  TestBackend backend_;
  std::shared_ptr<api::ApiClient> client_;
  // A fixed start time makes any expiry comparison against now_ repeatable.
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  service::auth::AuthContext context_;
  std::shared_ptr<platform::Registry> previous_registry_;
  std::shared_ptr<platform::Volumes> previous_volumes_;
};

}  // namespace tarvelo::testing
