// Feeds arbitrary bytes to the record reader and the generic value reader, and checks that what
// reads writes back to text that reads again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace {

using namespace tarvelo;

template <class T>
void read_and_round_trip(std::string_view text) {
  auto v = json::from_text<T>(text);
  if (!v) {
    (void)v.error().to_string();
    return;
  }
  const std::string written = json::to_text(*v);
  auto again = json::from_text<T>(written);
  if (!again || json::to_text(*again) != written) std::abort();
  (void)json::debug_form(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Generic values: parse, write compactly and prettily, read both back.
  if (auto v = json::parse(text)) {
    const std::string compact = json::to_text(*v);
    auto back = json::parse(compact);
    if (!back || !(*back == *v)) std::abort();
    auto pretty = json::parse(json::to_pretty_text(*v));
    if (!pretty || !(*pretty == *v)) std::abort();
  }

  // The backend bodies are repaired to valid UTF-8 first; the probe and version answers are not.
  const std::string repaired = utf8_lossy(text);
  read_and_round_trip<api::GatewayConfigResponse>(repaired);
  read_and_round_trip<api::GatewaysResponse>(repaired);
  read_and_round_trip<api::PlansResponse>(repaired);
  read_and_round_trip<api::ProfilesResponse>(repaired);
  read_and_round_trip<api::RuleSetsResponse>(repaired);
  read_and_round_trip<api::QuotaResponse>(repaired);
  read_and_round_trip<api::OAuthLoginResponse>(repaired);
  read_and_round_trip<api::EmptyResponse>(repaired);
  read_and_round_trip<api::GatewayPingResponse>(text);
  read_and_round_trip<api::VersionInfo>(text);
  (void)api::error_body_message(text);
  (void)api::parse_rules_text(repaired);
  return 0;
}
