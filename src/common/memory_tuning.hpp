#pragma once
// Memory sizes of the smart-mode packet path, read from the "memory" section of "tuning.toml" by
// the service host and copied into the TUN inbound's configuration.

#include <cstdint>

namespace tarvelo {

struct MemoryTuning {
  std::uint64_t tcp_proxy_channel_size = 4096;     // messages per proxied TCP connection
  std::uint64_t tcp_read_buffer_size = 65536;      // bytes, read buffer of the TCP stack adapter
  std::uint64_t stack_output_channel_size = 1024;  // messages, the stack's output channel
  friend bool operator==(const MemoryTuning&, const MemoryTuning&) = default;
};

}  // namespace tarvelo
