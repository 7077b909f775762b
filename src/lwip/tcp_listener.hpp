#pragma once
// The one listening pcb to which the changed lwIP input hands every new TCP connection, whatever
// its destination; each completed connection is queued as a TcpStream.

#include <deque>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lwip/tcp_stream.hpp"
#include "lwip/util.hpp"
#include "lwip/waker.hpp"

struct tcp_pcb;

namespace tarvelo::lwip {

class TcpListener {
 public:
  struct Accepted {
    std::shared_ptr<TcpStream> stream;
    SocketAddr remote;
    SocketAddr local;  // the accepted SYN's destination
  };

  static std::expected<std::shared_ptr<TcpListener>, LwipError> create();
  // Closes the listening pcb (if not closed yet) and resets the connections still queued.
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next accepted connection, without waiting.
  std::optional<Accepted> try_accept();
  // The next accepted connection, waiting for one; nullopt once the listener is closed.
  boost::asio::awaitable<std::optional<Accepted>> accept();
  // Stops listening: the pcb is closed, queued connections are reset, a waiting accept() ends with
  // nullopt. Idempotent.
  void close();

  std::size_t queued() const;

 private:
  TcpListener() = default;
  friend struct TcpListenerCallbacks;

  // Guarded by the lwIP lock.
  tcp_pcb* pcb_ = nullptr;
  bool closed_ = false;
  std::deque<std::shared_ptr<TcpStream>> queue_;
  Waker waker_;
};

}  // namespace tarvelo::lwip
