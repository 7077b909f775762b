#include "ipc/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio.hpp>

#include "common/log.hpp"
#include "ipc/frame.hpp"

namespace tarvelo::ipc {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "tarvelo_ipc::server";

Error labelled(std::string label, const boost::system::error_code& ec) {
  return Error(std::move(label), Error(fmt::format("{} (os error {})", ec.message(), ec.value())));
}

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

Result<std::unique_ptr<Listener>> create_pipe_instance(asio::any_io_executor ex, std::string_view pipe_name) {
  auto path = platform::pipe_path(pipe_name);
  if (!path) return std::unexpected(path.error());
  auto fd = platform::create_pipe_listener(pipe_name);
  if (!fd) return std::unexpected(fd.error());
  try {
    return std::make_unique<Listener>(ex, *fd, *path);
  } catch (const boost::system::system_error& e) {
    ::close(*fd);
    return std::unexpected(labelled("register pipe with the runtime", e.code()));
  }
}

// Accept failures that say nothing about the listener itself: waiting lets them pass.
bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EINTR:
    case EAGAIN: case EPERM:
      return true;
    default:
      return false;
  }
}

// Runs one connection to its end; an error carries the label that the connection's log line shows.
asio::awaitable<Result<void>> serve_connection(stream_protocol::socket& socket, const PayloadHandler& handler) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kReadAreaSize);
  std::array<std::uint8_t, kReadAreaSize> area{};

  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(area), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
      co_return Result<void>{};
    }
    if (ec) co_return std::unexpected(labelled("read from pipe", ec));
    if (n == 0) co_return Result<void>{};

    buffer.insert(buffer.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
    if (buffer.size() > kMaxReceiveBuffer) {
      co_return std::unexpected(
          Error(fmt::format("IPC buffer exceeded {} bytes, dropping connection", kMaxReceiveBuffer)));
    }

    for (;;) {
      const auto decoded = decode_ipc_frame(buffer);
      if (std::holds_alternative<NeedMoreData>(decoded)) {
        if (buffer.capacity() > kShrinkThreshold && buffer.size() < kReadAreaSize) {
          std::vector<std::uint8_t> smaller;
          smaller.reserve(kReadAreaSize);
          smaller.assign(buffer.begin(), buffer.end());
          buffer.swap(smaller);
        }
        break;
      }
      if (const auto* bad = std::get_if<InvalidFrame>(&decoded)) {
        co_return std::unexpected(Error("decode frame", bad->error));
      }
      const auto& frame = std::get<DecodedFrame>(decoded);

      Result<std::string> reply = std::unexpected(Error());
      try {
        reply = handler(frame.payload);
      } catch (const std::exception& e) {
        co_return std::unexpected(Error("handle command", Error(e.what())));
      }
      if (!reply) co_return std::unexpected(std::move(reply).error());

      const std::string out = encode_ipc_frame(*reply);
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(labelled("write response", ec));

      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
    }
  }
}


}  // namespace

IpcServer::IpcServer() : IpcServer(std::string(platform::kPipeName)) {}

IpcServer::IpcServer(std::string pipe_name, IpcServerOptions options)
    : pipe_name_(std::move(pipe_name)), options_(options), state_(std::make_shared<State>()) {}

namespace {

asio::awaitable<void> serve_client(stream_protocol::socket socket, SharedPayloadHandler handler,
                                   std::string pipe_name, std::shared_ptr<void> slot) {
  auto result = co_await serve_connection(socket, *handler);
  if (!result) {
    TLOG_WARN(kTarget, fmt::format("IPC client error on {}: {}", pipe_name, result.error()),
              log::kv("cause", result.error().report()));
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  (void)slot;
}

}  // namespace

asio::awaitable<void> IpcServer::run(SharedPayloadHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto backoff = options_.min_backoff;
  auto wait = [&]() -> asio::awaitable<void> {
    timer.expires_after(backoff);
    co_await timer.async_wait(asio::use_awaitable);
    backoff = std::min(backoff * 2, options_.max_backoff);
  };

  TLOG_INFO(kTarget, fmt::format("IPC server listening on {}", pipe_name_));

  std::unique_ptr<Listener> listener;
  for (;;) {
    if (!listener) {
      auto created = create_pipe_instance(ex, pipe_name_);
      if (!created) {
        const Error error = Error("create named pipe", created.error());
        TLOG_ERROR(kTarget, fmt::format("IPC server error: {}", error), log::kv("cause", created.error().message()),
                   log::kv("retry_ms", static_cast<std::int64_t>(backoff.count())));
        co_await wait();
        continue;
      }
      listener = std::move(*created);
    }

    boost::system::error_code ec;
    stream_protocol::socket socket =
        co_await listener->acceptor().async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      TLOG_ERROR(kTarget, fmt::format("IPC server error: {}", Error("wait for client")),
                 log::kv("cause", fmt::format("{} (os error {})", ec.message(), ec.value())),
                 log::kv("retry_ms", static_cast<std::int64_t>(backoff.count())));
      if (!transient_accept_error(ec)) listener.reset();
      co_await wait();
      continue;
    }
    backoff = options_.min_backoff;

    const auto peer = platform::pipe_peer_credentials(socket.native_handle());
    const std::int64_t pid = peer ? peer->pid : -1;
    const std::int64_t uid = peer ? static_cast<std::int64_t>(peer->uid) : -1;

    // Count first, then decide: the count only falls outside this loop.
    if (state_->active.load() >= options_.max_connections) {
      TLOG_WARN(kTarget, "IPC client refused: too many connections", log::kv("limit", options_.max_connections),
                log::kv("pid", pid), log::kv("uid", uid));
      socket.close(ec);
      continue;
    }
    TLOG_INFO(kTarget, "IPC client connected", log::kv("pid", pid), log::kv("uid", uid));

    state_->active.fetch_add(1);
    std::shared_ptr<void> slot(nullptr, [state = state_](void*) { state->active.fetch_sub(1); });
    // Each connection on a strand of its own: the handler blocks its thread while a command runs,
    // which must hold up neither the accept loop nor the other connections.
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    asio::co_spawn(asio::make_strand(io), serve_client(std::move(socket), handler, pipe_name_, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace tarvelo::ipc
