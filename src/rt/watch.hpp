#pragma once
// Watch channel: one current value; receivers wake when a new one is published or the sender goes.
//
//   auto [stop_tx, stop_rx] = rt::watch<bool>(false);
//   // in the watching task:
//   auto changed = co_await stop_rx.changed();   // std::expected<void, rt::RecvError>
//   if (!changed) { /* the sender is gone */ }
//   bool now = stop_rx.borrow();                  // a copy of the current value
//
// changed() completes when a value newer than the one this receiver last saw has been published
// (and marks it seen), or fails with RecvError when the sender is gone and nothing new is left.
// Copying a receiver makes another receiver that has seen what the original has seen. A wait stops
// at once when its task is aborted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"
#include "rt/fwd.hpp"

namespace tarvelo::rt {

namespace detail {

template <class T>
class WatchCore final : public WaitSource {
 public:
  struct WatchWaiter : Waiter {
    std::uint64_t seen = 0;
  };

  explicit WatchCore(T initial) : value_(std::move(initial)) {}

  // Publishes the value unless no receiver is left (then it is dropped).
  bool publish(T value, bool even_without_receivers) {
    std::vector<std::shared_ptr<WatchWaiter>> wake;
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0 && !even_without_receivers) return false;
      std::swap(value_, value);
      ++version_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) complete(w);
    return true;
  }

  void close() {
    std::vector<std::shared_ptr<WatchWaiter>> wake;
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
      wake.swap(waiters_);
    }
    for (auto& w : wake) complete(w);
  }

  T value(std::uint64_t* seen) const {
    std::lock_guard lock(mutex_);
    if (seen) *seen = version_;
    return value_;
  }

  // 1: a newer value (now marked seen); -1: the sender is gone; 0: nothing yet.
  int poll(std::uint64_t& seen) const {
    std::lock_guard lock(mutex_);
    if (seen != version_) {
      seen = version_;
      return 1;
    }
    return sender_gone_ ? -1 : 0;
  }

  bool has_changed(std::uint64_t seen) const {
    std::lock_guard lock(mutex_);
    return seen != version_;
  }
  bool sender_gone() const {
    std::lock_guard lock(mutex_);
    return sender_gone_;
  }
  std::uint64_t add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return version_;
  }
  void add_receiver_copy() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    --receivers_;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  void enqueue(const std::shared_ptr<Waiter>& waiter) override {
    auto w = std::static_pointer_cast<WatchWaiter>(waiter);
    {
      std::lock_guard lock(mutex_);
      if (w->seen == version_ && !sender_gone_) {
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
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool sender_gone_ = false;
  std::size_t receivers_ = 0;
  std::vector<std::shared_ptr<WatchWaiter>> waiters_;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
    if (core_) core_->add_receiver_copy();
  }
  WatchReceiver(WatchReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // Waits for a value this receiver has not seen (and marks it seen); RecvError once the sender is
  // gone with nothing new. The receiver must outlive the wait.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() { return changed_on(core_, &seen_); }

  // The current value (a copy); borrow_and_update also marks it seen.
  T borrow() const { return core_->value(nullptr); }
  T borrow_and_update() { return core_->value(&seen_); }
  bool has_changed() const { return core_->has_changed(seen_); }
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    seen_ = core_->add_receiver();
  }

  static boost::asio::awaitable<std::expected<void, RecvError>> changed_on(std::shared_ptr<detail::WatchCore<T>> core,
                                                                           std::uint64_t* seen) {
    for (;;) {
      int state = core->poll(*seen);
      if (state > 0) co_return std::expected<void, RecvError>{};
      if (state < 0) co_return std::unexpected(RecvError{});
      auto waiter = std::make_shared<typename detail::WatchCore<T>::WatchWaiter>();
      waiter->seen = *seen;
      co_await detail::wait(core, waiter);
    }
  }

  void release() {
    if (auto core = std::move(core_)) core->drop_receiver();
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Publishes a value; SendError (value dropped) when no receiver is left.
  std::expected<void, SendError> send(T value) {
    if (!core_->publish(std::move(value), false)) return std::unexpected(SendError{});
    return {};
  }
  // Publishes a value even without receivers (a later subscriber sees it).
  void send_replace(T value) { core_->publish(std::move(value), true); }
  T borrow() const { return core_->value(nullptr); }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }
  std::size_t receiver_count() const { return core_->receiver_count(); }
  bool is_closed() const { return core_->receiver_count() == 0; }
  bool valid() const noexcept { return core_ != nullptr; }
  // Drops the sender now: receivers see the channel closed.
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (auto core = std::move(core_)) core->close();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  WatchReceiver<T> receiver(core);
  return {WatchSender<T>(std::move(core)), std::move(receiver)};
}

}  // namespace tarvelo::rt
