#ifndef TARVELO_LWIP_UDP_H
#define TARVELO_LWIP_UDP_H
/* The system's UDP receive callback: unlike lwIP's own it also gets the datagram's destination,
 * since one catch-all pcb receives every datagram whatever its address and port. */

#include "lwip/udp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ports in host order; the callback owns `p`. */
typedef void (*tarvelo_udp_recv_fn)(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src,
                                    u16_t src_port, const ip_addr_t *dest, u16_t dest_port);

/* Installs `recv` with its argument on `pcb` (NULL removes it). */
void tarvelo_udp_recv(struct udp_pcb *pcb, tarvelo_udp_recv_fn recv, void *recv_arg);

#ifdef __cplusplus
}
#endif

#endif /* TARVELO_LWIP_UDP_H */
