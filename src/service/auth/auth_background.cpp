#include "service/auth/auth_background.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "rt/time.hpp"

namespace tarvelo::service {

namespace {

// The target is chosen at run time, so the lines go through the filter directly.
void log_line(log::Level level, std::string_view target, const std::function<std::string()>& message) {
  if (log::enabled(level, target)) log::emit(level, target, message());
}

}  // namespace

boost::asio::awaitable<void> background_registration_loop(std::shared_ptr<api::ApiClient> client,
                                                          std::string log_target,
                                                          BackgroundRegistrationOptions options) {
  const std::string target = std::move(log_target);
  for (std::uint32_t attempt = 1;; ++attempt) {
    co_await rt::sleep(options.wait);

    log_line(log::Level::Info, target, [&] { return fmt::format("Background registration retry #{}", attempt); });
    auto result = co_await auth::ensure_registered_checked(client, options.context);
    std::string failure;
    if (!result) {
      failure = result.error().to_string();
    } else if (result->kind == auth::Validation::Kind::Unconfirmed) {
      // The stored key may be the very one the backend rejected at start-up; only an answer from
      // the backend ends the retries.
      failure = result->detail;
    } else {
      log_line(log::Level::Info, target,
               [&] { return fmt::format("Background registration succeeded on attempt #{}", attempt); });
      co_return;
    }
    log_line(log::Level::Warn, target,
             [&] { return fmt::format("Background registration retry #{} failed: {}", attempt, failure); });
    if (attempt >= options.attempts) {
      log_line(log::Level::Error, target,
               [&] { return fmt::format("Giving up background registration after {} attempts", attempt); });
      co_return;
    }
  }
}

}  // namespace tarvelo::service
