// The writers' lock (store_lock.h): the record lock on the lock file beside
// the store, and the lock of this process's threads.
#include "persistent/store_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal_hooks.h"
#include "pal.h"
#include "errno_restorer.h"
#include "file_ops.h"

namespace {

using zarn::FileOps;
using zarn::UniqueFd;

constexpr off_t kLockByte = 0;
// Shared by the writers that have tried for the lock longer than
// kUrgentAfterNs: while any hand is raised, a newer writer of another process
// does not try, so that a process whose threads come one after the other
// cannot keep the lock from the others.
constexpr off_t kHandsByte = 1;
constexpr uint32_t kUrgentAfterNs = 20 * 1000 * 1000;

constexpr size_t kLockNameSize = zarn::kPathBufferSize + sizeof zarn::kStoreLockSuffix;

// Pauses between tries of the record lock: short, since a writer holds the
// lock for a millisecond or two, and all in 32 bits, so that no 64-bit
// division is needed (32-bit targets would take it from a runtime library).
constexpr uint32_t kFirstPauseNs = 100 * 1000;
constexpr uint32_t kLongestPauseNs = 5 * 1000 * 1000;
// A raised hand tries often, to take the lock soon after it is let go.
constexpr uint32_t kLongestUrgentPauseNs = 1000 * 1000;
constexpr uint32_t kNsPerSecond = 1000 * 1000 * 1000;

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec later(timespec at, uint32_t seconds, uint32_t ns) {
    at.tv_sec += static_cast<time_t>(seconds + ns / kNsPerSecond);
    uint32_t sum = static_cast<uint32_t>(at.tv_nsec) + ns % kNsPerSecond;
    if (sum >= kNsPerSecond) {
        sum -= kNsPerSecond;
        ++at.tv_sec;
    }
    at.tv_nsec = static_cast<long>(sum);
    return at;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A growing pause with jitter from a cheap generator, seeded apart in every
// process and thread, so that waiters that started together do not retry
// together.
class Pauses {
public:
    explicit Pauses(const void* seed) {
        timespec now = monotonicNow();
        random_ = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                  reinterpret_cast<uintptr_t>(seed);
        if (random_ == 0) random_ = 1;
    }
    uint32_t next(uint32_t longest) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        if (pauseNs_ > longest) pauseNs_ = longest;
        uint32_t jittered = pauseNs_ / 2 + static_cast<uint32_t>(random_) % pauseNs_;
        pauseNs_ = pauseNs_ < longest / 2 ? pauseNs_ * 2 : longest;
        return jittered;
    }

private:
    uint64_t random_;
    uint32_t pauseNs_ = kFirstPauseNs;
};

// ---- Record locks on the lock file -----------------------------------------

enum class Try { Taken, Busy, Failed };

Try setRange(const FileOps& ops, int fd, short type, off_t start, off_t length) {
    struct flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    if (ops.lockRange(fd, F_SETLK, &range) == 0) return Try::Taken;
    return errno == EAGAIN || errno == EACCES || errno == EINTR ? Try::Busy : Try::Failed;
}

void pauseFor(uint32_t ns, const timespec& deadline) {
    timespec now = monotonicNow();
    timespec until = later(now, 0, ns);
    if (before(deadline, until)) until = deadline;
    // A signal that cuts the pause short only brings the next try forward.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

// Whether a writer of another process has its hand raised.
Try handsDown(const FileOps& ops, int fd) {
    struct flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kHandsByte;
    range.l_len = 1;
    if (ops.lockRange(fd, F_GETLK, &range) != 0) return Try::Failed;
    return range.l_type == F_UNLCK ? Try::Taken : Try::Busy;
}

// One try for the lock: a writer raises its hand once it has tried for
// longer than kUrgentAfterNs, and one whose hand is down tries only while
// every other hand is down too.
Try tryLock(const FileOps& ops, int fd, const timespec& urgentAt, bool* hand) {
    if (!*hand && !before(monotonicNow(), urgentAt)) {
        Try raised = setRange(ops, fd, F_RDLCK, kHandsByte, 1);
        if (raised == Try::Failed) return raised;
        *hand = raised == Try::Taken;
    }
    if (!*hand) {
        Try down = handsDown(ops, fd);
        if (down != Try::Taken) return down;
    }
    return setRange(ops, fd, F_WRLCK, kLockByte, 1);
}

// The lock file's permission bits for a store with these: reading and
// writing for each class of user that may write the store, nothing for the
// others. Reading alone would be enough to hold the writers off: a shared
// record lock, which a descriptor open for reading may take, keeps out an
// exclusive one as surely as another exclusive lock does.
mode_t writersOnly(mode_t bits) {
    mode_t lock = 0;
    if ((bits & S_IWUSR) != 0) lock |= S_IRUSR | S_IWUSR;
    if ((bits & S_IWGRP) != 0) lock |= S_IRGRP | S_IWGRP;
    if ((bits & S_IWOTH) != 0) lock |= S_IROTH | S_IWOTH;
    return lock;
}

// The lock file for a store that has none yet: O_EXCL, never through a
// link, with the owner of the store that is there (read from the file
// opened, never from its name) and the bits of its writers, or those of a
// new store's writers: of 0666, what the umask leaves.
int createLockFile(const FileOps& ops, int directory, const char* lockName, const char* storeName, int flags) {
    struct stat store{};
    bool known = false;
    {
        UniqueFd opened(ops, ops.open(directory, storeName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
        if (opened.get() >= 0) {
            if (ops.fstat(opened.get(), &store) != 0 || !S_ISREG(store.st_mode)) return -1;
            known = true;
        } else if (errno != ENOENT) {
            return -1;
        }
    }
    // Without a store, created writable only, so that no one may open it to
    // read before its bits are settled: the umask's leavings of 0222 tell
    // who will write the new store.
    int fd = ops.openLock(directory, lockName, flags | O_CREAT | O_EXCL, known ? writersOnly(store.st_mode) : 0222);
    if (fd < 0) return fd;
    zarn::ErrnoRestorer keepErrno;
    if (!known) {
        struct stat created{};
        if (ops.fstat(fd, &created) != 0 || ops.fchmod(fd, writersOnly(created.st_mode)) != 0) {
            // Checked again once the file is open (openLockFile).
        }
        return fd;
    }
    if (store.st_uid != geteuid() || store.st_gid != getegid()) {
        if (ops.fchown(fd, store.st_uid, store.st_gid) != 0) {
            // Not allowed to this process: the lock file is its own, with
            // no more permission than the store has.
        }
    }
    // The writers' bits, which the umask may have narrowed at the creation.
    if (ops.fchmod(fd, writersOnly(store.st_mode)) != 0) {
        // The narrower bits: the lock still works for this user.
    }
    return fd;
}

// A lock file that lets a class of user read it but not write it, made by
// an earlier library or by hand, loses that class's reading where this
// process may change its bits; where it may not, the file is used as it is.
void closeToReaders(const FileOps& ops, int fd, struct stat* st) {
    const mode_t bits = st->st_mode & 07777;
    const mode_t narrowed = (bits & ~0666) | (bits & writersOnly(bits));
    if (narrowed == bits || (st->st_uid != geteuid() && geteuid() != 0)) return;
    zarn::ErrnoRestorer keepErrno;
    if (ops.fchmod(fd, narrowed) == 0) st->st_mode = (st->st_mode & ~07777) | narrowed;
}

// Opens, creating it when missing, the lock file for reading and writing (an
// exclusive record lock needs a descriptor open for writing). Never follows
// a link and never blocks; anything but a regular file is refused.
int openLockFile(const FileOps& ops, int directory, const char* lockName, const char* storeName,
                 struct stat* st) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ops.openLock(directory, lockName, kFlags, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = createLockFile(ops, directory, lockName, storeName, kFlags);
        if (fd < 0 && errno == EEXIST) fd = ops.openLock(directory, lockName, kFlags, 0);
    }
    if (fd < 0) return -1;
    if (ops.fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ops.close(fd);
        errno = EINVAL;
        return -1;
    }
    closeToReaders(ops, fd, st);
    return fd;
}

// Whether the lock file opened as `locked` still has the lock file's name.
bool namedAsLocked(const FileOps& ops, int directory, const char* lockName, const struct stat& locked) {
    struct stat named{};
    return ops.fstatAt(directory, lockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_dev == named.st_dev &&
           locked.st_ino == named.st_ino;
}

// ---- The threads of this process --------------------------------------------

// A thread waiting for its turn, in the order the threads came.
struct Waiter {
    Waiter* next = nullptr;
};

// Guarded by mutex. fd is open exactly while a writer of this process holds
// the record lock.
struct ProcessLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    int fd = -1;
    bool writer = false;  // a thread holds it, or is taking it
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};

ProcessLock gLock;
pthread_once_t gOnce = PTHREAD_ONCE_INIT;
bool gReady = false;

bool initCondition() {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    bool ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&gLock.changed, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return ok;
}

// The mutex is held across fork, so that the child's copy of the state is
// whole; the child, with this thread alone, starts from an idle lock. Its
// parent's record lock was never the child's.
void beforeFork() { pthread_mutex_lock(&gLock.mutex); }
void afterForkInParent() { pthread_mutex_unlock(&gLock.mutex); }
void afterForkInChild() {
    if (gLock.fd >= 0) close(gLock.fd);
    gLock.fd = -1;
    gLock.writer = false;
    gLock.first = nullptr;
    gLock.last = nullptr;
    // Waiters of the parent's copy are threads the child does not have.
    gReady = initCondition();
    pthread_mutex_unlock(&gLock.mutex);
}

void initOnce() {
    gReady = initCondition() && pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
}

// Takes the first waiter off the line; under the mutex.
void dequeueFirst() {
    gLock.first = gLock.first->next;
    if (gLock.first == nullptr) gLock.last = nullptr;
}

// Takes a waiter that gave up off the line; under the mutex.
void dequeue(Waiter* waiter) {
    if (gLock.first == waiter) {
        dequeueFirst();
        return;
    }
    for (Waiter* w = gLock.first; w != nullptr; w = w->next) {
        if (w->next != waiter) continue;
        w->next = waiter->next;
        if (gLock.last == waiter) gLock.last = w;
        return;
    }
}

// This thread's turn among the writers of the process, first come first
// served, by the deadline.
bool enterProcess(const timespec& deadline) {
    Waiter me;
    pthread_mutex_lock(&gLock.mutex);
    if (gLock.last != nullptr) {
        gLock.last->next = &me;
    } else {
        gLock.first = &me;
    }
    gLock.last = &me;
    while (gLock.writer || gLock.first != &me) {
        if (!before(monotonicNow(), deadline)) {
            dequeue(&me);
            // The one behind may now be first.
            pthread_cond_broadcast(&gLock.changed);
            pthread_mutex_unlock(&gLock.mutex);
            return false;
        }
        pthread_cond_timedwait(&gLock.changed, &gLock.mutex, &deadline);
    }
    dequeueFirst();
    gLock.writer = true;
    pthread_mutex_unlock(&gLock.mutex);
    return true;
}

void leaveProcess(int fd) {
    pthread_mutex_lock(&gLock.mutex);
    gLock.writer = false;
    gLock.fd = fd;
    pthread_cond_broadcast(&gLock.changed);
    pthread_mutex_unlock(&gLock.mutex);
}

void holdFd(int fd) {
    pthread_mutex_lock(&gLock.mutex);
    gLock.fd = fd;
    pthread_mutex_unlock(&gLock.mutex);
}

// The record lock across processes, on a lock file that is still the one
// its name gives; the descriptor, or -1 with errno set.
int lockAcrossProcesses(const FileOps& ops, int directory, const char* lockName, const char* storeName,
                        const timespec& deadline, struct stat* locked) {
    Pauses pauses(&deadline);
    const timespec urgentAt = later(monotonicNow(), 0, kUrgentAfterNs);
    for (;;) {
        int fd = openLockFile(ops, directory, lockName, storeName, locked);
        if (fd < 0) return -1;
        bool hand = false;
        Try got;
        for (;;) {
            got = tryLock(ops, fd, urgentAt, &hand);
            if (got != Try::Busy) break;
            if (!before(monotonicNow(), deadline)) {
                errno = EAGAIN;
                break;
            }
            pauseFor(pauses.next(hand ? kLongestUrgentPauseNs : kLongestPauseNs), deadline);
        }
        if (hand) {
            zarn::ErrnoRestorer keepErrno;
            setRange(ops, fd, F_UNLCK, kHandsByte, 1);
        }
        if (got != Try::Taken) {
            zarn::ErrnoRestorer keepErrno;
            ops.close(fd);
            return -1;
        }
        if (namedAsLocked(ops, directory, lockName, *locked)) return fd;
        // Removed or replaced while this writer waited: its holder was not
        // the one the next writer will wait for. The close lets go.
        ops.close(fd);
        if (!before(monotonicNow(), deadline)) {
            errno = EAGAIN;
            return -1;
        }
    }
}

}  // namespace

namespace zarn {

int32_t StoreLock::lock(const FileOps& ops, int directory, const char* storeName) {
    char lockName[kLockNameSize];
    if (palSprintf(lockName, sizeof lockName, "%s%s", storeName, kStoreLockSuffix) < 0) return STATUS_FILE_OPEN_FAILED;
    pthread_once(&gOnce, initOnce);
    if (!gReady) return STATUS_FILE_OPEN_FAILED;

    uint32_t waitMs = hooks::storeLockWaitOverride();
    if (waitMs == 0) waitMs = kStoreLockWaitMs;
    const timespec deadline = later(monotonicNow(), waitMs / 1000, (waitMs % 1000) * 1000 * 1000);
    if (!enterProcess(deadline)) {
        errno = EAGAIN;
        return STATUS_FILE_OPEN_FAILED;
    }
    int fd = lockAcrossProcesses(ops, directory, lockName, storeName, deadline, &locked_);
    if (fd < 0) {
        ErrnoRestorer keepErrno;
        leaveProcess(-1);
        return STATUS_FILE_OPEN_FAILED;
    }
    holdFd(fd);
    ops_ = &ops;
    held_ = true;
    return STATUS_SUCCESS;
}

bool StoreLock::confirm(int directory, const char* storeName, const struct stat* store) {
    if (!held_) return false;
    char lockName[kLockNameSize];
    if (palSprintf(lockName, sizeof lockName, "%s%s", storeName, kStoreLockSuffix) < 0) return false;
    if (namedAsLocked(*ops_, directory, lockName, locked_)) return true;
    // Removed or replaced: take the lock file the name has now, at once or
    // not at all. Held, it keeps out every writer that came after the
    // removal; and if none of them saved meanwhile (the store's name still
    // names what this writer read), none can have read the store this
    // writer read and then changed it.
    ErrnoRestorer keepErrno;
    struct stat renewed{};
    UniqueFd fd(*ops_, openLockFile(*ops_, directory, lockName, storeName, &renewed));
    if (fd.get() < 0 || setRange(*ops_, fd.get(), F_WRLCK, kLockByte, 1) != Try::Taken ||
        !namedAsLocked(*ops_, directory, lockName, renewed)) {
        return false;
    }
    struct stat now{};
    const bool present = ops_->fstatAt(directory, storeName, &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return false;
    const bool unchanged = store != nullptr ? present && now.st_dev == store->st_dev && now.st_ino == store->st_ino
                                            : !present;
    if (!unchanged) return false;
    pthread_mutex_lock(&gLock.mutex);
    const int old = gLock.fd;
    gLock.fd = fd.release();
    pthread_mutex_unlock(&gLock.mutex);
    // The removed file's lock goes with its descriptor; the new one's stays.
    ops_->close(old);
    locked_ = renewed;
    return true;
}

StoreLock::~StoreLock() {
    if (!held_) return;
    ErrnoRestorer keepErrno;
    pthread_mutex_lock(&gLock.mutex);
    int fd = gLock.fd;
    pthread_mutex_unlock(&gLock.mutex);
    setRange(*ops_, fd, F_UNLCK, kLockByte, 1);
    // The close lets go of every record lock of the process on the file even
    // if the unlock above did not.
    ops_->close(fd);
    leaveProcess(-1);
}

}  // namespace zarn
