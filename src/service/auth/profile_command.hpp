#pragma once
// The command body of the profile query: the account as the backend's profile gives it, with the
// login state the device itself holds.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ipc/records_event.hpp"

namespace tarvelo::api {
class ApiClient;
}

namespace tarvelo::service {

// "get_profile": "profile_info" (e-mail and temporariness follow the device's own login flag), or
// "error" PROFILE_FAILED.
boost::asio::awaitable<ipc::IpcEvent> handle_get_profile(std::shared_ptr<api::ApiClient> client);

}  // namespace tarvelo::service
