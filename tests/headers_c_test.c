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
