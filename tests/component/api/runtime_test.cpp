// The client driven from the service's runtime: from tasks, through the synchronous bridge the
// command dispatcher uses, and under the runtime's time-out (which abandons the request).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api_test/api_test_support.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace tarvelo::api {
namespace {

using testing::Reply;
using testing::TestBackend;

std::expected<std::string, std::string> read_name(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("name")) return std::unexpected(std::string("bad"));
  return doc["name"].get<std::string>();
}

TEST(ClientOnRuntime, TasksBridgedCallersAndTimeOuts) {
  TestBackend backend;
  auto client = testing::client_for(backend);
  client->set_credentials("key-123456789", "fp");
  backend.on("GET", "/api/v1/name", Reply::json(200, R"({"name":"n"})").after(std::chrono::milliseconds(20)));
  backend.on("GET", "/api/v1/stall", Reply::stall());
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2}).value();

  // More bridged callers than workers, each blocking its worker in run_async as the dispatcher does.
  const int answered = runtime->block_on([client]() -> rt::Task<int> {
    std::vector<rt::JoinHandle<bool>> handles;
    for (int i = 0; i < 6; ++i) {
      handles.push_back(rt::spawn([client]() -> rt::Task<bool> {
        auto r = rt::run_async(client->get<std::string>("name", read_name));
        co_return r.has_value() && *r == "n";
      }));
    }
    int n = 0;
    for (auto& h : handles) n += (co_await h.join()).value_or(false) ? 1 : 0;
    co_return n;
  });
  EXPECT_EQ(answered, 6);

  // The runtime's time-out cancels the awaiting request, which then leaves the transfer at once.
  const bool elapsed = runtime->block_on([client]() -> rt::Task<bool> {
    auto r = co_await rt::timeout(std::chrono::milliseconds(100), client->get<std::string>("stall", read_name));
    co_return !r.has_value();
  });
  EXPECT_TRUE(elapsed);
}

}  // namespace
}  // namespace tarvelo::api
