#pragma once
// The Corvanta stream after the handshake: what the caller writes is sealed into frames, what
// arrives is opened and handed out as plain bytes.
//
// Memory: the buffers exist only while bytes pass. The receive buffer and a frame's leftover
// plaintext are released whenever the socket has nothing more to read (a read then waits for the
// socket without any buffer), and the sealed frame's buffer once it is written, so an idle
// connection holds none of them.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/outbound/async_stream.hpp"
#include "corvanta/frame.hpp"

namespace tarvelo::corvanta {

class EncryptedStream final : public core::AsyncStream {
 public:
  static constexpr std::size_t kSocketReadSize = 262144;
  // Room for one socket read behind the start of a frame that has not fully arrived.
  static constexpr std::size_t kReceiveCapacity = kSocketReadSize + kFrameLengthPrefix + kMaxFrameCiphertext;

  // Both sides start from `cipher`'s key with their counters at 0.
  EncryptedStream(boost::asio::ip::tcp::socket socket, const SessionCipher& cipher);
  ~EncryptedStream() override;
  EncryptedStream(EncryptedStream&&) noexcept = default;

  // Whether the receive and send buffers are allocated (tests).
  bool holds_buffers() const { return receive_ != nullptr || pending_ != nullptr || send_ != nullptr; }
  EncryptedStream& operator=(EncryptedStream&&) = delete;

  // Plaintext of at most one frame per call. 0 at the end of the stream: the peer closed the
  // connection, or sent a frame with an empty plaintext (a gateway may end a flow that way; reads
  // after it go on with the next frame). A peer that closes in the middle of a frame is an
  // UnexpectedEof error, not an end.
  boost::asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  // Seals up to 65,519 bytes into one frame and completes once the whole frame is in the socket.
  // A frame left queued by a failed or abandoned call is finished first, and that call reports the
  // queued frame's plaintext length without taking any of `data`.
  boost::asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<core::IoResult<void>> flush() override;
  boost::asio::awaitable<core::IoResult<void>> shutdown() override;
  boost::asio::awaitable<core::IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> slices) override;
  bool is_write_vectored() const override { return false; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;

  // Buffers are never zero-filled: each byte handed on was written first.
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  // Nothing left to read for now: lets go of the reading side's buffers.
  void release_read_buffers();

  // Reading side.
  SessionCipher read_cipher_;
  bool nonblocking_ = false;  // the socket reads without waiting (else every read is asynchronous)
  Buffer receive_;  // kReceiveCapacity bytes; undecoded bytes live in [receive_start_, receive_end_)
  std::array<std::uint8_t, kFrameLengthPrefix> head_{};  // what a read between frames waits for
  std::size_t receive_start_ = 0;
  std::size_t receive_end_ = 0;
  Buffer pending_;  // a frame's plaintext that did not fit the caller's buffer, allocated when needed
  std::size_t pending_pos_ = 0;  // handed out so far
  std::size_t pending_len_ = 0;

  // Writing side.
  SessionCipher write_cipher_;
  Buffer send_;  // at most one sealed frame, while it is being written
  std::size_t send_pos_ = 0;  // written so far
  std::size_t send_len_ = 0;
};

}  // namespace tarvelo::corvanta
