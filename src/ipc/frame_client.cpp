/*
 * Implements the blocking pipe client. `connect` wraps a descriptor from the platform layer, and
 * `send` frames a payload and writes all of it. `receive` pulls frames out of the byte buffer
 * `pending_`, reading from the socket only while no whole frame is buffered. Bytes past one frame
 * stay in `pending_` for the next `receive`, so replies come back in order even when several
 * arrive in one read. `call` and `wait_closed` are built on `send` and `receive`. A moved-from
 * client holds descriptor -1 and closes nothing.
 */
#include "ipc/frame_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ipc/frame.hpp"
#include "platform/pipe.hpp"

namespace tarvelo::ipc {

Result<FrameClient> FrameClient::connect(std::string_view pipe_name) {
  auto fd = platform::connect_pipe(pipe_name);
  if (!fd) return std::unexpected(fd.error());
  return FrameClient(*fd);
}

// `exchange` leaves -1 in the source, so only one object's destructor closes the descriptor; the
// buffered bytes move along with it.
FrameClient::FrameClient(FrameClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

FrameClient& FrameClient::operator=(FrameClient&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed first, since nothing refers to it once the assignment
    // replaces it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

FrameClient::~FrameClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FrameClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // `send` may write fewer bytes than asked; the loop drops what was written and retries the
    // rest. `MSG_NOSIGNAL` makes a vanished peer produce an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write to pipe: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FrameClient::send(std::string_view payload) {
  auto frame = encode_ipc_frame(payload);
  if (!frame) return std::unexpected(frame.error());
  return send_raw(*frame);
}

Result<std::string> FrameClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Frames already buffered by an earlier read are returned before the socket is touched again.
    const auto decoded = decode_ipc_frame(std::span<const std::uint8_t>(pending_.data(), pending_.size()));
    if (const auto* frame = std::get_if<DecodedFrame>(&decoded)) {
      // The payload is copied out first because it views `pending_`, which the erase below shifts.
      std::string payload(frame->payload);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
      return payload;
    }
    if (const auto* bad = std::get_if<InvalidFrame>(&decoded)) return std::unexpected(Error("decode frame", bad->error));

    // Every pass measures against the same deadline, so interrupted polls and partial frames never
    // stretch the total. With a 500 ms limit and 300 ms already spent, poll gets 200.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out");
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return fail("poll: {}", std::strerror(errno));
    // A poll timeout or EINTR loops back, where the deadline check ends the wait.
    if (r <= 0) continue;
    unsigned char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // `recv` returns 0 when the peer has shut the connection down in order.
    if (n == 0) return fail("connection closed");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return fail("connection closed");
      return fail("read from pipe: {}", std::strerror(errno));
    }
    pending_.insert(pending_.end(), chunk, chunk + n);
  }
}

Result<std::string> FrameClient::call(std::string_view payload, std::chrono::milliseconds timeout) {
  if (auto sent = send(payload); !sent) return std::unexpected(sent.error());
  return receive(timeout);
}

bool FrameClient::wait_closed(std::chrono::milliseconds timeout) {
  auto r = receive(timeout);
  // Depends on the exact message text. A frame that arrives, a timeout or any other error all
  // count as not closed.
  return !r && r.error().message() == "connection closed";
}

}  // namespace tarvelo::ipc
