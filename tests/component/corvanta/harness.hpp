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

namespace tarvelo::test {

class Runtime {
 public:
  explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Runs `aw` on its own strand and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    // Wrapped in an optional: co_spawn's future needs a default-constructible result.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(
        *boost::asio::co_spawn(boost::asio::make_strand(io_), wrapped(std::move(aw)), boost::asio::use_future).get());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Records log lines. One per process (the log destination outlives every test); `start` clears it
// and sets the filter.
class LogRecorder final : public log::Destination {
 public:
  static LogRecorder& start(std::string_view filter = "tarvelo_corvanta=trace,tarvelo_core=debug") {
    static LogRecorder* recorder = new LogRecorder;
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

// Polls `pred` for up to `limit`.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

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
