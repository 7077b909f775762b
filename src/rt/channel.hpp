#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = rt::channel<Event>(64);
//   co_await tx.send(event);                   // waits while 64 values are buffered
//   while (auto event = co_await rx.recv()) {  // std::nullopt: every sender is gone and the
//     ...                                      // buffer is drained
//   }
//
// Copying a Sender makes another sender of the same channel. When the last sender is dropped the
// receiver still gets every buffered value, then std::nullopt. When the receiver is dropped, waiting
// and later sends fail with SendError (their values are dropped, as are values still buffered).
// Waiting sends are served in order. Sends and receives stop at once when their task is aborted
// (a cancelled send does not deliver its value; a cancelled receive takes none).
//
// (Not Asio's concurrent_channel: in Boost 1.81 a cancelled receive on a buffered channel leaves it
// refusing to buffer, so a later send waits for a receiver; and its close() discards buffered
// values.)

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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
class ChannelCore final : public WaitSource {
 public:
  struct ChannelWaiter : Waiter {
    bool sending = false;
    std::optional<T> value;  // a waiting send's value
    bool closed = false;     // a send that found the receiver gone
  };

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) wake.swap(receivers_);
    }
    for (auto& w : wake) complete(w);
  }

  void drop_receiver() {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<ChannelWaiter>> failed;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(buffer_);
      failed.swap(waiting_senders_);
      for (auto& w : failed) w->closed = true;
    }
    for (auto& w : failed) complete(w);
  }

  // Buffers the value if there is room now (and nobody waits before it).
  std::expected<void, TrySendError> try_push(T& value) {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return std::unexpected(TrySendError::Closed);
      if (buffer_.size() >= capacity_ || !waiting_senders_.empty()) return std::unexpected(TrySendError::Full);
      buffer_.push_back(std::move(value));
      wake.swap(receivers_);
    }
    for (auto& w : wake) complete(w);
    return {};
  }

  // The next value: a value, the end (std::nullopt inside), or nothing yet (outer std::nullopt).
  std::optional<std::optional<T>> poll() {
    std::optional<std::optional<T>> out;
    std::shared_ptr<ChannelWaiter> admitted;
    {
      std::lock_guard lock(mutex_);
      if (!buffer_.empty()) {
        out.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
        // The first waiting send moves into the room just made.
        if (!waiting_senders_.empty()) {
          admitted = std::move(waiting_senders_.front());
          waiting_senders_.pop_front();
          buffer_.push_back(std::move(*admitted->value));
          admitted->value.reset();
        }
      } else if (senders_ == 0) {
        out.emplace(std::nullopt);
      }
    }
    if (admitted) complete(admitted);
    return out;
  }

  void enqueue(const std::shared_ptr<Waiter>& waiter) override {
    auto w = std::static_pointer_cast<ChannelWaiter>(waiter);
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      if (w->sending) {
        if (receiver_gone_) {
          w->closed = true;
        } else if (buffer_.size() < capacity_ && waiting_senders_.empty()) {
          buffer_.push_back(std::move(*w->value));
          w->value.reset();
          wake.swap(receivers_);
        } else {
          waiting_senders_.push_back(std::move(w));
          return;
        }
      } else if (buffer_.empty() && senders_ > 0) {
        receivers_.push_back(waiter);
        return;
      }
    }
    for (auto& r : wake) complete(r);
    complete(waiter);
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) override {
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiting_senders_.begin(); it != waiting_senders_.end(); ++it) {
        if (*it == waiter) {
          waiting_senders_.erase(it);
          found = true;
          break;
        }
      }
      for (auto it = receivers_.begin(); !found && it != receivers_.end(); ++it) {
        if (*it == waiter) {
          receivers_.erase(it);
          found = true;
          break;
        }
      }
    }
    if (found) complete(waiter, boost::asio::error::operation_aborted);
  }

 private:
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::size_t senders_ = 1;
  bool receiver_gone_ = false;
  std::vector<std::shared_ptr<Waiter>> receivers_;
  std::deque<std::shared_ptr<ChannelWaiter>> waiting_senders_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room and delivers the value; SendError when the receiver is gone.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) { return send_on(core_, std::move(value)); }

  // Delivers the value only if there is room now. (The value is consumed either way.)
  std::expected<void, TrySendError> try_send(T value) { return core_->try_push(value); }

  // True once the receiver is gone.
  bool is_closed() const { return core_->receiver_gone(); }
  std::size_t capacity() const { return core_->capacity(); }
  bool valid() const noexcept { return core_ != nullptr; }
  // Drops this sender now (as its destructor would).
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  static boost::asio::awaitable<std::expected<void, SendError>> send_on(std::shared_ptr<detail::ChannelCore<T>> core,
                                                                        T value) {
    auto waiter = std::make_shared<typename detail::ChannelCore<T>::ChannelWaiter>();
    waiter->sending = true;
    waiter->value.emplace(std::move(value));
    co_await detail::wait(core, waiter);
    if (waiter->closed) co_return std::unexpected(SendError{});
    co_return std::expected<void, SendError>{};
  }

  void release() {
    if (auto core = std::move(core_)) core->drop_sender();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; std::nullopt once every sender is gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(core_); }

  // The next value if one is buffered now.
  std::expected<T, TryRecvError> try_recv() {
    auto got = core_->poll();
    if (!got) return std::unexpected(TryRecvError::Empty);
    if (!*got) return std::unexpected(TryRecvError::Disconnected);
    return std::move(**got);
  }

  std::size_t capacity() const { return core_->capacity(); }
  bool valid() const noexcept { return core_ != nullptr; }
  // Drops the receiver now (as its destructor would).
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelCore<T>> core) {
    for (;;) {
      // Values are taken only here, by the running receiver: a cancelled wait takes none.
      if (auto got = core->poll()) co_return std::move(*got);
      co_await detail::wait(core, std::make_shared<typename detail::ChannelCore<T>::ChannelWaiter>());
    }
  }

  void release() {
    if (auto core = std::move(core_)) core->drop_receiver();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel buffering up to `capacity` values (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tarvelo::rt
