// The store's directory lock (store_lock.h): a non-blocking flock polled
// with a growing, jittered pause against the monotonic clock, since the
// library starts no thread and installs no signal handler that could cut a
// blocking wait short.
#include "persistent/store_lock.h"

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_io.h"
#include "persistent/store_tree.h"

namespace {

// Pauses stay far below a second, and every sum of them in 32 bits: no
// 64-bit division, which 32-bit targets would take from a runtime library.
constexpr uint32_t kFirstPauseNs = 500 * 1000;
constexpr uint32_t kLongestPauseNs = 20 * 1000 * 1000;

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A cheap generator for the jitter, seeded apart in every process and
// thread, so that waiters that started together do not retry together.
uint64_t nextRandom(uint64_t* state) {
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

void pause(uint32_t ns) {
    timespec pauseFor{0, static_cast<long>(ns)};
    // A signal that cuts the pause short only brings the next try forward.
    nanosleep(&pauseFor, nullptr);
}

}  // namespace

namespace zarn {

StoreLock::StoreLock(Mode mode) : status_(STATUS_FILE_OPEN_FAILED) {
    const StoreFileOps& ops = storeFileOps();
    char directory[kStorePathBufferSize];
    if (!directoryOfStore(persistentStorePath(), directory, sizeof directory)) return;
    int fd = ops.openDirectory(directory);
    if (fd < 0) return;

    uint32_t waitMs = hooks::storeLockWaitOverride();
    if (waitMs == 0) waitMs = kStoreLockWaitMs;
    const int64_t deadline = monotonicNs() + static_cast<int64_t>(waitMs) * 1000000;
    uint64_t random = static_cast<uint64_t>(monotonicNs()) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                      reinterpret_cast<uintptr_t>(&directory);
    if (random == 0) random = 1;
    const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    uint32_t pauseNs = kFirstPauseNs;
    for (;;) {
        if (ops.flock(fd, operation) == 0) {
            fd_ = fd;
            status_ = STATUS_SUCCESS;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        int64_t left = deadline - monotonicNs();
        if (left <= 0) break;
        uint32_t jittered = pauseNs / 2 + static_cast<uint32_t>(nextRandom(&random)) % pauseNs;
        pause(jittered < left ? jittered : static_cast<uint32_t>(left));
        pauseNs = pauseNs < kLongestPauseNs / 2 ? pauseNs * 2 : kLongestPauseNs;
    }
    ops.close(fd);
}

StoreLock::~StoreLock() {
    // Closing the only descriptor of the description releases the lock.
    if (fd_ >= 0) storeFileOps().close(fd_);
}

}  // namespace zarn
