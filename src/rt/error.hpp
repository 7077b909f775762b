#pragma once
// Error values of the runtime layer (no Asio here).

#include <cstdint>
#include <exception>
#include <string>

#include "common/error.hpp"

namespace tarvelo::rt {

// Why a task gave no value: it was aborted (or the runtime shut down under it), or an exception
// escaped from it (the task's "panic"; the exception is kept for whoever wants to rethrow it).
class JoinError {
 public:
  enum class Kind : std::uint8_t { Cancelled, Panicked };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, nullptr); }
  static JoinError panicked(std::exception_ptr panic) { return JoinError(Kind::Panicked, std::move(panic)); }

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  // The escaped exception of a panicked task (null for a cancelled one).
  const std::exception_ptr& panic() const noexcept { return panic_; }

  // "task was cancelled" or "task panicked: <what()>".
  std::string message() const;
  Error to_error() const { return Error(message()); }
  operator Error() const { return to_error(); }  // NOLINT: meant to convert implicitly

 private:
  JoinError(Kind kind, std::exception_ptr panic) : kind_(kind), panic_(std::move(panic)) {}
  Kind kind_;
  std::exception_ptr panic_;
};

// The deadline of rt::timeout passed before the operation completed.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
  Error to_error() const { return Error(message()); }
  operator Error() const { return to_error(); }  // NOLINT
};

// A send on a channel whose receiving side is gone.
struct SendError {
  std::string message() const { return "channel closed"; }
  Error to_error() const { return Error(message()); }
  operator Error() const { return to_error(); }  // NOLINT
};

// Why a non-waiting send did not go through.
enum class TrySendError : std::uint8_t {
  Full,    // the buffer holds `capacity` values
  Closed,  // the receiving side is gone
};

// Why a non-waiting receive gave no value.
enum class TryRecvError : std::uint8_t {
  Empty,         // nothing buffered now, but senders remain
  Disconnected,  // nothing buffered and every sender is gone
};

// A receive that can never give a value: every sender is gone (a one-shot sender dropped unused,
// or the last sender of a broadcast channel dropped with nothing left to read).
struct RecvError {
  std::string message() const { return "channel closed"; }
  Error to_error() const { return Error(message()); }
  operator Error() const { return to_error(); }  // NOLINT
};

// A broadcast receive: the channel is closed, or the receiver fell behind and `skipped` values
// were overwritten before it read them (the next receive gives the oldest value still held).
struct BroadcastRecvError {
  enum class Kind : std::uint8_t { Closed, Lagged };
  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;

  bool is_closed() const noexcept { return kind == Kind::Closed; }
  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  // "channel closed" or "channel lagged by <n>".
  std::string message() const;
  Error to_error() const { return Error(message()); }
  operator Error() const { return to_error(); }  // NOLINT
};

// A non-waiting broadcast receive: as BroadcastRecvError, plus nothing new yet.
struct BroadcastTryRecvError {
  enum class Kind : std::uint8_t { Empty, Closed, Lagged };
  Kind kind = Kind::Empty;
  std::uint64_t skipped = 0;
};

}  // namespace tarvelo::rt
