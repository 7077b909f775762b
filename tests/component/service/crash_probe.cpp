// A program that sets up the service's logging and crash handling the way the entry does, then
// overflows the stack of one kind of thread (argv[1]: "main", "worker", "pinned", "blocking",
// "thread"), or lets an exception escape on it ("throw"). Its crash record is what the test reads.

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/thread.hpp"
#include "rt/runtime.hpp"
#include "service/logging.hpp"

namespace {

volatile bool g_forever = true;

// Recursion the optimiser cannot fold away (nor prove endless).
__attribute__((noinline)) int overflow(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (!g_forever) return pad[0];
  return overflow(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvelo;
  if (!service::init_logging()) return 2;
  service::install_panic_hook();
  const std::string_view where = argc > 1 ? argv[1] : "main";
  if (where == "main") return overflow(0);
  if (where == "thread") {
    start_thread("probe", [] { overflow(0); }).join();
    return 0;
  }
  auto runtime = rt::Runtime::create({.worker_threads = 1}).value();
  if (where == "worker") runtime->block_on([]() -> boost::asio::awaitable<int> { co_return overflow(0); });
  if (where == "pinned") {
    runtime->block_on([]() -> boost::asio::awaitable<void> {
      auto t = rt::spawn_pinned(rt::pinned_executor(), []() -> boost::asio::awaitable<int> { co_return overflow(0); });
      (void)co_await t.join();
    });
  }
  if (where == "blocking") {
    runtime->block_on([]() -> boost::asio::awaitable<int> { co_return co_await rt::spawn_blocking([] { return overflow(0); }); });
  }
  if (where == "throw") {
    start_thread("probe", [] { throw std::runtime_error("escaped"); }).join();
  }
  return 0;
}
