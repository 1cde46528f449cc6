// One exported store call, from its start to its end: the table of file
// operations bound once, the store's target resolved once to an open
// descriptor of its directory and a final name, and for a writer the
// writers' lock (store_lock.h). The lookup, the rewrite, the replace and
// the tree model take it as a parameter; none resolves the path again.
//
// Names in the store's directory are not trusted. Every call of the
// operation works relative to the directory's descriptor, with O_NOFOLLOW on
// the final name, so that a name swapped for a link between two calls is
// refused and never followed. The directories above the final name are
// walked by the kernel, under its own rules for links.
//
// A link at the store's name (or in the chain it starts) is followed only
// when it belongs to root or to the process's effective user, wherever it
// lies, since a save writes where the link points: another user's link is
// refused with STATUS_FILE_OPEN_FAILED before anything is created or changed
// anywhere. A save then works beside the link's final target (its lock file,
// its temporary, its rename), so that a link stays a link. A dangling link,
// more than kMaxStoreLinks, or a target that is no regular file are refused
// too.
//
// A reader takes no lock and creates nothing: a missing store reads as an
// empty one. It opens the store in one call when its name is no link, and
// needs no write permission, no free inode and no read permission on the
// directory. A writer holds the lock from the end of the resolution to the
// end of the operation, and reads the store only once it holds it.
#ifndef ZARN_PERSISTENT_STORE_OPERATION_H
#define ZARN_PERSISTENT_STORE_OPERATION_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "pal.h"
#include "file_ops.h"
#include "persistent/store_lock.h"

namespace zarn {

class StoreOperation {
public:
    enum class Kind { Read, Write };

    explicit StoreOperation(Kind kind);
    StoreOperation(const StoreOperation&) = delete;
    StoreOperation& operator=(const StoreOperation&) = delete;

    // STATUS_SUCCESS once the target is resolved (and, for a writer, the
    // lock held); else STATUS_FILE_OPEN_FAILED, with errno as the failing
    // call left it (EAGAIN: another writer kept the lock for the whole wait).
    int32_t status() const { return status_; }
    const FileOps& ops() const { return ops_; }
    bool writer() const { return kind_ == Kind::Write; }
    // Where the store's name lies: an open directory, or, for a reader whose
    // store is no link, AT_FDCWD with the store's whole path as name().
    int directory() const { return directory_.get() >= 0 ? directory_.get() : AT_FDCWD; }
    const char* name() const { return name_; }

    // The store, opened for reading: STATUS_SUCCESS with the descriptor in
    // *fd and its fstat in *st, or with *fd left empty and *st zeroed when
    // there is no store yet (it reads as an empty one). A name that became a
    // link or anything but a regular file after the resolution is refused.
    // Once per operation.
    int32_t openStore(UniqueFd* fd, struct stat* st);
    // The fstat of the store as openStore found it, or null when openStore
    // found none or was not called.
    bool storeOpened() const { return opened_; }
    // For a writer, just before its rename: whether it still holds the
    // store's lock (store_lock.h, confirm); a reader holds none.
    bool confirmLock() { return lock_.confirm(directory(), name_, storeStat()); }
    const struct stat* storeStat() const { return opened_ && storeExists_ ? &storeStat_ : nullptr; }

private:
    bool pinDirectory(int flags);
    int32_t resolve();
    int32_t missing();
    int32_t adoptStore(int fd);
    bool followLink(const struct stat& link);

    const FileOps& ops_;
    Kind kind_;
    int32_t status_ = STATUS_FILE_OPEN_FAILED;
    UniqueFd directory_;
    char name_[kPathBufferSize];
    uint32_t links_ = 0;
    // A reader's store, opened by the resolution.
    UniqueFd store_;
    struct stat storeStat_{};
    bool opened_ = false;
    bool storeExists_ = false;
    StoreLock lock_;
};

// The most links followed from the store's path to its target, as the
// kernel's own limit for a path.
constexpr uint32_t kMaxStoreLinks = 40;

}  // namespace zarn

#endif
