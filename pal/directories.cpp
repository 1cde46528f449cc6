// Directory services: listing one directory through a handle, creating a
// directory, the library's own file-tree walk over fts, and the filtered walk
// with its two-slot stack, one for each thread.
#include <dirent.h>
#include <fts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "errno_restorer.h"
#include "pal.h"

// The layout is part of what callers see: palDirRead hands out the address of
// `entry`, a zero word followed by the name.
struct PalDirHandle {
    DIR* stream;
    uint32_t handleWord;
    PalDirEntry entry;
    uint32_t openMark;
};

namespace {

// Filled and emptied by palDirWalk only; the innermost walk owns slot
// depth - 1. Two slots: one walk, and one started from its callback.
// Each thread has a stack of its own, so that walks on different threads
// never reach each other's filter, callback, context or count; on one thread
// nesting works as it always has.
struct WalkStack {
    const char* filters[2];
    int32_t depth;
    int32_t counters[2];
    PalDirWalkFunc callbacks[2];
    uintptr_t contexts[2];
};

constinit thread_local WalkStack gWalkStack{};

constexpr int kMinDescriptors = 1;
constexpr int kMaxDescriptors = 256;

// fts hands out a directory before it tries to read it, and hands it out a
// second time, as unreadable, when that fails. Reading it first lets an
// unreadable directory be reported once, as unreadable, and never as a
// directory whose contents follow. Without FTW_CHDIR the read is fts's own
// (fts_children), whose list fts then walks: the directory is opened once,
// as it would be anyway. With FTW_CHDIR fts_children would move the working
// directory in and out, so a probe opens the directory on its own.
bool isReadableDirectory(FTS* fts, const FTSENT* ent, bool changesDirectory) {
    zarn::ErrnoRestorer keepErrno;
    if (changesDirectory) {
        DIR* probe = opendir(ent->fts_accpath);
        if (probe == nullptr) return false;
        closedir(probe);
        return true;
    }
    // Null with errno 0 is an empty directory. Reading it leaves a slash and
    // the last name read after the directory's path in fts's path buffer,
    // which every later step rewrites; the caller is handed the directory's
    // path alone.
    errno = 0;
    bool readable = fts_children(fts, 0) != nullptr || errno == 0;
    ent->fts_path[ent->fts_pathlen] = '\0';
    return readable;
}

// The walk itself, called by the exported nftw and by palDirWalk alike, so
// that a host or C library defining nftw too never captures palDirWalk.
int walkTree(const char* path, PalNftwFunc fn, int fdLimit, int flags) {
    // fts would take a null root for a list of roots and fault inside it.
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The count bounds nothing here, since fts holds what it needs; a count
    // outside the accepted range is still told through errno.
    if (fdLimit < kMinDescriptors || fdLimit > kMaxDescriptors) errno = EINVAL;

    // FTS_PHYSICAL always: fts wants one of the two modes, and FTS_LOGICAL
    // would follow links below the root, which this walk never does.
    // FTS_COMFOLLOW still follows a root that is itself a link.
    int options = FTS_COMFOLLOW | FTS_PHYSICAL;
    if ((flags & PAL_FTW_CHDIR) == 0) options |= FTS_NOCHDIR;
    if ((flags & PAL_FTW_MOUNT) != 0) options |= FTS_XDEV;

    char* roots[2] = {const_cast<char*>(path), nullptr};
    FTS* fts = fts_open(roots, options, nullptr);
    if (fts == nullptr) return -1;

    const bool depthFirst = (flags & PAL_FTW_DEPTH) != 0;
    int result = 0;
    while (FTSENT* ent = fts_read(fts)) {
        int type;
        switch (ent->fts_info) {
            case FTS_D:
                if (depthFirst) continue;
                if (!isReadableDirectory(fts, ent, (options & FTS_NOCHDIR) == 0)) continue;
                type = PAL_FTW_D;
                break;
            case FTS_DP:
                if (!depthFirst) continue;
                type = PAL_FTW_DP;
                break;
            case FTS_DEFAULT:
            case FTS_F:
                type = PAL_FTW_F;
                break;
            case FTS_DNR:
                type = PAL_FTW_DNR;
                break;
            case FTS_NS:
            case FTS_NSOK:
                type = PAL_FTW_NS;
                break;
            case FTS_SL:
                type = PAL_FTW_SL;
                break;
            case FTS_SLNONE:
                type = PAL_FTW_SLN;
                break;
            case FTS_DC:
                errno = ELOOP;
                result = -1;
                break;
            default:  // FTS_DOT, FTS_ERR, FTS_INIT and kinds fts may add
                result = -1;
                break;
        }
        if (result != 0) break;

        PalFtw record{static_cast<int32_t>(ent->fts_pathlen - ent->fts_namelen),
                      static_cast<int32_t>(ent->fts_level)};
        // PalFtw has the layout of the platform's struct FTW, which the
        // callback is declared with.
        result = fn(ent->fts_path, ent->fts_statp, type, reinterpret_cast<struct FTW*>(&record));
        if (result != 0) break;
    }

    // The caller sees errno as the walk left it, not as closing or printing
    // left it: a clean end and an error fts met on its own both return 0.
    {
        zarn::ErrnoRestorer keepErrno;
        fts_close(fts);
        printf("\n error = %d \n", result);
    }
    return result;
}

bool isDotOrDotDot(const char* path) { return palStrcmp(path, ".") == 0 || palStrcmp(path, "..") == 0; }

// Whether the last length(suffix) characters of path equal suffix, ignoring
// case; the caller has checked that path is at least that long.
bool tailMatches(const char* path, uint32_t pathLength, const char* suffix, uint32_t suffixLength) {
    return palStringsIMatch(path + (pathLength - suffixLength), suffix) != 0;
}

int walkFilter(const char* path, const struct stat*, int type, struct FTW*) {
    const int32_t slot = gWalkStack.depth - 1;
    if (slot < 0 || slot > 1) return 0;
    const char* filter = gWalkStack.filters[slot];
    PalDirWalkFunc callback = gWalkStack.callbacks[slot];
    const uintptr_t context = gWalkStack.contexts[slot];

    if (filter == nullptr) {
        if (type == PAL_FTW_D && !isDotOrDotDot(path)) {
            const int32_t ordinal = ++gWalkStack.counters[slot];
            if (callback != nullptr) callback(context, ordinal, path);
        }
        return 0;
    }

    const uint32_t pathLength = palStrlen(path);
    const uint32_t filterLength = palStrlen(filter);
    if (pathLength < filterLength) return 0;

    if (type == PAL_FTW_F) {
        if (tailMatches(path, pathLength, filter, filterLength)) {
            const int32_t ordinal = ++gWalkStack.counters[slot];
            if (callback != nullptr) callback(context, ordinal, path);
        }
    } else if (type == PAL_FTW_D) {
        if (isDotOrDotDot(path)) return 0;
        if (palStrncmp(filter, "/", 1) != 0 && palStrncmp(filter, "\\", 1) != 0) return 0;
        // A directory filter counts every directory long enough to carry it,
        // and passes on only those that end with it.
        const int32_t ordinal = ++gWalkStack.counters[slot];
        if (callback != nullptr && tailMatches(path, pathLength, filter, filterLength)) {
            callback(context, ordinal, path);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

PalDirHandle* palDirOpen(const char* path) {
    if (path == nullptr || palStrlen(path) == 0) return nullptr;
    DIR* stream = opendir(path);
    if (stream == nullptr) return nullptr;
    auto* dir = static_cast<PalDirHandle*>(palRealMalloc(sizeof(PalDirHandle)));
    if (dir == nullptr) {
        zarn::ErrnoRestorer keepErrno;
        closedir(stream);
        return nullptr;
    }
    palMemset(dir, 0, sizeof(PalDirHandle));
    dir->stream = stream;
    dir->openMark = 1;
    return dir;
}

PalDirEntry* palDirRead(PalDirHandle* dir) {
    if (dir == nullptr || dir->stream == nullptr) return nullptr;
    const dirent* ent = readdir(dir->stream);
    if (ent == nullptr) return nullptr;
    // A name too long for the record leaves the previous one in place.
    (void)palStrcpy(dir->entry.name, PAL_DIR_NAME_SIZE, ent->d_name);
    return &dir->entry;
}

int32_t palDirClose(PalDirHandle* dir) {
    if (dir == nullptr || dir->stream == nullptr) return 0;
    closedir(dir->stream);
    palRealFree(dir);
    return 1;
}

int32_t palDirCreate(const char* path) {
    if (path == nullptr) return STATUS_NULL_PATH;
    return mkdir(path, 0777);
}

int nftw(const char* path, PalNftwFunc fn, int fdLimit, int flags) { return walkTree(path, fn, fdLimit, flags); }

int32_t palDirWalk(const char* path, const char* filter, uint32_t, PalDirWalkFunc callback, uintptr_t context) {
    // A null root is refused before the stack is touched: no slot is filled,
    // nothing is walked and nothing is printed.
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    WalkStack& stack = gWalkStack;
    // A third level has no slot of its own and must not disturb the two
    // walks that hold them.
    if (stack.depth < 0 || stack.depth > 1) return 0;

    const int32_t slot = stack.depth;
    stack.filters[slot] = filter;
    stack.callbacks[slot] = callback;
    stack.contexts[slot] = context;
    stack.counters[slot] = 0;
    stack.depth = slot + 1;

    const int result = walkTree(path, walkFilter, 1024, PAL_FTW_PHYS);

    stack.depth = slot;
    return result == 0 ? stack.counters[slot] : 0;
}

}  // extern "C"
