// The store's lock (store_lock.h): the process's share of the record locks
// on the lock file, and the writer-preferring lock of its threads.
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
#include "persistent/store_io.h"

namespace {

using zarn::StoreFileOps;
using Mode = zarn::StoreLock::Mode;
using Held = zarn::StoreLock::Held;

constexpr off_t kTurnstileByte = 0;
constexpr off_t kLockByte = 1;

constexpr size_t kLockPathSize = zarn::kStorePathBufferSize + sizeof zarn::kStoreLockSuffix;

// Pauses between tries of a record lock: short, since a getter holds the
// lock for about a millisecond, and all in 32 bits, so that no 64-bit
// division is needed (32-bit targets would take it from a runtime library).
constexpr uint32_t kFirstPauseNs = 100 * 1000;
constexpr uint32_t kLongestPauseNs = 5 * 1000 * 1000;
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
    uint32_t next() {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        uint32_t jittered = pauseNs_ / 2 + static_cast<uint32_t>(random_) % pauseNs_;
        pauseNs_ = pauseNs_ < kLongestPauseNs / 2 ? pauseNs_ * 2 : kLongestPauseNs;
        return jittered;
    }

private:
    uint64_t random_;
    uint32_t pauseNs_ = kFirstPauseNs;
};

// ---- Record locks on the lock file -----------------------------------------

enum class Try { Taken, Busy, Failed };

Try setRange(const StoreFileOps& ops, int fd, short type, off_t start, off_t length) {
    struct flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    if (ops.lockRange(fd, F_SETLK, &range) == 0) return Try::Taken;
    return errno == EAGAIN || errno == EACCES || errno == EINTR ? Try::Busy : Try::Failed;
}

// Whether another process's writer stands in the turnstile.
Try turnstileFree(const StoreFileOps& ops, int fd) {
    struct flock range{};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kTurnstileByte;
    range.l_len = 1;
    if (ops.lockRange(fd, F_GETLK, &range) != 0) return Try::Failed;
    return range.l_type == F_UNLCK ? Try::Taken : Try::Busy;
}

// A getter's pass: the turnstile shared, the lock shared, the turnstile let
// go. A writer holds the lock only while it holds the turnstile, so the
// lock is free once the turnstile could be had.
Try passTurnstile(const StoreFileOps& ops, int fd) {
    Try turnstile = setRange(ops, fd, F_RDLCK, kTurnstileByte, 1);
    if (turnstile != Try::Taken) return turnstile;
    Try lock = setRange(ops, fd, F_RDLCK, kLockByte, 1);
    if (setRange(ops, fd, F_UNLCK, kTurnstileByte, 1) != Try::Taken) return Try::Failed;
    return lock;
}

void pauseFor(uint32_t ns, const timespec& deadline) {
    timespec now = monotonicNow();
    timespec until = later(now, 0, ns);
    if (before(deadline, until)) until = deadline;
    // A signal that cuts the pause short only brings the next try forward.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

// Tries attempt until it is taken or fails, or the deadline passes.
template <typename Attempt>
bool keepTrying(const timespec& deadline, Pauses& pauses, Attempt&& attempt) {
    for (;;) {
        Try result = attempt();
        if (result != Try::Busy) return result == Try::Taken;
        if (!before(monotonicNow(), deadline)) return false;
        pauseFor(pauses.next(), deadline);
    }
}

// The process's record locks for the mode, on a descriptor the process
// holds nothing on yet.
bool lockAcrossProcesses(const StoreFileOps& ops, int fd, Mode mode, const timespec& deadline) {
    Pauses pauses(&fd);
    if (mode == Mode::Shared) return keepTrying(deadline, pauses, [&] { return passTurnstile(ops, fd); });
    if (!keepTrying(deadline, pauses, [&] { return setRange(ops, fd, F_WRLCK, kTurnstileByte, 1); })) {
        return false;
    }
    // Standing in the turnstile: no later getter gets in, and the getters
    // inside finish soon, so the pause starts short again.
    Pauses drain(&fd);
    return keepTrying(deadline, drain, [&] { return setRange(ops, fd, F_WRLCK, kLockByte, 1); });
}

// The mode the lock file gets: the store's permission bits (or, for a store
// not made yet, those the lock file was just created with, which the store
// will get too), with write permission for every class that may read.
mode_t lockFileMode(mode_t base) { return (base & 0666) | ((base & 0444) >> 1); }

void adoptStoreOwnerAndMode(const StoreFileOps& ops, int fd, const char* storePath) {
    struct stat store{};
    struct stat created{};
    mode_t base;
    if (ops.lstat(storePath, &store) == 0 && S_ISREG(store.st_mode)) {
        base = store.st_mode;
        if (store.st_uid != geteuid() || store.st_gid != getegid()) {
            if (fchown(fd, store.st_uid, store.st_gid) != 0) {
                // Not allowed to this process: the lock file is its own.
            }
        }
    } else if (ops.fstat(fd, &created) == 0) {
        base = created.st_mode;
    } else {
        return;
    }
    if (fchmod(fd, lockFileMode(base)) != 0) {
        // The bits it was created with: the lock still works for this user.
    }
}

// Opens (creating it when missing) the lock file, for reading and writing or
// for reading only. Never follows a link and never blocks; anything but a
// regular file is refused.
int openLockFile(const StoreFileOps& ops, const char* lockPath, const char* storePath, Mode mode) {
    const int flags = (mode == Mode::Exclusive ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                      O_CLOEXEC;
    int fd = ops.openLock(lockPath, flags, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = ops.openLock(lockPath, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            adoptStoreOwnerAndMode(ops, fd, storePath);
        } else if (errno == EEXIST) {
            fd = ops.openLock(lockPath, flags, 0);
        }
    }
    if (fd < 0) return -1;
    struct stat st{};
    if (ops.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ops.close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// ---- The threads of this process --------------------------------------------

// Guarded by mutex. fd is open exactly while the process holds, or is
// taking, record locks on the lock file at lockPath.
struct ProcessLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed;
    int fd = -1;
    uint32_t readers = 0;         // threads holding it shared
    uint32_t waitingWriters = 0;  // threads waiting to hold it exclusively
    uint32_t waitingReaders = 0;  // threads waiting to hold it shared
    // Readers that were waiting when the last writer let go: they go before
    // the next writer, so that a stream of writers cannot starve them.
    uint32_t admittedReaders = 0;
    uint32_t writersDone = 0;     // counts releases by writers, wrapping
    bool writer = false;          // a thread holds it exclusively, or is taking it
    bool firstReader = false;     // a thread is taking the record locks for the readers
    char lockPath[kLockPathSize] = {};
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
// parent's record locks were never the child's.
void beforeFork() { pthread_mutex_lock(&gLock.mutex); }
void afterForkInParent() { pthread_mutex_unlock(&gLock.mutex); }
void afterForkInChild() {
    if (gLock.fd >= 0) close(gLock.fd);
    gLock.fd = -1;
    gLock.readers = 0;
    gLock.waitingWriters = 0;
    gLock.waitingReaders = 0;
    gLock.admittedReaders = 0;
    gLock.writer = false;
    gLock.firstReader = false;
    gLock.lockPath[0] = '\0';
    // Waiters of the parent's copy are threads the child does not have.
    gReady = initCondition();
    pthread_mutex_unlock(&gLock.mutex);
}

void initOnce() {
    gReady = initCondition() && pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
}

// Waits for the state to change, or at most ns when ns is not 0 (the change
// awaited is another process's, which no one signals); false once the
// deadline has passed.
bool awaitChange(const timespec& deadline, uint32_t ns) {
    timespec now = monotonicNow();
    if (!before(now, deadline)) return false;
    timespec until = deadline;
    if (ns != 0) {
        timespec soon = later(now, 0, ns);
        if (before(soon, until)) until = soon;
    }
    pthread_cond_timedwait(&gLock.changed, &gLock.mutex, &until);
    return true;
}

// Lets go of the record locks and the descriptor; under the mutex.
void closeLockFile(const StoreFileOps& ops) {
    setRange(ops, gLock.fd, F_UNLCK, kTurnstileByte, 2);
    // The close lets go of every record lock of the process on the file even
    // if the unlock above did not.
    ops.close(gLock.fd);
    gLock.fd = -1;
    gLock.lockPath[0] = '\0';
}

// A writer of this process is done, or gave up: the readers waiting now go
// before the next writer. Under the mutex.
void writerLeaves() {
    gLock.writer = false;
    ++gLock.writersDone;
    gLock.admittedReaders = gLock.waitingReaders;
}

// Takes the descriptor for a thread that found the process idle; under
// the mutex. -1 when the lock file cannot be had.
int openForProcess(const StoreFileOps& ops, const char* lockPath, const char* storePath, Mode mode) {
    int fd = openLockFile(ops, lockPath, storePath, mode);
    if (fd < 0) return -1;
    gLock.fd = fd;
    memcpy(gLock.lockPath, lockPath, strlen(lockPath) + 1);
    return fd;
}

int32_t lockShared(const StoreFileOps& ops, const char* lockPath, const char* storePath,
                   const timespec& deadline, Held* held) {
    Pauses pauses(&held);
    pthread_mutex_lock(&gLock.mutex);
    const uint32_t arrivedAfter = gLock.writersDone;
    ++gLock.waitingReaders;
    // Called once this thread stops waiting, whether it got the lock or not.
    auto stopWaiting = [arrivedAfter] {
        --gLock.waitingReaders;
        if (gLock.writersDone != arrivedAfter && gLock.admittedReaders > 0) --gLock.admittedReaders;
        pthread_cond_broadcast(&gLock.changed);
    };
    for (;;) {
        uint32_t awaitNs = 0;
        // Writers of this process that wait go first, but not before the
        // readers that were waiting when the last writer let go.
        bool admitted = gLock.waitingWriters == 0 || gLock.writersDone != arrivedAfter;
        if (!gLock.writer && admitted && !gLock.firstReader) {
            if (gLock.readers == 0) {
                int fd = openForProcess(ops, lockPath, storePath, Mode::Shared);
                if (fd < 0) {
                    int why = errno;
                    stopWaiting();
                    pthread_mutex_unlock(&gLock.mutex);
                    if (why != EACCES && why != EROFS) return STATUS_FILE_OPEN_FAILED;
                    *held = Held::WithoutLockFile;
                    return STATUS_SUCCESS;
                }
                gLock.firstReader = true;
                stopWaiting();
                pthread_mutex_unlock(&gLock.mutex);
                bool locked = lockAcrossProcesses(ops, fd, Mode::Shared, deadline);
                pthread_mutex_lock(&gLock.mutex);
                gLock.firstReader = false;
                if (locked) {
                    gLock.readers = 1;
                } else {
                    closeLockFile(ops);
                }
                pthread_cond_broadcast(&gLock.changed);
                pthread_mutex_unlock(&gLock.mutex);
                if (!locked) return STATUS_FILE_OPEN_FAILED;
                *held = Held::InProcess;
                return STATUS_SUCCESS;
            }
            // Readers hold the lock file that this one wants (another file
            // waits until the process is idle): join them, unless a writer
            // of another process waits in the turnstile.
            if (strcmp(gLock.lockPath, lockPath) == 0) {
                Try free = turnstileFree(ops, gLock.fd);
                if (free == Try::Failed) break;
                if (free == Try::Taken) {
                    ++gLock.readers;
                    stopWaiting();
                    pthread_mutex_unlock(&gLock.mutex);
                    *held = Held::InProcess;
                    return STATUS_SUCCESS;
                }
                awaitNs = pauses.next();
            }
        }
        if (!awaitChange(deadline, awaitNs)) break;
    }
    stopWaiting();
    pthread_mutex_unlock(&gLock.mutex);
    return STATUS_FILE_OPEN_FAILED;
}

int32_t lockExclusive(const StoreFileOps& ops, const char* lockPath, const char* storePath,
                      const timespec& deadline) {
    pthread_mutex_lock(&gLock.mutex);
    ++gLock.waitingWriters;
    for (;;) {
        if (!gLock.writer && gLock.readers == 0 && !gLock.firstReader && gLock.admittedReaders == 0) {
            --gLock.waitingWriters;
            int fd = openForProcess(ops, lockPath, storePath, Mode::Exclusive);
            if (fd < 0) {
                // Readers held back for this writer may go on.
                pthread_cond_broadcast(&gLock.changed);
                pthread_mutex_unlock(&gLock.mutex);
                return STATUS_FILE_OPEN_FAILED;
            }
            gLock.writer = true;
            pthread_mutex_unlock(&gLock.mutex);
            if (lockAcrossProcesses(ops, fd, Mode::Exclusive, deadline)) return STATUS_SUCCESS;
            pthread_mutex_lock(&gLock.mutex);
            closeLockFile(ops);
            writerLeaves();
            pthread_cond_broadcast(&gLock.changed);
            pthread_mutex_unlock(&gLock.mutex);
            return STATUS_FILE_OPEN_FAILED;
        }
        if (!awaitChange(deadline, 0)) break;
    }
    --gLock.waitingWriters;
    pthread_cond_broadcast(&gLock.changed);
    pthread_mutex_unlock(&gLock.mutex);
    return STATUS_FILE_OPEN_FAILED;
}

void unlock(const StoreFileOps& ops, Mode mode) {
    pthread_mutex_lock(&gLock.mutex);
    if (mode == Mode::Exclusive) {
        closeLockFile(ops);
        writerLeaves();
    } else if (--gLock.readers == 0) {
        closeLockFile(ops);
    }
    pthread_cond_broadcast(&gLock.changed);
    pthread_mutex_unlock(&gLock.mutex);
}

}  // namespace

namespace zarn {

StoreLock::StoreLock(Mode mode) : mode_(mode), status_(STATUS_FILE_OPEN_FAILED) {
    if (target_.status() != STATUS_SUCCESS) return;
    char lockPath[kLockPathSize];
    if (palSprintf(lockPath, sizeof lockPath, "%s%s", target_.path(), kStoreLockSuffix) < 0) return;
    pthread_once(&gOnce, initOnce);
    if (!gReady) return;

    uint32_t waitMs = hooks::storeLockWaitOverride();
    if (waitMs == 0) waitMs = kStoreLockWaitMs;
    const timespec deadline = later(monotonicNow(), waitMs / 1000, (waitMs % 1000) * 1000 * 1000);
    const StoreFileOps& ops = storeFileOps();
    status_ = mode == Mode::Exclusive ? lockExclusive(ops, lockPath, target_.path(), deadline)
                                      : lockShared(ops, lockPath, target_.path(), deadline, &held_);
    if (status_ == STATUS_SUCCESS && mode == Mode::Exclusive) held_ = Held::InProcess;
}

StoreLock::~StoreLock() {
    if (held_ == Held::InProcess) unlock(storeFileOps(), mode_);
}

}  // namespace zarn
