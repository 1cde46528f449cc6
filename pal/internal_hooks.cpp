// The state of the internal seams (internal_hooks.h), except the allocation
// counters, which live beside palRealMalloc. Every seam is off until a test
// program turns it on, and the families read it through these accessors.
#include "internal_hooks.h"

#include <atomic>

#include "file_ops.h"
#include "pal.h"

namespace {

// Holds process-wide replacement values, each written by a setter and read back by an accessor
// that gives null or 0 while nothing is replaced. Only the store path is copied, into a fixed
// buffer with a flag beside it; the other strings, the table and the clock stay bare pointers.
// Those are stored with release and loaded with acquire, so a thread that sees a pointer also sees
// what was written behind it before the setter ran.
char gStorePath[zarn::kPathBufferSize];
std::atomic<bool> gStorePathRedirected{false};
std::atomic<const zarn::FileOps*> gFileOps{nullptr};
std::atomic<uint32_t> gStoreLockWait{0};
std::atomic<const char*> gExecutableLink{nullptr};
std::atomic<const char*> gMemoryMap{nullptr};
std::atomic<const char*> gDefaultLogDirectory{nullptr};
std::atomic<uint32_t (*)()> gRunnerClock{nullptr};

}  // namespace

namespace zarn::hooks {

void setPersistentStorePath(const char* path) {
    if (path != nullptr && palStrcpy(gStorePath, sizeof gStorePath, path) == nullptr) {
        // The redirect still goes on with this empty path, so an oversized one does not fall back
        // to the fixed store.
        gStorePath[0] = '\0';
    }
    // Stored after the copy, so that a reader that sees true also sees the buffer's bytes.
    gStorePathRedirected.store(path != nullptr, std::memory_order_release);
}

const char* persistentStorePathOverride() {
    return gStorePathRedirected.load(std::memory_order_acquire) ? gStorePath : nullptr;
}

void setFileOps(const FileOps* ops) { gFileOps.store(ops, std::memory_order_release); }
const FileOps* fileOpsOverride() { return gFileOps.load(std::memory_order_acquire); }
// Relaxed is enough here, since the number stands alone and publishes no other memory.
void setStoreLockWait(uint32_t milliseconds) { gStoreLockWait.store(milliseconds, std::memory_order_relaxed); }
uint32_t storeLockWaitOverride() { return gStoreLockWait.load(std::memory_order_relaxed); }

void setExecutableLinkPath(const char* path) { gExecutableLink.store(path, std::memory_order_release); }
void setMemoryMapPath(const char* path) { gMemoryMap.store(path, std::memory_order_release); }
const char* executableLinkOverride() { return gExecutableLink.load(std::memory_order_acquire); }
const char* memoryMapOverride() { return gMemoryMap.load(std::memory_order_acquire); }

void setDefaultLogDirectory(const char* directory) {
    gDefaultLogDirectory.store(directory, std::memory_order_release);
}
const char* defaultLogDirectoryOverride() { return gDefaultLogDirectory.load(std::memory_order_acquire); }
void setRunnerClock(uint32_t (*clock)()) { gRunnerClock.store(clock, std::memory_order_release); }
uint32_t (*runnerClockOverride())() { return gRunnerClock.load(std::memory_order_acquire); }

bool simulatedTickCount(uint32_t* ticks) {
    // A weak function that no one defines has a null address, so it is tested before the call.
    return zarnSimulatedTickCount != nullptr && zarnSimulatedTickCount(ticks) != 0;
}

void resetAll() {
    failNthAllocation(0);
    setPersistentStorePath(nullptr);
    setFileOps(nullptr);
    setStoreLockWait(0);
    setExecutableLinkPath(nullptr);
    setMemoryMapPath(nullptr);
    setDefaultLogDirectory(nullptr);
    setRunnerClock(nullptr);
}

}  // namespace zarn::hooks
