#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed.
//
//   auto [tx, rx] = rt::broadcast<Status>(16);
//   auto rx2 = tx.subscribe();
//   tx.send(status);                        // never waits; the number of receivers, or SendError
//   auto s = co_await rx.recv();            // std::expected<Status, rt::BroadcastRecvError>
//
// The channel keeps the last `capacity` values. A receiver that falls further behind loses the
// oldest ones: its next receive fails once with Lagged (carrying how many it missed) and the one
// after gives the oldest value still kept. Once every sender is gone, receivers get what is left
// and then Closed. Values are copied to each receiver (T must be copyable). A receive stops at once
// when its task is aborted (it takes no value then).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"
#include "rt/fwd.hpp"

namespace tarvelo::rt {

namespace detail {

template <class T>
class BroadcastCore final : public WaitSource {
 public:
  struct RecvWaiter : Waiter {
    std::uint64_t want = 0;  // the sequence number the receiver waits for
  };

  explicit BroadcastCore(std::size_t capacity) : capacity_(capacity) {}

  std::expected<std::size_t, SendError> send(T value) {
    std::vector<std::shared_ptr<RecvWaiter>> wake;
    std::optional<T> dropped;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) return std::unexpected(SendError{});
      ring_.push_back(std::move(value));
      ++tail_;
      if (ring_.size() > capacity_) {
        dropped.emplace(std::move(ring_.front()));
        ring_.pop_front();
        ++head_;
      }
      wake.swap(waiters_);
      receivers = receivers_;
    }
    for (auto& w : wake) complete(w);
    return receivers;
  }

  // A value, Lagged, Closed or (as Empty) nothing yet; advances `next`.
  std::expected<T, BroadcastTryRecvError> poll(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    if (next < head_) {
      auto skipped = head_ - next;
      next = head_;
      return std::unexpected(BroadcastTryRecvError{BroadcastTryRecvError::Kind::Lagged, skipped});
    }
    if (next < tail_) return ring_[static_cast<std::size_t>(next++ - head_)];
    if (senders_ == 0) return std::unexpected(BroadcastTryRecvError{BroadcastTryRecvError::Kind::Closed, 0});
    return std::unexpected(BroadcastTryRecvError{BroadcastTryRecvError::Kind::Empty, 0});
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    --receivers_;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::vector<std::shared_ptr<RecvWaiter>> wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) wake.swap(waiters_);
    }
    for (auto& w : wake) complete(w);
  }
  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  void enqueue(const std::shared_ptr<Waiter>& waiter) override {
    auto w = std::static_pointer_cast<RecvWaiter>(waiter);
    {
      std::lock_guard lock(mutex_);
      if (w->want >= tail_ && senders_ > 0) {
        waiters_.push_back(std::move(w));
        return;
      }
    }
    complete(waiter);
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) override {
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == waiter) {
          waiters_.erase(it);
          found = true;
          break;
        }
      }
    }
    if (found) complete(waiter, boost::asio::error::operation_aborted);
  }

 private:
  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> ring_;
  std::uint64_t head_ = 0;  // sequence number of ring_.front()
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  std::vector<std::shared_ptr<RecvWaiter>> waiters_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged once after values were lost, or Closed when all senders are gone and
  // nothing is left. Receive from one task at a time; the receiver must outlive the receive.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() { return recv_on(core_, &next_); }

  std::expected<T, BroadcastTryRecvError> try_recv() { return core_->poll(next_); }

  // A new receiver that starts with the values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(core_); }
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  template <class U>
  friend class BroadcastSender;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)), next_(core_->subscribe()) {}

  static boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv_on(
      std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t* next) {
    using Kind = BroadcastTryRecvError::Kind;
    for (;;) {
      auto got = core->poll(*next);
      if (got) co_return std::move(*got);
      if (got.error().kind == Kind::Lagged) {
        co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, got.error().skipped});
      }
      if (got.error().kind == Kind::Closed) co_return std::unexpected(BroadcastRecvError{});
      auto waiter = std::make_shared<typename detail::BroadcastCore<T>::RecvWaiter>();
      waiter->want = *next;
      co_await detail::wait(core, waiter);
    }
  }

  void release() {
    if (auto core = std::move(core_)) core->drop_receiver();
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to every current receiver; returns how many there are, or SendError (value dropped) when
  // there are none.
  std::expected<std::size_t, SendError> send(T value) { return core_->send(std::move(value)); }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }
  std::size_t receiver_count() const { return core_->receiver_count(); }
  bool valid() const noexcept { return core_ != nullptr; }
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (auto core = std::move(core_)) core->drop_sender();
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A broadcast channel keeping the last `capacity` values (0 counts as 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity);
  BroadcastReceiver<T> receiver(core);
  return {BroadcastSender<T>(std::move(core)), std::move(receiver)};
}

}  // namespace tarvelo::rt
