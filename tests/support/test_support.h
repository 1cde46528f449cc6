// Fixtures shared by the test programs: temporary directories, whole-file
// reads and writes, open-descriptor counts and allocation-failure sweeps.
#ifndef ZARN_TEST_SUPPORT_H
#define ZARN_TEST_SUPPORT_H

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "file_ops.h"

namespace zarn::test {

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                            "/zarn-test-XXXXXX";
        char* made = mkdtemp(templ.data());
        EXPECT_NE(made, nullptr) << "mkdtemp " << templ;
        path_ = templ;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { removeTree(path_); }

    const std::string& path() const { return path_; }
    // path() with a trailing separator, as the log directory wants it.
    std::string dirPrefix() const { return path_ + "/"; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    // Plain readdir recursion: the test programs link the library's own nftw,
    // whose numbering and output differ from the C library's.
    static void removeTree(const std::string& p) {
        struct stat st{};
        if (lstat(p.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            chmod(p.c_str(), 0700);  // unreadable test directories too
            if (DIR* d = opendir(p.c_str())) {
                while (dirent* e = readdir(d)) {
                    std::string name = e->d_name;
                    if (name != "." && name != "..") removeTree(p + "/" + name);
                }
                closedir(d);
            }
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
    std::string path_;
};

// Whether text holds needle anywhere: the tools' outputs are checked for
// the phrases that matter, not byte for byte.
inline bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

inline bool fileExists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// The names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Root passes every permission check, so tests of what an ordinary user is
// refused run as this one, in a child.
constexpr uid_t kUnprivilegedUser = 65534;

// Hands a tree to kUnprivilegedUser: why it could not, or "" when it did.
inline std::string handTreeToUnprivileged(const std::string& path) {
    if (lchown(path.c_str(), kUnprivilegedUser, kUnprivilegedUser) != 0) {
        return "cannot hand " + path + " to user 65534: " + strerror(errno);
    }
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    for (const std::string& name : directoryEntries(path)) {
        std::string why = handTreeToUnprivileged(path + "/" + name);
        if (!why.empty()) return why;
    }
    return "";
}

// In a child: becomes kUnprivilegedUser when root. Why it could not, or "".
inline std::string becomeUnprivileged() {
    if (geteuid() != 0) return "";
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedUser) != 0 || setuid(kUnprivilegedUser) != 0) {
        return std::string("cannot become user 65534: ") + strerror(errno);
    }
    // The change of user hid /proc/self from the process itself.
    prctl(PR_SET_DUMPABLE, 1);
    return "";
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Number of descriptors this process has open: equal before and after an
// operation that leaks none.
inline int countOpenFds() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count;
}

// Fails the test when the scope it guards ends with more, or fewer,
// descriptors open than it began with.
class DescriptorLeakCheck {
public:
    DescriptorLeakCheck() : before_(countOpenFds()) {}
    DescriptorLeakCheck(const DescriptorLeakCheck&) = delete;
    DescriptorLeakCheck& operator=(const DescriptorLeakCheck&) = delete;
    ~DescriptorLeakCheck() { EXPECT_EQ(countOpenFds(), before_) << "descriptors open before and after differ"; }

private:
    int before_;
};

// Every test program counts the library's live blocks from before its first
// test to its end (the shipped library never does), so that a leak check
// around any operation sees each block it takes and gives back.
struct CountAllocationsForTheProgram {
    CountAllocationsForTheProgram() { hooks::countAllocations(true); }
};
[[maybe_unused]] static const CountAllocationsForTheProgram kCountAllocationsForTheProgram;

// Runs op with the 1st, 2nd, ... allocation failing in turn until it
// completes without the injected failure firing. For each injected failure
// check(n) verifies what the operation left behind. Every run must release
// all it allocated. Returns the number of allocations op makes.
inline uint32_t sweepAllocationFailures(const std::function<void()>& op,
                                        const std::function<void(uint32_t n)>& check) {
    for (uint32_t n = 1; n < 100000; ++n) {
        int64_t before = hooks::liveAllocations();
        hooks::failNthAllocation(n);
        op();
        bool fired = hooks::allocationFailureFired();
        hooks::failNthAllocation(0);
        EXPECT_EQ(hooks::liveAllocations(), before) << "leak with allocation " << n << " failing";
        if (!fired) return n - 1;
        check(n);
    }
    ADD_FAILURE() << "operation never completed";
    return 0;
}

// Disarms any pending allocation failure when a test ends early.
struct AllocationFailureGuard {
    ~AllocationFailureGuard() { hooks::failNthAllocation(0); }
};

// The base of every fixture that turns a seam on: each test starts and ends
// with every seam of the library as the shipped library has it, however the
// test before it ended.
class SeamsTest : public ::testing::Test {
protected:
    void SetUp() override { hooks::resetAll(); }
    void TearDown() override { hooks::resetAll(); }
};

}  // namespace zarn::test

#endif
