// The real table of the store's file operations, and the choice between it
// and a test program's.
#include "persistent/store_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal_hooks.h"

namespace {

// open is variadic, so its address does not fit the table's three-parameter pointer; mode counts
// only when flags ask for creation.
int openFile(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

int openDirectory(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int statPath(const char* path, struct stat* st) { return stat(path, st); }

// Fixes fcntl's variadic argument to the lock range pointer that the table's type names.
int lockRange(int fd, int command, struct flock* range) { return fcntl(fd, command, range); }

// Filled by position, so the order must match the fields of StoreFileOps; neighbours of one type,
// such as the two fsync entries, would swap without a compile error.
constexpr zarn::StoreFileOps kRealOps = {
    openFile, openDirectory, fstat,    read,  write,    fsync,    fsync,  rename,  close,
    openFile, lockRange,     lstat,    readlink, statPath, unlink,  opendir, readdir, closedir,
    unlinkat, fchmod,        fchown,
};

}  // namespace

namespace zarn {

bool directoryOfStore(const char* path, char* directory, size_t size) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        if (size < 2) return false;
        memcpy(directory, ".", 2);
        return true;
    }
    // "/data/store" gives 5, so "/data"; "/store" gives 1, which keeps the root's slash instead of
    // an empty name.
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    // The extra byte is for the terminator; on failure directory stays unwritten.
    if (length + 1 > size) return false;
    memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

const StoreFileOps& realStoreFileOps() { return kRealOps; }

const StoreFileOps& storeFileOps() {
    const StoreFileOps* replaced = hooks::storeFileOpsOverride();
    return replaced != nullptr ? *replaced : kRealOps;
}

}  // namespace zarn
