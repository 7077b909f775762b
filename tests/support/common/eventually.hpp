#pragma once
// Polls a condition until it holds or a time limit has passed; the condition is asked once more
// at the end, so a limit of zero still asks it once. The default limit is generous (a sanitizer
// build on a busy machine is slow); a condition that holds ends the wait at once.

#include <chrono>
#include <thread>

namespace tarvelo::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace tarvelo::testing
