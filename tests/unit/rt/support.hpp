#pragma once
// Shared helpers of the runtime's tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace tarvelo::rt::testing {

using namespace std::chrono_literals;

// Generous bound for anything that should happen "soon": tests never assert speed, they only
// fail instead of hanging when something never happens.
inline constexpr auto kPatience = 20s;

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  RuntimeOptions options;
  options.worker_threads = workers;
  auto runtime = Runtime::create(options);
  if (!runtime) throw std::runtime_error(runtime.error().message());
  return std::move(*runtime);
}

// Polls `condition` from a task until it holds or kPatience passes.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> condition) {
  auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

// Sets a flag when destroyed: shows that a task's frame was unwound.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  DropFlag(const DropFlag&) = delete;
  DropFlag& operator=(const DropFlag&) = delete;
  ~DropFlag() { flag_->store(true); }
  std::shared_ptr<std::atomic<bool>> flag_;
};

class RtTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime_ = make_runtime();

  template <class F>
  auto run(F f) {
    return runtime_->block_on(std::move(f));
  }
};

}  // namespace tarvelo::rt::testing
