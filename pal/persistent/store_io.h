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
    // The store's lock file (store_lock.h), and its fcntl byte-range locks.
    int (*openLock)(const char* path, int flags, mode_t mode);
    int (*lockRange)(int fd, int command, struct flock* range);
    // The store's path, followed to its final target (store_path.h).
    int (*lstat)(const char* path, struct stat* st);
    ssize_t (*readlink)(const char* path, char* buffer, size_t size);
    // Whether the store is a regular file before a save replaces it.
    int (*statPath)(const char* path, struct stat* st);
    // The temporary of a save that failed.
    int (*unlink)(const char* path);
    // The sweep of the temporaries that killed writers left.
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*unlinkat)(int directoryFd, const char* name, int flags);
    // The replaced store's permission bits and owner, given to the temporary.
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

// The directory that holds path ("." for a bare name); false when it does
// not fit in size bytes.
bool directoryOfStore(const char* path, char* directory, size_t size);

// The real system calls.
const StoreFileOps& realStoreFileOps();
// What the store calls: a test's table when one is in place, else the real one.
const StoreFileOps& storeFileOps();

}  // namespace zarn

#endif
