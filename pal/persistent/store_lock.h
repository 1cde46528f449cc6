// The lock every store operation holds from before its load until after its
// tree is freed: shared for the getters, exclusive for the setters and the
// removal, so that no two writers ever work from the same old file and no
// reader ever sees a tree that a writer is about to replace.
//
// It is a flock(2) lock on the store's directory, taken on a descriptor
// opened afresh for each operation:
// - flock locks belong to an open file description, so two threads of one
//   process, each with its own description, exclude each other as two
//   processes do; fcntl record locks belong to the process and would not.
// - The store file itself cannot carry the lock: every save renames a new
//   file over it, and a waiter would then hold a lock on a file no longer
//   in use. The directory outlives every save.
// - A lock on the directory creates no file: the store's directory holds
//   the store and its temporaries only, a getter needs no write permission,
//   and the directory is never created.
// - The kernel lets go of the lock when its holder dies.
// A holder that never lets go (a stopped process) is waited for a bounded
// time only; the operation then fails with STATUS_FILE_OPEN_FAILED.
//
// An operation takes the lock once: a second lock on the same directory by
// the same thread, through a second description, would wait for itself.
#ifndef ZARN_PERSISTENT_STORE_LOCK_H
#define ZARN_PERSISTENT_STORE_LOCK_H

#include <cstdint>

namespace zarn {

class StoreLock {
public:
    enum class Mode { Shared, Exclusive };

    // Waits for the lock on the directory of the store's present path.
    explicit StoreLock(Mode mode);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

    // STATUS_SUCCESS while the lock is held, else STATUS_FILE_OPEN_FAILED.
    int32_t status() const { return status_; }

private:
    int fd_ = -1;
    int32_t status_;
};

// How long an operation waits for the lock before it gives up.
constexpr uint32_t kStoreLockWaitMs = 3000;

}  // namespace zarn

#endif
