// How the exported nftw entries (nftw_entries.cpp) reach the walk from a
// file whose struct stat is not the library's own.
//
// On 32-bit glibc the library's files are built with 64-bit offsets and
// time, so that every file call they make sees every file; but a host's
// callback reads the struct stat its own file was built with, and each
// entry keeps the layout it stands for. There nftw and nftw64 hand the
// callback a copy of each record in their layout, made from StatFields,
// whose widths every layout fits in. Everywhere else, and for
// __nftw64_time64, the walk's own record is handed over as it is.
#ifndef ZARN_PAL_NFTW_ENTRIES_H
#define ZARN_PAL_NFTW_ENTRIES_H

#include <stdint.h>

#include "pal.h"

#if defined(__GLIBC__) && __SIZEOF_POINTER__ == 4
#define ZARN_NFTW_COPIES_STAT 1
#else
#define ZARN_NFTW_COPIES_STAT 0
#endif

namespace zarn {

// The library's own struct stat, named apart from it: nftw_entries.cpp is
// built with another struct stat, and only passes the callback on.
struct OwnStat;
using OwnStatNftwFunc = int (*)(const char* path, const OwnStat* st, int type, struct FTW* ftw);

int walkForNftwAsItIs(const char* path, int fdLimit, int flags, OwnStatNftwFunc fn);

#if ZARN_NFTW_COPIES_STAT
struct StatFields {
    uint64_t device, inode, mode, links, user, group, specialDevice;
    int64_t size, blockSize, blocks;
    int64_t accessSeconds, accessNanoseconds;
    int64_t modificationSeconds, modificationNanoseconds;
    int64_t changeSeconds, changeNanoseconds;
};

// As PalNftwFunc, with the record as StatFields (all zero for PAL_FTW_NS).
using StatFieldsVisitor = int (*)(void* context, const char* path, const StatFields* st, int type,
                                  struct FTW* ftw);
int walkForNftw(const char* path, int fdLimit, int flags, StatFieldsVisitor visit, void* context);
#endif

}  // namespace zarn

#endif
