#pragma once
// The udp_response_channel: finished IP packets that the UDP paths (NAT listeners, relay readers)
// hand to the packet loop, which writes them to the adapter. Unbounded, any number of senders,
// the loop its only receiver; a send never waits and fails only once the loop has gone.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvelo::tun {

class UdpResponseQueue {
 public:
  // `notify` runs after a packet was queued (it wakes the loop).
  explicit UdpResponseQueue(std::function<void()> notify = {}) : notify_(std::move(notify)) {}

  // False (packet dropped) once the receiver is gone.
  bool send(std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      packets_.push_back(std::move(packet));
    }
    if (notify_) notify_();
    return true;
  }

  // Moves every queued packet to the end of `out`.
  void take_all(std::deque<std::vector<std::uint8_t>>& out) {
    std::lock_guard lock(mutex_);
    if (out.empty()) {
      out.swap(packets_);
    } else {
      for (auto& p : packets_) out.push_back(std::move(p));
      packets_.clear();
    }
  }

  // The receiver is gone: queued packets are dropped and every later send fails.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    packets_.clear();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> packets_;
  bool closed_ = false;
  std::function<void()> notify_;
};

using UdpResponseSender = std::shared_ptr<UdpResponseQueue>;

}  // namespace tarvelo::tun
