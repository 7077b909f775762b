#include "service/constants.hpp"

#include "api/client.hpp"

namespace tarvelo::service {

// The same address the backend client uses, setting included.
std::string api_base_url() { return api::ApiSettings::from_environment().base_url; }

}  // namespace tarvelo::service
