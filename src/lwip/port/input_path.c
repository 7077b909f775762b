/* The changed parts of lwIP's input path.
 *
 * lwIP is used as a transparent terminator: every TCP connection that reaches it is accepted
 * whatever its destination address and port, and the connection carries that destination as its
 * own local endpoint; every UDP datagram goes to the one catch-all UDP pcb together with its
 * destination. lwIP's own tcp_input and udp_input are compiled under other names (see
 * CMakeLists.txt); the functions here take their places. */

#include "lwip/icmp.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/prot/udp.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "tarvelo_lwip_hooks.h"
#include "tarvelo_lwip_udp.h"

/* lwIP's tcp_input, renamed when tcp_in.c is compiled. */
void lwip_tcp_input(struct pbuf *p, struct netif *inp);

struct netif *tarvelo_ip4_route_src(const ip4_addr_t *src, const ip4_addr_t *dest) {
  LWIP_UNUSED_ARG(src);
  LWIP_UNUSED_ARG(dest);
  return netif_list;
}

struct netif *tarvelo_ip6_route(const ip6_addr_t *src, const ip6_addr_t *dest) {
  LWIP_UNUSED_ARG(src);
  LWIP_UNUSED_ARG(dest);
  return netif_list;
}

/* Every unicast destination is ours, on the interface the packet came in on, whether or not the
 * interface is up and whatever its addresses. */
int tarvelo_ip4_input_accept(struct netif *netif) {
  LWIP_UNUSED_ARG(netif);
  return 1;
}

int tarvelo_ip6_input_accept(struct netif *netif) {
  LWIP_UNUSED_ARG(netif);
  return 1;
}

/* The initial retransmission timeout and mean deviation of a new connection: one slow tick. */
#define TARVELO_INITIAL_RTO_TICKS 1

/* Demultiplexing as lwIP does it, except that a segment that matches no connection goes to the
 * first listening pcb whatever its destination port: the listener is pointed at the segment's
 * destination port for the duration of the call, which also gives a connection created from it
 * that local port. */
void tcp_input(struct pbuf *p, struct netif *inp) {
  struct tcp_pcb_listen *listener = tcp_listen_pcbs.listen_pcbs;
  struct tcp_pcb *first_active = tcp_active_pcbs;
  const struct tcp_hdr *hdr;
  u16_t listen_port = 0;
  u16_t dest_port;
  u8_t syn_only;
  struct tcp_pcb_listen *l;

  if (listener == NULL || p == NULL || p->len < TCP_HLEN) {
    lwip_tcp_input(p, inp);
    return;
  }
  hdr = (const struct tcp_hdr *)p->payload;
  dest_port = lwip_ntohs(hdr->dest);
  syn_only = (u8_t)((TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN);
  listen_port = listener->local_port;
  listener->local_port = dest_port;

  lwip_tcp_input(p, inp);

  /* The listener cannot go away inside tcp_input (only the binding closes it, never from a
   * callback), but restore only what is still there. */
  for (l = tcp_listen_pcbs.listen_pcbs; l != NULL; l = l->next) {
    if (l == listener) {
      l->local_port = listen_port;
      break;
    }
  }
  if (syn_only && tcp_active_pcbs != NULL && tcp_active_pcbs != first_active &&
      tcp_active_pcbs->state == SYN_RCVD && tcp_active_pcbs->local_port == dest_port) {
    tcp_active_pcbs->rto = TARVELO_INITIAL_RTO_TICKS;
    tcp_active_pcbs->sv = TARVELO_INITIAL_RTO_TICKS;
  }
}

void tarvelo_udp_recv(struct udp_pcb *pcb, tarvelo_udp_recv_fn recv, void *recv_arg) {
  /* lwIP stores the callback as its own five-argument type; udp_input below calls it back
   * through the seven-argument type it was given as. */
  udp_recv(pcb, (udp_recv_fn)(void (*)(void))recv, recv_arg);
}

/* Every datagram goes to the first UDP pcb (the most recently bound one), with its source and
 * destination; no pcb is matched by port, address or connection. */
void udp_input(struct pbuf *p, struct netif *inp) {
  const struct udp_hdr *udphdr;
  struct udp_pcb *pcb;
  u16_t src;
  u16_t dest;
  u8_t broadcast = 0;
  u8_t for_us;

  LWIP_ASSERT("udp_input: invalid pbuf", p != NULL);
  LWIP_ASSERT("udp_input: invalid netif", inp != NULL);

  if (p->len < UDP_HLEN) {
    pbuf_free(p);
    return;
  }
  udphdr = (const struct udp_hdr *)p->payload;
#if LWIP_IPV4
  if (!ip_current_is_v6()) {
    broadcast = (u8_t)ip4_addr_isbroadcast(ip4_current_dest_addr(), ip_current_netif());
  }
#endif
  src = lwip_ntohs(udphdr->src);
  dest = lwip_ntohs(udphdr->dest);

  pcb = udp_pcbs;
  if (pcb != NULL) {
    for_us = 1;
  } else if (ip_current_is_v6()) {
    for_us = (u8_t)(netif_get_ip6_addr_match(inp, ip6_current_dest_addr()) >= 0);
  } else {
    for_us = (u8_t)ip4_addr_cmp(netif_ip4_addr(inp), ip4_current_dest_addr());
  }
  if (!for_us) {
    pbuf_free(p);
    return;
  }

  /* Checksums of received datagrams are not verified. */
  if (pbuf_remove_header(p, UDP_HLEN)) {
    pbuf_free(p);
    return;
  }
  if (pcb != NULL) {
    if (pcb->recv != NULL) {
      tarvelo_udp_recv_fn recv = (tarvelo_udp_recv_fn)(void (*)(void))pcb->recv;
      recv(pcb->recv_arg, pcb, p, ip_current_src_addr(), src, ip_current_dest_addr(), dest);
    } else {
      pbuf_free(p);
    }
    return;
  }
  if (!broadcast && !ip_addr_ismulticast(ip_current_dest_addr())) {
    /* Restore the IP and UDP headers for the ICMP answer. */
    pbuf_header_force(p, (s16_t)(ip_current_header_tot_len() + UDP_HLEN));
    icmp_port_unreach(ip_current_is_v6(), p);
  }
  pbuf_free(p);
}
