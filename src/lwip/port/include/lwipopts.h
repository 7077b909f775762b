#ifndef TARVELO_LWIPOPTS_H
#define TARVELO_LWIPOPTS_H
/* lwIP configuration of the user-space TCP/IP stack.
 *
 * lwIP runs without an operating-system layer: every call into it is made by the binding under
 * its one global lock, and its timers run from sys_check_timeouts in the binding's timer task. */

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1

#define LWIP_IPV4 1
#define LWIP_IPV6 1

/* Modules: TCP, UDP, raw, ICMP and ICMPv6 with neighbour discovery. */
#define LWIP_TCP 1
#define LWIP_UDP 1
#define LWIP_RAW 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_AUTOCONFIG 0
/* No router solicitations: lwIP would send its first ones from its interface into the output,
 * where the adapter has no flow for them. */
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_STATS 0

#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* The IPv6 reassembly keeps a copy of the fragment header; on 64-bit targets the header does not
 * fit into the space lwIP otherwise reuses, and the reassembly timer would assert. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0

/* The loopback interface is lwIP's only interface; the binding replaces its output functions. */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 1
#define LWIP_SINGLE_NETIF 0

#define MEM_ALIGNMENT 8
/* lwIP's heap (every injected packet's copy, every queued out-of-order segment and every unsent
 * or unacknowledged byte of every connection) comes from the process allocator: lwIP's own
 * first-fit heap spent most of its time searching once thousands of small segments were queued.
 * What bounds it instead: the binding keeps the connections' send queues together within a
 * budget (see tcp_stream.cpp), each connection queues at most TCP_OOSEQ_MAX_BYTES out of order,
 * and received data is copied out at once. MEM_SIZE only sizes lwIP's length type. */
#define MEM_LIBC_MALLOC 1
#define MEM_SIZE (32 * 1024 * 1024)
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_UDP_PCB 4
#define MEMP_NUM_TCP_PCB 512
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_TCP_SEG 16384
/* The local ports of listeners: lwIP's own range (49152-65535), but the random start it picks
 * stays below the range's end. From its end tcp_new_port steps to port 0, which fails the first
 * bind (ERR_BUF); from anywhere else it steps back to the start before it gets there. */
#define TCP_LOCAL_PORT_RANGE_START 0xc000
#define TCP_LOCAL_PORT_RANGE_END 0xffff
#define TCP_ENSURE_LOCAL_PORT_RANGE(port) \
  ((u16_t)((port) % (TCP_LOCAL_PORT_RANGE_END - TCP_LOCAL_PORT_RANGE_START) + TCP_LOCAL_PORT_RANGE_START))
#define MEMP_NUM_REASSDATA 5
#define MEMP_NUM_FRAG_PBUF 15
#define MEMP_NUM_SYS_TIMEOUT 4
#define MEMP_NUM_ND6_QUEUE 20
#define MEMP_NUM_IP6_REASSDATA 5
#define MEMP_NUM_PBUF 16
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE 1514

/* TCP ends here, so the adapter's MTU is not a path MTU: the adapter runs with a large MTU and
 * every connection's MSS follows it (the interface MTU less 40, or 60 for IPv6, up to this
 * maximum), which lets the system hand over and take back 64 KiB segments. With a 1,500-byte
 * adapter MTU the MSS is 1,460 as usual. */
#define TCP_MSS 65495
#ifndef TARVELO_TCP_WND
#define TARVELO_TCP_WND (512 * 1024)
#endif
#define TCP_WND TARVELO_TCP_WND
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#ifndef TARVELO_TCP_SND_BUF
#define TARVELO_TCP_SND_BUF (512 * 1024)
#endif
#define TCP_SND_BUF TARVELO_TCP_SND_BUF
/* Segments queued per connection: enough for the send buffer in 1,460-byte segments. */
#define TCP_SND_QUEUELEN (2 * TCP_SND_BUF / 1460)
/* lwIP's sanity check wants TCP_SNDLOWAT four maximum segments below 64 KiB, which no MSS above
 * 16 KiB allows. The option only serves the socket and netconn layers, which are not built; the
 * checks that matter here are restated in lwip_checks.c. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define TCP_SNDLOWAT (4 * 1460)
/* Window updates once a quarter of the window has opened. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_TTL 64
#define UDP_TTL 64
#define TCP_MSL 15000UL
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define TCP_QUEUE_OOSEQ 1
/* Out-of-order data is reported with selective acknowledgements, so a sender that lost segments on
 * the way into the adapter resends only those. */
#define LWIP_TCP_SACK_OUT 1
#define TCP_OOSEQ_MAX_BYTES (128 * 1024)
#define TCP_LISTEN_BACKLOG 0
/* One slot per pcb for the binding: each connection's share of the shared send budget, given back
 * when lwIP frees the pcb. */
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
#define SO_REUSE 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_KEEPIDLE_DEFAULT 30000UL
#define TCP_KEEPINTVL_DEFAULT 10000UL
#define TCP_KEEPCNT_DEFAULT 2U
#define TCP_TMR_INTERVAL 250
#define IP_TMR_INTERVAL 1000
#define ND6_TMR_INTERVAL 1000
#define IP6_REASS_TMR_INTERVAL 1000

/* Received traffic is not checksum-verified; everything sent carries computed checksums. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1
/* TCP checksums can be left to the system per interface: an adapter with offloads completes them
 * (NetStack::set_tcp_checksums). */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#ifdef __cplusplus
extern "C" {
#endif
unsigned int lwip_rand(void);
unsigned short tarvelo_lwip_chksum(const void *dataptr, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() ((u32_t)lwip_rand())
/* The Internet checksum of everything lwIP sends (port/chksum.c). */
#define LWIP_CHKSUM tarvelo_lwip_chksum

/* Input-path and route hooks of the system (see tarvelo_lwip_hooks.h). */
#define LWIP_HOOK_FILENAME "tarvelo_lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) tarvelo_ip4_route_src((src), (dest))
#define LWIP_HOOK_IP6_ROUTE(src, dest) tarvelo_ip6_route((src), (dest))

#endif /* TARVELO_LWIPOPTS_H */
