/*
 * Sets how lwIP's portable code meets the C library: struct timeval and errno come from system
 * headers, ctype.h is used, internal assertions print their message and abort, failed argument
 * checks print and then run the check's own handler, and diagnostic output is dropped.
 */
#ifndef TARVELO_LWIP_ARCH_CC_H
#define TARVELO_LWIP_ARCH_CC_H
/* Compiler and platform glue for lwIP. */

#include <stdio.h>
#include <stdlib.h>

/* 0 keeps lwIP from declaring its own struct timeval, which sys/time.h then supplies. */
#define LWIP_TIMEVAL_PRIVATE 0
#include <sys/time.h>

#define LWIP_NO_CTYPE_H 0
#define LWIP_ERRNO_STDINCLUDE 1

/* Internal consistency checks: report and end the process. */
#define LWIP_PLATFORM_ASSERT(message)                                                    \
  do {                                                                                   \
    printf("Assertion \"%s\" failed at line %d in %s\n", (message), __LINE__, __FILE__); \
    fflush(NULL);                                                                        \
    abort();                                                                             \
  } while (0)

/* Argument checks: report and take the check's error path; the process goes on. */
#define LWIP_ERROR(message, expression, handler)                                           \
  do {                                                                                     \
    if (!(expression)) {                                                                   \
      printf("Assertion \"%s\" failed at line %d in %s\n", (message), __LINE__, __FILE__); \
      fflush(NULL);                                                                        \
      handler;                                                                             \
    }                                                                                      \
  } while (0)

/* Diagnostics are discarded; the empty do-while still makes each use one statement that needs its
   semicolon. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)

#endif /* TARVELO_LWIP_ARCH_CC_H */
