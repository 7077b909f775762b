/*
 * Runs a load generator in a forked child that switches to another user, opens several
 * non-blocking Unix-socket connections to a service and keeps each sending length-prefixed frames
 * and reading the replies for a set time. The parent keeps only the child's pid and the read end
 * of a pipe. The child writes one Report struct into that pipe when done, which ended() polls for
 * and wait() reads before reaping the child. The destructor calls wait(), so destroying a Flooder
 * blocks until the child ends.
 */
#include "road_world/flooder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarvelo::testing {

namespace {

// Each connection alternates strictly: it sends one whole frame, reads one whole reply, then moves
// to the next frame.
struct Connection {
  int fd = -1;
  std::size_t frame = 0;      // the frame it sends
  std::size_t sent = 0;       // bytes of the frame in flight already sent
  std::size_t header = 0;     // bytes of the reply's length read
  std::uint32_t length = 0;
  std::uint64_t payload = 0;  // bytes of the reply's payload still to read
  bool waiting = false;       // the frame is sent, its reply not read yet
};

// On any socket, connect or poll failure it returns a default Report, whose replies is -1.
Flooder::Report run(const std::string& socket_path, int connections, const std::vector<std::string>& frames,
         std::chrono::seconds length, std::chrono::seconds answers, Flooder::Frames choice) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sun_path's size minus one is copied, so the zeroed last byte ends the path.
  std::memcpy(addr.sun_path, socket_path.c_str(), std::min(socket_path.size(), sizeof(addr.sun_path) - 1));
  Connection conn[Flooder::kMaxConnections];
  pollfd polls[Flooder::kMaxConnections];
  for (int i = 0; i < connections; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    conn[i].fd = fd;
    // Connection i starts at frames[i % n]; 3 connections over 2 frames start on 0, 1, 0.
    conn[i].frame = static_cast<std::size_t>(i) % frames.size();
  }
  // Rotating advances a connection by the connection count after each reply: with 3 connections
  // and 4 frames, connection 0 sends 0, 3, 2, 1, 0 and so on.
  const std::size_t step = choice == Flooder::Frames::Rotating ? static_cast<std::size_t>(connections) : 0;
  Flooder::Report report;
  report.replies = 0;
  char scratch[65536];
  const std::int64_t end = monotonic_ns() + std::chrono::nanoseconds(length).count();
  const std::int64_t answered_by = end + std::chrono::nanoseconds(answers).count();
  // Used when a peer hangs up or errors; it ends the run at once, counting as owed every
  // connection still waiting.
  const auto let_go = [&] {  // the service let go of a connection: what was counted until then
    report.let_go = true;
    report.owed = std::count_if(conn, conn + connections, [](const Connection& c) { return c.waiting; });
    if (report.sending_ended == 0) report.sending_ended = monotonic_ns();
    return report;
  };
  while (true) {
    // Past its length it sends nothing more and only reads the replies still owed.
    const std::int64_t now = monotonic_ns();
    const bool flooding = now < end;
    if (!flooding && report.sending_ended == 0) report.sending_ended = now;
    report.owed = std::count_if(conn, conn + connections, [](const Connection& c) { return c.waiting; });
    // Stops after the sending period once nothing is owed, or at answered_by even with replies
    // outstanding.
    if (!flooding && (report.owed == 0 || now >= answered_by)) break;
    for (int i = 0; i < connections; ++i) {
      // A waiting connection polls for input; one not waiting polls for output only while
      // flooding, and otherwise fd -1 makes poll skip it.
      const bool polled = conn[i].waiting || flooding;
      polls[i] = {polled ? conn[i].fd : -1, static_cast<short>(conn[i].waiting ? POLLIN : POLLOUT), 0};
    }
    // The 100 ms timeout lets the loop recheck the clock even when no socket is ready.
    if (::poll(polls, static_cast<nfds_t>(connections), 100) < 0) return {};
    for (int i = 0; i < connections; ++i) {
      Connection& c = conn[i];
      if (polls[i].revents & (POLLERR | POLLHUP | POLLNVAL)) return let_go();
      if (!c.waiting && (polls[i].revents & POLLOUT)) {
        const std::string& frame = frames[c.frame];
        const ssize_t n = ::send(c.fd, frame.data() + c.sent, frame.size() - c.sent, MSG_NOSIGNAL);
        // A failed send, such as EAGAIN, is retried at the next readiness.
        if (n < 0) continue;
        c.sent += static_cast<std::size_t>(n);
        if (c.sent == frame.size()) {
          c.waiting = true;
          c.sent = 0;
        }
      } else if (c.waiting && (polls[i].revents & POLLIN)) {
        const ssize_t n = ::recv(c.fd, scratch, sizeof(scratch), 0);
        if (n <= 0) return let_go();
        for (ssize_t k = 0; k < n;) {
          if (c.header < 4) {
            // The length is assembled little-endian one byte at a time, so a header split across
            // recv calls still works: bytes 05 00 00 00 give 5.
            c.length |= static_cast<std::uint32_t>(static_cast<unsigned char>(scratch[k++])) << (8 * c.header);
            if (++c.header == 4) c.payload = c.length;
          } else {
            // Payload bytes are skipped, not kept; only their count matters.
            const auto take = std::min<std::uint64_t>(c.payload, static_cast<std::uint64_t>(n - k));
            c.payload -= take;
            k += static_cast<ssize_t>(take);
          }
          // Checked after every step, so a zero-length reply completes as soon as its fourth
          // header byte is read.
          if (c.header == 4 && c.payload == 0) {  // one whole reply (a client sends nothing meanwhile)
            ++report.replies;
            c.header = 0;
            c.length = 0;
            c.waiting = false;
            c.frame = (c.frame + step) % frames.size();
          }
        }
      }
    }
  }
  return report;
}

}  // namespace

// Nanoseconds since an unspecified start, so only differences between readings carry meaning.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Payload "ping" gives the bytes 04 00 00 00 followed by "ping".
std::string frame_of(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + std::string(payload);
}

Flooder::Flooder(uid_t uid, const std::string& socket_path, int connections, const std::vector<std::string>& frames,
                 std::chrono::seconds length, std::chrono::seconds answers, Frames choice) {
  int report[2];
  // On too many connections, no frames or no pipe, no child is started and pid_ and report_ stay
  // -1, so ended() is true at once and wait() returns a Report with replies -1.
  if (connections > kMaxConnections || frames.empty() || ::pipe2(report, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child closes every inherited descriptor from 3 up except the pipe's write end, so it
    // holds no copies of the parent's sockets or files.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report[1]) ::close(fd);
    }
    // The group is set first, since after setresuid gives up root the process could no longer
    // change it. On failure the child exits with status 2 and writes no report, which wait() turns
    // into replies -1.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const Report r = run(socket_path, connections, frames, length, answers, choice);
    (void)!::write(report[1], &r, sizeof(r));
    ::_exit(0);
  }
  ::close(report[1]);
  // With the parent's copy of the write end closed, the read sees end-of-file if the child exits
  // without writing.
  report_ = report[0];
}

Flooder::~Flooder() { (void)wait(); }

// True once the pipe is readable, which happens on the report or on the child's exit; a poll error
// also counts as ended.
bool Flooder::ended(std::chrono::milliseconds limit) const {
  if (report_ < 0) return true;
  pollfd p{report_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) != 0;
}

// A short read, as when the child exits without a report, resets result_ so that replies is -1.
// Both steps clear their handle, so a second call returns the stored result without blocking.
Flooder::Report Flooder::wait() {
  if (report_ >= 0) {
    if (::read(report_, &result_, sizeof(result_)) != static_cast<ssize_t>(sizeof(result_))) result_ = Report{};
    ::close(std::exchange(report_, -1));
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
  }
  return result_;
}

}  // namespace tarvelo::testing
