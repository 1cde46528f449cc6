// Directory services: listing one directory through a handle (over the
// library's table of file operations, file_ops.h), creating a directory,
// the library's own file-tree walk (tree_walk.h) behind the nftw entries
// (nftw_entries.h), and the filtered walk with its two-slot stack, one for
// each thread.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "errno_restorer.h"
#include "file_ops.h"
#include "nftw_entries.h"
#include "pal.h"
#include "tree_walk.h"

// The layout is part of what callers see: palDirRead hands out the address of
// `entry`, a zero word followed by the name. Behind it, the table of file
// operations the stream was opened with, which reads and closes it to the end.
struct PalDirHandle {
    DIR* stream;
    uint32_t handleWord;
    PalDirEntry entry;
    uint32_t openMark;
    const zarn::FileOps* ops;
};

namespace {

// One walk of palDirWalk: the caller's filter (held by its pointer), callback
// and context, and the count so far.
struct WalkSlot {
    const char* filter;
    uint32_t filterLength;
    int32_t counter;
    PalDirWalkFunc callback;
    uintptr_t context;
};

// How deeply the walks of palDirWalk on this thread are nested: one walk,
// and one started from its callback, are walked; a third level is not. Each
// walk's slot lives in its own call and reaches the walk as its context, so
// walks on different threads never reach each other's filter, callback,
// context or count.
constinit thread_local int32_t gWalkDepth = 0;
constexpr int32_t kDeepestWalk = 2;

constexpr int kMinDescriptors = 1;
constexpr int kMaxDescriptors = 256;

// The walk behind the exported nftw and palDirWalk alike, so that a host or
// C library defining nftw too never captures palDirWalk. Prints its line at
// the end of every walk that reached its root.
int walkAndPrint(const char* path, int fdLimit, int flags, zarn::TreeWalkVisitor visit, void* context) {
    // The count bounds nothing here, since the walk holds what it needs; a
    // count outside the accepted range is still told through errno.
    if (fdLimit < kMinDescriptors || fdLimit > kMaxDescriptors) errno = EINVAL;
    bool walked = false;
    const int result = zarn::walkTree(path, flags, visit, context, &walked);
    if (walked) {
        // The caller sees errno as the walk left it, not as printing left it.
        zarn::ErrnoRestorer keepErrno;
        printf("\n error = %d \n", result);
    }
    return result;
}

bool isDotOrDotDot(const char* path) {
    return path[0] == '.' && (path[1] == '\0' || (path[1] == '.' && path[2] == '\0'));
}

// Whether the last filterLength characters of path equal the filter,
// ignoring case; the caller has checked that path is at least that long.
bool tailMatches(const char* path, uint32_t pathLength, const WalkSlot& slot) {
    return strncasecmp(path + (pathLength - slot.filterLength), slot.filter, slot.filterLength) == 0;
}

void pass(WalkSlot& slot, const char* path, bool toCallback) {
    const int32_t ordinal = ++slot.counter;
    if (toCallback && slot.callback != nullptr) slot.callback(slot.context, ordinal, path);
}

int walkFilter(void* context, const char* path, uint32_t pathLength, const struct stat*, int type, PalFtw*) {
    WalkSlot& slot = *static_cast<WalkSlot*>(context);
    if (slot.filter == nullptr) {
        if (type == PAL_FTW_D && !isDotOrDotDot(path)) pass(slot, path, true);
        return 0;
    }
    if (pathLength < slot.filterLength) return 0;
    if (type == PAL_FTW_F) {
        if (tailMatches(path, pathLength, slot)) pass(slot, path, true);
    } else if (type == PAL_FTW_D) {
        if (isDotOrDotDot(path)) return 0;
        if (slot.filter[0] != '/' && slot.filter[0] != '\\') return 0;
        // A directory filter counts every directory long enough to carry it,
        // and passes on only those that end with it.
        pass(slot, path, tailMatches(path, pathLength, slot));
    }
    return 0;
}

// What an nftw entry's callback is handed, through the walk's context.
int visitAsItIs(void* context, const char* path, uint32_t, const struct stat* st, int type, PalFtw* ftw) {
    // PalFtw has the layout of the platform's struct FTW, which the
    // callback is declared with.
    return (*static_cast<zarn::OwnStatNftwFunc*>(context))(path, reinterpret_cast<const zarn::OwnStat*>(st), type,
                                                           reinterpret_cast<struct FTW*>(ftw));
}

#if ZARN_NFTW_COPIES_STAT
struct FieldsWalk {
    zarn::StatFieldsVisitor visit;
    void* context;
};

int visitWithFields(void* context, const char* path, uint32_t, const struct stat* st, int type, PalFtw* ftw) {
    const FieldsWalk& walk = *static_cast<FieldsWalk*>(context);
    const zarn::StatFields fields{
        static_cast<uint64_t>(st->st_dev),        static_cast<uint64_t>(st->st_ino),
        static_cast<uint64_t>(st->st_mode),       static_cast<uint64_t>(st->st_nlink),
        static_cast<uint64_t>(st->st_uid),        static_cast<uint64_t>(st->st_gid),
        static_cast<uint64_t>(st->st_rdev),       static_cast<int64_t>(st->st_size),
        static_cast<int64_t>(st->st_blksize),     static_cast<int64_t>(st->st_blocks),
        static_cast<int64_t>(st->st_atim.tv_sec), static_cast<int64_t>(st->st_atim.tv_nsec),
        static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<int64_t>(st->st_mtim.tv_nsec),
        static_cast<int64_t>(st->st_ctim.tv_sec), static_cast<int64_t>(st->st_ctim.tv_nsec)};
    return walk.visit(walk.context, path, &fields, type, reinterpret_cast<struct FTW*>(ftw));
}
#endif

}  // namespace

namespace zarn {

int walkForNftwAsItIs(const char* path, int fdLimit, int flags, OwnStatNftwFunc fn) {
    return walkAndPrint(path, fdLimit, flags, visitAsItIs, &fn);
}

#if ZARN_NFTW_COPIES_STAT
int walkForNftw(const char* path, int fdLimit, int flags, StatFieldsVisitor visit, void* context) {
    FieldsWalk walk{visit, context};
    return walkAndPrint(path, fdLimit, flags, visitWithFields, &walk);
}
#endif

}  // namespace zarn

extern "C" {

PalDirHandle* palDirOpen(const char* path) {
    if (path == nullptr || palStrlen(path) == 0) return nullptr;
    const zarn::FileOps& ops = zarn::fileOps();
    DIR* stream = ops.opendir(AT_FDCWD, path);
    if (stream == nullptr) return nullptr;
    auto* dir = static_cast<PalDirHandle*>(palRealMalloc(sizeof(PalDirHandle)));
    if (dir == nullptr) {
        zarn::ErrnoRestorer keepErrno;
        ops.closedir(stream);
        return nullptr;
    }
    palMemset(dir, 0, sizeof(PalDirHandle));
    dir->stream = stream;
    dir->openMark = 1;
    dir->ops = &ops;
    return dir;
}

PalDirEntry* palDirRead(PalDirHandle* dir) {
    if (dir == nullptr || dir->stream == nullptr) return nullptr;
    const dirent* ent = dir->ops->readdir(dir->stream);
    if (ent == nullptr) return nullptr;
    // A name too long for the record leaves the previous one in place.
    (void)palStrcpy(dir->entry.name, PAL_DIR_NAME_SIZE, ent->d_name);
    return &dir->entry;
}

int32_t palDirClose(PalDirHandle* dir) {
    if (dir == nullptr || dir->stream == nullptr) return 0;
    dir->ops->closedir(dir->stream);
    palRealFree(dir);
    return 1;
}

int32_t palDirCreate(const char* path) {
    if (path == nullptr) return STATUS_NULL_PATH;
    return mkdir(path, 0777);
}

int32_t palDirWalk(const char* path, const char* filter, uint32_t, PalDirWalkFunc callback, uintptr_t context) {
    // A null root is refused before the stack is touched: no slot is filled,
    // nothing is walked and nothing is printed.
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // A third level must not disturb the two walks below it.
    if (gWalkDepth >= kDeepestWalk) return 0;

    WalkSlot slot{filter, filter != nullptr ? palStrlen(filter) : 0, 0, callback, context};
    ++gWalkDepth;
    const int result = walkAndPrint(path, 1024, PAL_FTW_PHYS, walkFilter, &slot);
    --gWalkDepth;
    return result == 0 ? slot.counter : 0;
}

}  // extern "C"
