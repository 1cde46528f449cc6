// The file operations the store goes through, as one table of functions.
//
// The shipped library always calls the real system calls through it; a test
// program puts a table of its own in place (zarn::hooks::setStoreFileOps)
// whose entries fail a chosen call and pass the others on to the real ones,
// so that no check for an injected fault sits between two real calls.
#ifndef ZARN_PERSISTENT_STORE_IO_H
#define ZARN_PERSISTENT_STORE_IO_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

namespace zarn {

struct StoreFileOps {
    // The store file, and the temporary a save writes (O_CREAT | O_EXCL).
    int (*open)(const char* path, int flags, mode_t mode);
    // The store's directory: for its lock, and for its sync after a rename.
    int (*openDirectory)(const char* path);
    int (*fstat)(int fd, struct stat* st);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    // The temporary's sync before its rename.
    int (*fsync)(int fd);
    // The directory's sync after the rename.
    int (*syncDirectory)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*close)(int fd);
    int (*flock)(int fd, int operation);
    // The store's lock file (store_lock.h), and its fcntl byte-range locks.
    int (*openLock)(const char* path, int flags, mode_t mode);
    int (*lockRange)(int fd, int command, struct flock* range);
    // The store's path, followed to its final target (store_path.h).
    int (*lstat)(const char* path, struct stat* st);
    ssize_t (*readlink)(const char* path, char* buffer, size_t size);
};

// Room for the store's path and the suffix of its temporary twin.
constexpr size_t kStorePathBufferSize = PATH_MAX + 32;

// The directory that holds path ("." for a bare name); false when it does
// not fit in size bytes.
bool directoryOfStore(const char* path, char* directory, size_t size);

// The real system calls.
const StoreFileOps& realStoreFileOps();
// What the store calls: a test's table when one is in place, else the real one.
const StoreFileOps& storeFileOps();

}  // namespace zarn

#endif
