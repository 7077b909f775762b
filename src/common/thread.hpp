#pragma once
// Threads of the service. Each thread started here gets a name and an alternate signal stack of
// its own, so that the crash handler still runs (and leaves its record) when the thread overflows
// its stack: a signal handler cannot run on the stack that has just run out.
//
//   std::thread t = start_thread("tarvelo-worker", [] { ... });
//
// A thread created some other way should open its body with an `AltSignalStack` for the same
// reason.

#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace tarvelo {

// Installs an alternate signal stack for the calling thread for as long as it lives, and puts the
// one that was there before (a sanitizer's, for instance) back when it goes.
class AltSignalStack {
 public:
  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

  // Whether the stack is in place (false only when the memory for it could not be had).
  bool installed() const noexcept { return memory_ != nullptr; }
  // The size each thread gets.
  static std::size_t size();

 private:
  void* memory_ = nullptr;
  std::size_t mapped_ = 0;
  bool had_previous_ = false;
  void* previous_sp_ = nullptr;
  std::size_t previous_size_ = 0;
  int previous_flags_ = 0;
};

// Names the calling thread (at most 15 characters are kept).
void name_this_thread(const std::string& name);

// Starts a thread that names itself, installs its alternate signal stack and runs `f`. Throws
// std::system_error when the thread cannot be started, as std::thread does.
template <class F>
std::thread start_thread(std::string name, F f) {
  return std::thread([name = std::move(name), f = std::move(f)]() mutable {
    name_this_thread(name);
    AltSignalStack alt_stack;
    f();
  });
}

}  // namespace tarvelo
