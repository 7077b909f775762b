#pragma once
// The catch-all UDP pcb: every datagram that reaches lwIP, with its source and destination.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lwip/util.hpp"

struct udp_pcb;

namespace tarvelo::lwip {

struct UdpDatagram {
  std::vector<std::uint8_t> payload;
  SocketAddr source;
  SocketAddr destination;
};

class UdpSocket {
 public:
  // `capacity` (at least 1) bounds the unread datagrams; more are dropped.
  static std::expected<std::unique_ptr<UdpSocket>, LwipError> create(std::size_t capacity);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::optional<UdpDatagram> try_recv();

 private:
  explicit UdpSocket(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  friend struct UdpSocketCallbacks;

  std::size_t capacity_;
  udp_pcb* pcb_ = nullptr;  // guarded by the lwIP lock
  std::mutex mu_;
  std::deque<UdpDatagram> queue_;
};

}  // namespace tarvelo::lwip
