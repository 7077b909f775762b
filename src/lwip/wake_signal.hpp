#pragma once
// A descriptor that a consumer thread waits on (poll/epoll) for work that other threads produce.
//
// Producers call notify() after making work available; it writes to the descriptor only while the
// consumer is armed, so a busy consumer costs its producers nothing. The consumer, having found no
// work, calls arm(): the descriptor is cleared and the next notify() makes it readable again. A
// consumer must look for work once more after arming (work made available just before the arm
// may not have signalled), then it may wait.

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
    if (armed_.load(std::memory_order_seq_cst) && armed_.exchange(false, std::memory_order_seq_cst)) signal();
  }
  // Clears the descriptor and arms; true when it was not armed yet.
  bool arm() {
    if (armed_.load(std::memory_order_seq_cst)) return false;
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    armed_.store(true, std::memory_order_seq_cst);
    return true;
  }
  // Makes the descriptor readable now (if the consumer is armed).
  void raise() { notify(); }

 private:
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::atomic<bool> armed_{true};
};

}  // namespace tarvelo::lwip
