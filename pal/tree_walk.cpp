// The file-tree walk over directory descriptors (tree_walk.h).
#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "errno_restorer.h"
#include "file_ops.h"
#include "unique_block.h"

namespace zarn {
namespace {

// Directories deeper than this are closed once they are read, so that a
// deep tree holds no more descriptors than this.
constexpr int kHeldLevels = 16;
static_assert(kHeldLevels >= 2, "the root's descriptor is always held");
// One getdents64 call fills at most this much.
constexpr uint32_t kEntryBufferSize = 32 * 1024;
constexpr uint32_t kFirstPathCapacity = 512;
constexpr uint32_t kFirstListCapacity = 4096;

constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One entry of a directory as the walk read it, its name behind it.
struct Entry {
    struct stat st;   // zero-filled when fstatat failed
    int error;        // fstatat's errno, 0, or kStatWhenOpened
    uint32_t nameLength;
    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

// A directory's entry, as getdents64 tells, whose stat is taken from its
// descriptor once it is opened (the walk opens it anyway): fstat on a
// descriptor costs less than fstatat on a name, and gives the same record.
constexpr int kStatWhenOpened = -1;

constexpr size_t entrySize(size_t nameLength) {
    return (sizeof(Entry) + nameLength + 1 + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
}

// The fixed part of a record of getdents64, in the kernel's layout.
constexpr size_t kDirentReclenOffset = 16;
constexpr size_t kDirentTypeOffset = 18;
constexpr size_t kDirentNameOffset = 19;

// A directory whose contents are being reported.
struct Level {
    const Level* parent;
    FileIdentity<struct stat> identity;
    UniqueFd fd;          // its descriptor, or none once it is released
    uint32_t pathLength;  // of its own path
    uint32_t childBase;   // where its entries' names begin in their paths
};

// Every call of the walk goes through ops, bound once when it starts.
struct Walk {
    const FileOps& ops;
    int flags;
    TreeWalkVisitor visit;
    void* context;
    decltype(stat::st_dev) rootDevice;
    UniqueFd savedCwd;  // with PAL_FTW_CHDIR, where the walk comes back to
    GrowingBlock<char> path;
    UniqueBlock<char> entryBuffer;
};

int report(Walk& walk, uint32_t pathLength, const struct stat* st, int type, uint32_t base, int level) {
    PalFtw ftw{static_cast<int32_t>(base), level};
    return walk.visit(walk.context, walk.path.data(), pathLength, st, type, &ftw);
}

// Reads every entry of the directory open at fd but "." and "..", each with
// its lstat taken relative to fd (but for directories, kStatWhenOpened),
// into list (its used size in *used).
// False, with errno ENOMEM, when the list cannot grow. A read that fails
// ends the list, and errno is left as it was.
bool readEntries(Walk& walk, int fd, GrowingBlock<char>& list, size_t* used) {
    const int savedErrno = errno;
    char* buffer = walk.entryBuffer.get();
    *used = 0;
    for (;;) {
        ssize_t got = walk.ops.getdents(fd, buffer, kEntryBufferSize);
        if (got <= 0) {
            errno = savedErrno;
            return true;
        }
        for (ssize_t at = 0; at < got;) {
            unsigned short recordLength;
            memcpy(&recordLength, buffer + at + kDirentReclenOffset, sizeof recordLength);
            const char* name = buffer + at + kDirentNameOffset;
            at += recordLength;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            const size_t nameLength = strlen(name);
            const size_t size = entrySize(nameLength);
            if (!list.reserve(*used + size)) {
                errno = ENOMEM;
                return false;
            }
            auto* entry = reinterpret_cast<Entry*>(list.data() + *used);
            entry->error = 0;
            if (static_cast<unsigned char>(buffer[at - recordLength + kDirentTypeOffset]) == DT_DIR) {
                entry->error = kStatWhenOpened;
            } else if (walk.ops.fstatAt(fd, name, &entry->st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry->error = errno;
                memset(&entry->st, 0, sizeof entry->st);
            }
            entry->nameLength = static_cast<uint32_t>(nameLength);
            memcpy(reinterpret_cast<char*>(entry + 1), name, nameLength + 1);
            *used += size;
        }
    }
}

// The nearest directory at or above level whose descriptor is held.
const Level* heldAncestor(const Level* level) {
    while (level->fd.get() < 0) level = level->parent;
    return level;
}

// Opens the directory named by the path buffer's bytes from `from` to its
// terminator, relative to the held descriptor of a directory above it.
UniqueFd openBelow(Walk& walk, const Level& held, uint32_t from, int extraFlags) {
    return UniqueFd(walk.ops,
                    walk.ops.openat(held.fd.get(), walk.path.data() + from, kDirectoryOpenFlags | extraFlags, 0));
}

// With PAL_FTW_CHDIR, back to the directory a level's entries were reported
// from: its parent's, or where the walk began.
bool changeBackTo(Walk& walk, const Level* parent) {
    if (parent == nullptr) return walk.ops.fchdir(walk.savedCwd.get()) == 0;
    if (parent->fd.get() >= 0) return walk.ops.fchdir(parent->fd.get()) == 0;
    char* path = walk.path.data();
    const char saved = path[parent->pathLength];
    path[parent->pathLength] = '\0';
    const Level& held = *heldAncestor(parent);
    UniqueFd fd = openBelow(walk, held, held.childBase, 0);
    path[parent->pathLength] = saved;
    if (fd.get() < 0) return false;
    bool changed = walk.ops.fchdir(fd.get()) == 0;
    ErrnoRestorer keepErrno;
    fd.reset();
    return changed;
}

int walkEntries(Walk& walk, Level& here, GrowingBlock<char>& list, size_t used, int level);

// A directory the walk has just stat'ed as st, at the path in the path
// buffer: reports it and everything below it. fd is its open descriptor,
// or a negative value with errno from the open that failed.
int walkDirectory(Walk& walk, const Level* parent, UniqueFd fd, const struct stat& st, uint32_t pathLength,
                  uint32_t base, int level) {
    const bool depthFirst = (walk.flags & PAL_FTW_DEPTH) != 0;
    if (fd.get() < 0) return report(walk, pathLength, &st, PAL_FTW_DNR, base, level);

    GrowingBlock<char> list;
    size_t used = 0;
    if (!list.reserve(kFirstListCapacity) || !readEntries(walk, fd.get(), list, &used)) {
        ErrnoRestorer keepErrno;
        fd.reset();
        errno = ENOMEM;
        return -1;
    }

    char* path = walk.path.data();
    uint32_t childBase = pathLength;
    // One trailing separator of the directory's path is the separator of
    // its entries' paths; a second one stays.
    if (childBase > 0 && path[childBase - 1] == '/') --childBase;
    ++childBase;
    Level here{parent, FileIdentity<struct stat>::of(st), std::move(fd), pathLength, childBase};

    int result = 0;
    if (!depthFirst) result = report(walk, pathLength, &st, PAL_FTW_D, base, level);
    // A directory that can be read but not entered, when the walk changes
    // the working directory, is reported without its contents.
    bool entered = result == 0;
    if (entered && walk.savedCwd.get() >= 0) entered = walk.ops.fchdir(here.fd.get()) == 0;
    if (entered) {
        if (level >= kHeldLevels - 1) here.fd.reset();
        result = walkEntries(walk, here, list, used, level + 1);
        walk.path.data()[pathLength] = '\0';
        if (result == 0 && walk.savedCwd.get() >= 0 && !changeBackTo(walk, parent)) result = -1;
    }
    if (here.fd.get() >= 0) {
        ErrnoRestorer keepErrno;
        here.fd.reset();
    }
    if (result == 0 && depthFirst) result = report(walk, pathLength, &st, PAL_FTW_DP, base, level);
    return result;
}

// Opens the directory entry at the end of the path buffer and takes its
// stat from the descriptor; where it cannot be opened (or is no directory
// any more), takes the stat of its name instead. Returns the descriptor, or
// none with the open's errno in *openErrno; errno is left as it was.
UniqueFd openAndStat(Walk& walk, const Level& here, Entry& entry, int* openErrno) {
    const int before = errno;
    const Level& held = *heldAncestor(&here);
    UniqueFd fd = openBelow(walk, held, held.childBase, O_NOFOLLOW);
    if (fd.get() >= 0 && walk.ops.fstat(fd.get(), &entry.st) == 0) {
        entry.error = 0;
        return fd;
    }
    *openErrno = errno;
    fd.reset();
    entry.error = 0;
    if (walk.ops.fstatAt(held.fd.get(), walk.path.data() + held.childBase, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.error = errno;
        memset(&entry.st, 0, sizeof entry.st);
    }
    errno = before;
    return UniqueFd();
}

int walkEntries(Walk& walk, Level& here, GrowingBlock<char>& list, size_t used, int level) {
    const bool staysOnDevice = (walk.flags & PAL_FTW_MOUNT) != 0;
    const bool depthFirst = (walk.flags & PAL_FTW_DEPTH) != 0;
    for (size_t at = 0; at < used;) {
        auto* entry = reinterpret_cast<Entry*>(list.data() + at);
        at += entrySize(entry->nameLength);
        const uint32_t pathLength = here.childBase + entry->nameLength;
        if (pathLength < here.childBase || !walk.path.reserve(size_t{pathLength} + 1)) {
            errno = ENOMEM;
            return -1;
        }
        char* path = walk.path.data();
        path[here.childBase - 1] = '/';
        memcpy(path + here.childBase, entry->name(), entry->nameLength + 1);

        // Opened by name below a held descriptor, never through a link: the
        // walk stays on what it stat'ed.
        UniqueFd fd;
        bool opened = false;
        int openErrno = 0;
        if (entry->error == kStatWhenOpened) {
            fd = openAndStat(walk, here, *entry, &openErrno);
            opened = true;
        }
        const struct stat& st = entry->st;
        int result;
        if (entry->error != 0) {
            result = report(walk, pathLength, &st, PAL_FTW_NS, here.childBase, level);
        } else if (S_ISDIR(st.st_mode)) {
            // A directory that is its own ancestor closes a cycle, which a
            // bind mount can make.
            for (const Level* up = &here; up != nullptr; up = up->parent) {
                if (up->identity.isOf(st)) {
                    fd.reset();
                    errno = ELOOP;
                    return -1;
                }
            }
            // The root of another file system met depth first is reported
            // after its (unwalked) contents as it is, readable or not: it
            // needs no descriptor, and the open's errno is not its to tell.
            // Any other directory is opened, if openAndStat has not.
            const bool reportedAsItIs = staysOnDevice && depthFirst && st.st_dev != walk.rootDevice;
            if (!opened && !reportedAsItIs) {
                const Level& held = *heldAncestor(&here);
                fd = openBelow(walk, held, held.childBase, O_NOFOLLOW);
            } else if (fd.get() < 0 && opened && !reportedAsItIs) {
                // A directory that cannot be read is reported with the
                // open's errno, as it was when fts opened it.
                errno = openErrno;
            }
            if (staysOnDevice && st.st_dev != walk.rootDevice) {
                // The root of another file system is reported, never entered:
                // before its contents it is told readable or not, after them
                // it is reported as it is.
                const bool readable = fd.get() >= 0;
                if (readable) {
                    ErrnoRestorer keepErrno;
                    fd.reset();
                }
                const int type = depthFirst ? PAL_FTW_DP : readable ? PAL_FTW_D : PAL_FTW_DNR;
                result = report(walk, pathLength, &st, type, here.childBase, level);
            } else {
                result = walkDirectory(walk, &here, std::move(fd), st, pathLength, here.childBase, level);
            }
        } else {
            fd.reset();
            result = report(walk, pathLength, &st, S_ISLNK(st.st_mode) ? PAL_FTW_SL : PAL_FTW_F, here.childBase, level);
        }
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace

int walkTree(const char* path, int flags, TreeWalkVisitor visit, void* context, bool* walked) {
    *walked = false;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const size_t rootLength = strlen(path);
    if (rootLength == 0) {
        errno = ENOENT;
        return -1;
    }
    Walk walk{fileOps(), flags, visit, context, 0, UniqueFd(), {}, UniqueBlock<char>(kEntryBufferSize)};
    if (rootLength >= UINT32_MAX || walk.entryBuffer.get() == nullptr ||
        !walk.path.reserve(rootLength + 1 > kFirstPathCapacity ? rootLength + 1 : kFirstPathCapacity)) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(walk.path.data(), path, rootLength + 1);
    const uint32_t length = static_cast<uint32_t>(rootLength);
    // The root's own name is what follows its last separator (nothing, for
    // a root that ends with one).
    const char* lastSeparator = strrchr(path, '/');
    const uint32_t base = lastSeparator == nullptr ? 0 : static_cast<uint32_t>(lastSeparator - path + 1);
    if ((flags & PAL_FTW_CHDIR) != 0) {
        // Where the walk cannot come back to, it does not leave.
        ErrnoRestorer keepErrno;
        walk.savedCwd = UniqueFd(walk.ops, walk.ops.openat(AT_FDCWD, ".", kDirectoryOpenFlags, 0));
    }
    *walked = true;

    // The root is followed when it is a link; a link whose target is
    // missing is reported as such, with the link's own stat.
    struct stat st;
    int result;
    if (walk.ops.fstatAt(AT_FDCWD, path, &st, 0) == 0) {
        walk.rootDevice = st.st_dev;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd fd(walk.ops, walk.ops.openat(AT_FDCWD, path, kDirectoryOpenFlags, 0));
            result = walkDirectory(walk, nullptr, std::move(fd), st, length, base, 0);
        } else {
            result = report(walk, length, &st, PAL_FTW_F, base, 0);
        }
    } else {
        const int error = errno;
        if (walk.ops.fstatAt(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = 0;
            result = report(walk, length, &st, PAL_FTW_SLN, base, 0);
        } else {
            memset(&st, 0, sizeof st);
            errno = error;
            result = report(walk, length, &st, PAL_FTW_NS, base, 0);
        }
    }

    // A walk that went all the way through ends with errno 0, whatever it
    // met on the way.
    if (result == 0) errno = 0;
    if (walk.savedCwd.get() >= 0) {
        // A walk that stopped part way down comes back from where it stopped.
        const int savedErrno = errno;
        const bool back = walk.ops.fchdir(walk.savedCwd.get()) == 0;
        const int backErrno = errno;
        walk.savedCwd.reset();
        errno = savedErrno;
        if (!back && result == 0) {
            result = -1;
            errno = backErrno;
        }
    }
    return result;
}

}  // namespace zarn
