// Files of 2 GiB and more, and files dated after 2038, on every target: the
// walk, the file members, the store and the log see them all, and a host's
// nftw callback gets each in its own struct stat or, where that cannot hold
// it, the C library's own answer (the walk stops with EOVERFLOW).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "SnsrTest.h"
#include "internal_hooks.h"
#include "large_files_hosts/host_walk.h"
#include "pal.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace {

using zarn::test::HostWalk;

// 2040-06-01 00:00:00 UTC: past the 32-bit time_t.
constexpr int64_t kIn2040 = 2222121600;
constexpr int64_t kBigSize = int64_t{3} << 30;
constexpr int64_t kSmallSize = 12345;

// Where a host's default struct stat has 32-bit offsets and time.
#if defined(__GLIBC__) && __SIZEOF_POINTER__ == 4
constexpr bool kNarrowDefaultLayout = true;
#else
constexpr bool kNarrowDefaultLayout = false;
#endif

void dateIn2040(const std::string& path) {
    const timespec times[2] = {{kIn2040, 0}, {kIn2040, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void makeFile(const std::string& path, int64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(ftruncate(fd, size), 0) << path;  // sparse
    close(fd);
}

// tree/large: a sparse 3 GiB file beside a small one; tree/late: a file
// dated 2040; data/: the store file and the log, both dated 2040.
class LargeFilesTest : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        for (const char* d : {"tree", "tree/large", "tree/late", "data"}) {
            ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
        }
        makeFile(path("tree/large/big"), kBigSize);
        makeFile(path("tree/large/small"), kSmallSize);
        makeFile(path("tree/late/late"), kSmallSize);
        dateIn2040(path("tree/late/late"));
        zarn::hooks::setPersistentStorePath(path("data/HalvorinPersistentData").c_str());
        ASSERT_EQ(palSetPersistentDataStringValue("sensor", "gain", "12", 2), STATUS_SUCCESS);
        dateIn2040(path("data/HalvorinPersistentData"));
        ASSERT_EQ(runTest(SNSR_TEST_FLAG_WRITE_LOG), STATUS_SUCCESS);
        dateIn2040(path("data/ZarSnsrTest.log"));
    }

    std::string path(const char* name) const { return dir.file(name); }

    int32_t runTest(uint32_t flags) {
        return zarnFpSensorTest(6011, 0, flags, 7, zarn::test::ScriptedEngine::host, engine.context(), 0, 0,
                                dir.dirPrefix().append("data/").c_str());
    }

    zarn::test::TempDir dir;
    zarn::test::ScriptedEngine engine;
};

// A walk's files as "name size modified", in name order, or how it failed.
std::string describe(const HostWalk& walk) {
    if (walk.result != 0) return "result " + std::to_string(walk.result) + ", errno " + std::to_string(walk.error);
    std::vector<std::string> files;
    for (const auto& e : walk.entries) {
        if (e.type != PAL_FTW_F) continue;
        files.push_back(e.path.substr(e.path.rfind('/') + 1) + " " + std::to_string(e.size) + " " +
                        (e.modified == kIn2040 ? "2040" : "now"));
    }
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) out += f + "; ";
    return out;
}

// This file is built as the library is: its struct stat is the library's own.
HostWalk walkAsLibraryLayoutHost(const char* root) {
    static HostWalk* walk;
    HostWalk result{};
    walk = &result;
    errno = 0;
    result.result = nftw(
        root,
        [](const char* p, const struct stat* st, int type, struct FTW*) {
            walk->entries.push_back({p, type, static_cast<int64_t>(st->st_size), static_cast<int64_t>(st->st_mtime)});
            return 0;
        },
        8, PAL_FTW_PHYS);
    result.error = errno;
    return result;
}

TEST_F(LargeFilesTest, EveryMemberSeesEveryFile) {
    const std::string overflow = "result -1, errno " + std::to_string(EOVERFLOW);
    const std::string big = "big " + std::to_string(kBigSize) + " now; ";
    const std::string small = "small " + std::to_string(kSmallSize) + " now; ";
    const std::string late = "late " + std::to_string(kSmallSize) + " 2040; ";
    const std::string large = big + small;
    const std::string tree = path("tree"), largeDir = path("tree/large"), lateDir = path("tree/late");
    struct Case {
        const char* what;
        std::function<std::string()> outcome;
        std::string expected;
    } cases[] = {
        {"palDirWalk counts every file",
         [&] { return std::to_string(palDirWalk(tree.c_str(), "", 0, nullptr, 0)); }, "3"},
        {"nftw, host with the library's layout",
         [&] { return describe(walkAsLibraryLayoutHost(tree.c_str())); }, big + late + small},
        {"nftw, default-layout host, large",
         [&] { return describe(zarn::test::walkAsDefaultLayoutHost(largeDir.c_str())); },
         kNarrowDefaultLayout ? overflow : large},
        {"nftw, default-layout host, late",
         [&] { return describe(zarn::test::walkAsDefaultLayoutHost(lateDir.c_str())); },
         kNarrowDefaultLayout ? overflow : late},
        {"nftw, 64-bit-offset host, large",
         [&] { return describe(zarn::test::walkAsOffset64Host(largeDir.c_str())); }, large},
        {"nftw, 64-bit-offset host, late",
         [&] { return describe(zarn::test::walkAsOffset64Host(lateDir.c_str())); },
         kNarrowDefaultLayout ? overflow : late},
        {"palFileOpen of the 3 GiB file",
         [&] {
             FILE* f = palFileOpen(path("tree/large/big").c_str(), "rb");
             if (f == nullptr) return "null, errno " + std::to_string(errno);
             palFileClose(f);
             return std::string("opened");
         },
         "opened"},
        {"store get and set",
         [&] {
             char value[16] = {};
             uint32_t size = sizeof value;
             std::string out = std::to_string(palGetPersistentDataStringValue("sensor", "gain", "", 1, value, &size));
             out += " " + std::string(value);
             out += " " + std::to_string(palSetPersistentDataStringValue("sensor", "gain", "13", 2));
             size = sizeof value;
             out += " " + std::to_string(palGetPersistentDataStringValue("sensor", "gain", "", 1, value, &size));
             return out + " " + value;
         },
         "0 12 0 0 13"},
        {"a test appending to its log",
         [&] {
             const int32_t status = runTest(SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG);
             struct stat st{};
             stat(path("data/ZarSnsrTest.log").c_str(), &st);
             return std::to_string(status) + (st.st_mtime != kIn2040 ? " written" : " untouched");
         },
         "0 written"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.outcome(), c.expected) << c.what;
}

}  // namespace
