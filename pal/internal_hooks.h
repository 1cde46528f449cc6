// Every internal seam of the library in one place. The seams are compiled
// into the library's objects and never exported: the test programs, the
// fuzzers and the benchmarks reach them, hosts cannot. resetAll() puts every
// one back to the shipped behaviour.
#ifndef ZARN_PAL_INTERNAL_HOOKS_H
#define ZARN_PAL_INTERNAL_HOOKS_H

#include <cstdint>

namespace zarn {
struct FileOps;     // pal/file_ops.h
}

namespace zarn::hooks {

// ---- Allocation (palRealMalloc) -------------------------------------------

// Makes the nth palRealMalloc call from now on (1 for the next) return null,
// once. 0 disarms. Fault-injection loops raise nth until an operation
// completes without the failure having fired.
void failNthAllocation(uint32_t nth);
// Whether the armed failure has fired since failNthAllocation.
bool allocationFailureFired();
// Turns the count of live blocks on or off. Off in the shipped library, so
// that its allocations pay for no shared counter; a test program turns it on
// once, before its first test, and resetAll() leaves it alone, so that every
// block a window of a test sees freed was counted when it was taken.
void countAllocations(bool on);
// While counting: successful palRealMalloc calls minus palRealFree calls with
// a block, so equal before and after an operation that released everything
// it took. Not counting, it stands still.
int64_t liveAllocations();

// ---- File operations (file_ops.h) ------------------------------------------

// Replaces the table of file operations the store, the runner's log and the
// file-tree walk go through (null restores the real system calls). The
// table must outlive its use.
void setFileOps(const FileOps* ops);
// The replacement table, or null for the real one.
const FileOps* fileOpsOverride();

// ---- Persistent store -----------------------------------------------------

// Redirects the store file; null restores the fixed path
// "/data/halvorin/HalvorinPersistentData". The path is copied; one too long
// for the copy leaves an empty path, on which every open fails.
void setPersistentStorePath(const char* path);
// The redirected store path, or null for the fixed one.
const char* persistentStorePathOverride();

// How long a store operation waits for the store's lock, in milliseconds,
// before it fails; 0 restores the shipped wait (zarn::kStoreLockWaitMs).
void setStoreLockWait(uint32_t milliseconds);
uint32_t storeLockWaitOverride();

// ---- Process (palGetModuleFileName) ---------------------------------------

// Read in place of "/proc/self/exe" and of "/proc/self/maps". The strings
// must outlive their use; null restores the real ones.
void setExecutableLinkPath(const char* path);
void setMemoryMapPath(const char* path);
const char* executableLinkOverride();
const char* memoryMapOverride();

// ---- Clock (palGetTickCount) ------------------------------------------------

// The one seam a host reaches, for a host that simulates time (zarn-fpsim's
// lots with step times): it defines zarnSimulatedTickCount and exports it
// from its executable, and the library imports the name weakly, so that the
// name is no part of the library's interface and, for every host that does
// not define it, the tick count is the monotonic clock as ever. The host's
// function returns nonzero, with the count in *ticks, while its simulation
// runs, and 0 otherwise.
extern "C" __attribute__((weak, visibility("default"))) int zarnSimulatedTickCount(uint32_t* ticks);
// The host's simulated count in *ticks, when a host defines one and it runs.
bool simulatedTickCount(uint32_t* ticks);

// ---- Runner ---------------------------------------------------------------

// Redirects the default log directory "/data/" (null restores it).
void setDefaultLogDirectory(const char* directory);
const char* defaultLogDirectoryOverride();
// Replaces the runner's clock (null restores palGetAccurateTickCount).
void setRunnerClock(uint32_t (*clock)());
uint32_t (*runnerClockOverride())();

// ---- All of them ----------------------------------------------------------

// Puts every seam above back as the shipped library has it.
void resetAll();

}  // namespace zarn::hooks

#endif
