#include "service/ruleset_profile_wiring.hpp"

#include <memory>
#include <string>

#include "service/dispatcher.hpp"
#include "service/ipc_handler.hpp"
#include "service/profiles/ruleset_profile.hpp"

namespace tarvelo::service {

namespace {

// One body for every profile command: the handler's profile service answers it. The handler is
// held by the body's own parameter for as long as the body runs.
boost::asio::awaitable<ipc::IpcEvent> profile_body(std::shared_ptr<IpcHandler> handler, ipc::IpcCommand command) {
  co_return co_await handler->profiles->handle(std::move(command));
}

}  // namespace

Result<std::shared_ptr<RuleSetProfileManager>> make_profile_service(std::shared_ptr<api::ApiClient> api) {
  auto files = RuleSetFileManager::create();
  if (!files) return std::unexpected(files.error().context("cannot create the rule-set file cache"));
  return std::make_shared<RuleSetProfileManager>(std::move(api), std::move(*files));
}

void register_profile_bodies(CommandBodies& bodies) {
  for (auto name : RuleSetProfileManager::command_names()) bodies.set(name, &profile_body);
}

}  // namespace tarvelo::service
