#ifndef TARVELO_LWIP_HOOKS_H
#define TARVELO_LWIP_HOOKS_H
/* The system's replacements in lwIP's input path and route lookup (input_path.c).
 *
 * lwIP terminates every flow, whatever its addresses: each route lookup yields the first
 * interface, and every unicast packet is accepted on the interface it came in on. */

#include "lwip/ip_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif *tarvelo_ip4_route_src(const ip4_addr_t *src, const ip4_addr_t *dest);
struct netif *tarvelo_ip6_route(const ip6_addr_t *src, const ip6_addr_t *dest);
int tarvelo_ip4_input_accept(struct netif *netif);
int tarvelo_ip6_input_accept(struct netif *netif);

#ifdef __cplusplus
}
#endif

#endif /* TARVELO_LWIP_HOOKS_H */
