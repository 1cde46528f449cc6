/* The public headers must compile as C11, beside the platform's <ftw.h>. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stddef.h>

#include "SnsrTest.h"
#include "pal.h"

_Static_assert(sizeof(EngineBuffer) == 2 * sizeof(void*), "size, then pointer");
_Static_assert(offsetof(SnsrTestRequest, requestFunc) % sizeof(void*) == 0, "aligned pointer");
_Static_assert(sizeof(PalFtw) == sizeof(struct FTW), "the platform's FTW layout");
_Static_assert(offsetof(PalFtw, level) == offsetof(struct FTW, level), "level after base");

/* The record's layout: on a 32-bit ABI exactly ten fields of 4 bytes around
 * the 128-byte directory; on a 64-bit ABI the pointer and the host context
 * are 8 bytes wide and aligned. */
#if UINTPTR_MAX == 0xFFFFFFFFu
_Static_assert(offsetof(SnsrTestRequest, requestFunc) == 20, "32-bit layout");
_Static_assert(offsetof(SnsrTestRequest, hostContext) == 24, "32-bit layout");
_Static_assert(offsetof(SnsrTestRequest, logDirectory) == 28, "32-bit layout");
_Static_assert(offsetof(SnsrTestRequest, auxWord1) == 156, "32-bit layout");
_Static_assert(offsetof(SnsrTestRequest, auxWord2) == 160, "32-bit layout");
_Static_assert(sizeof(SnsrTestRequest) == 164, "32-bit layout");
_Static_assert(sizeof(TestScriptEntry) == 12, "32-bit layout");
#else
_Static_assert(offsetof(SnsrTestRequest, requestKind) == 16, "64-bit layout");
_Static_assert(offsetof(SnsrTestRequest, requestFunc) == 24, "64-bit layout");
_Static_assert(offsetof(SnsrTestRequest, hostContext) == 32, "64-bit layout");
_Static_assert(offsetof(SnsrTestRequest, logDirectory) == 40, "64-bit layout");
_Static_assert(offsetof(SnsrTestRequest, auxWord2) == 172, "64-bit layout");
_Static_assert(sizeof(uintptr_t) == sizeof(void*), "a host context carries a pointer");
#endif

static int visit(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)path;
    (void)st;
    (void)type;
    (void)ftw;
    return 0;
}

int main(void) {
    /* The library's nftw and the platform's have one prototype. */
    PalNftwFunc fn = visit;
    int (*walk)(const char*, PalNftwFunc, int, int) = nftw;
    (void)fn;
    (void)walk;
    return STATUS_SUCCESS + (PAL_FTW_DEPTH == 4 ? 0 : 1);
}
