// The store's lock: writers in many processes and threads lose no update, a
// waiting writer is served before later getters, a forked child holds
// nothing of its parent's, a holder that never lets go costs a bounded wait
// and changes nothing, the lock's modes, one lock per operation, and the
// store's path followed to its final target.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_io.h"
#include "persistent/store_lock.h"
#include "test_support.h"

namespace {

using zarn::test::fileExists;
using zarn::test::readFile;
using zarn::test::StoreCall;
using zarn::test::StoreFaults;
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

// What another process holds of the lock file: a getter's share, a writer
// standing in the turnstile, or a writer inside.
enum class Holding { Getter, WriterInTurnstile, Writer };

// A child that holds record locks of its own on the store's lock file until
// it is killed.
pid_t holdStoreLock(const std::string& store, Holding holding) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        alarm(60);
        int fd = open((store + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
        struct flock range{};
        range.l_whence = SEEK_SET;
        range.l_type = holding == Holding::Getter ? F_RDLCK : F_WRLCK;
        range.l_start = holding == Holding::Getter ? 1 : 0;
        range.l_len = holding == Holding::Writer ? 2 : 1;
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

// A getter elsewhere lets getters in and keeps writers out; a writer inside
// keeps everyone out; a writer that only stands in the turnstile already
// keeps later getters out, which is what serves it first.
TEST_F(StoreLockTest, StoreLock_GettersShareWritersExclude) {
    writeFile(path_, kFixture);
    zarn::hooks::setStoreLockWait(kShortWaitMs);
    const std::pair<Holding, bool> cases[] = {
        {Holding::Getter, false}, {Holding::Writer, true}, {Holding::WriterInTurnstile, true}};
    for (const auto& [holding, gettersRefused] : cases) {
        SCOPED_TRACE(static_cast<int>(holding));
        pid_t holder = holdStoreLock(path_, holding);
        ASSERT_GT(holder, 0);
        expectEveryOperationRefused(gettersRefused);
        endChild(holder);
    }
    EXPECT_EQ(readFile(path_), kFixture);
    // The holder's death let go of the lock.
    EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "w", 1), STATUS_SUCCESS);
}

// A writer stopped in the middle of its save keeps the lock: every other
// caller waits a bounded time, fails with 603 and changes nothing; once the
// writer is dead the store works again and its temporary is swept away.
TEST_F(StoreLockTest, StoreLock_StoppedHolderBoundsTheWait) {
    writeFile(path_, kFixture);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        alarm(60);
        static zarn::StoreFileOps stopInWrite = zarn::realStoreFileOps();
        stopInWrite.write = [](int fd, const void* buffer, size_t size) -> ssize_t {
            raise(SIGSTOP);
            return zarn::realStoreFileOps().write(fd, buffer, size);
        };
        zarn::hooks::setStoreFileOps(&stopInWrite);
        _exit(palSetPersistentDataStringValue("s", "k", "held", 4) == STATUS_SUCCESS ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(holder, &wstatus, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(wstatus)) << "the holder did not stop in its save";
    const std::vector<std::string> entries = zarn::test::directoryEntries(dir_.path());
    ASSERT_EQ(entries.size(), 3u) << "the store, its lock file and the holder's temporary";

    zarn::hooks::setStoreLockWait(kShortWaitMs);
    expectEveryOperationRefused(true);
    // The shipped wait is bounded too.
    zarn::hooks::setStoreLockWait(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(palRemovePersistentDataValue("s", "k"), STATUS_FILE_OPEN_FAILED);
    auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waitedMs.count(), static_cast<long>(zarn::kStoreLockWaitMs));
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
        StoreFaults faults;
        EXPECT_EQ(op(), STATUS_SUCCESS);
        EXPECT_EQ(faults.calls(StoreCall::OpenLock), 1u);
        EXPECT_EQ(faults.calls(StoreCall::Lstat), 1u) << "the path is resolved once";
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

// What the threads of the soak met: operations that failed or read back
// something else, and of those, calls refused with 603.
struct Tally {
    int failures = 0;
    int refused = 0;
};

// One thread's operations; each read back at once, as no one else touches
// its keys.
Tally runThread(int process, int thread, uint32_t operations) {
    Tally tally;
    for (uint32_t i = 0; i < operations; ++i) {
        std::string key = stressKey(process, thread, keyOfOperation(i));
        std::string value = valueOf(process, thread, i);
        int32_t status = removes(i) ? palRemovePersistentDataValue("stress", key.c_str())
                                    : palSetPersistentDataStringValue("stress", key.c_str(), value.c_str(),
                                                                      static_cast<uint32_t>(value.size()));
        char got[64] = "";
        uint32_t size = sizeof got;
        int32_t readStatus = palGetPersistentDataStringValue("stress", key.c_str(), "-", 2, got, &size);
        tally.refused += (status == STATUS_FILE_OPEN_FAILED) + (readStatus == STATUS_FILE_OPEN_FAILED);
        if (status != STATUS_SUCCESS || readStatus != STATUS_SUCCESS) ++tally.failures;
        if (std::string(got) != (removes(i) ? "-" : value)) ++tally.failures;
    }
    return tally;
}

// One process's threads, their tally written to report; what they took is
// released before the child leaves, so that a leak checker sees nothing of
// them.
bool runProcess(int process, uint32_t operations, int report) {
    std::atomic<int> failures{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Tally tally = runThread(process, t, operations);
            failures += tally.failures;
            refused += tally.refused;
        });
    }
    for (std::thread& thread : threads) thread.join();
    const int counts[2] = {failures.load(), refused.load()};
    return write(report, counts, sizeof counts) == static_cast<ssize_t>(sizeof counts) && counts[0] == 0;
}

// Each of 8 processes runs 8 threads that set, remove and read back keys of
// their own: no update may be lost, and no call may give up on the lock.
TEST_F(StoreLockTest, Setters_ManyProcessesAndThreadsLoseNoUpdate) {
    // Scale with ZARN_STORE_STRESS_OPERATIONS (operations per thread).
    const uint32_t operations = fromEnvironment("ZARN_STORE_STRESS_OPERATIONS", 40);
    writeFile(path_, "[fixed]\nname[5]\nfirst\n");
    // The shipped wait, unless ZARN_STORE_STRESS_WAIT_MS gives a longer one
    // for a slow or emulated machine, where waiting long is no fault.
    zarn::hooks::setStoreLockWait(fromEnvironment("ZARN_STORE_STRESS_WAIT_MS", 0));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            _exit(runProcess(p, operations, report[1]) ? 0 : 1);
        }
        children.push_back(child);
    }
    close(report[1]);
    for (pid_t child : children) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "a thread's operation failed or read back something else";
    }
    int refused = 0;
    int counts[2];
    while (read(report[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) refused += counts[1];
    close(report[0]);
    EXPECT_EQ(refused, 0) << "calls gave up on the lock";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    int lost = 0;
    for (int p = 0; p < kProcesses; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            for (uint32_t k = 0; k < kKeysPerThread; ++k) {
                // The last operation on key k.
                uint32_t last = UINT32_MAX;
                for (uint32_t i = 0; i < operations; ++i) {
                    if (keyOfOperation(i) == k) last = i;
                }
                std::string key = stressKey(p, t, k);
                char got[64] = "";
                uint32_t size = sizeof got;
                ASSERT_EQ(palGetPersistentDataStringValue("stress", key.c_str(), "-", 2, got, &size), STATUS_SUCCESS);
                std::string expected = last == UINT32_MAX || removes(last) ? "-" : valueOf(p, t, last);
                if (got != expected) ++lost;
                EXPECT_EQ(got, expected) << key;
            }
        }
    }
    char name[8] = "";
    uint32_t size = sizeof name;
    EXPECT_EQ(palGetPersistentDataStringValue("fixed", "name", "-", 2, name, &size), STATUS_SUCCESS);
    EXPECT_STREQ(name, "first");
    EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), kStoreAndLock);
    printf("%d processes x %d threads, %u operations (and as many reads) in %.1f s: %d updates lost, %d calls "
           "refused with 603\n",
           kProcesses, kThreads, kProcesses * kThreads * operations, seconds, lost, refused);
}

}  // namespace
