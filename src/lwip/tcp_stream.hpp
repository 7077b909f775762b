#pragma once
// One accepted lwIP TCP connection as an asynchronous byte stream.
//
// lwIP's callbacks push received data into a queue that the reader drains; lwIP's receive window
// reopens only as the reader takes the data. The writer copies data into lwIP's send buffer and
// waits while it is full. A read and a write may wait at the same time; each side has one user
// at a time (the caller serialises its readers and its writers).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lwip/util.hpp"
#include "lwip/waker.hpp"

struct tcp_pcb;

namespace tarvelo::lwip {

class TcpStream {
 public:
  // Takes over an accepted pcb; called under the lwIP lock (the accept callback).
  static std::shared_ptr<TcpStream> create_locked(tcp_pcb* pcb);
  // Ends the connection with a reset unless it was closed or has failed before.
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  const SocketAddr& remote_addr() const { return remote_; }
  const SocketAddr& local_addr() const { return local_; }

  // Reads what has arrived into `out`, waiting for data: the count copied, 0 at the peer's end of
  // stream, "broken pipe" after the connection failed or was closed here.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> out);
  // Writes as much of `data` as lwIP's send buffer takes now (at most 65,535 bytes), waiting while
  // it has no room; returns the count written.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data);
  // Writes all of `data`.
  boost::asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data);

  // Non-waiting forms: nullopt means "would wait" (a waiter may then be parked with the wait_*
  // operations below).
  std::optional<std::expected<std::size_t, IoError>> try_read(std::span<std::uint8_t> out);
  std::optional<std::expected<std::size_t, IoError>> try_write(std::span<const std::uint8_t> data);

  // Orderly close: whatever was written is still delivered, followed by a FIN; data received and
  // not read is discarded. lwIP finishes the connection on its own (and resets it if the peer keeps
  // sending or stops answering). Waiting readers and writers get "broken pipe". Idempotent.
  void close();
  // Reset: unsent data is discarded and the peer gets a reset. Idempotent.
  void abort();

  bool errored() const;

 private:
  TcpStream() = default;
  void detach_locked();
  friend struct TcpStreamCallbacks;

  SocketAddr remote_;
  SocketAddr local_;
  // Everything below is guarded by the lwIP lock.
  tcp_pcb* pcb_ = nullptr;
  std::deque<std::vector<std::uint8_t>> chunks_;  // an empty chunk marks the peer's FIN
  std::size_t front_offset_ = 0;                  // bytes of the front chunk already read
  bool errored_ = false;
  bool closed_ = false;  // closed or aborted here
  Waker read_waker_;
  Waker write_waker_;
};

}  // namespace tarvelo::lwip
