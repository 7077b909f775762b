#pragma once
// Commands to the service over its pipe, for the system tests of the road: one connection, opened
// at the first call and again after a failure; a failure is a test failure and gives a null reply.
// For test programs that link tarvelo_ipc, nlohmann_json and GoogleTest.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/frame_client.hpp"

namespace tarvelo::testing {

class PipeCalls {
 public:
  nlohmann::json call(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!connection_) {
      auto c = ipc::FrameClient::connect("\\\\.\\pipe\\tarvelo");
      if (!c) {
        ADD_FAILURE() << "no pipe: " << c.error().message();
        return nlohmann::json();
      }
      connection_.emplace(std::move(*c));
    }
    auto reply = connection_->call(command, timeout);
    if (!reply) {
      connection_.reset();
      ADD_FAILURE() << command << ": " << reply.error().message();
      return nlohmann::json();
    }
    return nlohmann::json::parse(*reply, nullptr, false);
  }
  // Closes the connection (the next call opens a new one).
  void reset() { connection_.reset(); }

 private:
  std::optional<ipc::FrameClient> connection_;
};

}  // namespace tarvelo::testing
