// The file operations the library goes through, as one table of functions,
// and the one owner of a descriptor that closes it through that table.
//
// Every call the store, the runner's log, the file-tree walk and a directory
// handle make to the file system goes through the table. The shipped library always calls the
// real system calls through it; a test program puts a table of its own in
// place (zarn::hooks::setFileOps) whose entries fail a chosen call and pass
// the others on to the real ones, so that no check for an injected fault
// sits between two real calls. An operation binds the table once, at its
// start, and uses that table to the end, its closes included.
//
// The library is built with a 64-bit off_t and time_t on 32-bit glibc, so
// the struct stat of these entries is the 64-bit one; nftw_entries.cpp, the
// one file built with the C library's own record, never includes this.
#ifndef ZARN_PAL_FILE_OPS_H
#define ZARN_PAL_FILE_OPS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

namespace zarn {

struct FileOps {
    // A directory of the store's path, at a path taken from `at` (AT_FDCWD
    // or a directory already open); O_DIRECTORY and O_CLOEXEC are added to
    // flags. The only call of the store that walks a path the kernel's way.
    int (*openDirectory)(int at, const char* path, int flags);
    // The store file and the temporary a save writes (O_CREAT | O_EXCL),
    // by name in the operation's directory, always with O_NOFOLLOW.
    int (*open)(int directory, const char* name, int flags, mode_t mode);
    // openat as it is, with the caller's flags alone: the log and each
    // directory on the way to it, the walk's directories.
    int (*openat)(int directory, const char* name, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    // A name never followed: what a link is and whose, whether the lock file
    // is still the one locked, an entry of a directory the walk reads.
    int (*fstatAt)(int directory, const char* name, struct stat* st, int flags);
    ssize_t (*readlinkAt)(int directory, const char* name, char* buffer, size_t size);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    // The last byte of a log appended to.
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    // Empties a log that is to be replaced but could not be removed.
    int (*ftruncate)(int fd, off_t length);
    // A file's content made durable: the store's temporary before its
    // rename, the log before its verdict goes back.
    int (*fsync)(int fd);
    // A directory made durable after a name was given in it.
    int (*syncDirectory)(int fd);
    // Within the one directory: the temporary over the store's name.
    int (*rename)(int directory, const char* from, const char* to);
    int (*close)(int fd);
    // The writers' lock file (store_lock.h), and its fcntl record locks.
    int (*openLock)(int directory, const char* name, int flags, mode_t mode);
    int (*lockRange)(int fd, int command, struct flock* range);
    // The store's temporary of a save that failed, the sweep of stale ones,
    // the old log.
    int (*unlinkat)(int directory, const char* name, int flags);
    // A list of a directory's names, on a descriptor of its own, which
    // closedir closes: the store's sweep lists its directory ("."), a
    // directory handle the path it was given (AT_FDCWD).
    DIR* (*opendir)(int directory, const char* name);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // The store's permission bits and owner, given to the temporary and to
    // the lock file.
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    // The walk's read of a directory's entries, in getdents64's records.
    ssize_t (*getdents)(int fd, void* buffer, size_t size);
    // The walk's moves with PAL_FTW_CHDIR.
    int (*fchdir)(int fd);
};

// Owns a descriptor and closes it through the table it was opened with.
// There is no test for "open" but get() >= 0, and no implicit conversion:
// a descriptor leaves the owner only by release(), whose result must be used.
class UniqueFd {
public:
    UniqueFd() = default;
    UniqueFd(const FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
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
    const FileOps* ops_ = nullptr;
    int fd_ = -1;
};

// Room for a path and the suffix of a temporary twin of its last name.
constexpr size_t kPathBufferSize = PATH_MAX + 32;

// Where path's last name starts, in *name, and the length of the directory
// before it: 0 for a name alone, which lies in the working directory; 1 for
// "/name", which lies in the root. path[length] is where the directory's
// name ends, whatever byte it holds.
size_t directoryLength(const char* path, const char** name);

// Makes the names in a directory durable once one was given there: the
// directory is one open for reading, or, with namesOnly, one that only names
// it (O_PATH), which a sync cannot use and which is opened again for it. A
// directory that cannot be synced fails nothing: every reader already sees
// the new name, and a power cut may at worst bring back the old one, whole.
void syncDirectory(const FileOps& ops, int directory, bool namesOnly);

// The real system calls.
const FileOps& realFileOps();
// What the library calls: a test's table when one is in place, else the real one.
const FileOps& fileOps();

}  // namespace zarn

#endif
