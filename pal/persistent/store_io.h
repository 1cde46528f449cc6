// The file operations the store goes through, as one table of functions, and
// the one owner of a descriptor that closes it through that table.
//
// Every call the store makes to the file system goes through the table. The
// shipped library always calls the real system calls through it; a test
// program puts a table of its own in place (zarn::hooks::setStoreFileOps)
// whose entries fail a chosen call and pass the others on to the real ones,
// so that no check for an injected fault sits between two real calls. An
// operation binds the table once, at its start, and uses that table to the
// end, its closes included.
#ifndef ZARN_PERSISTENT_STORE_IO_H
#define ZARN_PERSISTENT_STORE_IO_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

namespace zarn {

struct StoreFileOps {
    // A directory of the store's path, at a path taken from `at` (AT_FDCWD
    // or a directory already open); O_DIRECTORY and O_CLOEXEC are added to
    // flags. The only call that walks a path the kernel's way.
    int (*openDirectory)(int at, const char* path, int flags);
    // The store file and the temporary a save writes (O_CREAT | O_EXCL),
    // by name in the operation's directory, always with O_NOFOLLOW.
    int (*open)(int directory, const char* name, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    // The store's name and its lock file's, never followed: what a link is
    // and whose, and whether the lock file is still the one locked.
    int (*fstatAt)(int directory, const char* name, struct stat* st, int flags);
    ssize_t (*readlinkAt)(int directory, const char* name, char* buffer, size_t size);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    // The temporary's sync before its rename.
    int (*fsync)(int fd);
    // The directory's sync after the rename.
    int (*syncDirectory)(int fd);
    // Within the one directory: the temporary over the store's name.
    int (*rename)(int directory, const char* from, const char* to);
    int (*close)(int fd);
    // The writers' lock file (store_lock.h), and its fcntl record locks.
    int (*openLock)(int directory, const char* name, int flags, mode_t mode);
    int (*lockRange)(int fd, int command, struct flock* range);
    // The temporary of a save that failed, and the sweep of stale ones.
    int (*unlinkat)(int directory, const char* name, int flags);
    // The sweep's list of the directory's names, on a descriptor of its own.
    DIR* (*opendir)(int directory);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // The store's permission bits and owner, given to the temporary and to
    // the lock file.
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
};

// Owns a descriptor and closes it through the table it was opened with.
// There is no test for "open" but get() >= 0, and no implicit conversion:
// a descriptor leaves the owner only by release(), whose result must be used.
class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(const StoreFileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : ops_(other.ops_), fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            ops_ = other.ops_;
            fd_ = other.release();
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, never retried (a close that fails has still closed);
    // whether it reported no error. True when nothing was open.
    bool reset() {
        int fd = release();
        return fd < 0 || ops_->close(fd) == 0;
    }

private:
    const StoreFileOps* ops_ = nullptr;
    int fd_ = -1;
};

// Room for the store's path and the suffix of its temporary twin.
constexpr size_t kStorePathBufferSize = PATH_MAX + 32;

// The real system calls.
const StoreFileOps& realStoreFileOps();
// What the store calls: a test's table when one is in place, else the real one.
const StoreFileOps& storeFileOps();

}  // namespace zarn

#endif
