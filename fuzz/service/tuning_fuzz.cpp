// The tuning file's reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/tuning.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvelo::service::parse_tuning(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
