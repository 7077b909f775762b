#pragma once
// One accepted lwIP TCP connection as an asynchronous byte stream.
//
// Receiving: lwIP's callbacks push each received segment's bytes into a queue that the reader
// drains; lwIP's receive window reopens only as the reader acknowledges what it has taken, so the
// queue never holds more than one receive window. `read` acknowledges what it copies out at once;
// `read_chunk` hands out whole buffers and leaves the acknowledgement to the caller, who gives it
// once the bytes are delivered onwards.
//
// Sending: the writer copies data into lwIP's send buffer and waits while it is full. Every
// connection's unsent and unacknowledged bytes live in lwIP's one heap, so all connections share a
// send budget well below the heap: past it, a connection may only fill up its guaranteed share,
// and a write that lwIP refuses for want of memory is retried smaller, down to one segment, before
// the writer waits for memory to come free.
//
// A read and a write may wait at the same time; each side has one user at a time (the caller
// serialises its readers and its writers). A waiting read or write ends at once when its task is
// aborted.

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
  // stream, "broken pipe" after the connection failed or was closed here. What it copies is
  // acknowledged to lwIP at once.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> out);
  // Takes what has arrived as one buffer of at most `max` bytes (at least 1), waiting for data; an
  // empty buffer at the peer's end of stream. The bytes are not acknowledged: the receive window
  // stays closed by them until `acknowledge`. `acknowledge_first` bytes taken earlier are
  // acknowledged before anything else (saving a separate call).
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_chunk(
      std::size_t max, std::size_t acknowledge_first = 0);
  // Reopens the receive window by `n` bytes taken with read_chunk.
  void acknowledge(std::size_t n);
  // Writes as much of `data` as lwIP takes now (at most 65,535 bytes), waiting while it has no
  // room; returns the count written.
  boost::asio::awaitable<std::expected<std::size_t, IoError>> write(std::span<const std::uint8_t> data);
  // Writes all of `data`.
  boost::asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data);

  // Non-waiting forms: nullopt means "would wait" (a waiter may then be parked with the wait_*
  // operations below).
  std::optional<std::expected<std::size_t, IoError>> try_read(std::span<std::uint8_t> out);
  std::optional<std::expected<std::vector<std::uint8_t>, IoError>> try_read_chunk(std::size_t max,
                                                                                  std::size_t acknowledge_first = 0);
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
  void acknowledge_locked(std::size_t n);
  friend struct TcpStreamCallbacks;

  SocketAddr remote_;
  SocketAddr local_;
  // Everything below is guarded by the lwIP lock.
  tcp_pcb* pcb_ = nullptr;
  std::deque<std::vector<std::uint8_t>> chunks_;  // an empty chunk marks the peer's FIN
  std::size_t front_offset_ = 0;                  // bytes of the front chunk already taken
  std::size_t unacknowledged_ = 0;                // received bytes not yet given back to the window
  bool errored_ = false;
  bool closed_ = false;           // closed or aborted here
  bool waits_for_budget_ = false;  // parked on the shared send budget
  Waker read_waker_;
  Waker write_waker_;
};

// The send budget shared by all connections (bytes written into lwIP and not yet acknowledged by
// the peers, connections still finishing after their close included).
struct SendBudget {
  std::size_t queued = 0;     // bytes now
  std::size_t limit = 0;      // writes past a connection's guaranteed share stop here
  std::size_t ceiling = 0;    // no write at all goes past this
  std::size_t guarantee = 0;  // per connection, in segments of its MSS
  std::size_t segments = 0;   // lwIP's queue entries now (its pool of segments is shared too)
  std::size_t segment_limit = 0;
  std::size_t segment_ceiling = 0;
};
SendBudget send_budget();

}  // namespace tarvelo::lwip
