// The store call's operation (store_operation.h): the resolution of the
// store's name, link by link, relative to the directory descriptor.
#include "persistent/store_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pal.h"
#include "persistent/store_file.h"

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A reader's directory serves names only: it needs no read permission on
// the directory. A writer's is read (the sweep) and synced.
#ifdef O_PATH
constexpr int kNamesOnly = O_PATH;
#else
constexpr int kNamesOnly = O_RDONLY;
#endif

}  // namespace

namespace zarn {

StoreOperation::StoreOperation(Kind kind) : ops_(fileOps()), kind_(kind) {
    const char* path = persistentStorePath();
    size_t length = strnlen(path, sizeof name_);
    if (length == 0 || length == sizeof name_) {
        errno = ENAMETOOLONG;
        return;
    }
    memcpy(name_, path, length + 1);
    if (kind == Kind::Write && !pinDirectory(O_RDONLY)) return;
    status_ = resolve();
    if (status_ != STATUS_SUCCESS || kind == Kind::Read) return;
    status_ = lock_.lock(ops_, directory(), name_);
}

// Opens the directory that name_ lies in, relative to the one open so far,
// and leaves the final name alone in name_.
bool StoreOperation::pinDirectory(int flags) {
    const char* base;
    const size_t length = directoryLength(name_, &base);
    if (base == name_ && directory_.get() >= 0) return true;
    int fd;
    if (base == name_) {
        fd = ops_.openDirectory(AT_FDCWD, ".", flags);
    } else {
        // Cut at the directory's end for the open, and mended after.
        const char end = name_[length];
        name_[length] = '\0';
        fd = ops_.openDirectory(directory(), name_, flags);
        name_[length] = end;
    }
    if (fd < 0) return false;
    directory_ = UniqueFd(ops_, fd);
    memmove(name_, base, strlen(base) + 1);
    // "." and ".." name directories, which fstatat refuses below; an empty
    // name (a path that ends in a slash) names none.
    if (name_[0] == '\0') {
        errno = EISDIR;
        return false;
    }
    return true;
}

// Nothing at the name: a store not made yet, unless a link led here or the
// directory itself is missing.
int32_t StoreOperation::missing() {
    if (links_ != 0) return STATUS_FILE_OPEN_FAILED;
    if (directory_.get() < 0 && !pinDirectory(kNamesOnly)) return STATUS_FILE_OPEN_FAILED;
    storeExists_ = false;
    return STATUS_SUCCESS;
}

bool StoreOperation::followLink(const struct stat& link) {
    if (++links_ > kMaxStoreLinks) {
        errno = ELOOP;
        return false;
    }
    // The kernel's rule for sticky directories, everywhere: a save would
    // write where another user's link points.
    if (link.st_uid != 0 && link.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    const int flags = kind_ == Kind::Write ? O_RDONLY : kNamesOnly;
    if (!pinDirectory(flags)) return false;
    char target[kPathBufferSize];
    ssize_t n = ops_.readlinkAt(directory(), name_, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        if (n >= 0) errno = ENAMETOOLONG;
        return false;
    }
    target[n] = '\0';
    memcpy(name_, target, static_cast<size_t>(n) + 1);
    // A relative target is taken from the link's own directory.
    return pinDirectory(flags);
}

// Keeps the store just opened, if it is a regular file: a device or a FIFO
// would never end, a directory is no store.
int32_t StoreOperation::adoptStore(int fd) {
    store_ = UniqueFd(ops_, fd);
    if (ops_.fstat(fd, &storeStat_) != 0) return STATUS_FILE_OPEN_FAILED;
    if (!S_ISREG(storeStat_.st_mode)) {
        errno = EINVAL;
        return STATUS_FILE_OPEN_FAILED;
    }
    storeExists_ = true;
    return STATUS_SUCCESS;
}

int32_t StoreOperation::resolve() {
    // A name that keeps changing between a file and a link ends as a loop.
    for (uint32_t round = 0; round <= 2 * kMaxStoreLinks; ++round) {
        if (kind_ == Kind::Read) {
            int fd = ops_.open(directory(), name_, kReadFlags, 0);
            if (fd >= 0) return adoptStore(fd);
            if (errno == ENOENT) return missing();
            if (errno != ELOOP) return STATUS_FILE_OPEN_FAILED;
        }
        struct stat st{};
        if (ops_.fstatAt(directory(), name_, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? missing() : STATUS_FILE_OPEN_FAILED;
        }
        if (S_ISREG(st.st_mode)) {
            if (kind_ == Kind::Write) {
                storeExists_ = true;
                return STATUS_SUCCESS;
            }
            continue;
        }
        // A FIFO, a device or a directory is no store; refused here, before
        // anything is created beside it.
        if (!S_ISLNK(st.st_mode)) {
            errno = EINVAL;
            return STATUS_FILE_OPEN_FAILED;
        }
        if (!followLink(st)) return STATUS_FILE_OPEN_FAILED;
    }
    errno = ELOOP;
    return STATUS_FILE_OPEN_FAILED;
}

int32_t StoreOperation::openStore(UniqueFd* fd, struct stat* st) {
    if (status_ != STATUS_SUCCESS || opened_) return STATUS_FILE_OPEN_FAILED;
    opened_ = true;
    if (kind_ == Kind::Write) {
        int opened = ops_.open(directory(), name_, kReadFlags, 0);
        if (opened < 0) {
            // Removed since the resolution: a new store. Anything else (a
            // link put in its place) is refused.
            if (errno != ENOENT || links_ != 0) return STATUS_FILE_OPEN_FAILED;
            storeExists_ = false;
        } else if (adoptStore(opened) != STATUS_SUCCESS) {
            return STATUS_FILE_OPEN_FAILED;
        }
    }
    if (storeExists_) {
        *st = storeStat_;
    } else {
        *st = {};
    }
    *fd = std::move(store_);
    return STATUS_SUCCESS;
}

}  // namespace zarn
