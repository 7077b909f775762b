#pragma once
// A descriptor that a consumer thread waits on (poll/epoll) for work that other threads produce.
//
// Producers call notify() after making work available; it writes to the descriptor only while the
// consumer is armed, so a busy consumer costs its producers nothing. The consumer, having found no
// work, calls clear_and_arm() and then looks for work once more (work made available just before
// the arm may not have signalled); then it may wait. A consumer that knows it is busy may disarm().
// A late signal can leave the descriptor readable without work: the next clear_and_arm() clears it,
// so it costs one spurious wake-up, never a busy loop.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tarvelo::lwip {

class WakeSignal {
 public:
  WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }

  void notify() {
    if (armed_.load(std::memory_order_relaxed) && armed_.exchange(false, std::memory_order_seq_cst)) signal();
  }
  void disarm() {
    if (armed_.load(std::memory_order_relaxed)) armed_.store(false, std::memory_order_relaxed);
  }
  void clear_and_arm() {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    armed_.store(true, std::memory_order_seq_cst);
  }
  // Makes the descriptor readable whether or not the consumer is armed.
  void raise() {
    armed_.store(false, std::memory_order_seq_cst);
    signal();
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::atomic<bool> armed_{false};  // armed by the consumer's first clear_and_arm
};

}  // namespace tarvelo::lwip
