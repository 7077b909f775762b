#include "service/constants.hpp"

#include "platform/environment.hpp"

namespace tarvelo::service {

std::string api_base_url() {
  if (auto url = platform::env_var("TARVELO_API_BASE_URL"); url && !url->empty()) return *url;
  return "https://api.tarvelo.invalid/api/v1/";
}

}  // namespace tarvelo::service
