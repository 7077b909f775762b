#pragma once
// Another local user's commands to the service's pipe, sent as fast as they are answered: a process
// of that user keeps its connections busy for a while. Root only (it changes its user).
//
//   testing::Flooder flood(65534, socket_path, 16, frames, 10s, 60s);
//   while (!flood.ended(100ms)) { ... the interface's own calls ... }
//   const testing::Flooder::Report report = flood.wait();

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::testing {

// A pipe frame: the payload's length (4 bytes, little-endian), then the payload.
std::string frame_of(std::string_view payload);

// The monotonic clock's reading in nanoseconds, which every process of the machine shares.
std::int64_t monotonic_ns();

class Flooder {
 public:
  static constexpr int kMaxConnections = 16;

  // How connection i chooses its frames: always frames[i % n], or, rotating, frames[(i + k *
  // connections) % n] for its k-th command (so that a few connections send every frame in turn).
  enum class Frames { Fixed, Rotating };

  struct Report {
    long replies = -1;               // the replies it read (-1: it could not run)
    long owed = 0;                   // commands it sent whose replies had not come when it ended
    std::int64_t sending_ended = 0;  // when it stopped sending (monotonic_ns)
    bool let_go = false;             // the service let go of a connection: it ended then
  };

  // `answers`: how long it waits at the end for the replies to the commands it has in flight (none:
  // it leaves them in flight). Everything it uses is made before it starts (the child of a process
  // with threads allocates nothing).
  Flooder(uid_t uid, const std::string& socket_path, int connections, const std::vector<std::string>& frames,
          std::chrono::seconds length, std::chrono::seconds answers, Frames choice = Frames::Fixed);
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  ~Flooder();

  // Whether it has ended, waiting for that at most `limit`.
  bool ended(std::chrono::milliseconds limit) const;
  // Waits for its end and its report.
  Report wait();

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  Report result_;
};

}  // namespace tarvelo::testing
