// Arbitrary bytes as the message and the fields of a log line, as a value from outside may be:
// whatever they hold, the line is one line of text (one line feed, at its end), carries no control
// character and no byte that is not UTF-8, and its length is bounded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace {

using tarvelo::log::Level;

// The length of the valid UTF-8 sequence at `s[i]`, or 0; C1 code points count as invalid here.
std::size_t printable_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0x20 && b < 0x7f) return 1;
  std::size_t n = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b == 0xc2 && b1 < 0xa0) return 0;  // C1
  if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f) || (b == 0xf0 && b1 < 0x90) || (b == 0xf4 && b1 > 0x8f)) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

void check(const std::string& line, std::size_t bound) {
  if (line.empty() || line.back() != '\n' || line.size() > bound) __builtin_trap();
  const std::string_view body(line.data(), line.size() - 1);
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t n = printable_sequence(body, i);
    if (n == 0) __builtin_trap();
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view message = bytes.substr(0, bytes.size() / 2);
  const std::string_view field = bytes.substr(bytes.size() / 2);
  namespace log = tarvelo::log;
  const auto t = std::chrono::system_clock::time_point{};
  const auto line = log::format_line(t, Level::Warn, "tarvelo_tun::inbound", message,
                                     {log::kv("name", field), log::display("raw", field)}, false);
  // Every byte may become at most "\u{xx}" (6 bytes) before the cuts.
  check(line, 64 + 3 * (6 * size + 64));
  const auto cut = log::format_line(t, Level::Info, "x", log::cut(message, 16), {}, false);
  check(cut, 64 + 6 * 16 + 64);
  return 0;
}
