/* The sanity checks of lwIP's init.c that this configuration keeps (lwipopts.h turns lwIP's own
 * TCP checks off for the sake of TCP_SNDLOWAT, which only unbuilt layers use). */

#include "lwip/opt.h"

#if MEMP_NUM_TCP_SEG < TCP_SND_QUEUELEN
#error "MEMP_NUM_TCP_SEG must hold at least one connection's send queue"
#endif
#if TCP_SND_BUF < (2 * TCP_MSS)
#error "TCP_SND_BUF must hold at least two maximum segments"
#endif
#if TCP_SND_QUEUELEN < (2 * (TCP_SND_BUF / 1460))
#error "TCP_SND_QUEUELEN must hold the send buffer in 1,460-byte segments"
#endif
#if TCP_SND_QUEUELEN > 0xFFFF
#error "TCP_SND_QUEUELEN must fit in 16 bits"
#endif
#if TCP_SNDLOWAT >= TCP_SND_BUF
#error "TCP_SNDLOWAT must be less than TCP_SND_BUF"
#endif
#if TCP_WND < TCP_MSS
#error "TCP_WND must hold at least one maximum segment"
#endif
#if TCP_MSS + 40 > 0xFFFF
#error "a maximum segment with its IPv4 and TCP headers must fit in one 16-bit pbuf"
#endif

/* Keeps the translation unit non-empty. */
extern int tarvelo_lwip_checks;
