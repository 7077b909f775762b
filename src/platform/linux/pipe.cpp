#include "platform/pipe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/environment.hpp"

namespace tarvelo::platform {

namespace {

// Message form: what failed, the system's text, then the raw errno.
Error sys_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

// The path must leave room for a final NUL in sun_path. Because addr starts zero-filled, the
// copied bytes end up terminated.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return fail("pipe path too long: {}", text);
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// The directory must be ours and closed to writers other than us: otherwise someone else could
// replace the socket between our bind and a client's connect.
Result<void> prepare_directory(const std::filesystem::path& dir) {
  // An existing directory is accepted and then checked. lstat is used so that a symlink in its
  // place fails the directory test.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(sys_error(fmt::format("create pipe directory {}", dir.native()), errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(sys_error(fmt::format("inspect pipe directory {}", dir.native()), errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("pipe directory {} is not a directory", dir.native());
  if (st.st_uid != ::geteuid()) {
    return fail("pipe directory {} is owned by uid {}, not by this service (uid {})", dir.native(),
                st.st_uid, ::geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("pipe directory {} is writable by other users (mode {:o})", dir.native(),
                st.st_mode & 07777);
  }
  return {};
}

// Connects without waiting: an accepted (or queued) connection means a server is there; a refusal
// means the socket file has nobody behind it.
Result<PipeState> probe_socket(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // errno is saved before close can change it.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  switch (err) {
    case 0:
    case EAGAIN:  // the server's queue is full: it is there all the same
    case EINPROGRESS:
      return PipeState::Served;
    case ECONNREFUSED:
      return PipeState::Stale;
    // The socket file was gone by the time of the connect.
    case ENOENT:
      return PipeState::Absent;
    default:
      return std::unexpected(sys_error(fmt::format("probe {}", addr.sun_path), err));
  }
}

}  // namespace

// The name is checked and the address built before the file is looked at, so an invalid or
// too-long name is an error rather than Absent. Any lstat failure counts as Absent.
Result<PipeState> probe_pipe(std::string_view pipe_name) {
  auto path = pipe_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return PipeState::Absent;
  if (!S_ISSOCK(st.st_mode)) return fail("{} exists and is not a socket", path->native());
  return probe_socket(*addr);
}

std::filesystem::path pipe_directory() {
  if (auto dir = env_var("TARVELO_PIPE_DIR"); dir && !dir->empty()) return *dir;
  return "/run/tarvelo";
}

// For example, \\.\pipe\svc and svc both give /run/tarvelo/svc. Names that are empty, "." or "..",
// or that hold a slash, backslash or NUL are refused, so the result is always one entry directly
// in the pipe directory.
Result<std::filesystem::path> pipe_path(std::string_view pipe_name) {
  std::string_view leaf = pipe_name;
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (leaf.starts_with(prefix)) leaf.remove_prefix(prefix.size());
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos ||
      leaf.find('\\') != std::string_view::npos || leaf.find('\0') != std::string_view::npos) {
    return fail("invalid pipe name: {}", pipe_name);
  }
  return pipe_directory() / std::string(leaf);
}

// Closes its own descriptor before taking the other's, and leaves the other at -1 so only one of
// them closes it. Moving an object onto itself changes nothing.
PipeOwnership& PipeOwnership::operator=(PipeOwnership&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeOwnership::~PipeOwnership() {
  if (fd_ >= 0) ::close(fd_);
}

// O_NOFOLLOW refuses a symlink at the lock path, and the fstat check refuses anything that is not
// a regular file owned by this user.
Result<PipeOwnership> claim_pipe(std::string_view pipe_name) {
  auto path = pipe_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  if (auto dir = prepare_directory(path->parent_path()); !dir) return std::unexpected(dir.error());
  const std::string lock_path = path->native() + ".lock";
  // Non-blocking: a FIFO planted under the name must not hold the start-up up.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(sys_error(fmt::format("open {}", lock_path), errno));
  // From here on, owner closes the descriptor on every early return.
  PipeOwnership owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys_error(fmt::format("inspect {}", lock_path), errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("{} is not a lock file of this service", lock_path);
  }
  // The lock goes with the descriptor: when the process ends, however it ends, another may take it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held by another process gives kPipeServedMessage, the same error create_pipe_listener
    // gives for a socket that answers.
    if (errno == EWOULDBLOCK) return std::unexpected(Error(std::string(kPipeServedMessage)));
    return std::unexpected(sys_error(fmt::format("lock {}", lock_path), errno));
  }
  return owner;
}

Result<int> create_pipe_listener(std::string_view pipe_name) {
  auto path = pipe_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  if (auto dir = prepare_directory(path->parent_path()); !dir) return std::unexpected(dir.error());
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());

  // A socket file already there: another instance's, which keeps it, or one left by an earlier
  // run, which goes (nobody else can write this directory).
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("{} exists and is not a socket", path->native());
    auto state = probe_socket(*addr);
    if (!state) return std::unexpected(state.error());
    if (*state == PipeState::Served) return std::unexpected(Error(std::string(kPipeServedMessage)));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(sys_error(fmt::format("remove stale socket {}", path->native()), errno));
    }
  }

  // Non-blocking, unlike the socket connect_pipe makes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(fmt::format("bind {}", path->native()), err));
  }
  // Every local user may connect, as every local user may open the pipe.
  if (::chmod(path->c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close and unlink can change it. The socket file is removed so that a
    // later start does not find it.
    const int err = errno;
    ::close(fd);
    ::unlink(path->c_str());
    return std::unexpected(sys_error(fmt::format("listen on {}", path->native()), err));
  }
  return fd;
}

// The process, user and group ids the kernel recorded for the peer when it connected.
Result<PeerCredentials> pipe_peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(sys_error("SO_PEERCRED", errno));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// A blocking connect. A missing file or a refusal is returned as an error naming the path, without
// the Absent or Stale distinction probe_pipe makes.
Result<int> connect_pipe(std::string_view pipe_name) {
  auto path = pipe_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(fmt::format("connect to {}", path->native()), err));
  }
  return fd;
}

}  // namespace tarvelo::platform
