#include "ipc/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "ipc/frame.hpp"
#include "rt/runtime.hpp"

namespace tarvelo::ipc {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "tarvelo_ipc::server";

Error os_error(const boost::system::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

Error labelled(std::string label, const boost::system::error_code& ec) { return Error(std::move(label), os_error(ec)); }

// ---- the listener ------------------------------------------------------------------------------

// The listening socket together with its path; the socket file is removed when the listener goes,
// unless another listener has replaced it meanwhile.
class Listener {
 public:
  Listener(asio::any_io_executor ex, int fd, std::filesystem::path path)
      : acceptor_(ex, stream_protocol(), fd), path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    struct stat st {};
    if (inode_ && ::stat(path_.c_str(), &st) == 0 && st.st_ino == *inode_) ::unlink(path_.c_str());
  }
  stream_protocol::acceptor& acceptor() { return acceptor_; }

 private:
  stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  std::optional<ino_t> inode_;
};

std::expected<std::unique_ptr<Listener>, ListenError> create_pipe_instance(asio::any_io_executor ex,
                                                                           std::string_view pipe_name) {
  auto path = platform::pipe_path(pipe_name);
  if (!path) return std::unexpected(ListenError{path.error()});
  auto fd = platform::create_pipe_listener(pipe_name);
  if (!fd) {
    const bool served = fd.error().message() == platform::kPipeServedMessage;
    return std::unexpected(ListenError{fd.error(), served});
  }
  try {
    return std::make_unique<Listener>(ex, *fd, *path);
  } catch (const boost::system::system_error& e) {
    ::close(*fd);
    return std::unexpected(ListenError{labelled("register pipe with the runtime", e.code())});
  }
}

// ---- lines about clients -----------------------------------------------------------------------

// The log lines clients can cause, one rate limit per kind (a connection's errors, refused clients,
// failed accepts), so that one kind cannot silence another: the lines held back are counted and
// their number written when the window ends.
class ClientLog {
 public:
  explicit ClientLog(std::size_t per_second)
      : limit_("about IPC clients", per_second, std::chrono::seconds(1)),
        refused_("about refused IPC clients", per_second, std::chrono::seconds(1)),
        accept_("about failed IPC accepts", per_second, std::chrono::seconds(1)) {}

  log::LineLimit& limit() { return limit_; }
  log::LineLimit& refused() { return refused_; }
  log::LineLimit& accept() { return accept_; }

  void connection_error(std::string_view pipe, const Error& error) {
    const auto causes = error.causes();
    if (causes.empty()) {
      TLOG_LIMITED(limit_, Warn, kTarget, fmt::format("IPC client error on {}: {}", pipe, error));
    } else {
      TLOG_LIMITED(limit_, Warn, kTarget, fmt::format("IPC client error on {}: {}", pipe, error),
                   log::kv("cause", fmt::format("{}", fmt::join(causes, ": "))));
    }
  }

 private:
  log::LineLimit limit_;
  log::LineLimit refused_;
  log::LineLimit accept_;
};

// ---- the connection cap ------------------------------------------------------------------------

// A place among the connections served at once; released when the last copy goes.
using Slot = std::shared_ptr<void>;

// Why a client got no place.
enum class Refusal { Full, UserShare };

// The places taken, in all and per user (the peer's uid; -1 when the kernel could not tell).
// Taken on the accept loop, given back on the connections' loops.
class SlotTable : public std::enable_shared_from_this<SlotTable> {
 public:
  std::size_t active() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

  std::expected<Slot, Refusal> take(std::int64_t uid, std::size_t limit, std::size_t per_user) {
    std::lock_guard lock(mutex_);
    if (total_ >= limit) return std::unexpected(Refusal::Full);
    std::size_t& mine = per_user_[uid];
    if (mine >= per_user) {
      if (mine == 0) per_user_.erase(uid);
      return std::unexpected(Refusal::UserShare);
    }
    ++mine;
    ++total_;
    return Slot(this, [table = shared_from_this(), uid](void*) { table->release(uid); });
  }

 private:
  void release(std::int64_t uid) {
    std::lock_guard lock(mutex_);
    --total_;
    const auto it = per_user_.find(uid);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
  }

  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::int64_t, std::size_t> per_user_;
};

// ---- waiting for clients -----------------------------------------------------------------------

// Accept failures that say nothing about the listener itself, only that the process or the system
// is short of something for now: waiting lets them pass.
bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EINTR:
    case EAGAIN: case EPERM:
      return true;
    default:
      return false;
  }
}

// The back-off between accepts while such a shortage lasts: doubling from the minimum to the
// maximum, back to the minimum after the next accept that works.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(const IpcServerOptions& o) : min_(o.min_backoff), max_(o.max_backoff), next_(o.min_backoff) {}
  // Whether this failure starts a new stretch of them (the one to log).
  bool failed() { return std::exchange(failing_, true) == false; }
  void succeeded() {
    failing_ = false;
    next_ = min_;
  }
  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, next_);
    next_ = std::min(next_ * 2, max_);
    co_await timer.async_wait(asio::use_awaitable);
  }

 private:
  std::chrono::milliseconds min_, max_, next_;
  bool failing_ = false;
};

// ---- one connection ----------------------------------------------------------------------------

bool is_end_of_input(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// A time limit on what a connection waits for from its client (the rest of a frame, the reading
// of a reply). Once armed, it cancels the socket's pending operation when it passes, and says so
// until it is armed again or disarmed. Everything happens on the connection's loop thread; a
// timer that fires after its deadline was disarmed, or after the connection ended, does nothing.
class Deadline {
 public:
  explicit Deadline(stream_protocol::socket& socket)
      : timer_(socket.get_executor()), state_(std::make_shared<Shared>(&socket)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { state_->socket = nullptr; }

  void arm(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++state_->generation;
    state_->expired = false;
    armed_ = true;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (ec || state->generation != generation || state->socket == nullptr) return;
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++state_->generation;
    state_->expired = false;
    timer_.cancel();
  }
  bool armed() const { return armed_; }
  bool expired() const { return state_->expired; }

 private:
  struct Shared {
    explicit Shared(stream_protocol::socket* s) : socket(s) {}
    stream_protocol::socket* socket;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Shared> state_;
  bool armed_ = false;
};

Error frame_overdue(std::chrono::milliseconds limit) {
  return Error(fmt::format("frame not completed within {} ms, dropping connection", limit.count()));
}

Error reply_overdue(std::chrono::milliseconds limit) {
  return Error(fmt::format("reply not read within {} ms, dropping connection", limit.count()));
}

// Writes one frame: at once when the socket takes it (the usual case), else as the client reads
// it, within the write time limit.
asio::awaitable<Result<void>> write_frame(stream_protocol::socket& socket, Deadline& deadline,
                                          std::chrono::milliseconds limit,
                                          const std::array<std::uint8_t, kFrameHeaderSize>& header,
                                          std::string_view payload) {
  boost::system::error_code ec;
  const std::array<asio::const_buffer, 2> whole{asio::buffer(header), asio::buffer(payload)};
  std::size_t sent = socket.write_some(whole, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) co_return std::unexpected(labelled("write response", ec));
  if (sent == header.size() + payload.size()) co_return Result<void>{};
  std::array<asio::const_buffer, 2> rest{};
  if (sent < header.size()) {
    rest = {asio::buffer(header.data() + sent, header.size() - sent), asio::buffer(payload)};
  } else {
    rest = {asio::const_buffer(), asio::buffer(payload.substr(sent - header.size()))};
  }
  deadline.arm(limit);
  co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
  const bool overdue = deadline.expired();
  deadline.disarm();
  if (overdue) co_return std::unexpected(reply_overdue(limit));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task is aborted
  if (ec) co_return std::unexpected(labelled("write response", ec));
  co_return Result<void>{};
}

// Runs one connection to its end; an error carries the label that the connection's log line shows.
// The socket is non-blocking: the task waits until the socket is readable, then reads what is
// there, so an idle connection costs nothing and a busy one one read per burst. Between frames
// there is no time limit; a frame begun must be completed within the frame time limit, counted
// from when its first bytes were seen.
asio::awaitable<Result<void>> serve_connection(stream_protocol::socket& socket, const PayloadHandler& handler,
                                               const IpcServerOptions& options) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(labelled("read from pipe", ec));
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kReadAreaSize);
  std::array<std::uint8_t, kReadAreaSize> area{};
  Deadline deadline(socket);

  for (;;) {
    co_await socket.async_wait(stream_protocol::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expired()) co_return std::unexpected(frame_overdue(options.frame_time_limit));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task is aborted
    if (ec) co_return std::unexpected(labelled("read from pipe", ec));
    const std::size_t n = socket.read_some(asio::buffer(area), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (is_end_of_input(ec)) co_return Result<void>{};
    if (ec) co_return std::unexpected(labelled("read from pipe", ec));
    if (n == 0) co_return Result<void>{};

    buffer.insert(buffer.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
    if (buffer.size() > kMaxReceiveBuffer) {
      co_return std::unexpected(
          Error(fmt::format("IPC buffer exceeded {} bytes, dropping connection", kMaxReceiveBuffer)));
    }

    // Every frame already complete is served, in order, before the next read.
    for (;;) {
      const auto decoded = decode_ipc_frame(buffer);
      if (std::holds_alternative<NeedMoreData>(decoded)) {
        if (buffer.capacity() > kShrinkThreshold && buffer.size() < kReadAreaSize) {
          std::vector<std::uint8_t> smaller;
          smaller.reserve(kReadAreaSize);
          smaller.assign(buffer.begin(), buffer.end());
          buffer.swap(smaller);
        }
        if (buffer.empty()) {
          deadline.disarm();
        } else if (!deadline.armed()) {
          deadline.arm(options.frame_time_limit);
        }
        break;
      }
      deadline.disarm();
      if (const auto* bad = std::get_if<InvalidFrame>(&decoded)) {
        co_return std::unexpected(Error("decode frame", bad->error));
      }
      const auto& frame = std::get<DecodedFrame>(decoded);

      const Result<std::string> reply = co_await handler(frame.payload);
      if (!reply) co_return std::unexpected(reply.error());
      const auto header = frame_header(reply->size());
      if (!header) co_return std::unexpected(Error("write response", header.error()));
      if (auto written = co_await write_frame(socket, deadline, options.write_time_limit, *header, *reply); !written) {
        co_return std::unexpected(std::move(written.error()));
      }

      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
    }
  }
}

// The connection task: serves the client, logs how it ended with an error, and lets go of the
// socket and its place among the connections when it ends, whatever the way (a panic included).
asio::awaitable<void> serve_client(stream_protocol::socket socket, SharedPayloadHandler handler,
                                   std::shared_ptr<ClientLog> log, std::string pipe_name, IpcServerOptions options,
                                   Slot slot) {
  const auto result = co_await serve_connection(socket, *handler, options);
  if (!result) log->connection_error(pipe_name, result.error());
  (void)slot;
}

struct Peer {
  std::int64_t pid = -1;
  std::int64_t uid = -1;
};

Peer peer_of(stream_protocol::socket& socket) {
  const auto peer = platform::pipe_peer_credentials(socket.native_handle());
  if (!peer) return {};
  return {peer->pid, static_cast<std::int64_t>(peer->uid)};
}

}  // namespace

struct IpcServer::State {
  std::shared_ptr<SlotTable> slots = std::make_shared<SlotTable>();
  std::unique_ptr<Listener> listener;
};

IpcServer::IpcServer() : IpcServer(std::string(platform::kPipeName)) {}

IpcServer::IpcServer(std::string pipe_name, IpcServerOptions options)
    : pipe_name_(std::move(pipe_name)), options_(options), state_(std::make_shared<State>()) {}

IpcServer::~IpcServer() = default;

std::size_t IpcServer::active_connections() const { return state_->slots->active(); }

std::expected<void, ListenError> IpcServer::listen() {
  if (state_->listener) return {};
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) throw std::logic_error("IpcServer::listen called outside the runtime");
  auto created = create_pipe_instance(runtime->executor(), pipe_name_);
  if (!created) return std::unexpected(std::move(created.error()));
  state_->listener = std::move(*created);
  return {};
}

asio::awaitable<Error> IpcServer::run(SharedPayloadHandler handler) {
  TLOG_INFO(kTarget, fmt::format("IPC server listening on {}", pipe_name_));
  if (auto listening = listen(); !listening) co_return Error("create named pipe", std::move(listening.error().error));

  auto log = std::make_shared<ClientLog>(options_.client_lines_per_second);
  auto& acceptor = state_->listener->acceptor();
  AcceptBackoff backoff(options_);
  for (;;) {
    // The connection's socket belongs to the loop its task will run on.
    const auto loop = rt::pinned_executor();
    auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec && transient_accept_error(ec)) {
      if (backoff.failed()) {
        TLOG_LIMITED(log->accept(), Warn, kTarget, "IPC server cannot accept clients for now; retrying",
                     log::kv("cause", fmt::format("{}", os_error(ec))));
      }
      co_await backoff.wait();
      continue;
    }
    if (ec) co_return Error("wait for client", os_error(ec));
    backoff.succeeded();

    const Peer peer = peer_of(socket);
    auto slot = state_->slots->take(peer.uid, options_.max_connections, options_.max_connections_per_user);
    if (!slot) {
      if (slot.error() == Refusal::Full) {
        TLOG_LIMITED(log->refused(), Warn, kTarget, "IPC client refused: too many connections",
                     log::kv("limit", options_.max_connections), log::kv("pid", peer.pid), log::kv("uid", peer.uid));
      } else {
        TLOG_LIMITED(log->refused(), Warn, kTarget, "IPC client refused: too many connections from its user",
                     log::kv("limit", options_.max_connections_per_user), log::kv("pid", peer.pid),
                     log::kv("uid", peer.uid));
      }
      socket.close(ec);
      continue;
    }
    TLOG_TRACE(kTarget, "IPC client connected", log::kv("pid", peer.pid), log::kv("uid", peer.uid));
    rt::spawn_pinned(loop, serve_client(std::move(socket), handler, log, pipe_name_, options_, std::move(*slot))).detach();
  }
}

}  // namespace tarvelo::ipc
