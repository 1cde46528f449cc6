// The exported nftw entries, one for each layout of struct stat a host's
// callback may read (nftw_entries.h). This file is built with the C
// library's default layout, whatever the rest of the library is built with:
// that is nftw's own.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "nftw_entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pal.h"

namespace {

#if ZARN_NFTW_COPIES_STAT

template <typename T, typename V>
bool assign(T& field, V value) {
    if (!std::in_range<T>(value)) return false;
    field = static_cast<T>(value);
    return true;
}

// Fills *st from fields, as the C library's 32-bit stat calls fill theirs:
// a value the layout cannot hold is EOVERFLOW, never a cut one.
template <typename HostStat>
bool copyInto(const zarn::StatFields& fields, HostStat* st) {
    std::memset(st, 0, sizeof *st);
    if (assign(st->st_dev, fields.device) && assign(st->st_ino, fields.inode) &&
        assign(st->st_mode, fields.mode) && assign(st->st_nlink, fields.links) &&
        assign(st->st_uid, fields.user) && assign(st->st_gid, fields.group) &&
        assign(st->st_rdev, fields.specialDevice) && assign(st->st_size, fields.size) &&
        assign(st->st_blksize, fields.blockSize) && assign(st->st_blocks, fields.blocks) &&
        assign(st->st_atim.tv_sec, fields.accessSeconds) && assign(st->st_atim.tv_nsec, fields.accessNanoseconds) &&
        assign(st->st_mtim.tv_sec, fields.modificationSeconds) &&
        assign(st->st_mtim.tv_nsec, fields.modificationNanoseconds) &&
        assign(st->st_ctim.tv_sec, fields.changeSeconds) && assign(st->st_ctim.tv_nsec, fields.changeNanoseconds)) {
        return true;
    }
    errno = EOVERFLOW;
    return false;
}

template <typename HostStat>
using HostNftwFunc = int (*)(const char* path, const HostStat* st, int type, struct FTW* ftw);

// An entry the host's layout cannot describe stops the walk with -1 and
// errno EOVERFLOW, unreported, as glibc's own 32-bit nftw and nftw64 do.
template <typename HostStat>
int visitCopying(void* context, const char* path, const zarn::StatFields* fields, int type, struct FTW* ftw) {
    HostStat st;
    if (!copyInto(*fields, &st)) return -1;
    return (*static_cast<HostNftwFunc<HostStat>*>(context))(path, &st, type, ftw);
}

template <typename HostStat>
int walkCopying(const char* path, HostNftwFunc<HostStat> fn, int fdLimit, int flags) {
    return zarn::walkForNftw(path, fdLimit, flags, visitCopying<HostStat>, &fn);
}

#endif

}  // namespace

extern "C" {

#if ZARN_NFTW_COPIES_STAT
int nftw(const char* path, PalNftwFunc fn, int fdLimit, int flags) {
    return walkCopying<struct stat>(path, fn, fdLimit, flags);
}

PAL_API int nftw64(const char* path, HostNftwFunc<struct stat64> fn, int fdLimit, int flags) {
    return walkCopying<struct stat64>(path, fn, fdLimit, flags);
}
#else
int nftw(const char* path, PalNftwFunc fn, int fdLimit, int flags) {
    return zarn::walkForNftwAsItIs(path, fdLimit, flags, reinterpret_cast<zarn::OwnStatNftwFunc>(fn));
}

PAL_API int nftw64(const char* path, PalNftwFunc fn, int fdLimit, int flags) {
    return zarn::walkForNftwAsItIs(path, fdLimit, flags, reinterpret_cast<zarn::OwnStatNftwFunc>(fn));
}
#endif

PAL_API int __nftw64_time64(const char* path, zarn::OwnStatNftwFunc fn, int fdLimit, int flags) {
    return zarn::walkForNftwAsItIs(path, fdLimit, flags, fn);
}

}  // extern "C"
