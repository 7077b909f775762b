#pragma once
// A small blocking client of the service pipe, for tools and tests: sends frames and reads
// reply frames with a time limit.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvelo::ipc {

class FrameClient {
 public:
  // Connects to the pipe ("\\.\pipe\tarvelo" by default).
  static Result<FrameClient> connect(std::string_view pipe_name);

  FrameClient(FrameClient&& other) noexcept;
  FrameClient& operator=(FrameClient&& other) noexcept;
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient();

  // Writes bytes as they are (no framing).
  Result<void> send_raw(std::string_view bytes);
  // Writes one frame holding `payload`.
  Result<void> send(std::string_view payload);
  // Reads one reply frame. Fails with "connection closed" when the server closed the connection
  // and with "timed out" when no whole frame arrived in time.
  Result<std::string> receive(std::chrono::milliseconds timeout);
  // send() then receive().
  Result<std::string> call(std::string_view payload, std::chrono::milliseconds timeout);
  // Whether the server closes the connection within `timeout` (without sending anything more).
  bool wait_closed(std::chrono::milliseconds timeout);

  int native_handle() const { return fd_; }

 private:
  explicit FrameClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::vector<unsigned char> pending_;
};

}  // namespace tarvelo::ipc
