// The user's UUID from a gateway configuration, in any of its text forms, on arbitrary text: a
// UUID that reads gives the same bytes again from its canonical text, and a description of a
// failure stays one line of text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "service/vpn/corvanta_uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uuid = tarvelo::service::parse_uuid_text(text);
  if (uuid) {
    auto again = tarvelo::service::parse_uuid_text(tarvelo::corvanta::uuid_text(*uuid));
    if (!again || *again != *uuid) std::abort();
  } else if (uuid.error().empty() || uuid.error().find('\n') != std::string::npos ||
             !tarvelo::is_valid_utf8(uuid.error())) {
    std::abort();
  }
  return 0;
}
