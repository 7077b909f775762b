#pragma once
// Shared pieces of the Corvanta component tests: a runtime on background threads, a log recorder
// and a few byte helpers.

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <openssl/sha.h>

#include "common/log.hpp"
#include "eventually.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::test {

// The service's runtime on a few workers; `run` blocks the test thread until a coroutine is done.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 4) {
    rt::RuntimeOptions options;
    options.worker_threads = threads;
    options.shutdown_grace = std::chrono::milliseconds(2000);
    rt_ = rt::Runtime::create(options).value();
  }
  boost::asio::any_io_executor executor() { return rt_->executor(); }
  boost::asio::io_context& io() { return rt_->context(); }
  rt::Runtime& runtime() { return *rt_; }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    // Wrapped in an optional: the bridge wants a default-constructible result.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*rt_->block_on(wrapped(std::move(aw))));
  }

 private:
  std::unique_ptr<rt::Runtime> rt_;
};

// Records log lines. One per process (the log destination outlives every test); `start` clears it
// and sets the filter.
class LogRecorder final : public log::Destination {
 public:
  static LogRecorder& start(std::string_view filter = "tarvelo_corvanta=trace,tarvelo_core=debug") {
    static LogRecorder* recorder = new LogRecorder;
    log::restart_limits();  // earlier tests' lines count against no budget of this one's
    {
      std::lock_guard g(recorder->mutex_);
      recorder->lines_.clear();
    }
    log::install(log::Filter::parse(filter), recorder);
    return *recorder;
  }
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field>) override {
    std::lock_guard g(mutex_);
    lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard g(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using tarvelo::testing::eventually;

inline std::string sha256(std::span<const std::uint8_t> data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace tarvelo::test
