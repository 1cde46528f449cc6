/* Preloaded into a test program: the wall clock stands at 2040-02-29
 * 12:34:56 UTC, past the end of a 32-bit time_t. The calls a program or
 * library reads the calendar time with are taken over: time and, on 32-bit
 * glibc, its 64-bit twin __time64. Like the C library, a 32-bit time cannot
 * hold the moment and fails with EOVERFLOW. */
#include <errno.h>
#include <stdint.h>
#include <time.h>

#define ZARN_SHIM_NOW INT64_C(2214131696)

/* The test program looks this up to tell that the shim is in place. */
__attribute__((visibility("default"))) int64_t zarnTimeShimNow(void) { return ZARN_SHIM_NOW; }

__attribute__((visibility("default"))) time_t time(time_t* out) {
    if ((int64_t)(time_t)ZARN_SHIM_NOW != ZARN_SHIM_NOW) {
        errno = EOVERFLOW;
        return (time_t)-1;
    }
    if (out != NULL) *out = (time_t)ZARN_SHIM_NOW;
    return (time_t)ZARN_SHIM_NOW;
}

/* glibc's name for time with a 64-bit time_t on 32-bit targets. */
__attribute__((visibility("default"))) int64_t __time64(int64_t* out) {
    if (out != NULL) *out = ZARN_SHIM_NOW;
    return ZARN_SHIM_NOW;
}
