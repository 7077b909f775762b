/* lwIP's Internet checksum (LWIP_CHKSUM, see lwipopts.h), eight bytes at a time.
 *
 * Same contract as lwIP's own routine: the one's-complement sum of the data taken as native 16-bit
 * words (so the result, stored in native order, is the sum in network order), not inverted; a start
 * at an odd address is summed as lwIP does it, with the first byte in the upper half of a word and
 * the result's bytes swapped. lwIP's routine adds two bytes per step, which made checksumming the
 * larger part of sending a 64 KiB segment. */

#include <stdint.h>
#include <string.h>

#include "lwip/arch.h"

u16_t tarvelo_lwip_chksum(const void *dataptr, int len) {
  const u8_t *p = (const u8_t *)dataptr;
  uint64_t sum = 0;
  u16_t t = 0;
  const int odd = (int)((uintptr_t)p & 1);

  if (odd && len > 0) {
    ((u8_t *)&t)[1] = *p++;
    len--;
  }
  /* Each 64-bit load adds its two 32-bit halves: the fold below makes that the same sum as 16-bit
   * words (2^16 = 1 in one's-complement arithmetic), and 2^32 steps cannot overflow 64 bits. */
  while (len >= 32) {
    uint64_t w[4];
    memcpy(w, p, sizeof w);
    sum += (w[0] & 0xffffffffu) + (w[0] >> 32) + (w[1] & 0xffffffffu) + (w[1] >> 32);
    sum += (w[2] & 0xffffffffu) + (w[2] >> 32) + (w[3] & 0xffffffffu) + (w[3] >> 32);
    p += 32;
    len -= 32;
  }
  while (len >= 8) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    sum += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    len -= 8;
  }
  while (len > 1) {
    u16_t w;
    memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len > 0) {
    ((u8_t *)&t)[0] = *p;
  }
  sum += t;
  while (sum >> 16) {
    sum = (sum & 0xffffu) + (sum >> 16);
  }
  if (odd) {
    sum = ((sum & 0xffu) << 8) | ((sum & 0xff00u) >> 8);
  }
  return (u16_t)sum;
}
