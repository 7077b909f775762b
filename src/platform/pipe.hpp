#pragma once
// The service's local pipe: "\\.\pipe\<name>" becomes a Unix-domain stream socket.
//
// The socket lives in a directory that only its owner (root, when the service runs as a service)
// may write to, so no other user can create, replace or squat the endpoint the user interface talks
// to. The socket itself is open to every local user: any local program may connect, as with the
// named pipe, and the server learns each peer's process and user ids from the kernel.
//
// The directory is /run/tarvelo by default; TARVELO_PIPE_DIR (when set and non-empty) overrides it
// for tests and unusual deployments.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace tarvelo::platform {

// The service's pipe name as the user interface knows it.
inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\tarvelo";

// The directory that holds the sockets.
std::filesystem::path pipe_directory();

// The socket path for a pipe name: the last component after "\pipe\" (or the whole name when it
// has no such prefix) inside pipe_directory(). Names that are empty, ".", ".." or contain "/" or
// a NUL are refused.
Result<std::filesystem::path> pipe_path(std::string_view pipe_name);

// Whether a server answers on a pipe's socket now.
enum class PipeState {
  Absent,  // no socket file
  Stale,   // a socket file that nobody listens on (left by a run that ended)
  Served,  // a server accepts connections on it
};
Result<PipeState> probe_pipe(std::string_view pipe_name);

// The error text when another server already serves the pipe.
inline constexpr std::string_view kPipeServedMessage = "another instance is serving the pipe";

// The right to serve a pipe: an exclusive lock on "<socket name>.lock" beside the socket, held as
// long as the object lives (a process that ends, however it ends, lets go of it). Only the holder
// may serve the pipe and act for the service on the host: instances started at the same moment
// contend for the lock, never for the socket, so none can take over or remove another's socket.
// The lock file itself stays.
class PipeOwnership {
 public:
  PipeOwnership() = default;
  explicit PipeOwnership(int fd) : fd_(fd) {}
  PipeOwnership(PipeOwnership&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeOwnership& operator=(PipeOwnership&& other) noexcept;
  PipeOwnership(const PipeOwnership&) = delete;
  PipeOwnership& operator=(const PipeOwnership&) = delete;
  ~PipeOwnership();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the pipe's lock without waiting: prepares the directory as create_pipe_listener does, opens
// (or creates, mode 0600) the lock file without following a link, and refuses a file that is not a
// regular file of this user. Fails with kPipeServedMessage while another process holds the lock.
Result<PipeOwnership> claim_pipe(std::string_view pipe_name);

// Creates the listening socket of a pipe: makes the directory when missing (mode 0755, owned by the
// calling user), refuses a directory that another user owns or that group or others may write,
// refuses a socket that a server still answers on (kPipeServedMessage), removes a stale one, binds,
// opens the socket to every local user and starts listening. The caller holds the pipe's ownership
// (claim_pipe) when another instance may be starting at the same time: a socket bound and not yet
// listening looks stale to the probe. Returns the listening descriptor
// (non-blocking, close-on-exec); the caller owns it.
Result<int> create_pipe_listener(std::string_view pipe_name);

// The kernel's account of the process at the other end of a connected socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCredentials> pipe_peer_credentials(int fd);

// Client side: connects to a pipe (blocking descriptor, close-on-exec); the caller owns it.
Result<int> connect_pipe(std::string_view pipe_name);

}  // namespace tarvelo::platform
