#pragma once
// The account-information commands answered through the backend client: plans, subscription,
// public IP and the update check.

namespace tarvelo::service {

class CommandBodies;

void register_account_bodies(CommandBodies& bodies);

}  // namespace tarvelo::service
