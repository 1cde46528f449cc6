// Process and library services: the executable's path (through the link and
// through the memory-map fallback), the working directory, and the loader.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "pal.h"
#include "internal_hooks.h"
#include "test_support.h"

namespace {

using zarn::test::TempDir;

// Supplies the expected path by reading the link directly, without the library; read_symlink
// throws if that fails.
std::string realExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A memory map for the fallback to read: CODE stands for an address range
// that holds this program's entry point, ELSE for one that does not.
void writeMap(const std::string& path, std::string content) {
    // AT_ENTRY is the address at which the program starts. Rounding it down to 4096 bytes gives a
    // range sure to contain it: an entry at 0x401a30 yields 401000-402000.
    const uintptr_t page = static_cast<uintptr_t>(getauxval(AT_ENTRY)) & ~static_cast<uintptr_t>(0xfff);
    char code[64];
    std::snprintf(code, sizeof code, "%jx-%jx", static_cast<uintmax_t>(page), static_cast<uintmax_t>(page + 0x1000));
    for (const auto& [token, range] : {std::pair<std::string, std::string>{"CODE", code}, {"ELSE", "1000-2000"}}) {
        // Each pass replaces one token and searches again from the start. The loop ends because
        // the inserted ranges hold only lowercase hex digits and a dash, so they can never form
        // CODE or ELSE.
        for (size_t at; (at = content.find(token)) != std::string::npos;) content.replace(at, token.size(), range);
    }
    zarn::test::writeFile(path, content);
}

// Points palGetModuleFileName at other files for the length of a test.
class ModulePathSeams {
public:
    // The hooks receive pointers into this object's own strings, which stay alive until the
    // destructor has reset both hooks. A temporary passed by the caller may therefore die right
    // after construction.
    ModulePathSeams(const std::string& link, const std::string& maps) : link_(link), maps_(maps) {
        zarn::hooks::setExecutableLinkPath(link_.c_str());
        zarn::hooks::setMemoryMapPath(maps_.c_str());
    }
    ModulePathSeams(const ModulePathSeams&) = delete;
    ModulePathSeams& operator=(const ModulePathSeams&) = delete;
    ~ModulePathSeams() {
        zarn::hooks::setExecutableLinkPath(nullptr);
        zarn::hooks::setMemoryMapPath(nullptr);
    }

private:
    std::string link_;
    std::string maps_;
};

// Calls palGetModuleFileName on a buffer that already holds `before`.
std::pair<uint32_t, std::string> moduleFileName(uint32_t size, const std::string& before) {
    std::string buf(size + 16, '#');
    std::memcpy(buf.data(), before.c_str(), before.size() + 1);
    uint32_t n = palGetModuleFileName(buf.data(), size);
    EXPECT_EQ(buf.substr(size), std::string(16, '#')) << "wrote past the buffer";
    return {n, std::string(buf.c_str())};
}

TEST(palGetModuleFileName, WritesTheExecutablesPath) {
    std::string exe = realExecutable();
    auto [n, text] = moduleFileName(PATH_MAX, "");
    EXPECT_EQ(text, exe);
    EXPECT_EQ(n, exe.size());
}

TEST(palGetModuleFileName, WritesOnlyWhenPathAndTerminatorFit) {
    std::string exe = realExecutable();
    uint32_t length = static_cast<uint32_t>(exe.size());

    // One byte beyond the path's length is the smallest size that holds path and terminator, and
    // the result does not count the terminator.
    auto fits = moduleFileName(length + 1, "");
    EXPECT_EQ(fits.second, exe);
    EXPECT_EQ(fits.first, length);

    auto shortEmpty = moduleFileName(length, "");
    EXPECT_EQ(shortEmpty.second, "");
    EXPECT_EQ(shortEmpty.first, 0u);

    // When the path does not fit, the result is the length of the text already in the buffer, here
    // 4 for "kept". A nonzero result alone therefore does not tell a caller that the path was
    // written.
    auto shortKept = moduleFileName(length, "kept");
    EXPECT_EQ(shortKept.second, "kept");
    EXPECT_EQ(shortKept.first, 4u);

    // With size 0 the lone character must be neither written nor measured, as no terminator
    // follows it.
    char untouched = 'x';
    EXPECT_EQ(palGetModuleFileName(&untouched, 0), 0u);
    EXPECT_EQ(untouched, 'x');
}

TEST(palGetModuleFileName, ReportsTheTargetOfAnotherLink) {
    TempDir dir;
    std::string target = dir.file("tool");
    // The target has to exist, since a dangling link sends the lookup to the memory map. The map
    // path names a missing file, so only the link can supply the answer.
    zarn::test::writeFile(target, "binary");
    std::string link = dir.file("exe");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ModulePathSeams seams(link, dir.file("no-maps"));

    EXPECT_EQ(moduleFileName(PATH_MAX, "").second, target);
}

// The link cannot be used (missing, not a link, or dangling), so the memory
// map decides: the mapping that holds the program's entry point.
TEST(palGetModuleFileName, UsesTheMemoryMapWhenTheLinkFails) {
    TempDir dir;
    std::string maps = dir.file("maps");
    writeMap(maps, "CODE r-xp 00001000 08:01 1312  /usr/bin/tool\n");
    std::string notALink = dir.file("plain");
    zarn::test::writeFile(notALink, "");
    std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("gone").c_str(), dangling.c_str()), 0);

    // The three links fail in different ways: nothing at that path, a regular file, and a link
    // whose target does not exist. Each must lead to the same map entry.
    for (const std::string& link : {dir.file("missing"), notALink, dangling}) {
        ModulePathSeams seams(link, maps);
        auto [n, text] = moduleFileName(PATH_MAX, "");
        EXPECT_EQ(text, "/usr/bin/tool") << link;
        EXPECT_EQ(n, text.size()) << link;
    }
}

struct MapCase {
    const char* name;
    std::string content;   // the map file
    std::string expected;  // the buffer afterwards: "kept" when nothing is written
};

TEST(palGetModuleFileName, TakesTheMappingThatHoldsTheEntryPoint) {
    // fgets reads 4223 bytes of a longer line at a time: what follows them
    // must not be taken for a line of its own. (ELSE becomes 1000-2000.)
    const std::string longLine =
        "ELSE r--p 00000000 08:02 99 /" + std::string(4223 - sizeof "1000-2000 r--p 00000000 08:02 99 /" + 1, 'p');
    const MapCase cases[] = {
        {"newline", "CODE r-xp 00000000 08:02 173521 /opt/t/bin/app\n", "/opt/t/bin/app"},
        {"noNewline", "CODE r-xp 00000000 08:02 173521 /opt/t/bin/app", "/opt/t/bin/app"},
        {"blanksInPath", "CODE r-xp 00000000 08:02 17 /opt/my tools/app \n", "/opt/my tools/app "},
        // As GNU ld and lld lay a program out: read-only headers first.
        {"codeAfterTheHeaders",
         "ELSE r--p 00000000 08:02 173521 /opt/t/bin/app\n"
         "CODE r-xp 00001000 08:02 173521 /opt/t/bin/app\n"
         "ELSE r--p 00004000 08:02 173521 /opt/t/bin/app\n",
         "/opt/t/bin/app"},
        // As qemu-user lays out a 32-bit ARM program: the libraries first.
        {"librariesBelowTheProgram",
         "ELSE r-xp 00000000 08:02 99 /usr/lib/arm-linux-gnueabihf/libc.so.6\n"
         "CODE r-xp 00000000 08:02 173521 /opt/t/bin/app\n",
         "/opt/t/bin/app"},
        {"entryNotMapped", "ELSE r-xp 00000000 08:02 173521 /opt/t/bin/app\n", "kept"},
        {"aLongLineIsPassedOver",
         longLine + "CODE r-xp 00000000 08:02 1 /not/a/line\n"
         "CODE r-xp 00001000 08:02 173521 /opt/t/bin/app\n",
         "/opt/t/bin/app"},
        {"malformedLinesPassedOver", "\nzz-yy r-xp 0 0 0 /x\nCODE\nCODE r-xp 0 08:02 1 /opt/t/bin/app\n",
         "/opt/t/bin/app"},
        {"notExecutable", "CODE rw-p 00000000 08:02 173521 /opt/t/bin/app\n", "kept"},
        {"permissionsWithoutBlanks", "CODE xr-xp 0 08:02 1 /opt/t/bin/app\n", "kept"},
        {"noPath", "CODE r-xp 00000000 00:00 0  [vdso]\n", "kept"},
        {"anonymous", "CODE r-xp 00000000 00:00 0\n", "kept"},
        {"emptyFile", "", "kept"},
    };
    TempDir dir;
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string maps = dir.file(c.name);
        writeMap(maps, c.content);
        ModulePathSeams seams(dir.file("missing"), maps);
        zarn::test::DescriptorLeakCheck leaks;
        int64_t live = zarn::hooks::liveAllocations();

        auto [n, text] = moduleFileName(PATH_MAX, "kept");

        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(n, c.expected.size()) << c.name;
        EXPECT_EQ(zarn::hooks::liveAllocations(), live) << c.name;
    }
}

// This process's own map, as the kernel (or qemu-user) writes it.
TEST(palGetModuleFileName, FindsThisProgramInItsOwnMemoryMap) {
    TempDir dir;
    // The link is missing, so the path can come only from the real map; it must equal what the
    // real link reports.
    ModulePathSeams seams(dir.file("missing"), "/proc/self/maps");
    std::string exe = realExecutable();
    auto [n, text] = moduleFileName(PATH_MAX, "");
    EXPECT_EQ(text, exe);
    EXPECT_EQ(n, exe.size());
}

TEST(palGetModuleFileName, KeepsTheBufferWithoutAMapFile) {
    TempDir dir;
    ModulePathSeams seams(dir.file("missing"), dir.file("no-maps"));
    auto [n, text] = moduleFileName(PATH_MAX, "kept");
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(n, 4u);
}

TEST(palGetModuleFileName, WritesOnlyWhenTheMapPathFits) {
    TempDir dir;
    std::string maps = dir.file("maps");
    writeMap(maps, "CODE r-xp 00000000 08:02 1 /bin/app\n");
    ModulePathSeams seams(dir.file("missing"), maps);

    // "/bin/app" has 8 characters and needs 9 bytes with its terminator, so the map route follows
    // the same size rule as the link route.
    EXPECT_EQ(moduleFileName(9, "kept").second, "/bin/app");
    EXPECT_EQ(moduleFileName(8, "kept").second, "kept");
}

TEST(palGetModuleFileName, AllocationFailureLeavesTheBufferAndLeaksNothing) {
    zarn::test::AllocationFailureGuard guard;
    TempDir dir;
    std::string maps = dir.file("maps");
    writeMap(maps, "CODE r-xp 00000000 08:02 1 /bin/app\n");
    std::string target = dir.file("tool");
    zarn::test::writeFile(target, "");
    std::string link = dir.file("exe");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    struct Route {
        std::string link;
        std::string expected;
    };
    // The first route goes through a working link, the second through the map. The map is valid in
    // both, so a failed allocation on the link route must leave "kept" and not fall through to
    // "/bin/app".
    for (const Route& route : {Route{link, target}, Route{dir.file("missing"), "/bin/app"}}) {
        ModulePathSeams seams(route.link, maps);
        char buf[PATH_MAX];
        uint32_t result = 0;
        uint32_t made = zarn::test::sweepAllocationFailures(
            [&] {
                // Refilled before every run, so that text from an earlier run cannot pass for this
                // one's.
                std::strcpy(buf, "kept");
                result = palGetModuleFileName(buf, sizeof buf);
            },
            [&](uint32_t n) {
                EXPECT_STREQ(buf, "kept") << "allocation " << n;
                EXPECT_EQ(result, 4u) << "allocation " << n;
            });
        // At least one allocation must have been made, or the sweep would have tested nothing. The
        // buffer then shows that the final run completed and wrote the full path.
        EXPECT_GT(made, 0u);
        EXPECT_EQ(std::string(buf), route.expected);
    }
}

TEST(palGetCurrentDirectory, ReturnsTheWorkingDirectory) {
    std::string cwd = std::filesystem::current_path().string();
    // Exactly the path and its terminator, the smallest buffer that can succeed.
    std::string buf(cwd.size() + 1, '#');
    EXPECT_EQ(palGetCurrentDirectory(buf.data(), static_cast<uint32_t>(buf.size())), cwd.size());
    EXPECT_STREQ(buf.c_str(), cwd.c_str());
}

TEST(palGetCurrentDirectory, TooSmallBufferReturnsZero) {
    std::string cwd = std::filesystem::current_path().string();
    // One byte short: the path's characters fit but the terminator does not, which gives 0 with
    // ERANGE.
    std::string buf(cwd.size(), '#');
    errno = 0;
    EXPECT_EQ(palGetCurrentDirectory(buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(palGetCurrentDirectory(buf.data(), 0), 0u);
}

TEST(palGetCurrentDirectory, NullBufferReturnsZero) {
    // glibc's getcwd allocates a buffer of its own when given null, so a plain call to it would
    // not produce the EINVAL expected here.
    errno = 0;
    EXPECT_EQ(palGetCurrentDirectory(nullptr, 0), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(palGetCurrentDirectory(nullptr, PATH_MAX), 0u);
}

TEST(palLoadLibrary, LoadsSearchesAndReleasesASystemLibrary) {
    // A name without a slash makes the loader search its usual directories.
    void* library = palLoadLibrary("libm.so.6");
    ASSERT_NE(library, nullptr) << dlerror();
    auto cosine = reinterpret_cast<double (*)(double)>(palGetProcAddress(library, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(palGetProcAddress(library, "zarnNoSuchSymbol"), nullptr);
    // Success is 1 here, unlike dlclose, which returns 0 for success.
    EXPECT_EQ(palFreeLibrary(library), 1);
}

TEST(palLoadLibrary, MissingLibraryGivesNull) {
    TempDir dir;
    EXPECT_EQ(palLoadLibrary(dir.file("libnothing.so").c_str()), nullptr);
    std::string notElf = dir.file("libtext.so");
    // The file exists but is not ELF, so the loader itself has to refuse it.
    zarn::test::writeFile(notElf, "not a shared object\n");
    EXPECT_EQ(palLoadLibrary(notElf.c_str()), nullptr);
}

TEST(palFreeLibrary, NullHandleGivesZero) { EXPECT_EQ(palFreeLibrary(nullptr), 0); }

// The fixture library is built beside the tests; its path comes from the
// build, or from the environment when the build does not pass it.
std::string samplePluginPath() {
#ifdef ZARN_SAMPLE_PLUGIN_PATH
    return ZARN_SAMPLE_PLUGIN_PATH;
#else
    // getenv gives null for an unset variable, and a std::string must not be built from null. The
    // empty result makes the fixture skip its tests.
    const char* path = getenv("ZARN_SAMPLE_PLUGIN_PATH");
    return path != nullptr ? path : "";
#endif
}

// Tests that need the sample plugin. Without a configured path they are skipped, but a configured
// path with no file behind it is a failure, so a broken build does not pass unnoticed.
class SamplePlugin : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = samplePluginPath();
        if (path_.empty()) GTEST_SKIP() << "the sample plugin's path is not configured";
        ASSERT_TRUE(zarn::test::fileExists(path_)) << path_;
    }
    std::string path_;
};

TEST_F(SamplePlugin, palLoadLibrary_BindsLazily) {
    // The fixture's unresolved call makes an eager load fail ...
    ASSERT_EQ(dlopen(path_.c_str(), RTLD_NOW), nullptr);
    // ... and a lazy one succeed.
    void* library = palLoadLibrary(path_.c_str());
    ASSERT_NE(library, nullptr) << dlerror();
    auto answer = reinterpret_cast<int (*)()>(palGetProcAddress(library, "zarnSamplePluginAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // This function is only looked up, never called: under lazy binding a missing function matters
    // at the first call to it.
    EXPECT_NE(palGetProcAddress(library, "zarnSamplePluginCallHook"), nullptr);
    EXPECT_EQ(palGetProcAddress(library, "zarnSampleUndefinedHook"), nullptr);
    EXPECT_EQ(palFreeLibrary(library), 1);
}

TEST_F(SamplePlugin, palLoadLibrary_KeepsSymbolsLocal) {
    void* library = palLoadLibrary(path_.c_str());
    ASSERT_NE(library, nullptr) << dlerror();
    // RTLD_DEFAULT searches the global scope, where a library loaded with local symbols does not
    // appear. The check must come before the release, since an unloaded library would give null as
    // well.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "zarnSamplePluginAnswer"), nullptr);
    EXPECT_EQ(palFreeLibrary(library), 1);
}

TEST_F(SamplePlugin, palFreeLibrary_UnloadsTheLastReference) {
    void* library = palLoadLibrary(path_.c_str());
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_EQ(palFreeLibrary(library), 1);
    // RTLD_NOLOAD returns a handle only if the library is still in memory, so null means it is
    // gone. Any handle that another test left open would keep it loaded and make this fail.
    EXPECT_EQ(dlopen(path_.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

}  // namespace
