#pragma once
// The stop requests of the service manager: an unbounded channel of empty messages with one
// sending side (the control handler) and one receiving side (the service body). A message sent
// before anyone waits is kept; the wait fails once every sender is gone without a message.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.hpp"

namespace tarvelo::service {

class ShutdownChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t messages = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }
    // Queues one message; false when the receiver is gone (the message is dropped).
    bool send() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      ++state_->messages;
      state_->cv.notify_all();
      return true;
    }

   private:
    friend class ShutdownChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add(); }
    void add() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void release() {
      // The reference goes after the lock: it may be the last one, and the mutex goes with it.
      auto state = std::move(state_);
      if (!state) return;
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) state->cv.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    // Blocks until a message arrives (success) or every sender is gone without one.
    Result<void> recv() const {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return state_->messages > 0 || state_->senders == 0; });
      if (state_->messages == 0) return fail("receiving on a closed channel");
      --state_->messages;
      return {};
    }

   private:
    friend class ShutdownChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tarvelo::service
