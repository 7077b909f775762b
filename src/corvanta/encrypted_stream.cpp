/*
 * Wraps a connected TCP socket in framed encryption. read gathers socket bytes in receive_ and
 * decodes whole frames with read_cipher_. A frame's plaintext goes straight into the caller's
 * buffer when it fits, and otherwise into pending_, which later calls drain. write seals at most
 * kMaxFramePlaintext bytes into one frame in send_ and sends it, trying a non-blocking write
 * first. The buffers are allocated on demand and released between frames, and pending_ is wiped
 * before it is freed. If a write fails partway, the rest of its frame stays in send_ for the next
 * write call to finish.
 */
#include "corvanta/encrypted_stream.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvelo::corvanta {

namespace asio = boost::asio;
using core::IoError;
using core::IoResult;

// Non-blocking mode enables the synchronous fast paths in read and write. If it cannot be set,
// nonblocking_ stays false and every socket operation is asynchronous.
EncryptedStream::EncryptedStream(asio::ip::tcp::socket socket, const SessionCipher& cipher)
    : socket_(std::move(socket)), read_cipher_(cipher.restarted()), write_cipher_(cipher.restarted()) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  nonblocking_ = !ec;
}

EncryptedStream::~EncryptedStream() {
  if (pending_) secure_wipe(pending_.get(), kMaxFramePlaintext);
}

// read calls this only with no undecoded bytes and nothing left in pending_, so no data is lost.
void EncryptedStream::release_read_buffers() {
  receive_.reset();
  receive_start_ = receive_end_ = 0;
  if (pending_) {
    secure_wipe(pending_.get(), kMaxFramePlaintext);
    pending_.reset();
  }
  pending_pos_ = pending_len_ = 0;
}

asio::awaitable<IoResult<std::size_t>> EncryptedStream::read(std::span<std::uint8_t> buffer) {
  while (true) {
    // Leftover plaintext is served before any decoding. For example, a 1000-byte frame read with a
    // 300-byte buffer returns 300, 300, 300 and then 100.
    if (pending_pos_ < pending_len_) {
      const std::size_t n = std::min(buffer.size(), pending_len_ - pending_pos_);
      std::memcpy(buffer.data(), pending_.get() + pending_pos_, n);
      pending_pos_ += n;
      if (pending_pos_ == pending_len_) pending_pos_ = pending_len_ = 0;
      co_return n;
    }
    // An empty caller buffer returns 0 without touching the socket.
    if (buffer.empty()) co_return std::size_t{0};

    const std::span<const std::uint8_t> undecoded(receive_.get() + receive_start_, receive_end_ - receive_start_);
    // Having no size means the frame header is not complete yet, so control falls through to read
    // more bytes.
    if (const auto size = next_frame_plaintext_size(undecoded)) {
      // A frame whose plaintext fits the caller's buffer is opened straight into it.
      const bool direct = *size <= buffer.size();
      if (!direct && !pending_) pending_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFramePlaintext);
      const std::span<std::uint8_t> into = direct ? buffer : std::span(pending_.get(), kMaxFramePlaintext);
      // A status other than Error or Frame means more bytes are needed, and it also falls through
      // to the socket read.
      const FrameDecode decoded = decode_frame(undecoded, read_cipher_, into);
      if (decoded.status == FrameDecode::Status::Error) co_return std::unexpected(decoded.error);
      if (decoded.status == FrameDecode::Status::Frame) {
        receive_start_ += decoded.consumed;
        // Resetting both offsets once everything is consumed lets the next socket read start at
        // the head of the buffer.
        if (receive_start_ == receive_end_) receive_start_ = receive_end_ = 0;
        // An empty plaintext is the end of the stream.
        if (direct || decoded.plaintext_size == 0) co_return decoded.plaintext_size;
        pending_pos_ = 0;
        pending_len_ = decoded.plaintext_size;
        continue;
      }
    }

    // More bytes needed: make room behind the undecoded bytes and read once from the socket.
    if (receive_start_ > 0) {
      // Moves the partial frame to the front so that the read appends directly after it.
      std::memmove(receive_.get(), receive_.get() + receive_start_, receive_end_ - receive_start_);
      receive_end_ -= receive_start_;
      receive_start_ = 0;
    }
    const std::size_t have = receive_end_;
    if (!receive_) receive_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveCapacity);
    const auto room = asio::buffer(receive_.get() + have, kSocketReadSize);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (nonblocking_) {
      // Bytes already there are taken at once, without a hand-over to another thread.
      n = socket_.read_some(room, ec);
      // Nothing was ready: while in the middle of a frame, the read waits with the buffer kept.
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (have > 0) {
          std::tie(ec, n) = co_await socket_.async_read_some(room, asio::as_tuple(asio::use_awaitable));
        } else {
          // Between frames: wait for the next one's first bytes without holding any buffer.
          release_read_buffers();
          std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(head_), asio::as_tuple(asio::use_awaitable));
          if (n > 0) {
            receive_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveCapacity);
            std::memcpy(receive_.get(), head_.data(), n);
          }
        }
      }
    } else {
      std::tie(ec, n) = co_await socket_.async_read_some(room, asio::as_tuple(asio::use_awaitable));
    }
    receive_end_ = have + n;
    // End of stream with part of a frame buffered is an error; at a frame boundary it is a clean
    // 0.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (have > 0) {
        co_return std::unexpected(
            IoError::custom(IoError::Kind::UnexpectedEof, "connection closed in the middle of a frame"));
      }
      co_return std::size_t{0};
    }
    if (ec) co_return std::unexpected(IoError::os(ec));
  }
}

// If an earlier frame is still unsent, this call only finishes that frame. It returns the earlier
// frame's plaintext length, send_len_ minus kFrameOverhead, not anything from data.
asio::awaitable<IoResult<std::size_t>> EncryptedStream::write(std::span<const std::uint8_t> data) {
  if (send_pos_ < send_len_) {
    // Finish the frame an earlier call sealed; nothing of `data` is taken by this call.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(send_.get() + send_pos_, send_len_ - send_pos_),
                                              asio::as_tuple(asio::use_awaitable));
    send_pos_ += n;
    if (ec) co_return std::unexpected(IoError::os(ec));
    const std::size_t taken = send_len_ - kFrameOverhead;
    send_pos_ = send_len_ = 0;
    send_.reset();
    co_return taken;
  }

  // Input longer than kMaxFramePlaintext is cut to one frame, and the shorter count is returned,
  // so a caller must loop to send the rest.
  const std::size_t n = std::min(data.size(), kMaxFramePlaintext);
  if (!send_) send_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFramePlaintext + kFrameOverhead);
  send_pos_ = send_len_ = 0;
  auto sealed = write_cipher_.seal_frame(data.first(n), std::span(send_.get(), kMaxFramePlaintext + kFrameOverhead));
  if (!sealed) {
    co_return std::unexpected(
        IoError::custom(IoError::Kind::InvalidData, "Encryption error: " + sealed.error().to_string()));
  }
  send_len_ = *sealed;
  boost::system::error_code ec;
  if (nonblocking_) {
    // What the socket takes at once needs no hand-over; the rest is written asynchronously.
    send_pos_ = socket_.write_some(asio::buffer(send_.get(), send_len_), ec);
    // Would-block counts as zero bytes written, and the whole frame goes to the async path below.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    if (ec) co_return std::unexpected(IoError::os(ec));
  }
  if (send_pos_ < send_len_) {
    std::size_t written = 0;
    std::tie(ec, written) = co_await asio::async_write(
        socket_, asio::buffer(send_.get() + send_pos_, send_len_ - send_pos_), asio::as_tuple(asio::use_awaitable));
    send_pos_ += written;
    if (ec) co_return std::unexpected(IoError::os(ec));
  }
  // The send buffer is freed after every complete frame, so an idle stream holds no send buffer.
  send_pos_ = send_len_ = 0;
  send_.reset();
  co_return n;
}

// A no-op: write returns successfully only after its whole frame has been written, so nothing is
// buffered.
asio::awaitable<IoResult<void>> EncryptedStream::flush() { co_return IoResult<void>{}; }

// Only half-closes the TCP send side; no frame is written.
asio::awaitable<IoResult<void>> EncryptedStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(IoError::os(ec));
  co_return IoResult<void>{};
}

// Writes only the first non-empty slice, and at most one frame of it, returning that count. If
// every slice is empty, an empty span is written, which seals a frame with no plaintext; read
// treats such a frame as the end of the stream.
asio::awaitable<IoResult<std::size_t>> EncryptedStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> slices) {
  for (const auto& s : slices)
    if (!s.empty()) co_return co_await write(s);
  co_return co_await write(std::span<const std::uint8_t>{});
}

}  // namespace tarvelo::corvanta
