#pragma once
// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = rt::oneshot<Reply>();
//   tx.send(reply);                       // never waits; gives the value back if rx is gone
//   auto reply = co_await rx.recv();      // std::expected<Reply, rt::RecvError>
//
// Dropping the sender without sending makes the receive fail with RecvError. A receive stops at
// once when its task is aborted (the value, if it comes later, stays for a later receive).

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"
#include "rt/fwd.hpp"

namespace tarvelo::rt {

namespace detail {

template <class T>
class OneshotCore final : public WaitSource {
 public:
  // Stores the value unless the receiver is gone (then gives it back).
  std::expected<void, T> send(T value) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return std::unexpected(std::move(value));
      value_.emplace(std::move(value));
      sent_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) complete(waiter);
    return {};
  }

  void drop_sender() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) complete(waiter);
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    value_.reset();
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // The value if it is there; RecvError if it never will be; std::nullopt to keep waiting.
  std::optional<std::expected<T, RecvError>> poll() {
    std::lock_guard lock(mutex_);
    if (value_) {
      std::optional<std::expected<T, RecvError>> out(std::in_place, std::move(*value_));
      value_.reset();
      taken_ = true;
      return out;
    }
    if (sender_gone_ || taken_) return std::expected<T, RecvError>(std::unexpected(RecvError{}));
    return std::nullopt;
  }

  void enqueue(const std::shared_ptr<Waiter>& waiter) override {
    {
      std::lock_guard lock(mutex_);
      if (!value_ && !sender_gone_ && !taken_) {
        waiter_ = waiter;
        return;
      }
    }
    complete(waiter);
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) override {
    {
      std::lock_guard lock(mutex_);
      if (waiter_ != waiter) return;
      waiter_.reset();
    }
    complete(waiter, boost::asio::error::operation_aborted);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::shared_ptr<Waiter> waiter_;
  bool sent_ = false;
  bool taken_ = false;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value (consuming the sender); gives it back when the receiver is gone.
  std::expected<void, T> send(T value) {
    if (!core_) throw std::logic_error("rt::OneshotSender::send on a used sender");
    auto core = std::move(core_);
    auto result = core->send(std::move(value));
    core->drop_sender();
    return result;
  }
  bool is_closed() const { return !core_ || core_->receiver_gone(); }
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  void release() {
    if (auto core = std::move(core_)) core->drop_sender();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; RecvError when the sender went without sending (or it was taken).
  boost::asio::awaitable<std::expected<T, RecvError>> recv() { return recv_on(core_); }

  // The value if it is there now: RecvError (sender gone) or std::nullopt (not yet).
  std::optional<std::expected<T, RecvError>> try_recv() { return core_->poll(); }
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  static boost::asio::awaitable<std::expected<T, RecvError>> recv_on(std::shared_ptr<detail::OneshotCore<T>> core) {
    if (!core) throw std::logic_error("rt::OneshotReceiver::recv on an empty receiver");
    for (;;) {
      if (auto ready = core->poll()) co_return std::move(*ready);
      co_await detail::wait(core, std::make_shared<detail::Waiter>());
    }
  }

  void release() {
    if (auto core = std::move(core_)) core->drop_receiver();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace tarvelo::rt
