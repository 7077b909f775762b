#pragma once
// The system's handle on lwIP: packet input through a sink, lwIP's output packets through a
// bounded channel with a depth counter and an optional wake-up signal, and the timer task that drives
// lwIP's timers (it sleeps until lwIP's next timer is due, so an idle stack costs next to nothing).
//
// lwIP is initialised once per process. Exactly one NetStack is expected to exist at a time: the
// interface's output goes to the most recently created one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lwip/util.hpp"
#include "lwip/wake_signal.hpp"
#include "rt/channel.hpp"

namespace tarvelo::lwip {

class TcpListener;
class UdpSocket;

using Packet = std::vector<std::uint8_t>;

class NetStack {
 public:
  // Capacity of the output channel, whatever buffer size is asked for.
  static constexpr std::size_t kOutputCapacity = 32768;

  struct Parts;

  // Initialises lwIP (once per process), takes over its interface's output, and spawns the timer
  // task on `executor`; creates the TCP listener and the UDP socket (capacity `udp_buffer_size`,
  // at least 1). `buffer_size` is accepted and not used. `mtu` is the interface MTU (0: 1500).
  static std::expected<Parts, LwipError> create(boost::asio::any_io_executor executor, std::size_t buffer_size,
                                                std::size_t udp_buffer_size, std::uint16_t mtu = 1500);
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // Sink: `start_send` puts the packet into the one slot (dropping one still there); `poll_flush`
  // injects the slot's packet into lwIP. Both never wait. A flush that found no lwIP buffer reports
  // "not ready" (false) and drops the packet.
  void start_send(Packet packet);
  std::expected<bool, IoError> poll_ready() { return input(); }
  std::expected<bool, IoError> poll_flush();
  // flush, put, flush: how the adapter feeds one packet.
  std::expected<void, IoError> feed(Packet packet);
  // Feeds one packet without the sink's slot: it is copied once, straight into an lwIP buffer,
  // where `rewrite` may change it in place before lwIP reads it (returning false drops it). Never
  // waits. False when lwIP had no buffer for it (the packet is dropped).
  template <class F>
  std::expected<bool, IoError> inject(std::span<const std::uint8_t> packet, F&& rewrite) {
    using Fn = std::remove_reference_t<F>;
    return inject_impl(
        packet, [](void* f, std::span<std::uint8_t> p) { return (*static_cast<Fn*>(f))(p); }, &rewrite);
  }

  // Stream: the next packet lwIP sent, without waiting.
  std::optional<Packet> try_next();
  // Notified after every packet that lwIP sends (from whatever thread lwIP runs on).
  void set_output_signal(std::shared_ptr<WakeSignal> signal);
  // The next packet lwIP sent, waiting for one (nullopt only once the stack is gone).
  boost::asio::awaitable<std::optional<Packet>> next();

  // Whether lwIP computes the checksums of the TCP segments it sends (on by default). Off, each
  // segment's checksum field holds nothing useful: the adapter completes it
  // (the writer hands segments over with a partial checksum).
  void set_tcp_checksums(bool generate);

  // Approximate number of packets in the output channel.
  std::size_t depth() const;

  // The level and text with which the timer task reports an output depth (level 0: no report).
  // Levels: 1 error, 2 warn, 4 debug.
  static int depth_report_level(std::size_t depth);

 private:
  struct Shared;
  NetStack();
  void init(boost::asio::any_io_executor executor, std::uint16_t mtu);
  std::expected<bool, IoError> input();
  std::expected<bool, IoError> inject_impl(std::span<const std::uint8_t> packet,
                                           bool (*rewrite)(void*, std::span<std::uint8_t>), void* context);
  // Under the lwIP lock, after lwIP has run: wakes the timer task when lwIP's next timer is now due
  // before the task's planned wake-up.
  void check_timer_locked();
  void output_send(Packet packet);  // under the lwIP lock, from lwIP's output hook
  static boost::asio::awaitable<void> timer_task(std::shared_ptr<Shared> shared);
  static void poke_timer(const std::shared_ptr<Shared>& shared);
  friend struct NetStackAccess;

  std::optional<Packet> pending_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<WakeSignal> output_signal_;  // set before output starts; read under the lwIP lock
  // The output channel: lwIP's output hook puts packets in without waiting (under the lwIP lock);
  // the adapter takes them out.
  rt::Sender<Packet> out_tx_;
  rt::Receiver<Packet> out_rx_;
};

struct NetStack::Parts {
  std::unique_ptr<NetStack> stack;
  std::shared_ptr<TcpListener> listener;
  std::unique_ptr<UdpSocket> udp;
};

// A strand for one task over `executor`. Over the io_context's own executor when that is what
// `executor` holds: such a strand is small enough to be held by value inside any_io_executor, so
// copying it across threads touches only a shared_ptr (Asio's shared executor wrapper counts with
// fences that ThreadSanitizer cannot follow).
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& executor);

// Counts of lwIP's TCP pcbs (for clean-up checks and diagnostics), taken under the lwIP lock.
struct PcbCounts {
  std::size_t active = 0;
  std::size_t time_wait = 0;
  std::size_t listen = 0;
  std::size_t udp = 0;
  friend bool operator==(const PcbCounts&, const PcbCounts&) = default;
};
PcbCounts pcb_counts();

// Whether an lwIP TCP connection (not a listener) has the local port `port`. Under the lwIP lock.
bool local_port_in_use_locked(std::uint16_t port);
// The same, counting only connections that are not in TIME-WAIT.
bool local_port_active_locked(std::uint16_t port);

}  // namespace tarvelo::lwip
