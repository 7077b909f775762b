#include "service/ruleset_profile_wiring.hpp"

#include <memory>
#include <string>

#include "common/log.hpp"
#include "service/dispatcher.hpp"
#include "service/ipc_handler.hpp"
#include "service/neighbours.hpp"
#include "service/profiles/ruleset_profile.hpp"

namespace tarvelo::service {

namespace {

// One body for every profile command: the handler's profile service answers it. The handler is
// held by the body's own parameter for as long as the body runs.
boost::asio::awaitable<ipc::IpcEvent> profile_body(std::shared_ptr<IpcHandler> handler, ipc::IpcCommand command) {
  if (!handler->profiles) co_return unavailable_event(command.wire_name());
  co_return co_await handler->profiles->handle(std::move(command));
}

}  // namespace

void install_profile_service(Neighbours& neighbours, CommandBodies& bodies) {
  neighbours.make_profiles = [](std::shared_ptr<api::ApiClient> api) -> std::shared_ptr<RuleSetProfileManager> {
    auto files = RuleSetFileManager::create();
    if (!files) {
      // Only a libcurl that cannot start gets here; the profile commands then answer with their
      // failure codes.
      TLOG_ERROR("tarvelo_service::ruleset_file_manager", files.error().message());
      return nullptr;
    }
    return std::make_shared<RuleSetProfileManager>(std::move(api), std::move(*files));
  };
  for (auto name : RuleSetProfileManager::command_names()) bodies.set(name, &profile_body);
}

}  // namespace tarvelo::service
