#pragma once
// TunTcpStack: the TCP stack adapter between the TUN packet path and lwIP.
//
// Every TCP flow seen on the TUN adapter (IPv4) gets a NAT port of its own. Towards lwIP each
// packet of the flow is rewritten to come from a NAT source address (198.18.0.244-254 for the TUN
// address 198.18.0.1) and to go to the TUN address on the flow's NAT port, so that the NAT port
// alone identifies the flow inside lwIP. lwIP's answers are rewritten back.
//
// One identity per flow: the connection id is given when the flow's NAT mapping is made (on its
// SYN) and is the id of every event, of `send`, `close_connection` and `register_direct_sender`,
// and the value `accept_connection` reports for the pair.
//
// Threads: the packet loop's thread calls process_inbound, accept_connection,
// get_outbound_packets, sweep_deferred_nat and register_direct_sender; close_connection is called
// from there and from proxy tasks; send runs in proxy tasks. The listener task and one task per
// connection run on the executor given at creation.
//
// Adapter MTU: TCP ends here, so the adapter's MTU is no path MTU. With the adapter at 65,535
// bytes and the same `mtu` given to create, every connection's MSS is 65,495 and the system hands
// over (and takes back) 64 KiB segments, which costs a fraction per byte of 1,500-byte packets.
// An adapter with segmentation offloads gets the same at any MTU with `large_segments`: the
// system hands over super-packets anyway, and lwIP's segments, built up to 64 KiB whatever MSS the
// client announced, go back as super-packets that the system cuts at the client's MSS (see
// take_outbound_packets).
//
// Memory: a flow's received bytes wait in lwIP's receive window (512 KiB at most) until its
// channel takes them; each buffer put into the channel holds at most `read_buffer_size` bytes, so
// a channel of capacity N holds at most N x read_buffer_size bytes. Sent bytes wait in lwIP's heap
// under a budget shared by all connections.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"
#include "lwip/util.hpp"
#include "rt/channel.hpp"

namespace tarvelo::tun {

using SocketAddr = lwip::SocketAddr;

class TcpStackError {
 public:
  enum Kind { ConnectionNotFound, ConnectionAlreadyExists, SocketNotReady, SendFailed, ReceiveFailed, BindFailed };
  TcpStackError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  Kind kind() const { return kind_; }
  std::string_view message() const;
  operator Error() const { return Error(std::string(message())); }  // NOLINT
  friend bool operator==(const TcpStackError& a, const TcpStackError& b) = default;

 private:
  Kind kind_;
};

struct TcpStackEvent {
  struct NewConnection {
    std::uint32_t conn_id;
    SocketAddr source;       // as the client sent it, before the NAT
    SocketAddr destination;  // as the client sent it, before the NAT
  };
  struct DataReceived {
    std::uint32_t conn_id;
    std::vector<std::uint8_t> data;
  };
  struct Closed {
    std::uint32_t conn_id;
  };
  std::variant<NewConnection, DataReceived, Closed> value;
};

// The sending end of a connection's data channel towards its proxy (rt::channel of owned byte
// buffers): a send on a full channel waits; a send whose receiver is gone fails. The stack puts
// each flow's bytes into it in the order lwIP delivered them, in buffers of at most
// read_buffer_size bytes, and reopens lwIP's receive window by a buffer's bytes only once the
// channel has taken it: a full channel holds the client back.
using ProxyDataSender = rt::Sender<std::vector<std::uint8_t>>;

class TunTcpStack {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a closed flow's NAT entries stay for lwIP's last segments; extended while lwIP still
  // has the connection.
  static constexpr std::chrono::seconds kCloseGrace{30};
  // How long a flow's mapping waits for lwIP to accept its connection.
  static constexpr std::chrono::seconds kAcceptTimeout{60};
  static constexpr std::size_t kMaxOutboundBatch = 256;
  static constexpr std::uint16_t kFirstNatPort = 30000;
  static constexpr std::uint16_t kLastNatPort = 60001;

  // Builds the adapter over a new NetStack and starts its listener task on the runtime of the
  // calling thread (rt::Runtime::current(); fails off the runtime). `read_buffer_size` 0 means
  // 65536, `output_channel_size` 0 means 512; `mtu` 0 means 1500. Fails with
  // "Failed to create NetStack: <LwipError>" when lwIP cannot give the listener.
  static Result<std::shared_ptr<TunTcpStack>> create(boost::asio::ip::address tun_address, std::size_t mtu,
                                                     std::size_t read_buffer_size, std::size_t output_channel_size);
  // The same with the tasks on `executor` (for a thread that is not one of the runtime's).
  static Result<std::shared_ptr<TunTcpStack>> create(boost::asio::any_io_executor executor,
                                                     boost::asio::ip::address tun_address, std::size_t mtu,
                                                     std::size_t read_buffer_size, std::size_t output_channel_size);
  struct Options {
    std::size_t mtu = 0;
    std::size_t read_buffer_size = 0;
    std::size_t output_channel_size = 0;
    // lwIP's segments towards the client may be larger than the client's MSS (up to 64 KiB): its
    // interface gets the largest MTU, and the MSS option of each client's SYN is raised on the way
    // into lwIP (the client's own value, at most `mtu` less 40, is kept with the flow and the
    // segments are cut at it). Only for an adapter whose writer
    // hands such segments to the system as super-packets (take_outbound_packets). lwIP then leaves
    // the TCP checksums to the system: the writer hands every segment over with a partial
    // checksum (prepare_tcp_partial_checksum, prepare_tcp_super_packet).
    bool large_segments = false;
  };
  static Result<std::shared_ptr<TunTcpStack>> create(boost::asio::any_io_executor executor,
                                                     boost::asio::ip::address tun_address, const Options& options);
  // Ends the listener task and every connection task, resets the connections still open and frees
  // lwIP's pcbs of this stack.
  ~TunTcpStack();
  TunTcpStack(const TunTcpStack&) = delete;
  TunTcpStack& operator=(const TunTcpStack&) = delete;

  // One IPv4 packet carrying TCP as read from the TUN adapter: copied once into lwIP's memory,
  // rewritten there through the NAT and fed to lwIP. A SYN of an unknown flow makes its mapping;
  // other packets of unknown flows are dropped. A SYN of a flow whose connection is closed here, or
  // that lwIP no longer has (the client reset it), starts a new flow with a mapping and id of its
  // own, so that closing the old connection does not touch it.
  void process_inbound(std::span<const std::uint8_t> packet);
  // The connection id of the pair: its mapping's id, or the id its mapping will get when the
  // packet being handled is its SYN (a SYN over a connection that lwIP no longer has is given a
  // new id by process_inbound). Never fails; registers nothing; costs a table look-up.
  std::expected<std::uint32_t, TcpStackError> accept_connection(const SocketAddr& source,
                                                                const SocketAddr& destination);
  // Closes our side in order (what was sent is delivered, then FIN), forgets the connection and
  // queues its NAT entries for removal after the grace time. Unknown ids change nothing.
  std::expected<void, TcpStackError> close_connection(std::uint32_t conn_id);
  // Removes the NAT entries whose grace (or accept) time has passed.
  void sweep_deferred_nat();
  // The connection's data channel; its task starts reading lwIP once the channel is there, so all
  // of the flow's bytes go through it in order. Ignored for ids that are no longer open.
  void register_direct_sender(std::uint32_t conn_id, ProxyDataSender sender);

  // Writes all of `data` into the connection's lwIP stream, waiting while its send buffer is full
  // (or the send budget shared by all connections is spent). Sends on one connection take turns,
  // each writing its data whole; a send that is aborted lets the next one go.
  boost::asio::awaitable<std::expected<void, TcpStackError>> send(std::uint32_t conn_id,
                                                                   std::span<const std::uint8_t> data);
  // Up to 256 packets that lwIP has sent, rewritten back to the TUN side, without waiting.
  std::vector<std::vector<std::uint8_t>> get_outbound_packets();
  // The same, each with the size its segment is to be cut into: the client's MSS when the stack
  // makes large segments and this one carries more payload than that, else 0 (a packet as it is).
  struct OutboundPacket {
    std::vector<std::uint8_t> bytes;
    std::uint16_t segment_size = 0;
  };
  // Replaces the contents of `out`.
  void take_outbound_packets(std::vector<OutboundPacket>& out);
  // Takes every queued event at once, in order.
  std::deque<TcpStackEvent> take_events();
  // A descriptor (an eventfd) that the packet loop can wait on together with the TUN descriptor:
  // after a pass that ended with get_outbound_packets, it becomes readable when there is output or
  // an event to take (now and then also when not). Output that the proxies' sends and lwIP's
  // timers make on other threads, and new connections, wake the loop through it; nothing needs to
  // be polled. The loop does not read it: get_outbound_packets clears it once output and events
  // are both empty, and keeps it readable when it returned a full batch. Until the first call no
  // signalling is done at all.
  int wait_handle() const;

  // Sizes of the adapter's tables, for diagnostics and clean-up checks.
  struct Stats {
    std::size_t nat_forward = 0;
    std::size_t nat_reverse = 0;
    std::size_t deferred = 0;  // closed flows in their grace time
    std::size_t unaccepted = 0;
    std::size_t conn_handles = 0;
    std::size_t direct_senders = 0;
    std::size_t events = 0;
  };
  Stats stats() const;
  // The NAT mapping of a flow, if it has one.
  struct NatMapping {
    boost::asio::ip::address nat_source_ip;
    std::uint16_t nat_port = 0;
    std::uint32_t conn_id = 0;
    bool closing = false;
  };
  std::optional<NatMapping> nat_mapping(const SocketAddr& source, const SocketAddr& destination) const;
  // Listener and connection tasks of all adapters still running in the process.
  static int live_tasks();

  // The clock of the NAT grace times (tests substitute their own).
  void set_clock(std::function<Clock::time_point()> now);
  // Where the next NAT port search starts (30000..60001).
  void set_next_nat_port(std::uint16_t port);

  struct Shared;

 private:
  TunTcpStack() = default;

  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvelo::tun
