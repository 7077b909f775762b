#pragma once
// The lock around every flow that changes the device's credentials (start-up and background
// authentication, registration, one-time-code and OAuth sign-in, logout), so that no two of them
// overwrite each other's results. First come, first served; waiting suspends the coroutine.

#include "rt/sync.hpp"

namespace tarvelo::service::auth {

// The process's one credential-flow lock.
rt::Mutex<>& credential_flow_lock();

}  // namespace tarvelo::service::auth
