#pragma once
// The server end of the service pipe: accepts clients and gives each its own task, which reads
// frames, hands each payload to the payload handler and writes back the one reply it returns,
// strictly in order within a connection. A frame that cannot be read or handled ends its own
// connection without a reply; nothing else is affected.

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

// Turns one frame's payload into the reply payload. It runs synchronously on the connection's task
// and may be called from several connections at once. An error ends the connection without a
// reply; its message is the label logged for the connection ("deserialize IpcCommand",
// "serialize IpcEvent").
using PayloadHandler = std::function<Result<std::string>(std::string_view payload)>;
using SharedPayloadHandler = std::shared_ptr<const PayloadHandler>;

struct IpcServerOptions {
  // Clients served at the same time; one more is accepted and closed at once, with a log line.
  std::size_t max_connections = 64;
  // Back-off after a failed listener creation or accept, doubling up to the maximum.
  std::chrono::milliseconds min_backoff{50};
  std::chrono::milliseconds max_backoff{5000};
};

class IpcServer {
 public:
  // The service's pipe, "\\.\pipe\tarvelo".
  IpcServer();
  explicit IpcServer(std::string pipe_name, IpcServerOptions options = {});

  const std::string& pipe_name() const { return pipe_name_; }

  // The accept loop. It runs until its task is cancelled or its executor is destroyed: a listener
  // that cannot be created and an accept that fails are logged and retried after a back-off.
  boost::asio::awaitable<void> run(SharedPayloadHandler handler);

  // Connections being served now.
  std::size_t active_connections() const { return state_->active.load(); }

 private:
  struct State {
    std::atomic<std::size_t> active{0};
  };
  std::string pipe_name_;
  IpcServerOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvelo::ipc
