#pragma once
// A runtime for the component tests and a helper to run one coroutine on it to its end.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "eventually.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::tun::comptest {

class TestRuntime {
 public:
  TestRuntime() {
    rt::RuntimeOptions options;
    options.worker_threads = 3;
    options.shutdown_grace = std::chrono::seconds(2);
    rt_ = rt::Runtime::create(options).value();
  }
  rt::Runtime& operator*() { return *rt_; }
  rt::Runtime* operator->() { return rt_.get(); }

  void run(boost::asio::awaitable<void> aw) { rt_->block_on(std::move(aw)); }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*rt_->block_on(wrapped(std::move(aw))));
  }

 private:
  std::unique_ptr<rt::Runtime> rt_;
};

using tarvelo::testing::eventually;

}  // namespace tarvelo::tun::comptest
