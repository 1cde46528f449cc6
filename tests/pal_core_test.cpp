// Core services: bounded copy and formatting, output routing, the tick
// count, the sleep under signals, and the allocation seam.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "internal_hooks.h"
#include "pal.h"
#include "test_support.h"

namespace {

using zarn::test::readFile;
using zarn::test::TempDir;

// Checks the core calls against results that can be worked out independently: pre-filled buffers,
// a redirected descriptor 1, the monotonic clock and the count of live blocks. The tests do not
// depend on one another, but several change state the whole process shares, such as descriptor 1,
// the SIGALRM handler and timer, and the allocation seams. They put that state back themselves or
// hold a guard object for it. In the allocation tests the order of calls matters, because a
// failure is armed for the nth allocation that follows.
TEST(PalStrcpy_Bounds, CopiesOnlyWhatFitsWithItsTerminator) {
    struct Case {
        const char* src;
        uint32_t size;
        bool copied;
    } cases[] = {
        {"abcd", 5, true}, {"abcde", 5, false}, {"", 0, false}, {"", 1, true}, {"abcd", 4, false},
    };
    for (const Case& c : cases) {
        char dest[8];
        // The fill makes untouched bytes recognisable. A refused copy must leave all eight as '#';
        // an accepted "abcd" uses dest[0] to dest[4], so dest[5] must still be '#'.
        memset(dest, '#', sizeof dest);
        char* result = palStrcpy(dest, c.size, c.src);
        if (c.copied) {
            EXPECT_EQ(result, dest) << c.src;
            EXPECT_STREQ(dest, c.src);
            EXPECT_EQ(dest[strlen(c.src) + 1], '#') << "wrote past the terminator";
        } else {
            EXPECT_EQ(result, nullptr) << c.src;
            EXPECT_EQ(std::string(dest, sizeof dest), std::string(8, '#'));
        }
    }
}

TEST(PalSprintf_Bounds, ReturnsTheLengthOrMinusOneWhenCut) {
    char buf[8];
    EXPECT_EQ(palSprintf(buf, sizeof buf, "%d", 1234567), 7);
    EXPECT_STREQ(buf, "1234567");
    // Eight digits and the terminator need nine bytes, one more than buf has, so the result is -1
    // and buf reads as the first seven digits.
    EXPECT_EQ(palSprintf(buf, sizeof buf, "%d", 12345678), -1);
    EXPECT_STREQ(buf, "1234567");
    memset(buf, '#', sizeof buf);
    // A size of 0 leaves no room even for a terminator, so the first byte must stay as it was.
    EXPECT_EQ(palSprintf(buf, 0, "%d", 1), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(palAsciiSprintf(buf, sizeof buf, "%s", "ab"), 2);
}

// Captures what this process writes to file descriptor 1 during fn.
template <typename Fn>
std::string captureStdout(const TempDir& dir, Fn fn) {
    // Text buffered earlier has to leave through the real descriptor 1 first, or it would turn up
    // in the captured string.
    fflush(stdout);
    int saved = dup(1);
    std::string path = dir.file("stdout");
    FILE* sink = fopen(path.c_str(), "w");
    dup2(fileno(sink), 1);
    fn();
    // Flushed while descriptor 1 still leads to the sink; afterwards the remaining text would go
    // to the restored output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
    return readFile(path);
}

TEST(PalFprintf_Routing, StandardStreamsAndNullGoToStandardOutput) {
    TempDir dir;
    std::string out = captureStdout(dir, [] {
        palFprintf(nullptr, "null %d|", 1);
        palFprintf(stdout, "out %d|", 2);
        palFprintf(stderr, "err %d|", 3);
    });
    // The text sent to stderr is expected here too, between the same pair of flushes and in call
    // order.
    EXPECT_EQ(out, "null 1|out 2|err 3|");

    FILE* f = palFileOpen(dir.file("log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(palFprintf(f, "%s=%d\n", "x", 42), 5);
    EXPECT_EQ(palFFlush(f), 0);
    EXPECT_EQ(palFileClose(f), 0);
    EXPECT_EQ(readFile(dir.file("log")), "x=42\n");
    EXPECT_EQ(palFileRemove(dir.file("log").c_str()), 0);
    EXPECT_EQ(palFileRemove(dir.file("log").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PalGetTickCount_Clock, IsTheMonotonicClockInMilliseconds) {
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint32_t ticks = palGetTickCount();
    uint32_t accurate = palGetAccurateTickCount();
    clock_gettime(CLOCK_MONOTONIC, &after);
    auto ms = [](const timespec& t) {
        // The arithmetic wraps modulo 2^32, so differences between two such values stay right even
        // when the count passes its upper end.
        return static_cast<uint32_t>(t.tv_sec) * 1000u + static_cast<uint32_t>(t.tv_nsec / 1000000);
    };
    // One unsigned comparison checks both bounds: a tick count taken before the first reading
    // would wrap to a huge difference and fail as surely as one that is too late.
    EXPECT_LE(ticks - ms(before), ms(after) - ms(before));
    EXPECT_LE(accurate - ticks, ms(after) - ms(before));
}

TEST(PalSleep_Signals, InterruptionsDoNotShortenTheSleep) {
    // The handler is a lambda without captures, as a plain function pointer requires, so its
    // counter has to be static.
    static volatile sig_atomic_t alarms = 0;
    struct sigaction action{}, previous{};
    action.sa_handler = [](int) { alarms = alarms + 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: select sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer{};
    // With the interval below, alarms fall due at about 500, 800, 1100 and 1400 ms, all inside a
    // sleep of 1500 ms.
    timer.it_value.tv_usec = 500000;
    timer.it_interval.tv_usec = 300000;  // and again, mid-way through the rest
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    uint32_t start = palGetTickCount();
    palSleep(1500);
    uint32_t elapsed = palGetTickCount() - start;
    // A zero value disarms the timer. This comes before the old handler returns, since the default
    // action of SIGALRM ends the process.
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_GE(alarms, 2);
    EXPECT_GE(elapsed, 1500u);
    palSleep(0);  // returns at once
}

TEST(PalRealMalloc_FailureSeam, FailsExactlyTheNthAllocation) {
    zarn::test::AllocationFailureGuard guard;
    int64_t live = zarn::hooks::liveAllocations();
    // The count starts here: the first block succeeds, the second fails and the third succeeds,
    // hence live + 2 below.
    zarn::hooks::failNthAllocation(2);
    void* first = palRealMalloc(16);
    void* second = palRealMalloc(16);
    void* third = palRealMalloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_TRUE(zarn::hooks::allocationFailureFired());
    EXPECT_EQ(zarn::hooks::liveAllocations(), live + 2);
    palMemset(first, 0x5A, 16);
    EXPECT_EQ(palMemcpy(third, first, 16), third);
    EXPECT_EQ(memcmp(first, third, 16), 0);
    palRealFree(first);
    palRealFree(third);
    palRealFree(nullptr);
    EXPECT_EQ(zarn::hooks::liveAllocations(), live);
}

// The shipped library counts nothing; failing an allocation works whether or
// not blocks are counted, and resetting the seams keeps the program's count.
TEST(PalRealMalloc_CountingSeam, CountsOnlyWhileOnAndSurvivesResetAll) {
    zarn::test::AllocationFailureGuard guard;
    struct KeepCounting {
        // Runs on an early exit through ASSERT_NE as well, so later tests find counting switched
        // on.
        ~KeepCounting() { zarn::hooks::countAllocations(true); }
    } keepCounting;

    zarn::hooks::countAllocations(false);
    int64_t live = zarn::hooks::liveAllocations();
    void* uncounted = palRealMalloc(16);
    ASSERT_NE(uncounted, nullptr);
    EXPECT_EQ(zarn::hooks::liveAllocations(), live);
    zarn::hooks::failNthAllocation(1);
    errno = 0;
    EXPECT_EQ(palRealMalloc(16), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(zarn::hooks::allocationFailureFired());
    void* afterFailure = palRealMalloc(16);
    EXPECT_NE(afterFailure, nullptr) << "the failure fires once";
    palRealFree(afterFailure);
    // Both frees happen while counting is still off; otherwise the total would drop below its
    // starting value for blocks that were never added.
    palRealFree(uncounted);
    EXPECT_EQ(zarn::hooks::liveAllocations(), live);

    zarn::hooks::countAllocations(true);
    // Called after counting is switched on, so the live + 1 below shows that the reset did not
    // switch it off.
    zarn::hooks::resetAll();
    void* counted = palRealMalloc(16);
    EXPECT_EQ(zarn::hooks::liveAllocations(), live + 1);
    palRealFree(counted);
    EXPECT_EQ(zarn::hooks::liveAllocations(), live);
}

}  // namespace
