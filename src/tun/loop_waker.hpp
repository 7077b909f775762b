#pragma once
// The packet loop's wake-up: an event descriptor that the loop waits on beside the adapter's
// descriptor, written by whoever produces work for the loop on another thread (UDP replies, TCP
// stack output). A notification costs one atomic exchange when the loop already has one pending,
// so producers may notify freely.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tarvelo::tun {

class LoopWaker {
 public:
  LoopWaker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LoopWaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Makes the descriptor readable unless a notification is already pending.
  void notify() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  // Called by the loop once it woke up, before it collects the work: a notification that comes
  // after this call writes the descriptor again.
  void consume() {
    std::uint64_t value = 0;
    (void)!::read(fd_, &value, sizeof value);
    pending_.store(false, std::memory_order_release);
    notifications_.fetch_add(1, std::memory_order_relaxed);
  }

  // How often the loop consumed a notification (diagnostics).
  std::uint64_t notifications() const { return notifications_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> notifications_{0};
};

}  // namespace tarvelo::tun
