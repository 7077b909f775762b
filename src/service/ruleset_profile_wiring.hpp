#pragma once
// Plugs the profile service into the IPC front end: the construction of the rule-set file cache
// and the profile service for `IpcHandler::start`, and the command bodies of the profile commands
// ("get_profiles" ... "activate_template", and "generate_console_link").

namespace tarvelo::service {

struct Neighbours;
class CommandBodies;

// Sets `neighbours.make_profiles` (RuleSetFileManager::new, then RuleSetProfileManager::new with
// the handler's client) and registers one body per command of
// RuleSetProfileManager::command_names() in `bodies`. Call before the run bodies start.
void install_profile_service(Neighbours& neighbours, CommandBodies& bodies);

}  // namespace tarvelo::service
