// The store's lock: writers in many processes and threads lose no update, a
// holder that never lets go costs a bounded wait and changes nothing, the
// lock's modes, and one lock per operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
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

// A child that holds a flock of its own on the store's directory until it
// is killed.
pid_t holdDirectoryLock(const std::string& directory, int operation) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        alarm(60);
        int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, operation) != 0) _exit(1);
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

TEST_F(StoreLockTest, StoreLock_GettersShareWritersExclude) {
    writeFile(path_, kFixture);
    zarn::hooks::setStoreLockWait(kShortWaitMs);
    pid_t reader = holdDirectoryLock(dir_.path(), LOCK_SH);
    ASSERT_GT(reader, 0);
    expectEveryOperationRefused(false);
    endChild(reader);
    pid_t writer = holdDirectoryLock(dir_.path(), LOCK_EX);
    ASSERT_GT(writer, 0);
    expectEveryOperationRefused(true);
    endChild(writer);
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
    ASSERT_EQ(entries.size(), 2u) << "the store and the holder's temporary";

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
    EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), std::vector<std::string>{"PersistentData"});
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
    for (const auto& [what, op] : ops) {
        SCOPED_TRACE(what);
        StoreFaults faults;
        EXPECT_EQ(op(), STATUS_SUCCESS);
        EXPECT_EQ(faults.calls(StoreCall::Flock), 1u);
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

// One thread's operations; each read back at once, as no one else touches
// its keys. The number of operations that failed or read back wrong.
int runThread(int process, int thread, uint32_t operations) {
    int failures = 0;
    for (uint32_t i = 0; i < operations; ++i) {
        std::string key = stressKey(process, thread, keyOfOperation(i));
        std::string value = valueOf(process, thread, i);
        int32_t status = removes(i) ? palRemovePersistentDataValue("stress", key.c_str())
                                    : palSetPersistentDataStringValue("stress", key.c_str(), value.c_str(),
                                                                      static_cast<uint32_t>(value.size()));
        char got[64] = "";
        uint32_t size = sizeof got;
        int32_t readStatus = palGetPersistentDataStringValue("stress", key.c_str(), "-", 2, got, &size);
        if (status != STATUS_SUCCESS || readStatus != STATUS_SUCCESS) ++failures;
        if (std::string(got) != (removes(i) ? "-" : value)) ++failures;
    }
    return failures;
}

// One process's threads; what they took is released before the child
// leaves, so that a leak checker sees nothing of them.
int runProcess(int process, uint32_t operations) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { failures += runThread(process, t, operations); });
    }
    for (std::thread& thread : threads) thread.join();
    return failures.load();
}

TEST_F(StoreLockTest, Setters_ManyProcessesAndThreadsLoseNoUpdate) {
    // Scale with ZARN_STORE_STRESS_OPERATIONS (operations per thread).
    const uint32_t operations = fromEnvironment("ZARN_STORE_STRESS_OPERATIONS", 40);
    writeFile(path_, "[fixed]\nname[5]\nfirst\n");
    // Waiting for the lock is what this test makes callers do, at length on a
    // slow or emulated machine: no caller may give up here.
    zarn::hooks::setStoreLockWait(600000);
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(runProcess(p, operations) == 0 ? 0 : 1);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int wstatus = 0;
        ASSERT_EQ(waitpid(child, &wstatus, 0), child);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
            << "a thread's operation failed or read back something else";
    }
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
    EXPECT_EQ(zarn::test::directoryEntries(dir_.path()), std::vector<std::string>{"PersistentData"});
    printf("%d processes x %d threads, %u operations (and as many reads) in %.1f s: %d updates lost\n",
           kProcesses, kThreads, kProcesses * kThreads * operations, seconds, lost);
}

}  // namespace
