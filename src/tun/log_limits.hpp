#pragma once
// The kinds of log line that the TUN inbound writes because of outside input (a packet, a datagram,
// a flow): each passes through a limit of its own (common/log_limit.hpp).

#include "common/log_limit.hpp"

namespace tarvelo::tun::limits {

// UDP dispatch and relay.
extern log::LineLimit udp_fake_ip_found;
extern log::LineLimit udp_fake_ip_unmapped;
extern log::LineLimit udp_relay_failed;
extern log::LineLimit udp_relay_none;
extern log::LineLimit udp_relay_created;
extern log::LineLimit udp_packet_failed;
extern log::LineLimit udp_relay_unparsable;
extern log::LineLimit udp_response_unbuildable;
extern log::LineLimit udp_relay_dropped;
extern log::LineLimit udp_relay_refused;
extern log::LineLimit udp_relay_queues_full;
extern log::LineLimit udp_relay_ended_at_cap;
extern log::LineLimit udp_nat_refused;
extern log::LineLimit udp_nat_ended_at_cap;

// TCP proxy tasks.
extern log::LineLimit tcp_fake_ip_found;
extern log::LineLimit tcp_fake_ip_unmapped;
extern log::LineLimit tcp_proxy_error;
extern log::LineLimit tcp_outbound_read_error;
extern log::LineLimit tcp_stack_send_error;
extern log::LineLimit tcp_outbound_write_error;
extern log::LineLimit tcp_perf;

// Packet loop and packet trace.
extern log::LineLimit tcp_established;
extern log::LineLimit tcp_closed;
extern log::LineLimit tcp_proxy_missing;
extern log::LineLimit tcp_channel_full;
extern log::LineLimit tcp_accept_failed;
extern log::LineLimit tun_write_failed;
extern log::LineLimit packet_trace;
extern log::LineLimit packet_checksum;

}  // namespace tarvelo::tun::limits
