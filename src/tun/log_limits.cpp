/*
 * Defines the single instance of each line limit that log_limits.hpp declares extern, grouped the
 * same way: UDP dispatch and relay, TCP proxy tasks, then the packet loop and packet trace. The
 * objects have static storage duration, so every thread, task and inbound run in the process
 * shares one limit per kind of line.
 */
#include "tun/log_limits.hpp"

namespace tarvelo::tun::limits {

// The text given to each limit names its kind of line, in the same "about ..." form as the fake-IP
// pool's own limit.
log::LineLimit udp_fake_ip_found{"about UDP to fake IPs"};
log::LineLimit udp_fake_ip_unmapped{"about UDP to fake IPs without a domain"};
log::LineLimit udp_relay_failed{"about UDP relays that could not be set up"};
log::LineLimit udp_relay_none{"about outbounds without UDP"};
log::LineLimit udp_relay_created{"about new UDP relay sessions"};
log::LineLimit udp_packet_failed{"about UDP packets that could not be handled"};
log::LineLimit udp_relay_unparsable{"about unparsable UDP relay responses"};
log::LineLimit udp_response_unbuildable{"about UDP responses that could not be built"};
log::LineLimit udp_relay_dropped{"about UDP datagrams dropped while their relay session connects"};
log::LineLimit udp_relay_refused{"about UDP sources refused at the relay's caps"};
log::LineLimit udp_relay_queues_full{"about UDP datagrams dropped at the relay's queue bound"};
log::LineLimit udp_relay_ended_at_cap{"about idle UDP relay sessions ended at the session cap"};
log::LineLimit udp_nat_refused{"about UDP flows refused at the NAT session cap"};
log::LineLimit udp_nat_ended_at_cap{"about idle UDP NAT sessions ended at the session cap"};

// Kinds that look alike, such as these and the UDP fake-IP ones above, still get separate limits,
// so a flood of one kind does not silence another.
log::LineLimit tcp_fake_ip_found{"about TCP connections to fake IPs"};
log::LineLimit tcp_fake_ip_unmapped{"about TCP connections to fake IPs without a domain"};
log::LineLimit tcp_proxy_error{"about TCP proxy errors"};
log::LineLimit tcp_outbound_read_error{"about outbound read errors"};
log::LineLimit tcp_stack_send_error{"about sends to the TCP stack that failed"};
log::LineLimit tcp_outbound_write_error{"about outbound write errors"};
log::LineLimit tcp_perf{"about slow TCP proxy connections"};

// The limits here cover per-connection and per-packet lines, down to each handshake packet and
// each bad checksum.
log::LineLimit tcp_established{"about TCP connections established"};
log::LineLimit tcp_closed{"about TCP connections closed"};
log::LineLimit tcp_proxy_missing{"about data for TCP connections without a proxy"};
log::LineLimit tcp_channel_full{"about TCP connections closed on a full channel"};
log::LineLimit tcp_accept_failed{"about TCP connections that could not be accepted"};
log::LineLimit tun_write_failed{"about failed writes to the adapter"};
log::LineLimit packet_trace{"about TCP handshake packets"};
log::LineLimit packet_checksum{"about packets with bad checksums"};

}  // namespace tarvelo::tun::limits
