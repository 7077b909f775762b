#pragma once
// Helpers for tests of the backend client: running a coroutine to completion, capturing log lines,
// a client aimed at a local test backend.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api/client.hpp"
#include "common/log.hpp"
#include "test_backend/test_backend.hpp"

namespace tarvelo::testing {

// Runs one coroutine on a fresh io_context and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

// Collects log lines as "LEVEL target: message".
class LogCapture : public log::Destination {
 public:
  explicit LogCapture(std::string_view filter = "debug") { log::install(log::Filter::parse(filter), this); }
  ~LogCapture() override { log::install(log::Filter::parse("off"), nullptr); }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field>) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", log::level_name(level), target, message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool any_contains(std::string_view part) const {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline api::ApiSettings settings_for(const TestBackend& backend) {
  api::ApiSettings s;
  s.base_url = backend.base_url();
  s.public_ip_url = backend.origin() + "/ip";
  s.extra_ca_pem = TestBackend::ca_pem();
  return s;
}

inline std::shared_ptr<api::ApiClient> client_for(const TestBackend&, api::ApiSettings s) {
  auto client = api::ApiClient::create(std::move(s));
  if (!client) throw std::runtime_error(client.error().report());
  return std::move(*client);
}

inline std::shared_ptr<api::ApiClient> client_for(const TestBackend& backend) {
  return client_for(backend, settings_for(backend));
}

}  // namespace tarvelo::testing
