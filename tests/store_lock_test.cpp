// The store's lock: writers in many processes and threads lose no update, a
// waiting writer is served before later getters, a forked child holds
// nothing of its parent's, a holder that never lets go costs a bounded wait
// and changes nothing, the lock's modes, one lock per operation, and the
// store's path followed to its final target.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_result.h"
#include "file_faults.h"
#include "file_ops.h"
#include "forked_child.h"
#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_lock.h"
#include "test_support.h"

namespace {

using zarn::test::fileExists;
using zarn::test::readFile;
using zarn::test::FileCall;
using zarn::test::FileFaults;
using zarn::test::TempDir;
using zarn::test::writeFile;

// A short wait for the tests that expect the lock to stay taken.
constexpr uint32_t kShortWaitMs = 150;

class StoreLockTest : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        path_ = dir_.file("PersistentData");
        zarn::hooks::setPersistentStorePath(path_.c_str());
    }

    // The results of every kind of operation while the lock cannot be had:
    // each fails with 603, the getters with their defaults.
    void expectEveryOperationRefused(bool gettersToo) {
        char text[8] = "#";
        uint32_t size = sizeof text;
        int32_t status = palGetPersistentDataStringValue("s", "k", "dflt", 5, text, &size);
        int32_t number = 0;
        int32_t numberStatus = palGetPersistentDataLongValue("s", "n", -9, &number);
        const uint8_t dflt[2] = {0xDE, 0xAD};
        uint8_t bytes[2] = {};
        uint32_t byteCount = sizeof bytes;
        int32_t bytesStatus = palGetPersistentDataBinaryValue("s", "b", dflt, 2, bytes, &byteCount);
        if (gettersToo) {
            EXPECT_EQ(status, STATUS_FILE_OPEN_FAILED);
            EXPECT_STREQ(text, "dflt");
            EXPECT_EQ(numberStatus, STATUS_FILE_OPEN_FAILED);
            EXPECT_EQ(number, -9);
            EXPECT_EQ(bytesStatus, STATUS_FILE_OPEN_FAILED);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_STREQ(text, "v");
            EXPECT_EQ(numberStatus, STATUS_SUCCESS);
            EXPECT_EQ(number, 42);
            EXPECT_EQ(bytesStatus, STATUS_SUCCESS);
            EXPECT_EQ(bytes[0], 0xAB);
        }
        const uint8_t data[1] = {1};
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(palSetPersistentDataLongValue("s", "n", 1), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(palSetPersistentDataBinaryValue("s", "b", data, 1), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(palRemovePersistentDataValue("s", "k"), STATUS_FILE_OPEN_FAILED);
    }

    TempDir dir_;
    std::string path_;
};

const std::string kFixture = "[s]\nk[1]\nv\nn[2]\n42\nb[2]\nAB\n";
const std::vector<std::string> kStoreAndLock = {"PersistentData", "PersistentData.lock"};

// A child that holds the writers' record lock on the store's lock file until
// it is killed.
pid_t holdStoreLock(const std::string& store) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        alarm(60);
        int fd = open((store + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        struct flock range{};
        range.l_whence = SEEK_SET;
        range.l_type = F_WRLCK;
        range.l_start = 0;
        range.l_len = 1;
        if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    bool locked = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!locked && child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void endChild(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A writer elsewhere keeps every other writer out and no getter: getters
// take no lock.
TEST_F(StoreLockTest, StoreLock_WritersExcludeWritersOnly) {
    writeFile(path_, kFixture);
    zarn::hooks::setStoreLockWait(kShortWaitMs);
    pid_t holder = holdStoreLock(path_);
    ASSERT_GT(holder, 0);
    expectEveryOperationRefused(false);
    endChild(holder);
    EXPECT_EQ(readFile(path_), kFixture);
    // The holder's death let go of the lock.
    EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), STATUS_SUCCESS);
}

// The process that holds the writers' record lock on the store's lock file,
// or 0 when no process does.
pid_t lockHolder(const std::string& store) {
    int fd = open((store + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock range{};
    range.l_whence = SEEK_SET;
    range.l_type = F_WRLCK;
    range.l_start = 0;
    range.l_len = 1;
    const int got = fcntl(fd, F_GETLK, &range);
    close(fd);
    if (got != 0) return -1;
    return range.l_type == F_UNLCK ? 0 : range.l_pid;
}

// A writer that stops in the middle of its save and stays stopped: in a
// process group of its own, so that no job control and no orphaned group's
// SIGCONT meant for the test's group reaches it, and stopped again should
// any SIGCONT come all the same. It leaves only when it is killed, or when
// the test that made it is gone.
struct StopInWrite {
    static inline pid_t parent = 0;
    static ssize_t write(int, const void*, size_t) {
        for (;;) {
            if (getppid() != parent) _exit(1);
            raise(SIGSTOP);
        }
    }
};

// A writer stopped in the middle of its save keeps the lock: every other
// caller waits a bounded time, fails with 603 and changes nothing; once the
// writer is dead the store works again and its temporary is swept away.
TEST_F(StoreLockTest, StoreLock_StoppedHolderBoundsTheWait) {
    writeFile(path_, kFixture);
    StopInWrite::parent = getpid();
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0);
        static zarn::FileOps stopInWrite = zarn::realFileOps();
        stopInWrite.write = StopInWrite::write;
        zarn::hooks::setFileOps(&stopInWrite);
        _exit(palSetPersistentDataStringValue("s", "k", "held", 4) == STATUS_SUCCESS ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(holder, &wstatus, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(wstatus)) << "the holder did not stop in its save";
    ASSERT_EQ(lockHolder(path_), holder) << "the holder stopped without the lock";
    const std::vector<std::string> entries = zarn::test::directoryEntries(dir_.path());
    ASSERT_EQ(entries.size(), 3u) << "the store, its lock file and the holder's temporary";

    zarn::hooks::setStoreLockWait(kShortWaitMs);
    expectEveryOperationRefused(false);
    // The shipped wait is bounded too: it lasts the whole wait, however the
    // machine is shared, and ends within a second wait's length of it, a
    // margin that only a process kept off every processor for seconds would
    // use up.
    zarn::hooks::setStoreLockWait(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(palRemovePersistentDataValue("s", "k"), STATUS_FILE_OPEN_FAILED);
    auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waitedMs.count(), static_cast<long>(zarn::kStoreLockWaitMs));
    EXPECT_LT(waitedMs.count(), 2 * static_cast<long>(zarn::kStoreLockWaitMs));
    EXPECT_EQ(lockHolder(path_), holder) << "the holder let go during the wait";
    EXPECT_EQ(readFile(path_), kFixture);
    EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), entries);

    endChild(holder);
    EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), STATUS_SUCCESS);
    EXPECT_EQ(readFile(path_), "[s]\nk[1]\nw\nn[2]\n42\nb[2]\nAB\n");
    EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), kStoreAndLock);
}

// A second lock by the same thread would wait for itself: the integer and
// byte-data operations go through the string ones and must not lock again.
TEST_F(StoreLockTest, Operations_LockOnce) {
    writeFile(path_, kFixture);
    char text[8];
    uint32_t size = sizeof text;
    int32_t number = 0;
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t count = sizeof bytes;
    const std::pair<const char*, std::function<int32_t()>> ops[] = {
        {"string getter", [&] { return palGetPersistentDataStringValue("s", "k", "d", 2, text, &size); }},
        {"integer getter", [&] { return palGetPersistentDataLongValue("s", "n", 0, &number); }},
        {"byte-data getter", [&] { return palGetPersistentDataBinaryValue("s", "b", bytes, 1, bytes, &count); }},
        {"string setter", [] { return palSetPersistentDataStringValue("s", "k", "v", 1); }},
        {"integer setter", [] { return palSetPersistentDataLongValue("s", "n", 7); }},
        {"byte-data setter", [&] { return palSetPersistentDataBinaryValue("s", "b", bytes, 4); }},
        {"removal", [] { return palRemovePersistentDataValue("s", "k"); }},
    };
    writeFile(path_ + ".lock", "");
    for (const auto& [what, op] : ops) {
        SCOPED_TRACE(what);
        FileFaults faults;
        EXPECT_EQ(op(), STATUS_SUCCESS);
        const bool getter = strstr(what, "getter") != nullptr;
        EXPECT_EQ(faults.calls(FileCall::OpenLock), getter ? 0u : 1u);
        EXPECT_EQ(faults.calls(FileCall::OpenDirectory), getter ? 0u : 1u) << "the path is resolved once";
    }
}

TEST_F(StoreLockTest, StoreLock_NeverCreatesTheFixedDirectory) {
    if (fileExists("/data/halvorin")) GTEST_SKIP() << "/data/halvorin exists on this machine";
    zarn::hooks::setPersistentStorePath(nullptr);
    char text[8] = "";
    uint32_t size = sizeof text;
    EXPECT_EQ(palGetPersistentDataStringValue("s", "k", "d", 2, text, &size), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "v", 1), STATUS_FILE_OPEN_FAILED);
    EXPECT_FALSE(fileExists("/data/halvorin"));
}

// ---- Many writers at once ---------------------------------------------------

uint32_t fromEnvironment(const char* name, uint32_t fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    long value = strtol(text, nullptr, 10);
    return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

constexpr int kProcesses = 8;
constexpr int kThreads = 8;
constexpr int kKeysPerThread = 4;

std::string stressKey(int process, int thread, uint32_t key) {
    return "p" + std::to_string(process) + "t" + std::to_string(thread) + "k" + std::to_string(key);
}

// Operation i of a thread: which key, and whether it sets or removes it.
uint32_t keyOfOperation(uint32_t i) { return i % kKeysPerThread; }
bool removes(uint32_t i) { return i % 3 == 2; }
std::string valueOf(int process, int thread, uint32_t i) {
    return "v" + std::to_string(process) + "." + std::to_string(thread) + "." + std::to_string(i);
}

// What one process of the soak met, sent whole through a pipe (well under
// PIPE_BUF, so never torn by another's): reads that gave something other
// than the thread's own calls had left, calls refused with 603, other
// failures, the longest call, and for every key the last operation on it
// that succeeded. A call refused with 603 changes nothing, so what the
// store must hold at the end follows from the calls that succeeded; a
// refusal is counted apart and is never taken for a lost update.
struct Report {
    int process = -1;
    int wrong = 0;
    int refused = 0;
    int failed = 0;
    uint32_t longestUs = 0;
    uint32_t lastDone[kThreads][kKeysPerThread];
};
static_assert(sizeof(Report) <= PIPE_BUF);

constexpr uint32_t kNoneDone = UINT32_MAX;

// One thread's operations, each read back at once, as no one else touches
// its keys: a key holds what the last call on it that succeeded left.
void runThread(int process, int thread, uint32_t operations, Report* report, std::mutex* guard) {
    std::string held[kKeysPerThread];
    uint32_t lastDone[kKeysPerThread];
    for (uint32_t k = 0; k < kKeysPerThread; ++k) {
        held[k] = "-";
        lastDone[k] = kNoneDone;
    }
    int wrong = 0, refused = 0, failed = 0;
    uint32_t longestUs = 0;
    for (uint32_t i = 0; i < operations; ++i) {
        const uint32_t k = keyOfOperation(i);
        std::string key = stressKey(process, thread, k);
        std::string value = valueOf(process, thread, i);
        auto start = std::chrono::steady_clock::now();
        int32_t status = removes(i) ? palRemovePersistentDataValue("stress", key.c_str())
                                    : palSetPersistentDataStringValue("stress", key.c_str(), value.c_str(),
                                                                      static_cast<uint32_t>(value.size()));
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        longestUs = std::max(longestUs, static_cast<uint32_t>(took.count()));
        if (status == STATUS_SUCCESS) {
            held[k] = removes(i) ? "-" : value;
            lastDone[k] = i;
        } else if (status == STATUS_FILE_OPEN_FAILED) {
            ++refused;
        } else {
            ++failed;
        }
        char got[64] = "";
        uint32_t size = sizeof got;
        // Getters take no lock: any failure of one is a fault.
        if (palGetPersistentDataStringValue("stress", key.c_str(), "-", 2, got, &size) != STATUS_SUCCESS) ++failed;
        if (held[k] != got) ++wrong;
    }
    std::lock_guard<std::mutex> lock(*guard);
    report->wrong += wrong;
    report->refused += refused;
    report->failed += failed;
    report->longestUs = std::max(report->longestUs, longestUs);
    for (uint32_t k = 0; k < kKeysPerThread; ++k) report->lastDone[thread][k] = lastDone[k];
}

// One process's threads, their report written to the pipe; what they took
// is released before the child leaves, so that a leak checker sees nothing
// of them.
bool runProcess(int process, uint32_t operations, int pipeEnd) {
    Report report;
    report.process = process;
    std::mutex guard;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { runThread(process, t, operations, &report, &guard); });
    }
    for (std::thread& thread : threads) thread.join();
    return write(pipeEnd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
}

// Each of 8 processes runs 8 threads that set, remove and read back keys of
// their own: no update that succeeded may be lost, no refused one may show,
// and no call may give up on the lock.
TEST_F(StoreLockTest, Setters_ManyProcessesAndThreadsLoseNoUpdate) {
    // Scale with ZARN_STORE_STRESS_OPERATIONS (operations per thread).
    const uint32_t operations = fromEnvironment("ZARN_STORE_STRESS_OPERATIONS", 40);
    writeFile(path_, "[fixed]\nname[5]\nfirst\n");
    // The shipped wait, unless ZARN_STORE_STRESS_WAIT_MS gives a longer one
    // for a slow or emulated machine, where waiting long is no fault.
    const uint32_t waitMs = fromEnvironment("ZARN_STORE_STRESS_WAIT_MS", zarn::kStoreLockWaitMs);
    zarn::hooks::setStoreLockWait(waitMs);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeEnds[0]);
            _exit(runProcess(p, operations, pipeEnds[1]) ? 0 : 1);
        }
        children.push_back(child);
    }
    close(pipeEnds[1]);
    for (pid_t child : children) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "a process did not report";
    }
    std::vector<Report> reports(kProcesses);
    std::vector<bool> reported(kProcesses, false);
    Report got;
    int wrong = 0, refused = 0, failed = 0;
    uint32_t longestUs = 0;
    while (read(pipeEnds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
        ASSERT_TRUE(got.process >= 0 && got.process < kProcesses && !reported[got.process]);
        reported[got.process] = true;
        reports[got.process] = got;
        wrong += got.wrong;
        refused += got.refused;
        failed += got.failed;
        longestUs = std::max(longestUs, got.longestUs);
    }
    close(pipeEnds[0]);
    ASSERT_EQ(std::count(reported.begin(), reported.end(), true), kProcesses);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int lost = 0;
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            for (uint32_t k = 0; k < kKeysPerThread; ++k) {
                const uint32_t last = reports[p].lastDone[t][k];
                std::string key = stressKey(p, t, k);
                char value[64] = "";
                uint32_t size = sizeof value;
                ASSERT_EQ(palGetPersistentDataStringValue("stress", key.c_str(), "-", 2, value, &size),
                          STATUS_SUCCESS);
                std::string expected = last == kNoneDone || removes(last) ? "-" : valueOf(p, t, last);
                if (value != expected) ++lost;
                EXPECT_EQ(value, expected) << key << ": an update that succeeded was lost, or a refused one made";
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "reads back that did not give what the thread's own calls left";
    EXPECT_EQ(failed, 0) << "calls failed with a status other than 603, or getters failed";
    EXPECT_EQ(refused, 0) << "calls gave up on the lock after " << waitMs << " ms; the longest call took "
                          << longestUs / 1000 << " ms";
    char name[8] = "";
    uint32_t size = sizeof name;
    EXPECT_EQ(palGetPersistentDataStringValue("fixed", "name", "-", 2, name, &size), STATUS_SUCCESS);
    EXPECT_STREQ(name, "first");
    EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), kStoreAndLock);
    printf("%d processes x %d threads, %u operations (and as many reads) in %.1f s: %d updates lost, %d calls "
           "refused with 603 after %u ms, longest call %.1f ms\n",
           kProcesses, kThreads, kProcesses * kThreads * operations, seconds, lost, refused, waitMs,
           longestUs / 1000.0);
}

// ---- Writers are served while getters loop ---------------------------------

// A store of about 429 KB: 3,900 keys in 39 sections.
std::string largeStore() {
    std::string text;
    for (int section = 0; section < 39; ++section) {
        text += "[section" + std::to_string(section) + "]\n";
        for (int key = 0; key < 100; ++key) {
            std::string value = "value" + std::string(94, static_cast<char>('a' + key % 26));
            text += "key" + std::to_string(key) + "[" + std::to_string(value.size()) + "]\n" + value + "\n";
        }
    }
    return text;
}

// Getters of the last key, in a loop until stop is set: each reads the
// whole file. The number of getters that did not succeed.
int loopGetters(const std::atomic<bool>& stop, std::atomic<long>& rounds) {
    int failed = 0;
    while (!stop.load()) {
        char got[128] = "";
        uint32_t size = sizeof got;
        if (palGetPersistentDataStringValue("section38", "key99", "-", 2, got, &size) != STATUS_SUCCESS) ++failed;
        ++rounds;
    }
    return failed;
}

// The moment the setter's thread first opens the store after it asked for
// the lock: the end of its wait.
struct LockTaken {
    static inline thread_local bool setterThread = false;
    static inline std::atomic<int64_t> atNs{0};
    static int open(int directory, const char* path, int flags, mode_t mode) {
        if (setterThread && atNs.load() == 0) {
            atNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
        }
        return zarn::realFileOps().open(directory, path, flags, mode);
    }
};

// With 16 getter threads in this process and 2 getter processes looping
// over a 429 KB store, each of 100 setters in this process gets its turn
// within the shipped wait. The longest wait for the lock is printed, not
// held to a figure: the goal (under 100 ms on tmpfs) is for RELIABILITY.md.
TEST_F(StoreLockTest, Setters_ServedWhileGettersLoop) {
    writeFile(path_, largeStore());
    int stopPipe[2];
    ASSERT_EQ(pipe(stopPipe), 0);
    std::vector<pid_t> getterProcesses;
    for (int p = 0; p < 2; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(stopPipe[1]);
            alarm(600);
            std::atomic<bool> stop{false};
            std::atomic<long> rounds{0};
            std::thread watcher([&] {
                char byte;
                while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
                }
                stop = true;
            });
            int failed = loopGetters(stop, rounds);
            watcher.join();
            _exit(failed == 0 ? 0 : 1);
        }
        getterProcesses.push_back(child);
    }
    close(stopPipe[0]);

    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::atomic<int> getterFailures{0};
    std::vector<std::thread> getters;
    for (int t = 0; t < 16; ++t) getters.emplace_back([&] { getterFailures += loopGetters(stop, rounds); });
    // The getters are under way before the first setter.
    while (rounds.load() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    static zarn::FileOps timed = zarn::realFileOps();
    timed.open = LockTaken::open;
    zarn::hooks::setFileOps(&timed);
    LockTaken::setterThread = true;
    int succeeded = 0;
    std::vector<double> waits;
    std::vector<double> calls;
    for (int i = 0; i < 100; ++i) {
        std::string value = "set" + std::to_string(i);
        LockTaken::atNs = 0;
        auto start = std::chrono::steady_clock::now();
        int32_t status = palSetPersistentDataStringValue("section0", "key0", value.c_str(),
                                                         static_cast<uint32_t>(value.size()));
        auto end = std::chrono::steady_clock::now();
        calls.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        if (LockTaken::atNs.load() != 0) waits.push_back(static_cast<double>(LockTaken::atNs.load() - startNs) / 1e6);
        if (status == STATUS_SUCCESS) ++succeeded;
    }
    LockTaken::setterThread = false;
    stop = true;
    for (std::thread& getter : getters) getter.join();
    close(stopPipe[1]);
    for (pid_t child : getterProcesses) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "a getter process failed";
    }
    EXPECT_EQ(succeeded, 100);
    EXPECT_EQ(getterFailures.load(), 0);
    ASSERT_EQ(waits.size(), 100u);
    std::sort(waits.begin(), waits.end());
    std::sort(calls.begin(), calls.end());
    printf("100 setters beside 16 getter threads and 2 getter processes on a %zu-byte store: %d succeeded; "
           "wait for the lock median %.1f ms, longest %.1f ms; whole setter median %.1f ms, longest %.1f ms; "
           "%ld getters in this process meanwhile\n",
           largeStore().size(), succeeded, waits[50], waits.back(), calls[50], calls.back(), rounds.load());
}

// ---- A forked child ----------------------------------------------------------

// A read of the store file that waits, in this process only, until the test
// lets it go on: a setter held in the middle, with its lock.
struct HeldRead {
    static inline std::atomic<bool> inside{false};
    static inline std::atomic<bool> release{false};
    static inline pid_t owner = 0;
    static ssize_t read(int fd, void* buffer, size_t size) {
        if (getpid() == owner && !release.load()) {
            inside = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return zarn::realFileOps().read(fd, buffer, size);
    }
};

// A child forked while another thread is inside a store call holds none of
// its parent's lock: the parent's next setter goes through while the child
// lives on, and the child's own setter waits only for the parent's call.
TEST_F(StoreLockTest, ForkedChild_HoldsNothingOfItsParent) {
    writeFile(path_, kFixture);
    static zarn::FileOps heldRead = zarn::realFileOps();
    heldRead.read = HeldRead::read;
    HeldRead::inside = false;
    HeldRead::release = false;
    HeldRead::owner = getpid();
    zarn::hooks::setFileOps(&heldRead);

    std::thread setter([] { EXPECT_EQ(palSetPersistentDataStringValue("s", "held", "h", 1), STATUS_SUCCESS); });
    while (!HeldRead::inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Lives on without exec, as a host's worker would.
        close(done[0]);
        alarm(60);
        int32_t status = palSetPersistentDataStringValue("s", "child", "c", 1);
        if (write(done[1], &status, sizeof status) != sizeof status) _exit(1);
        for (;;) pause();
    }
    close(done[1]);
    // The child's setter waits for the parent's setter that is still inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HeldRead::release = true;
    setter.join();
    int32_t childStatus = -1;
    EXPECT_EQ(read(done[0], &childStatus, sizeof childStatus), static_cast<ssize_t>(sizeof childStatus));
    close(done[0]);
    EXPECT_EQ(childStatus, STATUS_SUCCESS) << "the child waited for a lock it inherited";

    zarn::hooks::setStoreLockWait(500);
    EXPECT_EQ(palSetPersistentDataStringValue("s", "parent", "p", 1), STATUS_SUCCESS)
        << "the living child holds the parent's lock";
    char got[8] = "";
    uint32_t size = sizeof got;
    EXPECT_EQ(palGetPersistentDataStringValue("s", "child", "-", 2, got, &size), STATUS_SUCCESS);
    EXPECT_STREQ(got, "c");
    endChild(child);
}

// ---- Directories that cannot be read or written --------------------------------

// Runs body in a child as an unprivileged user (root passes every
// permission check) and hands back what it returned.
std::string asUnprivileged(const std::string& tree, const std::function<std::string()>& body) {
    return zarn::test::resultOfChild([&] {
        std::string why;
        if (geteuid() == 0) {
            why = zarn::test::handTreeToUnprivileged(tree);
            if (why.empty()) why = zarn::test::becomeUnprivileged();
        }
        return why.empty() ? body() : "setup: " + why;
    });
}

// A directory that can be searched but not read (0311) needs no directory
// read for the lock; a getter where no lock file can be made (0555), or
// where the lock file cannot be opened, still reads, since every save
// replaces the whole file by a rename; a setter there is refused.
TEST_F(StoreLockTest, Getters_ReadWhereTheLockFileCannotBeHad) {
    struct Case {
        const char* what;
        mode_t directoryMode;
        bool unreadableLockFile;
        const char* expected;  // getter status and value, setter status
    };
    const Case cases[] = {
        {"searchable, writable, unreadable directory", 0311, false, "0 v 603"},
        {"read-only directory", 0555, false, "0 v 603"},
        {"a lock file that cannot be opened", 0755, true, "0 v 603"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tree;
        const std::string directory = tree.file("store");
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        const std::string store = directory + "/PersistentData";
        writeFile(store, kFixture);
        zarn::hooks::setPersistentStorePath(store.c_str());
        std::string result = asUnprivileged(tree.path(), [&] {
            if (c.unreadableLockFile) {
                writeFile(store + ".lock", "");
                // Handed to the unprivileged user, then taken from it.
                if (chmod((store + ".lock").c_str(), 0) != 0) return std::string("chmod failed");
            }
            if (chmod(directory.c_str(), c.directoryMode) != 0) return std::string("chmod failed");
            char got[8] = "";
            uint32_t size = sizeof got;
            int32_t getter = palGetPersistentDataStringValue("s", "k", "-", 2, got, &size);
            int32_t setter = palSetPersistentDataStringValue("s", "k", "w", 1);
            chmod(directory.c_str(), 0700);
            return std::to_string(getter) + " " + got + " " + std::to_string(setter);
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(readFile(store), kFixture);
    }
}

// The lock file takes the store's owner, and reading and writing for each
// class of user that may write the store, nothing for the others: whoever
// may read the store but not write it cannot open the lock file, and so
// cannot hold the writers off with a shared lock, which reading allows.
TEST_F(StoreLockTest, LockFile_TakesTheStoresOwnerAndItsWritersBits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the store another owner";
    const std::pair<mode_t, mode_t> modes[] = {{0600, 0600}, {0640, 0600}, {0644, 0600}, {0444, 0},
                                               {04755, 0600}, {0664, 0660}, {0666, 0666}};
    for (const auto& [storeMode, lockMode] : modes) {
        SCOPED_TRACE(storeMode);
        TempDir dir;
        const std::string store = dir.file("PersistentData");
        writeFile(store, kFixture);
        ASSERT_EQ(chmod(store.c_str(), storeMode), 0);
        ASSERT_EQ(chown(store.c_str(), zarn::test::kUnprivilegedUser, zarn::test::kUnprivilegedUser), 0);
        zarn::hooks::setPersistentStorePath(store.c_str());
        // With a umask that would narrow nothing the store has.
        mode_t umaskWas = umask(0077);
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "v", 1), STATUS_SUCCESS);
        umask(umaskWas);
        struct stat st{};
        ASSERT_EQ(lstat((store + ".lock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, lockMode);
        EXPECT_EQ(st.st_uid, zarn::test::kUnprivilegedUser);
        // Never removed: the next call uses it as it is.
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), STATUS_SUCCESS);
        EXPECT_TRUE(fileExists(store + ".lock"));
    }
}

// Root's store, readable by all: another user can read it, and can neither
// open its lock file nor so keep a setter out, whether the lock file was made
// with a new store (under the umask), beside an existing one, or found open
// to readers as an earlier library left it (its bits are narrowed by the
// first writer).
TEST_F(StoreLockTest, LockFile_ReadersOfTheStoreCannotHoldIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and another user";
    struct Case {
        const char* what;
        bool storeFirst;  // else the setter makes the store and its lock file
        int leftLockMode; // -1: no lock file left beforehand
        mode_t umaskBits;
        mode_t lockMode;
    };
    const Case cases[] = {
        {"new store, umask 022", false, -1, 022, 0600},
        {"new store, umask 002", false, -1, 002, 0660},
        {"new store, umask 000", false, -1, 0, 0666},
        {"store 0644", true, -1, 022, 0600},
        {"lock file left 0644", true, 0644, 022, 0600},
        {"lock file left 0664", true, 0664, 022, 0660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tree;
        ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
        const std::string directory = tree.file("shared");
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        const std::string store = directory + "/PersistentData";
        const std::string lock = store + ".lock";
        if (c.storeFirst) {
            writeFile(store, kFixture);
            ASSERT_EQ(chmod(store.c_str(), 0644), 0);
        }
        if (c.leftLockMode >= 0) {
            writeFile(lock, "");
            ASSERT_EQ(chmod(lock.c_str(), static_cast<mode_t>(c.leftLockMode)), 0);
        }
        zarn::hooks::setPersistentStorePath(store.c_str());
        mode_t umaskWas = umask(c.umaskBits);
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "v", 1), STATUS_SUCCESS);
        umask(umaskWas);
        struct stat st{};
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.lockMode);
        const bool othersWrite = (c.lockMode & S_IWOTH) != 0;
        std::string opened = zarn::test::resultOfChild([&] {
            std::string why = zarn::test::becomeUnprivileged();
            if (!why.empty()) return "setup: " + why;
            int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            std::string result = fd >= 0 ? "opened" : errno == EACCES ? "refused" : strerror(errno);
            if (fd >= 0) close(fd);
            return result;
        });
        EXPECT_EQ(opened, othersWrite ? "opened" : "refused");
    }
}

// ---- A lock file removed under its holder -------------------------------------

// A cleanup job removes the lock file while a writer holds it, and a writer
// that comes after creates a new one and holds that. A writer that was
// waiting for the old file gets it when its holder lets go, sees that the
// name is no longer that file's, and waits for the new one instead of going
// in beside its holder.
TEST_F(StoreLockTest, LockFile_RemovedUnderAHolderLetsNoWaiterIn) {
    writeFile(path_, kFixture);
    pid_t first = holdStoreLock(path_);
    ASSERT_GT(first, 0);
    zarn::hooks::setStoreLockWait(10000);
    std::atomic<int32_t> status{-1};
    std::thread waiter([&] { status = palSetPersistentDataStringValue("s", "k", "w", 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(unlink((path_ + ".lock").c_str()), 0);
    pid_t second = holdStoreLock(path_);
    ASSERT_GT(second, 0);
    endChild(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status.load(), -1) << "the waiter went in beside the holder of the new lock file";
    EXPECT_EQ(readFile(path_), kFixture);
    endChild(second);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(readFile(path_), "[s]\nk[1]\nw\nn[2]\n42\nb[2]\nAB\n");
}

// The lock file removed while a writer holds it, in the middle of its save.
// The writer goes on only if it can take the lock file the name has now at
// once and no other writer saved meanwhile: a writer that came after the
// removal and holds the new file, or has saved, may have read the store this
// one read, so this one gives way with 603 and its change is not made.
struct RemoveLockInWrite {
    enum class Then { Nothing, AnotherHolds, AnotherSaved };
    static inline Then then = Then::Nothing;
    static inline std::string store;
    static inline pid_t holder = -1;
    static inline bool done = true;
    static ssize_t write(int fd, const void* buffer, size_t size) {
        if (!done) {
            done = true;
            unlink((store + ".lock").c_str());
            if (then == Then::AnotherHolds) holder = holdStoreLock(store);
            if (then == Then::AnotherSaved) {
                writeFile(store + ".other", "[s]\nk[5]\nother\n");
                rename((store + ".other").c_str(), store.c_str());
            }
        }
        return zarn::realFileOps().write(fd, buffer, size);
    }
};

TEST_F(StoreLockTest, LockFile_RemovedUnderAHolderLetsItOnOnlyWhenNoOtherCame) {
    using Then = RemoveLockInWrite::Then;
    const std::pair<Then, int32_t> cases[] = {
        {Then::Nothing, STATUS_SUCCESS},
        {Then::AnotherHolds, STATUS_FILE_OPEN_FAILED},
        {Then::AnotherSaved, STATUS_FILE_OPEN_FAILED},
    };
    for (const auto& [then, status] : cases) {
        SCOPED_TRACE(static_cast<int>(then));
        writeFile(path_, kFixture);
        static zarn::FileOps removing = zarn::realFileOps();
        removing.write = RemoveLockInWrite::write;
        RemoveLockInWrite::then = then;
        RemoveLockInWrite::store = path_;
        RemoveLockInWrite::holder = -1;
        RemoveLockInWrite::done = false;
        zarn::hooks::setFileOps(&removing);
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), status);
        zarn::hooks::setFileOps(nullptr);
        if (RemoveLockInWrite::holder > 0) endChild(RemoveLockInWrite::holder);
        const std::string expected = then == Then::Nothing        ? "[s]\nk[1]\nw\nn[2]\n42\nb[2]\nAB\n"
                                     : then == Then::AnotherSaved ? "[s]\nk[5]\nother\n"
                                                                  : kFixture;
        EXPECT_EQ(readFile(path_), expected);
        EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), kStoreAndLock) << "a temporary was left";
        unlink((path_ + ".lock").c_str());
    }
}

// ---- A linked store path ----------------------------------------------------------

// Every shape of link keeps its link: the target gets every update, its
// lock file and its temporaries lie beside it, and the link's directory
// gets nothing.
TEST_F(StoreLockTest, LinkedStore_KeepsItsLink) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name in links/, what it points to
    };
    TempDir tree;
    const std::string links = tree.file("links");
    const std::string targets = tree.file("targets");
    ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(targets.c_str(), 0755), 0);
    const std::string target = targets + "/PersistentData";
    const Case cases[] = {
        {"absolute", {{"store", target}}},
        {"relative", {{"store", "../targets/PersistentData"}}},
        {"a chain", {{"store", "hop"}, {"hop", "../targets/PersistentData"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(target, kFixture);
        for (const auto& [name, to] : c.links) ASSERT_EQ(symlink(to.c_str(), (links + "/" + name).c_str()), 0);
        const std::string store = links + "/store";
        zarn::hooks::setPersistentStorePath(store.c_str());

        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), STATUS_SUCCESS);
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k2", "x", 1), STATUS_SUCCESS);
        EXPECT_EQ(palRemovePersistentDataValue("s", "n"), STATUS_SUCCESS);
        char got[8] = "";
        uint32_t size = sizeof got;
        EXPECT_EQ(palGetPersistentDataStringValue("s", "k2", "-", 2, got, &size), STATUS_SUCCESS);
        EXPECT_STREQ(got, "x");

        struct stat st{};
        ASSERT_EQ(lstat(store.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the save replaced the link";
        EXPECT_EQ(readFile(target), "[s]\nk[1]\nw\nb[2]\nAB\nk2[1]\nx\n");
        EXPECT_EQ(zarn::test::directoryEntries(targets),
                  (std::vector<std::string>{"PersistentData", "PersistentData.lock"}));
        std::vector<std::string> linkNames;
        for (const auto& link : c.links) linkNames.push_back(link.first);
        std::sort(linkNames.begin(), linkNames.end());
        EXPECT_EQ(zarn::test::directoryEntries(links), linkNames);
        for (const auto& link : c.links) unlink((links + "/" + link.first).c_str());
    }
}

// A link that leads nowhere, or round in a loop, gives 603 to every call
// and creates nothing, neither beside the link nor where it points.
TEST_F(StoreLockTest, LinkedStore_DanglingOrLoopingIsRefused) {
    const std::pair<const char*, std::string> cases[] = {
        {"dangling", "missing/PersistentData"},
        {"dangling in an existing directory", "PersistentDataMissing"},
        {"a loop", "PersistentData"},
    };
    for (const auto& [what, to] : cases) {
        SCOPED_TRACE(what);
        ASSERT_EQ(symlink(to.c_str(), path_.c_str()), 0);
        zarn::hooks::setStoreLockWait(kShortWaitMs);
        expectEveryOperationRefused(true);
        EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), std::vector<std::string>{"PersistentData"});
        unlink(path_.c_str());
    }
}

}  // namespace
