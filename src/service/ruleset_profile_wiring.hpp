#pragma once
// What the profile service gives the host: its construction for IpcHandler::start and the command
// bodies of the profile commands ("get_profiles" ... "activate_template", and
// "generate_console_link").

#include <memory>

#include "common/error.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

class CommandBodies;
class RuleSetProfileManager;

// RuleSetFileManager::new, then RuleSetProfileManager::new with `api` and the file cache. Fails
// when the file cache cannot build its HTTP client.
Result<std::shared_ptr<RuleSetProfileManager>> make_profile_service(std::shared_ptr<api::ApiClient> api);

// One body per command of RuleSetProfileManager::command_names(): the handler's profile service
// answers it.
void register_profile_bodies(CommandBodies& bodies);

}  // namespace tarvelo::service
