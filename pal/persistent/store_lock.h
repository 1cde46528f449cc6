// The lock every store operation holds from before its load until after its
// last file call: shared for the getters, exclusive for the setters and the
// removal, so that no two writers ever work from the same old file and no
// reader ever sees a tree that a writer is about to replace.
//
// Across processes it is a pair of fcntl(2) record locks on a lock file
// beside the store's target: the target's name with ".lock" appended.
// - The store file itself cannot carry the lock: every save renames a new
//   file over it. The lock file is never renamed or removed, so every
//   process locks the same file for as long as the store exists.
// - Byte 0 is a turnstile, byte 1 the lock. A writer takes the turnstile
//   exclusively, then the lock exclusively, and holds both to the end; a
//   getter takes the turnstile shared only for as long as it takes to get
//   the lock shared. Once a writer holds the turnstile no later getter gets
//   in, and the getters already in finish within one operation: a waiting
//   writer is served before the getters that come after it, which a single
//   shared/exclusive lock (flock, or one byte) never does.
// - Record locks belong to the process, and fork(2) does not hand them to
//   the child: a child forked while another thread of its parent is inside
//   a store call holds nothing of its parent's. flock and open-file-
//   description locks belong to the descriptor, which the child shares
//   until it closes or exits, and are not in every C library's headers.
// - The kernel lets go of a dead process's record locks.
// - Opening the lock file by name needs no read permission on the
//   directory (a directory of mode 0311 works), and links are not followed.
// Because the record locks are the process's, the threads of one process
// share them: inside the process a shared/exclusive lock (a mutex, a
// condition variable and a few counts) decides which threads go on. A
// waiting writer goes before getters that come after it, and the getters
// that were waiting when a writer let go go before the next writer, so that
// neither kind can starve the other. The first getter in takes the shared
// record locks for all of them and the last one out lets go; a getter joins
// only while no writer of another process stands in the turnstile. One descriptor of the lock file
// is open while the process holds anything and none otherwise, since closing
// any descriptor of a file drops the process's record locks on it.
// pthread_atfork hands a forked child an idle lock: the parent's holders and
// waiters are threads the child does not have.
//
// The lock file is created once, by the first operation that finds it
// missing, with the store's owner where this process may set it and the
// store's permission bits, plus write permission for every class that may
// read: a writer needs the file open for writing to take an exclusive record
// lock, and whoever can read the store could already hold a shared lock for
// ever, so the write bits give no one a new power over the store.
//
// A getter whose lock file is missing and cannot be created (a read-only
// directory or file system), or exists but cannot be opened, reads without
// it: a save replaces the store by a rename, so a reader always reads one
// whole file, the old one or the new one. Any other failure is a refusal.
//
// A holder that never lets go (a stopped process) is waited for a bounded
// time only; the operation then fails with STATUS_FILE_OPEN_FAILED and
// touches nothing. The library starts no thread and installs no signal
// handler that could cut a blocking F_SETLKW short, so the record locks are
// tried with F_SETLK and a short, growing, jittered pause between tries.
//
// An operation takes the lock once; a second lock by the same thread would
// wait for itself.
#ifndef ZARN_PERSISTENT_STORE_LOCK_H
#define ZARN_PERSISTENT_STORE_LOCK_H

#include <cstdint>

#include "persistent/store_path.h"

namespace zarn {

class StoreLock {
public:
    enum class Mode { Shared, Exclusive };

    // Resolves the store's path to its target (store_path.h), bound to this
    // thread for the lock's lifetime, and waits for the lock beside it.
    explicit StoreLock(Mode mode);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

    // STATUS_SUCCESS while the lock is held, else STATUS_FILE_OPEN_FAILED.
    int32_t status() const { return status_; }
    // The path every file call of the operation uses.
    const char* path() const { return target_.path(); }

    // What the lock holds once it succeeded: the process's share of the
    // record locks, or nothing, for a getter that reads without a lock file.
    enum class Held { Nothing, InProcess, WithoutLockFile };

private:
    StoreTarget target_;
    Mode mode_;
    Held held_ = Held::Nothing;
    int32_t status_;
};

// How long an operation waits for the lock before it gives up.
constexpr uint32_t kStoreLockWaitMs = 3000;

// The lock file's name: the store's target with this appended.
constexpr char kStoreLockSuffix[] = ".lock";

}  // namespace zarn

#endif
