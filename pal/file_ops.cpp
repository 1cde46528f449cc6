// The real table of the library's file operations, and the choice between it
// and a test program's.
#include "file_ops.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal_hooks.h"

namespace {

// Wraps the system calls in functions of the table's shapes, fills one constant table with them,
// and hands out either that table or the one a hook has put in place. fileOps() chooses anew on
// each call, so an operation keeps the reference it got first. syncDirectory works through
// whatever table it is given, while directoryLength only splits a string.
int openDirectory(int at, const char* path, int flags) {
    return openat(at, path, flags | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

int openNoFollow(int directory, const char* name, int flags, mode_t mode) {
    return openat(directory, name, flags | O_NOFOLLOW, mode);
}

int openAt(int directory, const char* name, int flags, mode_t mode) { return openat(directory, name, flags, mode); }

ssize_t readlinkAt(int directory, const char* name, char* buffer, size_t size) {
    return readlinkat(directory, name, buffer, size);
}

int renameAt(int directory, const char* from, const char* to) { return renameat(directory, from, directory, to); }

int lockRange(int fd, int command, struct flock* range) { return fcntl(fd, command, range); }

// A descriptor of its own for the stream, which closedir closes; the
// operation's descriptor stays open. The flags are opendir(3)'s.
DIR* openEntries(int directory, const char* name) {
    int fd = openat(directory, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    // fdopendir takes the descriptor over only when it succeeds; after a failure it is still owned
    // here and would leak.
    if (dir == nullptr) close(fd);
    return dir;
}

ssize_t getdents(int fd, void* buffer, size_t size) { return syscall(SYS_getdents64, fd, buffer, size); }

// fsync and syncDirectory share one function, as do open and openLock; separate entries let a
// replacement table fail one without the other.
constexpr zarn::FileOps kRealOps = {
    .openDirectory = openDirectory,
    .open = openNoFollow,
    .openat = openAt,
    .fstat = fstat,
    .fstatAt = fstatat,
    .readlinkAt = readlinkAt,
    .read = read,
    .pread = pread,
    .write = write,
    .ftruncate = ftruncate,
    .fsync = fsync,
    .syncDirectory = fsync,
    .rename = renameAt,
    .close = close,
    .openLock = openNoFollow,
    .lockRange = lockRange,
    .unlinkat = unlinkat,
    .opendir = openEntries,
    .readdir = readdir,
    .closedir = closedir,
    .fchmod = fchmod,
    .fchown = fchown,
    .getdents = getdents,
    .fchdir = fchdir,
};

}  // namespace

namespace zarn {

size_t directoryLength(const char* path, const char** name) {
    const char* slash = strrchr(path, '/');
    *name = slash == nullptr ? path : slash + 1;
    // "/data/log" gives 5 and "log"; "/log" gives 1, which keeps the root's slash; "log" gives 0.
    return slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
}

void syncDirectory(const FileOps& ops, int directory, bool namesOnly) {
    if (!namesOnly) {
        (void)ops.syncDirectory(directory);
        return;
    }
    // Opening "." from the descriptor needs no path, and the owner closes the result through ops
    // on return.
    UniqueFd open(ops, ops.openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (open.get() >= 0) (void)ops.syncDirectory(open.get());
}

const FileOps& realFileOps() { return kRealOps; }

const FileOps& fileOps() {
    const FileOps* replaced = hooks::fileOpsOverride();
    return replaced != nullptr ? *replaced : kRealOps;
}

}  // namespace zarn
