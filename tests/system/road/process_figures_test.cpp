// The figures the road's tests compare a service's threads by, taken of this process while
// threads end all the time, as a session's threads end while a test waits for them.

#include <pthread.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "road_world/road_world.hpp"

namespace {

using tarvelo::testing::process_figures;

// A thread that starts threads one after the other, each ending at once. Each is born with its
// parent's name, the name of a thread that ends with its session, so it never passes for one of
// the process's own while it lives.
class Churn {
 public:
  Churn() {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "nud-flush");
      named_.store(true);
      while (!stop_.load()) {
        std::thread([this] { ended_.fetch_add(1); }).join();
      }
    });
    while (!named_.load()) std::this_thread::yield();
  }
  ~Churn() {
    stop_.store(true);
    thread_.join();
  }
  int ended() const { return ended_.load(); }

 private:
  std::atomic<bool> named_{false}, stop_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

TEST(ProcessFigures, AThreadThatEndsWhileTheFiguresAreTakenIsNotCountedAsTheProcesssOwn) {
  Churn churn;
  // Counted once threads are being started: a sanitizer's runtime starts a thread of its own with
  // the process's first.
  const int own = process_figures(0).own_threads();
  // Figures taken while at least a thousand threads end: each ending thread could be listed and
  // gone by the time its name was read.
  int taken = 0, miscounted = 0;
  while (churn.ended() < 1000 || taken < 1000) {
    const auto figures = process_figures(0);
    ++taken;
    if (figures.own_threads() != own) ++miscounted;
  }
  EXPECT_EQ(miscounted, 0) << "of " << taken << " figures taken while " << churn.ended() << " threads ended";
}

}  // namespace
