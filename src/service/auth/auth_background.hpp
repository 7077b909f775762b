#pragma once
// The background registration retry, started by a start-up body when its start-up
// authentication failed: every 30 seconds the whole start-up authentication runs again, until an
// attempt succeeds or the tenth has failed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "service/auth/auth.hpp"

namespace tarvelo::service {

struct BackgroundRegistrationOptions {
  std::chrono::milliseconds wait{30000};  // before each attempt, the first included
  std::uint32_t attempts = 10;
  auth::AuthContext context;
};

// Runs detached on the service's runtime. `log_target` is "tarvelo_service" (console mode) or
// "tarvelo_service::service" (service mode). An attempt whose stored key could not be checked
// (backend unreachable or failing) does not count as a success here: it is retried like a failed
// registration.
boost::asio::awaitable<void> background_registration_loop(std::shared_ptr<api::ApiClient> client,
                                                          std::string log_target,
                                                          BackgroundRegistrationOptions options = {});

}  // namespace tarvelo::service
