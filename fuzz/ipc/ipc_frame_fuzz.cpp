// Feeds arbitrary bytes through the frame decoder the way a connection does: frames are taken off
// the front until more data is needed or a payload is refused; each payload must be re-encodable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ipc/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  for (;;) {
    const auto r = tarvelo::ipc::decode_ipc_frame(rest);
    const auto* frame = std::get_if<tarvelo::ipc::DecodedFrame>(&r);
    if (frame == nullptr) break;
    if (frame->consumed > rest.size() || frame->consumed != frame->payload.size() + 4) std::abort();
    const auto encoded = tarvelo::ipc::encode_ipc_frame(frame->payload);
    if (!encoded) std::abort();
    const std::string& again = *encoded;
    if (again.size() != frame->consumed || again.compare(0, again.size(), reinterpret_cast<const char*>(rest.data()), frame->consumed) != 0) {
      std::abort();
    }
    rest = rest.subspan(frame->consumed);
  }
  return 0;
}
