#pragma once
// The server end of the service pipe: accepts clients and gives each its own task, which reads
// frames, hands each payload to the payload handler and writes back the one reply it returns,
// strictly in order within a connection. A frame that cannot be read or handled ends its own
// connection without a reply; nothing else is affected.
//
// Each connection is a pinned task of the runtime (rt/runtime.hpp): its reads, its handler calls
// and its writes all happen on one loop thread, so a request never crosses threads on its way
// through. The handler must not block that thread: work that takes long (a backend call, a
// connect) is awaited as a task of the runtime's workers, and other connections go on meanwhile.
// Shutdown of the runtime aborts the connection tasks and waits for them.
//
// Everything that a local client can make the server log (a refused client, a connection that
// ends with an error) goes through one rate limit: a few lines a second, the rest counted and
// summarised once a second.
//
// What one client can hold is bounded: every local user may open the pipe, so no user (the peer
// credentials of its socket) holds more than a share of the connection slots, and another user
// always gets in. A connection idle between commands stays open as long as its client likes; one
// that has sent part of a frame must send the rest within a time limit, and one whose reply is
// not read within a time limit is closed (its reply goes with it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "platform/pipe.hpp"

namespace tarvelo::ipc {

// Most bytes a connection may hold unread before it is dropped.
inline constexpr std::size_t kMaxReceiveBuffer = 1'048'576;
// Size of each read.
inline constexpr std::size_t kReadAreaSize = 4096;
// A receive buffer whose capacity has grown beyond this is cut back once it is nearly empty.
inline constexpr std::size_t kShrinkThreshold = 65'536;

// Turns one frame's payload into the reply payload. It runs on the connection's loop thread and may
// be called by several connections at once; the payload stays valid until it completes. An error
// ends the connection without a reply; its message is the label logged for the connection
// ("deserialize IpcCommand", "serialize IpcEvent"). An exception escaping it is a panic: it ends
// that connection only.
using PayloadHandler = std::function<boost::asio::awaitable<Result<std::string>>(std::string_view payload)>;
using SharedPayloadHandler = std::shared_ptr<const PayloadHandler>;

struct IpcServerOptions {
  // Clients served at the same time; one more is accepted and closed at once, with a log line.
  std::size_t max_connections = 64;
  // Connections one user (the peer's uid) may hold at once: a quarter of the slots by default. One
  // more from that user is accepted and closed at once, with a log line.
  std::size_t max_connections_per_user = 16;
  // Time a connection has to complete a frame it has begun; then it is closed.
  std::chrono::milliseconds frame_time_limit{10'000};
  // Time a reply may take to be written (read by the client); then the connection is closed.
  std::chrono::milliseconds write_time_limit{30'000};
  // Back-off after an accept that failed for want of resources (descriptors, memory), doubling
  // up to the maximum.
  std::chrono::milliseconds min_backoff{50};
  std::chrono::milliseconds max_backoff{5000};
  // Lines about clients written per second; the rest are counted and summarised.
  std::size_t client_lines_per_second = 5;
};

// Why the pipe's listener could not be created.
struct ListenError {
  Error error;
  // Another server answers on the pipe (an instance of the service that is still running).
  bool served_elsewhere = false;
};

// Its listener uses the runtime's I/O: destroy the server before the runtime (the pipe-server task
// that holds it goes with the runtime's tasks).
class IpcServer {
 public:
  // The service's pipe, "\\.\pipe\tarvelo".
  IpcServer();
  explicit IpcServer(std::string pipe_name, IpcServerOptions options = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  const std::string& pipe_name() const { return pipe_name_; }

  // Creates the pipe's listening socket, unless it exists already. Never takes the pipe away from
  // a server that still answers on it; a socket file left by an ended run is replaced. Must be
  // called on the runtime.
  std::expected<void, ListenError> listen();

  // The accept loop: creates the listener first when listen() has not (its failure is returned as
  // "create named pipe"), then accepts clients until the wait for one fails for a reason other
  // than a passing shortage ("wait for client"). It never returns otherwise; cancelling its task
  // stops it. Must run as a task on the runtime.
  boost::asio::awaitable<Error> run(SharedPayloadHandler handler);

  // Connections being served now.
  std::size_t active_connections() const;

 private:
  struct State;
  std::string pipe_name_;
  IpcServerOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvelo::ipc
