#pragma once
// A connected, bidirectional asynchronous byte stream behind one handle.
//
// One task may read while another writes; two concurrent reads (or two concurrent writes) on the
// same stream are not allowed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/io_error.hpp"

namespace tarvelo::core {

template <class T>
using IoResult = std::expected<T, IoError>;

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // Fills at most `buffer` with the next bytes; 0 means the far end has finished.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Takes a prefix of `data` and returns its length.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<IoResult<void>> flush() = 0;
  // Closes the sending direction.
  virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) = 0;
  virtual bool is_write_vectored() const = 0;
};

// Writes every byte of `data`, repeating `write`; a write that takes nothing is a WriteZero error.
boost::asio::awaitable<IoResult<void>> write_all(AsyncStream& stream, std::span<const std::uint8_t> data);

}  // namespace tarvelo::core
