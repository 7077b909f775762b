/*
 * Sends a whole buffer over an AsyncStream by repeating partial writes until nothing is left.
 */
#include "core/outbound/async_stream.hpp"

namespace tarvelo::core {

boost::asio::awaitable<IoResult<void>> write_all(AsyncStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await stream.write(data);
    if (!n) co_return std::unexpected(n.error());
    // Without this check, a stream that accepts no bytes would keep the loop spinning forever.
    if (*n == 0) co_return std::unexpected(IoError::of(IoError::Kind::WriteZero));
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace tarvelo::core
