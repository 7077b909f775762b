#pragma once
// UDP of the TUN inbound: the dispatch of each datagram read from the adapter (drop, a NAT session
// of local sockets, or the relay over the outbound) and the relay sessions, one per client source
// address, that carry UdpRelayDatagrams over the outbound's relay stream.
//
// Relay replies name the address they came from; each is labelled, towards the client, with a
// destination that this source really sent to: the only one, else the most recent one whose port
// is the reply's. Smart-mode destinations go out as domains and replies name real addresses, so
// the match is by port. A reply that matches none is dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/outbound/address.hpp"
#include "core/outbound/async_stream.hpp"
#include "core/router/router.hpp"
#include "rt/channel.hpp"
#include "rt/time.hpp"
#include "tun/fake_ip.hpp"
#include "tun/nat.hpp"
#include "tun/net_util.hpp"
#include "tun/response_queue.hpp"
#include "tun/task_set.hpp"

namespace tarvelo::tun {

inline constexpr std::size_t kRelayChannelCapacity = 512;
inline constexpr std::chrono::seconds kRelayCooldown{60};
inline constexpr std::size_t kRelayReadBuffer = 65535;

// The destinations one source has sent to through its relay session, as the client addressed
// them, most recent last. Bounded: the least recently used goes first.
class RelayDestinations {
 public:
  static constexpr std::size_t kMax = 64;
  void record(const core::SocketAddress& destination);
  // The destination a reply from port `reply_port` is labelled with, or none.
  std::optional<core::SocketAddress> label_for(std::uint16_t reply_port) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<core::SocketAddress> used_;  // most recent last
};

struct RelayEntry {
  std::uint64_t id = 0;
  rt::Sender<std::vector<std::uint8_t>> sender;
  std::shared_ptr<RelayDestinations> destinations;
};

// Source address -> that source's relay session.
struct UdpRelayTable {
  std::mutex mutex;
  std::unordered_map<core::SocketAddress, RelayEntry, SocketAddressHash> entries;
  std::uint64_t next_id = 1;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  // Removes the source's entry if it is session `id`.
  void remove_own(const core::SocketAddress& source, std::uint64_t id);
};

// The time of the last failed relay connect.
struct RelayCooldown {
  std::mutex mutex;
  std::optional<rt::Instant> failed_at;
};

// What every UDP task of one packet-loop run shares.
struct UdpContext {
  UdpResponseSender responses;
  std::shared_ptr<core::Router> router;
  std::string tag;
  std::shared_ptr<NatManager> nat;
  std::shared_ptr<FakeIpPool> fake_ip_pool;
  std::shared_ptr<UdpRelayTable> relay_table;
  std::shared_ptr<RelayCooldown> relay_cooldown;
  std::shared_ptr<TaskSet> relay_tasks;
};

// One UdpRelayDatagram: address type (1 IPv4, 4 IPv6, 3 domain), address, port, length, payload.
// Empty when a domain is longer than 255 bytes or the payload longer than 65535 bytes.
std::vector<std::uint8_t> encode_udp_relay_packet(const core::Address& destination,
                                                  std::span<const std::uint8_t> payload);

// A reply datagram as the reader takes it: types 1 and 4 only.
struct RelayReply {
  core::SocketAddress from;
  std::span<const std::uint8_t> payload;
};
enum class RelayReplyError { Unparsable, LengthBeyondRead };
std::expected<RelayReply, RelayReplyError> parse_udp_relay_reply(std::span<const std::uint8_t> bytes);

// The flow's destination for the router: the domain behind a fake address, else the address.
core::Address udp_session_destination(const core::SocketAddress& destination, const FakeIpPool& pool);

boost::asio::awaitable<std::expected<void, core::CoreError>> handle_udp_packet(
    const UdpContext& ctx, const core::SocketAddress& source, const core::SocketAddress& destination,
    std::shared_ptr<const std::vector<std::uint8_t>> payload);

// The task of one datagram: handle_udp_packet, its failure logged.
boost::asio::awaitable<void> udp_packet_task(std::shared_ptr<UdpContext> ctx, core::SocketAddress source,
                                             core::SocketAddress destination,
                                             std::shared_ptr<const std::vector<std::uint8_t>> payload);

boost::asio::awaitable<void> udp_relay_writer(core::SocketAddress source, std::shared_ptr<core::AsyncStream> stream,
                                              rt::Receiver<std::vector<std::uint8_t>> channel,
                                              std::shared_ptr<UdpRelayTable> table, std::uint64_t id);
boost::asio::awaitable<void> udp_relay_reader(UdpResponseSender responses, core::SocketAddress source,
                                              std::shared_ptr<RelayDestinations> destinations,
                                              std::shared_ptr<core::AsyncStream> stream,
                                              std::shared_ptr<UdpRelayTable> table, std::uint64_t id);

}  // namespace tarvelo::tun
