// The writers' lock: every setter and the removal hold it from before they
// read the store until after the rename of its replacement, so that no two
// writers ever work from the same old file. Getters take no lock: a save
// replaces the store by a rename, so a reader always reads one whole file,
// the old or the new.
//
// Across processes it is an fcntl(2) record lock on byte 0 of a lock file
// beside the store's target: the target's name with ".lock" appended.
// - The store file itself cannot carry the lock: every save renames a new
//   file over it. The lock file is never renamed or removed by the library.
// - A writer that has the lock compares the descriptor's device and inode
//   with those the name has now, and starts again when the file was removed
//   or replaced meanwhile: it would otherwise hold a lock that a writer
//   which created a new lock file after the removal does not see. For the
//   same reason a writer checks again just before its rename; when its lock
//   file has gone it takes the new one at once, and goes on only if it gets
//   it and no other writer saved meanwhile, else fails with the store
//   unchanged.
// - Record locks belong to the process, and fork(2) does not hand them to
//   the child: a child forked while another thread of its parent is inside
//   a store call holds nothing of its parent's. The kernel lets go of a
//   dead process's record locks.
// - The lock file is created with O_EXCL and never through a link, with the
//   store's own owner (where this process may set it), and reading and
//   writing for each class of user that may write the store, nothing for the
//   others: whoever may write the store may hold its lock, and no one else,
//   not even with the shared lock that reading alone would allow. A store not
//   made yet gives the bits a new store will get. A lock file found open to
//   readers who may not write it is narrowed where this process may.
// - Fair among processes: a writer that has tried for some time raises a
//   hand (a shared record lock on byte 1), and while any hand of another
//   process is raised a newer writer does not try, so that a process whose
//   threads come one after the other cannot keep the lock from the rest.
// Because the record locks are the process's, the threads of one process
// share them: inside the process a mutex, a condition variable and a line
// of waiters let one writer at a time go on, first come first served. One descriptor of the lock file is open while a
// writer holds the lock and none otherwise, since closing any descriptor of
// a file drops the process's record locks on it. pthread_atfork hands a
// forked child an idle lock.
//
// A holder that never lets go (a stopped process) is waited for a bounded
// time only; the operation then fails with STATUS_FILE_OPEN_FAILED, errno
// EAGAIN, and touches nothing. The library starts no thread and installs no
// signal handler that could cut a blocking F_SETLKW short, so the record
// lock is tried with F_SETLK and a short, growing, jittered pause between
// tries.
//
// An operation takes the lock once; a second lock by the same thread would
// wait for itself.
#ifndef ZARN_PERSISTENT_STORE_LOCK_H
#define ZARN_PERSISTENT_STORE_LOCK_H

#include <sys/stat.h>

#include <cstdint>

#include "file_ops.h"

namespace zarn {

class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

    // Waits for the lock of the store named storeName in directory, through
    // ops, which must outlive the lock. STATUS_SUCCESS once held, else
    // STATUS_FILE_OPEN_FAILED (errno EAGAIN when another writer kept it for
    // the whole wait).
    int32_t lock(const FileOps& ops, int directory, const char* storeName);
    // Whether this writer may make its change visible: its lock file still
    // has its name, or, removed or replaced, the writer now holds the lock
    // file the name has and the store's name still names the store it read
    // (store, or null when there was none), so that no writer that came
    // after the removal has saved or holds the lock.
    bool confirm(int directory, const char* storeName, const struct stat* store);

private:
    const FileOps* ops_ = nullptr;
    bool held_ = false;
    struct stat locked_{};  // the lock file as it was opened
};

// How long an operation waits for the lock before it gives up.
constexpr uint32_t kStoreLockWaitMs = 3000;

// The lock file's name: the store's target with this appended.
constexpr char kStoreLockSuffix[] = ".lock";

// What a tool says of the 603 that a wait for the lock ended in.
constexpr char kStoreLockBusyMessage[] =
    "another writer held the store for 3 s; its lock file (the store's name with .lock) must not be removed";

}  // namespace zarn

#endif
