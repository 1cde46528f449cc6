// Core platform services: allocation, block copy and fill, string length,
// bounded copy and formatting, the basic file calls, the tick count and sleep.
#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal_hooks.h"
#include "pal.h"

namespace {

// Fault injection and leak accounting for the test programs (internal_hooks.h).
// The shipped library never turns either on, so palRealMalloc and palRealFree
// look at one word, with a relaxed load, and go straight to the C library:
// no locked counter on the path every allocation takes.
constexpr uint32_t kCounting = 1u;
constexpr uint32_t kFailureArmed = 2u;
constinit std::atomic<uint32_t> gInstrumentation{0};
constinit std::atomic<uint32_t> gAllocationsUntilFailure{0};
constinit std::atomic<bool> gAllocationFailureFired{false};
constinit std::atomic<int64_t> gLiveAllocations{0};

void setInstrumentation(uint32_t bit, bool on) {
    if (on) {
        gInstrumentation.fetch_or(bit, std::memory_order_relaxed);
    } else {
        gInstrumentation.fetch_and(~bit, std::memory_order_relaxed);
    }
}

bool allocationShouldFail() {
    uint32_t left = gAllocationsUntilFailure.load(std::memory_order_relaxed);
    if (left == 0) return false;
    gAllocationsUntilFailure.store(left - 1, std::memory_order_relaxed);
    if (left != 1) return false;
    gAllocationFailureFired.store(true, std::memory_order_relaxed);
    setInstrumentation(kFailureArmed, false);
    return true;
}

// The path of a test program that counts blocks or fails one.
[[gnu::noinline]] void* instrumentedMalloc(uint32_t size, uint32_t instrumentation) {
    if ((instrumentation & kFailureArmed) != 0 && allocationShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = malloc(size);
    if (block != nullptr && (instrumentation & kCounting) != 0) {
        gLiveAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void formatTimeout(timeval* tv, uint32_t ms) {
    tv->tv_sec = static_cast<time_t>(ms / 1000u);
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
}

}  // namespace

namespace zarn::hooks {

void failNthAllocation(uint32_t nth) {
    gAllocationFailureFired.store(false, std::memory_order_relaxed);
    gAllocationsUntilFailure.store(nth, std::memory_order_relaxed);
    setInstrumentation(kFailureArmed, nth != 0);
}

bool allocationFailureFired() { return gAllocationFailureFired.load(std::memory_order_relaxed); }

void countAllocations(bool on) { setInstrumentation(kCounting, on); }

int64_t liveAllocations() { return gLiveAllocations.load(std::memory_order_relaxed); }

}  // namespace zarn::hooks

extern "C" {

void* palRealMalloc(uint32_t size) {
    uint32_t instrumentation = gInstrumentation.load(std::memory_order_relaxed);
    if (__builtin_expect(instrumentation != 0, 0)) return instrumentedMalloc(size, instrumentation);
    return malloc(size);
}

void palRealFree(void* block) {
    if (__builtin_expect((gInstrumentation.load(std::memory_order_relaxed) & kCounting) != 0, 0) &&
        block != nullptr) {
        gLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
    }
    free(block);
}

void* palMemcpy(void* dest, const void* src, uint32_t count) { return memcpy(dest, src, count); }

void* palMemset(void* dest, int value, uint32_t count) { return memset(dest, value, count); }

uint32_t palStrlen(const char* str) { return static_cast<uint32_t>(strlen(str)); }

char* palStrcpy(char* dest, uint32_t size, const char* src) {
    size_t length = strlen(src);
    // Compared in size_t so that a source of 4 GiB cannot wrap L + 1 to 0.
    if (length + 1 > size) return nullptr;
    memcpy(dest, src, length + 1);
    return dest;
}

int32_t palSprintf(char* buf, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    // A negative n compares as a very large number and gives -1 as well.
    if (static_cast<uint32_t>(n) < size) return n;
    return -1;
}

FILE* palFileOpen(const char* path, const char* mode) { return fopen(path, mode); }

int32_t palFileClose(FILE* stream) { return fclose(stream); }

int32_t palFileRemove(const char* path) { return remove(path); }

int32_t palFFlush(FILE* stream) { return fflush(stream); }

int32_t palFprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    if (stream == nullptr || stream == stdout || stream == stderr) {
        n = vprintf(format, args);
    } else {
        n = vfprintf(stream, format, args);
    }
    va_end(args);
    return n;
}

}  // extern "C"

namespace {

uint32_t monotonicTicks() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    // Wraps modulo 2^32 by design: intervals are unsigned differences.
    return static_cast<uint32_t>(now.tv_sec) * 1000u +
           static_cast<uint32_t>(now.tv_nsec / 1000000);
}

}  // namespace

extern "C" {

uint32_t palGetTickCount(void) {
    uint32_t simulated;
    if (zarn::hooks::simulatedTickCount(&simulated)) return simulated;
    return monotonicTicks();
}

uint32_t palGetAccurateTickCount(void) { return palGetTickCount(); }

// Second names of the string members above: the same code.
uint32_t palAsciiStrlen(const char* str) __attribute__((alias("palStrlen")));
char* palAsciiStrcpy(char* dest, uint32_t size, const char* src) __attribute__((alias("palStrcpy")));
int32_t palAsciiSprintf(char* buf, uint32_t size, const char* format, ...)
    __attribute__((alias("palSprintf")));

void palSleep(uint32_t ms) {
    if (ms == 0) return;
    timeval timeout{};
    formatTimeout(&timeout, ms);
    // A wait is real time, whatever clock a host simulates.
    uint32_t start = monotonicTicks();
    for (;;) {
        if (select(0, nullptr, nullptr, nullptr, &timeout) != -1) return;
        if (errno != EINTR) return;
        // What select leaves in the timeout is not trusted: the rest is
        // taken from the monotonic clock.
        uint32_t now = monotonicTicks();
        if (now - start >= ms) return;
        formatTimeout(&timeout, start + ms - now);
    }
}

}  // extern "C"
