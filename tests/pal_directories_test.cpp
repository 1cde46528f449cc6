// Directory services: listings through a handle, directory creation, the
// library's file-tree walk and the filtered walk with its nesting.
//
// The platform's <ftw.h> is included on purpose: the public header must stand
// beside it. Type codes and flags are the library's PAL_FTW_* numbers.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_faults.h"
#include "forked_child.h"
#include "pal.h"
#include "private_mounts.h"
#include "test_support.h"

namespace {

using zarn::test::TempDir;
using zarn::test::writeFile;

// Runs directory listing, creation, nftw and palDirWalk over small temporary trees and compares
// the reports with expected sets. The nftw walks mostly go through runNftw, which aims shared
// globals at one run's record, so such runs must not overlap. Walks needing another user or a
// private mount happen in a forked child, which sends its visits back as text for the parent to
// judge. palDirWalk carries a context value to its callback, which keeps nested and parallel walks
// apart. The sizes asserted here must agree because recordVisit reads a PalFtw through a struct
// FTW pointer.
static_assert(sizeof(PalFtw) == sizeof(struct FTW));

// Sends standard output to a file between construction and finish().
class StdoutCapture {
public:
    StdoutCapture() {
        // Flushes what earlier code left in the stdio buffer, which would otherwise be written
        // into the capture file.
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() { finish(); }

    std::string finish() {
        // A saved_ of -1 marks a finished capture, so the destructor does nothing after an
        // explicit call and a second call returns the same text.
        if (saved_ < 0) return text_;
        // Must come before descriptor 1 is restored, as text still held by stdio would otherwise
        // reach the real output and be missing from the result.
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        // The writes through descriptor 1 moved the file offset that file_ shares with it, so
        // reading has to start again from the beginning.
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
        fclose(file_);
        return text_;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// Restores the working directory a test changed.
class CwdGuard {
public:
    CwdGuard() { EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    // Also runs when an ASSERT leaves the test early, so a failed test does not hand its working
    // directory on to the next one.
    ~CwdGuard() { EXPECT_EQ(chdir(saved_), 0); }

private:
    char saved_[PATH_MAX];
};

std::string currentDirectory() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded
// and the test goes on without the directory.
void makeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
void makeLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// Every test checks that it left no descriptor open.
class DirTest : public ::testing::Test {
private:
    zarn::test::DescriptorLeakCheck leaks_;
};

// ---- Listing and creation --------------------------------------------------

std::vector<std::string> listNames(PalDirHandle* dir, const PalDirEntry** firstRecord) {
    std::vector<std::string> names;
    while (const PalDirEntry* e = palDirRead(dir)) {
        // The caller passes a pointer set to null; the first record read is stored there and later
        // reads must return the same address.
        if (*firstRecord == nullptr) *firstRecord = e;
        EXPECT_EQ(e, *firstRecord) << "every read returns the same record";
        EXPECT_EQ(e->reserved, 0u);
        // The name is copied because the next read reuses the record.
        names.emplace_back(e->name);
    }
    return names;
}

using DirListing = DirTest;

TEST_F(DirListing, palDirOpen_RefusesWhatIsNotADirectory) {
    TempDir tmp;
    writeFile(tmp.file("plain"), "x");
    EXPECT_EQ(palDirOpen(nullptr), nullptr);
    EXPECT_EQ(palDirOpen(""), nullptr);
    EXPECT_EQ(palDirOpen(tmp.file("plain").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(palDirOpen(tmp.file("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DirListing, palDirRead_EmptyDirectoryGivesDotsThenNull) {
    TempDir tmp;
    PalDirHandle* dir = palDirOpen(tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    const PalDirEntry* record = nullptr;
    std::vector<std::string> names = listNames(dir, &record);
    // Directory order is up to the file system, so the names are compared without order; a
    // multiset still shows a name listed twice.
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
              (std::multiset<std::string>{".", ".."}));
    EXPECT_EQ(palDirRead(dir), nullptr) << "the end stays the end";
    EXPECT_EQ(palDirClose(dir), 1);
}

TEST_F(DirListing, palDirRead_ListsEveryKindOfEntry) {
    TempDir tmp;
    writeFile(tmp.file("file"), "x");
    makeDir(tmp.file("sub"));
    makeLink("nowhere", tmp.file("dangling"));
    // 255 bytes is the usual Linux limit for one name, so a name cut short by the record would
    // show here.
    std::string longName(255, 'n');
    writeFile(tmp.file(longName), "");
    PalDirHandle* dir = palDirOpen(tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    const PalDirEntry* record = nullptr;
    std::vector<std::string> names = listNames(dir, &record);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
              (std::multiset<std::string>{".", "..", "file", "sub", "dangling", longName}));
    EXPECT_EQ(palDirClose(dir), 1);
}

TEST_F(DirListing, palDirReadAndClose_NullHandle) {
    EXPECT_EQ(palDirRead(nullptr), nullptr);
    // Closing reports 1 for success, unlike palDirCreate, where success is 0; a null handle
    // therefore gives 0.
    EXPECT_EQ(palDirClose(nullptr), 0);
}

TEST_F(DirListing, palDirOpen_AllocationFailureClosesTheStream) {
    TempDir tmp;
    zarn::test::AllocationFailureGuard guard;
    bool opened = false;
    uint32_t allocations = zarn::test::sweepAllocationFailures(
        [&] {
            zarn::test::DescriptorLeakCheck leaks;
            PalDirHandle* dir = palDirOpen(tmp.path().c_str());
            opened = dir != nullptr;
            if (opened) {
                EXPECT_EQ(palDirClose(dir), 1);
            }
        },
        [&](uint32_t) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(errno, ENOMEM);
        });
    EXPECT_EQ(allocations, 1u);
    EXPECT_TRUE(opened);
}

// The handle goes through the library's file operations: an open that
// fails gives null with its errno, a read that fails ends the listing, and
// a close that fails still frees the handle and its descriptor.
TEST_F(DirListing, palDirListing_EachFailedCallEndsItAndLeavesNoDescriptor) {
    TempDir tmp;
    writeFile(tmp.file("file"), "x");
    makeDir(tmp.file("sub"));
    const std::multiset<std::string> every{".", "..", "file", "sub"};
    struct Listing {
        bool opened = false;
        int openErrno = 0;
        std::multiset<std::string> names;
        int32_t closed = 0;
    } listing;
    using zarn::test::FileCall;
    std::vector<uint32_t> calls = zarn::test::sweepFileCallFailures(
        [&] {
            listing = Listing{};
            errno = 0;
            PalDirHandle* dir = palDirOpen(tmp.path().c_str());
            listing.openErrno = errno;
            if (dir == nullptr) return;
            listing.opened = true;
            const PalDirEntry* record = nullptr;
            for (const std::string& name : listNames(dir, &record)) listing.names.insert(name);
            listing.closed = palDirClose(dir);
        },
        [&](FileCall call, uint32_t nth, bool fired) {
            SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth));
            if (fired && call == FileCall::Opendir) {
                EXPECT_FALSE(listing.opened);
                EXPECT_EQ(listing.openErrno, EIO);
                return;
            }
            ASSERT_TRUE(listing.opened);
            EXPECT_EQ(listing.closed, 1);
            if (fired && call == FileCall::Readdir) {
                EXPECT_EQ(listing.names.size(), nth - 1) << "the listing ends at the failed read";
            } else {
                EXPECT_EQ(listing.names, every);
            }
        });
    EXPECT_EQ(calls[static_cast<size_t>(FileCall::Opendir)], 1u);
    EXPECT_EQ(calls[static_cast<size_t>(FileCall::Readdir)], every.size() + 1) << "each name and the end";
    EXPECT_EQ(calls[static_cast<size_t>(FileCall::Closedir)], 1u);
}

TEST_F(DirListing, palDirCreate_AppliesTheCreationMask) {
    TempDir tmp;
    for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
        // The mask is written in decimal, so 022, 027 and 0 give the separate names made18, made23
        // and made0.
        std::string path = tmp.file("made" + std::to_string(mask));
        mode_t old = umask(mask);
        int32_t rc = palDirCreate(path.c_str());
        // The mask belongs to the whole process, so it is restored before an assertion can leave
        // the test.
        umask(old);
        ASSERT_EQ(rc, 0) << path;
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Mask 022 gives mode 0755, 027 gives 0750 and 0 gives 0777; the library is thus expected
        // to ask for 0777 and leave the rest to the mask.
        EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
    }
}

TEST_F(DirListing, palDirCreate_Failures) {
    TempDir tmp;
    // A null path has a status of its own, while failures of the system call come back as -1 with
    // errno set.
    EXPECT_EQ(palDirCreate(nullptr), STATUS_NULL_PATH);
    errno = 0;
    EXPECT_EQ(palDirCreate(tmp.path().c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(palDirCreate(tmp.file("no/parent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Only the last component may be created, so the missing parent must still be missing.
    EXPECT_FALSE(zarn::test::fileExists(tmp.file("no")));
}

// ---- nftw ------------------------------------------------------------------

struct Visit {
    std::string path;
    int type;
    int base;
    int level;
    // The value of errno when the callback was entered, which shows what the walk had set before
    // its first report.
    int errnoAtCall;
};

struct NftwRun {
    int result = 0;
    int errnoAfter = 0;
    std::vector<Visit> visits;
    std::string output;
};

// nftw's callback has no context of its own.
std::vector<Visit>* gVisits = nullptr;
size_t gStopAt = 0;  // 1-based visit that returns gStopWith; 0 never stops
int gStopWith = 0;
// runNftw clears this after its walk, so a test that runs several walks has to set it again before
// each.
std::function<void(const Visit&)> gOnVisit;

int recordVisit(const char* path, const struct stat*, int type, struct FTW* ftw) {
    // The callback has the platform's signature, but base and level are read by the layout of the
    // library's own type.
    const auto* rec = reinterpret_cast<const PalFtw*>(ftw);
    // errno is taken here because storing the visit or running the hook may change it.
    Visit v{path, type, rec->base, rec->level, errno};
    gVisits->push_back(v);
    if (gOnVisit) gOnVisit(v);
    // The visit is already stored, so a gStopAt of 3 stops on the third entry. The size is at
    // least 1 here, which is why 0 never stops the walk.
    return gVisits->size() == gStopAt ? gStopWith : 0;
}

NftwRun runNftw(const std::string& path, int flags, int fdLimit = 16, size_t stopAt = 0, int stopWith = 0) {
    // Sets up the globals, walks with standard output captured and returns all that was observed.
    // A hook must not call this function again, since the inner run would take over the globals
    // and clear them.
    NftwRun run;
    gVisits = &run.visits;
    gStopAt = stopAt;
    gStopWith = stopWith;
    StdoutCapture capture;
    // Cleared after the capture is set up, so that errno values seen by the callback do not come
    // from redirecting the output.
    errno = 0;
    run.result = nftw(path.c_str(), recordVisit, fdLimit, flags);
    // Read before finish(), whose own calls may change errno.
    run.errnoAfter = errno;
    run.output = capture.finish();
    // The list lives in this call's run object, so the pointer must not outlast the call.
    gVisits = nullptr;
    gOnVisit = nullptr;
    return run;
}

// root/
//   file  pipe  linkToFile -> file  linkToDir -> sub  dangling -> missing
//   sub/ inner  deeper/ leaf
struct SampleTree {
    // Must stay declared before root, whose initialiser uses it; members are initialised in order
    // of declaration.
    TempDir tmp;
    std::string root = tmp.path();
    SampleTree() {
        // With the root this makes ten entries, three of them directories. The counts of 10 and 3
        // in the tests below, and the sums built on them, depend on this list.
        writeFile(root + "/file", "f");
        EXPECT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
        makeDir(root + "/sub");
        writeFile(root + "/sub/inner", "i");
        makeDir(root + "/sub/deeper");
        writeFile(root + "/sub/deeper/leaf", "l");
        makeLink("file", root + "/linkToFile");
        makeLink("sub", root + "/linkToDir");
        makeLink("missing", root + "/dangling");
    }
    // Path relative to the root, "" for the root itself.
    std::string rel(const std::string& path, const std::string& given) const {
        // The given root must be a prefix without a trailing slash; the added 1 skips the
        // separator. With "/t", the path "/t/sub/inner" becomes "sub/inner".
        return path == given ? "" : path.substr(given.size() + 1);
    }
};

using Nftw = DirTest;

TEST_F(Nftw, nftw_ReportsTypeLevelAndBaseOfEveryEntry) {
    SampleTree tree;
    const std::map<std::string, std::pair<int, int>> expected{
        {"", {PAL_FTW_D, 0}},
        {"file", {PAL_FTW_F, 1}},
        {"pipe", {PAL_FTW_F, 1}},
        {"sub", {PAL_FTW_D, 1}},
        {"sub/inner", {PAL_FTW_F, 2}},
        {"sub/deeper", {PAL_FTW_D, 2}},
        {"sub/deeper/leaf", {PAL_FTW_F, 3}},
        // Links below the root are reported, never followed.
        {"linkToFile", {PAL_FTW_SL, 1}},
        {"linkToDir", {PAL_FTW_SL, 1}},
        {"dangling", {PAL_FTW_SL, 1}},
    };
    // The expected map is the same with and without PAL_FTW_PHYS, so leaving the flag out must not
    // make the walk follow links below the root.
    for (int flags : {0, PAL_FTW_PHYS}) {
        SCOPED_TRACE(flags);
        NftwRun run = runNftw(tree.root, flags);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.output, "\n error = 0 \n");
        std::map<std::string, std::pair<int, int>> seen;
        for (const Visit& v : run.visits) {
            std::string rel = tree.rel(v.path, tree.root);
            // emplace reports false for a key already present, which exposes an entry visited
            // twice.
            EXPECT_TRUE(seen.emplace(rel, std::make_pair(v.type, v.level)).second) << "twice: " << v.path;
            if (!rel.empty()) {
                // Without a slash rfind gives npos, and adding 1 wraps it to 0, so "file" is taken
                // whole while "sub/inner" yields "inner".
                std::string name = rel.substr(rel.rfind('/') + 1);
                EXPECT_EQ(v.path.substr(v.base), name) << v.path;
            }
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(Nftw, nftw_FollowsARootThatIsALink) {
    SampleTree tree;
    TempDir other;
    makeLink(tree.root, other.file("toDir"));
    makeLink(tree.root + "/file", other.file("toFile"));
    makeLink(tree.root + "/missing", other.file("toNothing"));

    // PAL_FTW_PHYS does not apply to the root: the link is resolved and its target walked.
    NftwRun dirRun = runNftw(other.file("toDir"), PAL_FTW_PHYS);
    ASSERT_FALSE(dirRun.visits.empty());
    EXPECT_EQ(dirRun.visits[0].type, PAL_FTW_D);
    EXPECT_EQ(dirRun.visits.size(), 10u) << "the linked directory's entries are walked";

    NftwRun fileRun = runNftw(other.file("toFile"), PAL_FTW_PHYS);
    ASSERT_EQ(fileRun.visits.size(), 1u);
    EXPECT_EQ(fileRun.visits[0].type, PAL_FTW_F);

    NftwRun danglingRun = runNftw(other.file("toNothing"), PAL_FTW_PHYS);
    ASSERT_EQ(danglingRun.visits.size(), 1u);
    // The dangling type is for a root that leads nowhere; a dangling link below the root is
    // expected as PAL_FTW_SL, like other links.
    EXPECT_EQ(danglingRun.visits[0].type, PAL_FTW_SLN);
    EXPECT_EQ(danglingRun.result, 0);
}

TEST_F(Nftw, nftw_ReportsDirectoriesOnceBeforeOrAfterTheirContents) {
    SampleTree tree;
    for (bool depth : {false, true}) {
        SCOPED_TRACE(depth);
        NftwRun run = runNftw(tree.root, depth ? PAL_FTW_DEPTH | PAL_FTW_PHYS : PAL_FTW_PHYS);
        EXPECT_EQ(run.result, 0);
        int directories = 0;
        for (size_t i = 0; i < run.visits.size(); ++i) {
            const Visit& dir = run.visits[i];
            if (dir.type != PAL_FTW_D && dir.type != PAL_FTW_DP) continue;
            ++directories;
            EXPECT_EQ(dir.type, depth ? PAL_FTW_DP : PAL_FTW_D) << dir.path;
            for (size_t j = 0; j < run.visits.size(); ++j) {
                // Searching backwards from position 0 tests for a prefix. The added slash leaves
                // out the directory itself and siblings whose names merely start the same way.
                if (run.visits[j].path.rfind(dir.path + "/", 0) != 0) continue;
                // For an entry j inside directory i, coming earlier is right exactly when the
                // contents are reported first.
                EXPECT_EQ(j < i, depth) << run.visits[j].path << " against " << dir.path;
            }
        }
        EXPECT_EQ(directories, 3);
        EXPECT_EQ(run.visits.size(), 10u);
    }
}

TEST_F(Nftw, nftw_CallbackResultStopsTheWalk) {
    SampleTree tree;
    // Stops at the third visit with 7; the walk must return that value unchanged and visit nothing
    // more.
    NftwRun run = runNftw(tree.root, PAL_FTW_PHYS, 16, 3, 7);
    EXPECT_EQ(run.result, 7);
    EXPECT_EQ(run.visits.size(), 3u);
    EXPECT_EQ(run.output, "\n error = 7 \n");

    // A negative result is passed through as well, not turned into the -1 that an empty path
    // gives.
    NftwRun negative = runNftw(tree.root, PAL_FTW_PHYS, 16, 1, -5);
    EXPECT_EQ(negative.result, -5);
    EXPECT_EQ(negative.visits.size(), 1u);
    EXPECT_EQ(negative.output, "\n error = -5 \n");
}

TEST_F(Nftw, nftw_RootWithTrailingSlashes) {
    SampleTree tree;
    NftwRun plain = runNftw(tree.root, PAL_FTW_PHYS);
    std::set<std::string> expected;
    // The walk without a trailing slash supplies the relative names that the other spellings must
    // reproduce.
    for (const Visit& v : plain.visits) expected.insert(tree.rel(v.path, tree.root));

    for (const std::string slashes : {"/", "//"}) {
        SCOPED_TRACE(slashes);
        const std::string given = tree.root + slashes;
        NftwRun run = runNftw(given, PAL_FTW_PHYS);
        EXPECT_EQ(run.result, 0);
        std::set<std::string> seen;
        for (const Visit& v : run.visits) {
            // Reported paths keep the root as it was spelled, extra slashes included.
            ASSERT_EQ(v.path.rfind(given, 0), 0u) << v.path;
            if (v.path == given) {
                EXPECT_EQ(v.level, 0);
                seen.insert("");
                continue;
            }
            // The given root already ends in its slashes, so no separator is skipped here, unlike
            // in rel().
            std::string rel = v.path.substr(given.size());
            seen.insert(rel);
            std::string name = rel.substr(rel.rfind('/') + 1);
            EXPECT_FALSE(name.empty()) << v.path;
            EXPECT_EQ(v.path.substr(v.base), name) << v.path;
        }
        EXPECT_EQ(seen, expected);
    }
    // One trailing slash joins the children with a single separator.
    NftwRun one = runNftw(tree.root + "/", PAL_FTW_PHYS);
    for (const Visit& v : one.visits) EXPECT_EQ(v.path.find("//"), std::string::npos) << v.path;
}

TEST_F(Nftw, nftw_DescriptorCountOutOfRangeOnlySetsEinval) {
    SampleTree tree;
    // Counts from 1 to 256 are accepted. Outside that range the walk still runs in full and
    // returns 0, and the only trace is EINVAL, already set when the first callback runs.
    const std::pair<int, int> cases[] = {{0, EINVAL}, {-1, EINVAL}, {257, EINVAL}, {1024, EINVAL}, {1, 0}, {256, 0}};
    for (auto [fdLimit, expectedErrno] : cases) {
        SCOPED_TRACE(fdLimit);
        NftwRun run = runNftw(tree.root, PAL_FTW_PHYS, fdLimit);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.visits.size(), 10u) << "the walk is complete";
        ASSERT_FALSE(run.visits.empty());
        EXPECT_EQ(run.visits[0].errnoAtCall, expectedErrno);
        EXPECT_EQ(run.output, "\n error = 0 \n");
    }
}

TEST_F(Nftw, nftw_EmptyPathFailsWithoutPrinting) {
    NftwRun run = runNftw("", PAL_FTW_PHYS);
    EXPECT_EQ(run.result, -1);
    // An empty path is an error of the call itself, with no visit and no printed line, whereas a
    // missing root is reported to the callback and the walk returns 0.
    EXPECT_EQ(run.errnoAfter, ENOENT);
    EXPECT_TRUE(run.visits.empty());
    EXPECT_EQ(run.output, "");
}

TEST_F(Nftw, nftw_NullRootIsRefused) {
    CwdGuard cwd;
    const std::string before = currentDirectory();
    // Through a pointer of the library's own type: the platform's <ftw.h>
    // declares the root non-null, and a direct call would be refused by the
    // compiler and by the undefined-behaviour checks.
    int (*volatile walk)(const char*, PalNftwFunc, int, int) = nftw;
    // The last set includes PAL_FTW_CHDIR, so the check of the working directory below covers a
    // walk that would otherwise be allowed to change it.
    for (int flags : {0, PAL_FTW_PHYS | PAL_FTW_DEPTH, PAL_FTW_CHDIR | PAL_FTW_MOUNT}) {
        SCOPED_TRACE(flags);
        std::vector<Visit> visits;
        gVisits = &visits;
        StdoutCapture capture;
        errno = 0;
        EXPECT_EQ(walk(nullptr, recordVisit, 16, flags), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(capture.finish(), "");
        EXPECT_TRUE(visits.empty());
        EXPECT_EQ(currentDirectory(), before);
        gVisits = nullptr;
    }
}

TEST_F(Nftw, nftw_MissingRootIsReportedWithoutStat) {
    TempDir tmp;
    NftwRun run = runNftw(tmp.file("missing"), PAL_FTW_PHYS);
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.visits.size(), 1u);
    // The failed lookup becomes a visit: the callback gets the type for an entry without stat data
    // and can read ENOENT from errno. The result stays 0 because the callback returned 0.
    EXPECT_EQ(run.visits[0].type, PAL_FTW_NS);
    EXPECT_EQ(run.visits[0].level, 0);
    EXPECT_EQ(run.visits[0].errnoAtCall, ENOENT);
    EXPECT_EQ(run.output, "\n error = 0 \n");
}

struct WalkRecorderForUnreadable {
    std::vector<std::string> paths;
};

void recordUnreadable(uintptr_t context, int32_t, const char* path) {
    // The context is the recorder's address passed as an integer, so the recorder has to live
    // until the walk returns.
    reinterpret_cast<WalkRecorderForUnreadable*>(context)->paths.push_back(path);
}

// In the child: why the walk cannot run unprivileged, or "" once it can.
std::string walkUnprivileged(const std::string& root, const std::string& unreadable) {
    std::string why = zarn::test::becomeUnprivileged();
    if (!why.empty()) return why;
    // The directories above the tree may bar the new user, in which case the walk would fail for a
    // reason the test is not about.
    if (access(root.c_str(), R_OK | X_OK) != 0) return "user 65534 cannot reach " + root;
    // If a directory of mode 0 can still be opened, the walk would never meet an unreadable one,
    // so the test is skipped.
    if (DIR* d = opendir(unreadable.c_str())) {
        closedir(d);
        return "user 65534 still reads a directory of mode 0";
    }
    return "";
}

// "type,level,path;" for every visit.
std::string describeVisits(const std::vector<Visit>& visits) {
    std::string out;
    // Only type, level and path are sent; base and errno do not cross to the parent.
    for (const Visit& v : visits) out += std::to_string(v.type) + "," + std::to_string(v.level) + "," + v.path + ";";
    return out;
}

std::vector<Visit> parseVisits(const std::string& text) {
    std::vector<Visit> visits;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        // An item without its closing semicolon is incomplete and is dropped.
        if (end == std::string::npos) break;
        std::string item = text.substr(at, end - at);
        // Only the first two commas separate fields, so a path may contain commas but not a
        // semicolon. In "5,2,/t/x" they are at 1 and 3, giving type 5, level 2 and path "/t/x".
        size_t first = item.find(',');
        size_t second = item.find(',', first + 1);
        visits.push_back({item.substr(second + 1), std::stoi(item.substr(0, first)),
                          0, std::stoi(item.substr(first + 1, second - first - 1)), 0});
        at = end + 1;
    }
    return visits;
}

// In a child: one walk of root for each set of flags, as report lines that
// walksIn reads back in the parent.
template <size_t N>
std::string reportWalks(const std::string& root, const int (&flagSets)[N]) {
    std::string out;
    // The numeric value of the flags is part of both keys, which keeps several walks apart in one
    // report.
    for (int flags : flagSets) {
        NftwRun run = runNftw(root, flags);
        out += "result" + std::to_string(flags) + "=" + std::to_string(run.result) + "\n";
        out += "visits" + std::to_string(flags) + "=" + describeVisits(run.visits) + "\n";
    }
    return out;
}

// The walk with these flags in a child's report: its result and visits.
std::pair<std::string, std::vector<Visit>> walksIn(zarn::test::Report& report, int flags) {
    return {report["result" + std::to_string(flags)], parseVisits(report["visits" + std::to_string(flags)])};
}

TEST_F(Nftw, nftw_UnreadableDirectoryIsReportedOnce) {
    SampleTree tree;
    const std::string unreadable = tree.root + "/sub/deeper";
    writeFile(unreadable + "/hidden", "");
    // The superuser reads a directory whatever its mode, so in that case the tree is prepared for
    // another user and the child gives up its privileges before walking.
    if (geteuid() == 0) {
        std::string why = zarn::test::handTreeToUnprivileged(tree.root);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // Done after the last file is written and the tree handed over, since mode 0 also bars an
    // ordinary owner from adding entries.
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    const int flagSets[] = {PAL_FTW_PHYS, PAL_FTW_PHYS | PAL_FTW_DEPTH};

    zarn::test::Report report;
    {
        zarn::test::ForkedChild child([] {}, [&] {
            std::string why = walkUnprivileged(tree.root, unreadable);
            if (!why.empty()) return "skip=" + why + "\n";
            std::string out = reportWalks(tree.root, flagSets);
            WalkRecorderForUnreadable rec;
            // Keeps the line that the walk prints away from the child's own standard output.
            StdoutCapture capture;
            int32_t count = palDirWalk(tree.root.c_str(), nullptr, 0, recordUnreadable, reinterpret_cast<uintptr_t>(&rec));
            capture.finish();
            out += "walkCount=" + std::to_string(count) + "\nwalkPaths=";
            for (const std::string& p : rec.paths) out += p + ";";
            return out + "\n";
        });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait(&report, 20000)) << "the walking child failed or hung";
    }
    // The child can only send its reason back as text; the skip itself has to be declared in the
    // parent.
    if (report.count("skip") != 0) GTEST_SKIP() << report["skip"];

    for (int flags : flagSets) {
        SCOPED_TRACE(flags);
        auto [result, visits] = walksIn(report, flags);
        EXPECT_EQ(result, "0");
        // Ten entries less sub/deeper/leaf; the added hidden file lies in the same closed
        // directory and is not seen either.
        EXPECT_EQ(visits.size(), 9u) << "every entry outside the unreadable directory is walked";
        int reported = 0;
        for (const Visit& v : visits) {
            EXPECT_EQ(v.path.find("deeper/"), std::string::npos) << "contents of an unreadable directory";
            if (v.path == unreadable) {
                ++reported;
                // Expected with PAL_FTW_DEPTH too: a directory that could not be read is not
                // reported as one whose contents came first.
                EXPECT_EQ(v.type, PAL_FTW_DNR);
                EXPECT_EQ(v.level, 2);
            }
        }
        EXPECT_EQ(reported, 1);
    }
    EXPECT_EQ(report["walkCount"], "2") << "the root and sub; the unreadable directory never counts";
    EXPECT_EQ(report["walkPaths"], tree.root + ";" + tree.root + "/sub;");
}

// A file system mounted inside the tree, in a mount namespace of a child's
// own, so that nothing outside the child sees it.
TEST_F(Nftw, nftw_StaysOnTheRootsFileSystemWhenAsked) {
    SampleTree tree;
    const std::string mountPoint = tree.root + "/mounted";
    makeDir(mountPoint);
    const int flagSets[] = {PAL_FTW_PHYS, PAL_FTW_PHYS | PAL_FTW_MOUNT, PAL_FTW_PHYS | PAL_FTW_MOUNT | PAL_FTW_DEPTH};

    zarn::test::Report report;
    {
        zarn::test::ForkedChild child([] {}, [&] {
            std::string why = zarn::test::enterPrivateMountNamespace();
            if (!why.empty()) return "skip=" + why + "\n";
            // The mount comes before the file is written, so onMount lies on the new file system
            // and not in the directory underneath.
            if (mount("zarn-test", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
                return std::string("skip=cannot mount a file system in a namespace of its own: ") + strerror(errno) + "\n";
            }
            writeFile(mountPoint + "/onMount", "m");
            std::string out = reportWalks(tree.root, flagSets);
            return out;
        });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait(&report, 20000)) << "the walking child failed or hung";
    }
    if (report.count("skip") != 0) GTEST_SKIP() << report["skip"];

    for (int flags : flagSets) {
        SCOPED_TRACE(flags);
        const bool stays = (flags & PAL_FTW_MOUNT) != 0;
        auto [result, visits] = walksIn(report, flags);
        EXPECT_EQ(result, "0");
        // The ten entries and the mount point make 11; onMount is the twelfth when the walk may
        // cross over.
        EXPECT_EQ(visits.size(), stays ? 11u : 12u);
        std::map<std::string, int> types;
        for (const Visit& v : visits) types[v.path] = v.type;
        ASSERT_EQ(types.count(mountPoint), 1u) << "the mount point itself is reported";
        EXPECT_EQ(types[mountPoint], (flags & PAL_FTW_DEPTH) != 0 ? PAL_FTW_DP : PAL_FTW_D);
        EXPECT_EQ(types.count(mountPoint + "/onMount"), stays ? 0u : 1u);
        // Staying on one file system must leave out only what lies below the mount point, not the
        // rest of the tree.
        EXPECT_EQ(types.count(tree.root + "/sub/deeper/leaf"), 1u);
    }
}

// A tree deeper than the walk keeps directories open for: every entry is
// reported with its level and base, the working directory follows the walk
// when asked to, and the walk holds a bounded number of descriptors.
TEST_F(Nftw, nftw_DeepTreeIsWalkedWithFewDescriptors) {
    constexpr int kDepth = 40;
    TempDir tmp;
    std::string path = tmp.path();
    // Holds the root and, for each of 40 levels, a directory and a file: 81 paths.
    std::vector<std::string> expected{path};
    for (int i = 1; i <= kDepth; ++i) {
        path += "/d" + std::to_string(i);
        makeDir(path);
        expected.push_back(path);
        writeFile(path + "/f", "");
        expected.push_back(path + "/f");
    }
    char realRoot[PATH_MAX];
    // getcwd gives a path without links, while the temporary path may contain some, so directories
    // are compared with the resolved root.
    ASSERT_NE(realpath(tmp.path().c_str(), realRoot), nullptr);
    const int fdsBefore = zarn::test::countOpenFds();
    for (int flags : {PAL_FTW_PHYS, PAL_FTW_PHYS | PAL_FTW_DEPTH, PAL_FTW_PHYS | PAL_FTW_CHDIR}) {
        SCOPED_TRACE(flags);
        CwdGuard cwd;
        int mostFds = 0;
        bool cwdFollows = true;
        // Set inside the loop because runNftw clears the hook after each walk.
        gOnVisit = [&](const Visit& v) {
            mostFds = std::max(mostFds, zarn::test::countOpenFds());
            if ((flags & PAL_FTW_CHDIR) != 0 && v.path.size() > tmp.path().size() && v.path.substr(v.base) == "f") {
                // Cuts out the directory part below the root. With root "/t" and path "/t/d1/f"
                // base is 6, so 3 characters from position 2 give "/d1".
                const std::string directory = v.path.substr(tmp.path().size(), v.base - 1 - tmp.path().size());
                cwdFollows = cwdFollows && currentDirectory() == realRoot + directory;
            }
        };
        NftwRun run = runNftw(tmp.path(), flags);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.errnoAfter, 0);
        std::set<std::string> seen;
        for (const Visit& v : run.visits) {
            seen.insert(v.path);
            const std::string rel = v.path.substr(tmp.path().size());
            // The level equals the number of slashes below the root: "/d1/f" has two, the root
            // itself none.
            EXPECT_EQ(v.level, static_cast<int>(std::count(rel.begin(), rel.end(), '/'))) << v.path;
            EXPECT_EQ(v.path[v.base - 1], '/') << v.path;
        }
        EXPECT_EQ(seen, std::set<std::string>(expected.begin(), expected.end()));
        // The equal sets show that nothing is missing; the equal counts show that nothing came
        // twice.
        EXPECT_EQ(run.visits.size(), expected.size());
        EXPECT_TRUE(cwdFollows);
        // The margin takes in the two descriptors the capture holds during the walk. One open
        // directory for each of the 40 levels would exceed it.
        EXPECT_LE(mostFds, fdsBefore + 20) << "descriptors held at the deepest level";
    }
}

// The root of another file system that the walk cannot read, when the walk
// stays on its own: reported once, as unreadable, before its contents would
// come, and as a directory after them with FTW_DEPTH, as it is not entered.
TEST_F(Nftw, nftw_UnreadableMountPointIsReportedOnce) {
    SampleTree tree;
    const std::string mountPoint = tree.root + "/mounted";
    makeDir(mountPoint);
    if (geteuid() == 0) {
        std::string why = zarn::test::handTreeToUnprivileged(tree.root);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    const int flagSets[] = {PAL_FTW_PHYS | PAL_FTW_MOUNT, PAL_FTW_PHYS | PAL_FTW_MOUNT | PAL_FTW_DEPTH};
    zarn::test::Report report;
    {
        zarn::test::ForkedChild child([] {}, [&] {
            std::string why = zarn::test::enterPrivateMountNamespace();
            if (!why.empty()) return "skip=" + why + "\n";
            // Mode 0 belongs to the root of the mounted file system, which hides the directory
            // underneath together with its permissions.
            if (mount("zarn-test", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0") != 0) {
                return std::string("skip=cannot mount a file system in a namespace of its own: ") + strerror(errno) + "\n";
            }
            // Privileges are given up only after mounting, which needs them.
            why = walkUnprivileged(tree.root, mountPoint);
            if (!why.empty()) return "skip=" + why + "\n";
            return reportWalks(tree.root, flagSets);
        });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait(&report, 20000)) << "the walking child failed or hung";
    }
    if (report.count("skip") != 0) GTEST_SKIP() << report["skip"];
    for (int flags : flagSets) {
        SCOPED_TRACE(flags);
        auto [result, visits] = walksIn(report, flags);
        EXPECT_EQ(result, "0");
        std::vector<int> types;
        for (const Visit& v : visits) {
            if (v.path == mountPoint) types.push_back(v.type);
        }
        // The braces make a vector with this one value, so the comparison also fails if the mount
        // point was reported twice.
        EXPECT_EQ(types, std::vector<int>{(flags & PAL_FTW_DEPTH) != 0 ? PAL_FTW_DP : PAL_FTW_DNR});
        // The ten entries of the sample tree and the mount point itself.
        EXPECT_EQ(visits.size(), 11u);
    }
}

TEST_F(Nftw, nftw_ChangesTheWorkingDirectoryOnlyWhenAsked) {
    SampleTree tree;
    char realRoot[PATH_MAX];
    ASSERT_NE(realpath(tree.root.c_str(), realRoot), nullptr);
    const std::string before = currentDirectory();
    for (bool chdirFlag : {false, true}) {
        SCOPED_TRACE(chdirFlag);
        std::string cwdAtInner;
        gOnVisit = [&](const Visit& v) {
            EXPECT_EQ(v.path.rfind(tree.root, 0), 0u) << "paths stay whole";
            // sub/inner lies one directory down, so the two cases differ: the resolved sub with
            // the flag, the unchanged starting directory without it.
            if (v.path == tree.root + "/sub/inner") cwdAtInner = currentDirectory();
        };
        NftwRun run = runNftw(tree.root, PAL_FTW_PHYS | (chdirFlag ? PAL_FTW_CHDIR : 0));
        EXPECT_EQ(run.result, 0);
        int directories = 0;
        for (const Visit& v : run.visits) directories += v.type == PAL_FTW_D ? 1 : 0;
        EXPECT_EQ(directories, 3);
        EXPECT_EQ(run.visits.size(), 10u);
        EXPECT_EQ(cwdAtInner, chdirFlag ? std::string(realRoot) + "/sub" : before);
        // Even a walk that changes directory must return to where it began.
        EXPECT_EQ(currentDirectory(), before);
    }
}

// Every call of the walk goes through the library's table of file
// operations: failed one at a time, each is reported as the entry it
// concerns (or ends the walk with -1 and its errno), the walk comes back to
// the directory it began in whenever it can, and no descriptor is left open.
TEST_F(Nftw, nftw_EachFailedCallIsReportedAndLeavesNoDescriptor) {
    SampleTree tree;
    const std::string before = currentDirectory();
    NftwRun run;
    std::vector<uint32_t> calls = zarn::test::sweepFileCallFailures(
        [&] { run = runNftw(tree.root, PAL_FTW_PHYS | PAL_FTW_CHDIR); },
        [&](zarn::test::FileCall call, uint32_t nth, bool fired) {
            SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth));
            if (!fired || run.result == 0) {
                EXPECT_EQ(run.result, 0);
                EXPECT_EQ(run.errnoAfter, 0);
                if (!fired) {
                    EXPECT_EQ(run.visits.size(), 10u);
                }
                EXPECT_EQ(currentDirectory(), before);
                return;
            }
            // Only a way back that failed ends the walk, with that errno.
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(run.errnoAfter, EIO);
            EXPECT_EQ(call, zarn::test::FileCall::Fchdir);
            ASSERT_EQ(chdir(before.c_str()), 0);
        });
    using zarn::test::FileCall;
    for (FileCall call : {FileCall::Openat, FileCall::Getdents, FileCall::FstatAt, FileCall::Fstat,
                           FileCall::Fchdir, FileCall::Close}) {
        EXPECT_GT(calls[static_cast<size_t>(call)], 0u) << static_cast<int>(call);
    }
}

// ---- palDirWalk ------------------------------------------------------------

struct WalkCall {
    int32_t ordinal;
    std::string path;
    // Lets whole lists of calls be compared, so a wrong order, ordinal or path fails in one check.
    bool operator==(const WalkCall&) const = default;
};

struct WalkRecorder {
    std::vector<WalkCall> calls;
    std::function<void(int32_t ordinal)> onCall;
};

void recordWalk(uintptr_t context, int32_t ordinal, const char* path) {
    auto* rec = reinterpret_cast<WalkRecorder*>(context);
    rec->calls.push_back({ordinal, path});
    // Called after the entry is stored, so a nested walk started here finds the outer recorder up
    // to date.
    if (rec->onCall) rec->onCall(ordinal);
}

// The recorder must stay in place until the walk returns, because recordWalk turns this number
// back into a pointer.
uintptr_t contextOf(WalkRecorder& rec) { return reinterpret_cast<uintptr_t>(&rec); }

// root/
//   a.txt  B.TXT  c.log  link.txt -> a.txt  linkdir -> one
//   one/ d.txt
//   two/ e.log
struct FilterTree {
    // Declared before root for the same reason as in SampleTree: root is initialised from it.
    TempDir tmp;
    std::string root = tmp.path();
    FilterTree() {
        writeFile(root + "/a.txt", "");
        writeFile(root + "/B.TXT", "");
        writeFile(root + "/c.log", "");
        makeDir(root + "/one");
        writeFile(root + "/one/d.txt", "");
        makeDir(root + "/two");
        writeFile(root + "/two/e.log", "");
        makeLink("a.txt", root + "/link.txt");
        makeLink("one", root + "/linkdir");
    }
    std::string at(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    // The order in which the walk meets the entries.
    std::vector<std::string> walkOrder() const {
        // The order of entries is up to the file system, so it is taken from a plain walk of the
        // same tree, which must not change in between.
        NftwRun run = runNftw(root, PAL_FTW_PHYS);
        std::vector<std::string> order;
        for (const Visit& v : run.visits) order.push_back(v.path);
        return order;
    }
};

using DirWalk = DirTest;

TEST_F(DirWalk, palDirWalk_CountsAndPassesWhatTheFilterSelects) {
    FilterTree tree;
    struct Case {
        const char* filter;
        // Counted entries raise the ordinal, while only passed ones reach the callback. With
        // "/d.txt" the three directories and the file are counted but one call is made, and its
        // ordinal is the file's place among the four.
        std::set<std::string> counted;  // relative to the root, "" the root
        std::set<std::string> passed;
    };
    const std::set<std::string> dirs{"", "one", "two"};
    const Case cases[] = {
        {nullptr, dirs, dirs},
        {"", {"a.txt", "B.TXT", "c.log", "one/d.txt", "two/e.log"}, {"a.txt", "B.TXT", "c.log", "one/d.txt", "two/e.log"}},
        {".txt", {"a.txt", "B.TXT", "one/d.txt"}, {"a.txt", "B.TXT", "one/d.txt"}},
        {".TXT", {"a.txt", "B.TXT", "one/d.txt"}, {"a.txt", "B.TXT", "one/d.txt"}},
        {".LoG", {"c.log", "two/e.log"}, {"c.log", "two/e.log"}},
        {"/one", dirs, {"one"}},
        {"/d.txt", {"", "one", "two", "one/d.txt"}, {"one/d.txt"}},
        {"\\two", dirs, {}},
    };
    const std::vector<std::string> order = tree.walkOrder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter == nullptr ? "(null)" : c.filter);
        std::vector<WalkCall> expected;
        int32_t counter = 0;
        for (const std::string& path : order) {
            std::string rel = path == tree.root ? "" : path.substr(tree.root.size() + 1);
            // Entries outside the counted set, including both links in every case of the table,
            // must not use up an ordinal.
            if (c.counted.count(rel) == 0) continue;
            ++counter;
            if (c.passed.count(rel) != 0) expected.push_back({counter, path});
        }

        WalkRecorder rec;
        StdoutCapture capture;
        int32_t count = palDirWalk(tree.root.c_str(), c.filter, 0xdeadbeef, recordWalk, contextOf(rec));
        // Without a callback the walk must still count, and give the same total although the third
        // argument differs.
        int32_t countWithoutCallback = palDirWalk(tree.root.c_str(), c.filter, 0, nullptr, 0);
        // Each of the two walks prints one line.
        EXPECT_EQ(capture.finish(), "\n error = 0 \n\n error = 0 \n");
        EXPECT_EQ(count, static_cast<int32_t>(c.counted.size()));
        EXPECT_EQ(countWithoutCallback, count);
        EXPECT_EQ(rec.calls, expected);
    }
}

TEST_F(DirWalk, palDirWalk_NullFilterCountsRootFirst) {
    FilterTree tree;
    WalkRecorder rec;
    StdoutCapture capture;
    EXPECT_EQ(palDirWalk(tree.root.c_str(), nullptr, 0, recordWalk, contextOf(rec)), 3);
    capture.finish();
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0], (WalkCall{1, tree.root}));
    // Which subdirectory comes first is not fixed, so only the ordinals of the other two calls are
    // checked.
    EXPECT_EQ(rec.calls[1].ordinal, 2);
    EXPECT_EQ(rec.calls[2].ordinal, 3);
}

TEST_F(DirWalk, palDirWalk_DotRootsAreNotCounted) {
    FilterTree tree;
    // Created after the tree and so destroyed before it: the working directory is restored before
    // the tree's own destructor runs.
    CwdGuard cwd;
    // Both spellings name the tree's root: "." from the root itself and ".." from its subdirectory
    // one.
    const std::pair<const char*, std::string> cases[] = {{".", ""}, {"..", "one"}};
    for (const auto& [root, from] : cases) {
        SCOPED_TRACE(root);
        ASSERT_EQ(chdir(tree.at(from).c_str()), 0);
        std::string prefix = std::string(root) + "/";
        // The cast gives the list a single element type; a bare nullptr beside a string would not
        // compile.
        for (const char* filter : {static_cast<const char*>(nullptr), "/"}) {
            WalkRecorder rec;
            StdoutCapture capture;
            int32_t count = palDirWalk(root, filter, 0, recordWalk, contextOf(rec));
            capture.finish();
            EXPECT_EQ(count, 2) << "the two subdirectories, not the root";
            std::set<std::string> paths;
            for (const WalkCall& c : rec.calls) paths.insert(c.path);
            if (filter == nullptr) {
                EXPECT_EQ(paths, (std::set<std::string>{prefix + "one", prefix + "two"}));
            } else {
                EXPECT_TRUE(paths.empty()) << "no directory path ends with a slash";
            }
        }
    }
}

TEST_F(DirWalk, palDirWalk_EntryShorterThanTheFilterIsIgnored) {
    TempDir tmp;
    makeDir(tmp.file("s"));
    // Longer than the root and its subdirectory, so only the file carries it.
    std::string name = std::string(tmp.path().size() + 8, 'n') + ".txt";
    ASSERT_LT(name.size(), 256u);
    writeFile(tmp.file("s/" + name), "");
    writeFile(tmp.file("s/short.txt"), "");
    // With a root of n characters the filter has n + 13. The root has n, the path of s has n + 2
    // and that of short.txt n + 12, so just the long file can match and the count is 1.
    const std::string filter = "/" + name;
    WalkRecorder rec;
    StdoutCapture capture;
    EXPECT_EQ(palDirWalk(tmp.path().c_str(), filter.c_str(), 0, recordWalk, contextOf(rec)), 1);
    capture.finish();
    EXPECT_EQ(rec.calls, (std::vector<WalkCall>{{1, tmp.file("s/" + name)}}));
}

TEST_F(DirWalk, palDirWalk_MissingRootCountsNothing) {
    TempDir tmp;
    for (const char* filter : {static_cast<const char*>(nullptr), "", "/"}) {
        WalkRecorder rec;
        StdoutCapture capture;
        // nftw reports the missing root once, as an entry without stat data. That is neither a
        // file nor a directory, so none of the filters counts it, yet the walk ran and its line is
        // printed.
        EXPECT_EQ(palDirWalk(tmp.file("missing").c_str(), filter, 0, recordWalk, contextOf(rec)), 0);
        EXPECT_EQ(capture.finish(), "\n error = 0 \n");
        EXPECT_TRUE(rec.calls.empty());
    }
}

TEST_F(DirWalk, palDirWalk_NestedWalkKeepsBothSlots) {
    FilterTree outerTree;
    FilterTree innerTree;
    WalkRecorder outer;
    WalkRecorder inner;
    // The start value tells a nested walk that never ran from one that counted nothing.
    int32_t innerCount = -1;
    outer.onCall = [&](int32_t ordinal) {
        // Starts in the middle of the outer count and with another filter, so that shared state
        // would show: the outer walk must go on with ".txt" and ordinal 3 afterwards.
        if (ordinal == 2) innerCount = palDirWalk(innerTree.root.c_str(), nullptr, 0, recordWalk, contextOf(inner));
    };
    StdoutCapture capture;
    int32_t outerCount = palDirWalk(outerTree.root.c_str(), ".txt", 0, recordWalk, contextOf(outer));
    // The first line belongs to the inner walk, which ends while the outer one is still running.
    EXPECT_EQ(capture.finish(), "\n error = 0 \n\n error = 0 \n");

    EXPECT_EQ(innerCount, 3);
    ASSERT_EQ(inner.calls.size(), 3u);
    for (size_t i = 0; i < inner.calls.size(); ++i) {
        EXPECT_EQ(inner.calls[i].ordinal, static_cast<int32_t>(i + 1));
        EXPECT_EQ(inner.calls[i].path.rfind(innerTree.root, 0), 0u);
    }
    EXPECT_EQ(outerCount, 3);
    std::set<std::string> outerPaths;
    for (size_t i = 0; i < outer.calls.size(); ++i) {
        EXPECT_EQ(outer.calls[i].ordinal, static_cast<int32_t>(i + 1));
        outerPaths.insert(outer.calls[i].path);
    }
    EXPECT_EQ(outerPaths, (std::set<std::string>{outerTree.at("a.txt"), outerTree.at("B.TXT"), outerTree.at("one/d.txt")}));
}

TEST_F(DirWalk, palDirWalk_ThirdLevelIsRefused) {
    FilterTree outerTree;
    FilterTree innerTree;
    FilterTree thirdTree;
    WalkRecorder outer;
    WalkRecorder inner;
    WalkRecorder third;
    int32_t innerCount = -1;
    int32_t thirdCount = -1;
    inner.onCall = [&](int32_t ordinal) {
        // Runs while two walks are active, which is the limit. The third must return 0 without a
        // callback, although its tree has five files that the empty filter would count.
        if (ordinal == 1) thirdCount = palDirWalk(thirdTree.root.c_str(), "", 0, recordWalk, contextOf(third));
    };
    outer.onCall = [&](int32_t ordinal) {
        if (ordinal == 1) innerCount = palDirWalk(innerTree.root.c_str(), ".log", 0, recordWalk, contextOf(inner));
    };
    StdoutCapture capture;
    int32_t outerCount = palDirWalk(outerTree.root.c_str(), nullptr, 0, recordWalk, contextOf(outer));
    EXPECT_EQ(capture.finish(), "\n error = 0 \n\n error = 0 \n") << "the refused walk prints nothing";

    EXPECT_EQ(thirdCount, 0);
    EXPECT_TRUE(third.calls.empty());
    // c.log and two/e.log. The refused call came during the first of them, so the second shows
    // that the inner walk kept its filter and count.
    EXPECT_EQ(innerCount, 2);
    EXPECT_EQ(inner.calls.size(), 2u);
    EXPECT_EQ(inner.calls.back().ordinal, 2);
    EXPECT_EQ(outerCount, 3);
    ASSERT_EQ(outer.calls.size(), 3u);
    EXPECT_EQ(outer.calls.back().ordinal, 3);
}

// Walks on two threads at once, over trees of their own: every callback a
// thread receives carries its own walk's context, a path of its own tree and
// the next ordinal of its own count, however the walks interleave.
struct ThreadWalkCall {
    uintptr_t context;
    int32_t ordinal;
    std::string path;
};
// Each thread has its own pointer, so the callback finds its list without using the context it is
// there to check.
thread_local std::vector<ThreadWalkCall>* tThreadCalls = nullptr;

void recordOnThisThread(uintptr_t context, int32_t ordinal, const char* path) {
    // Written to the calling thread's list: a context of the other thread's
    // walk is recorded, never written through.
    tThreadCalls->push_back({context, ordinal, path});
}

TEST_F(DirWalk, palDirWalk_WalksOnTwoThreadsStayApart) {
    constexpr int kFiles = 200;
    constexpr int kRounds = 30;
    struct Walker {
        TempDir tree;
        uintptr_t context = 0;
        std::vector<int32_t> counts;
        std::vector<std::vector<ThreadWalkCall>> rounds;
    } walkers[2];
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kFiles; ++i) writeFile(walkers[w].tree.file("f" + std::to_string(i) + ".txt"), "");
        // Plain numbers, 0x1000 and 0x1001, which are compared but never used as addresses.
        walkers[w].context = 0x1000 + static_cast<uintptr_t>(w);
    }
    std::atomic<int> ready{0};
    auto walk = [&](Walker& walker) {
        ready.fetch_add(1);
        // Each thread waits until both have arrived, which makes their walks overlap.
        while (ready.load() < 2) {
        }
        for (int r = 0; r < kRounds; ++r) {
            std::vector<ThreadWalkCall> calls;
            tThreadCalls = &calls;
            walker.counts.push_back(
                palDirWalk(walker.tree.path().c_str(), ".txt", 0, recordOnThisThread, walker.context));
            // Cleared before the list is moved away, so the pointer does not outlive the list it
            // names.
            tThreadCalls = nullptr;
            walker.rounds.push_back(std::move(calls));
        }
    };
    {
        // One capture spans both threads because descriptor 1 is shared by the process; both are
        // joined before it ends.
        StdoutCapture capture;
        std::thread first(walk, std::ref(walkers[0]));
        std::thread second(walk, std::ref(walkers[1]));
        first.join();
        second.join();
    }
    for (const Walker& walker : walkers) {
        SCOPED_TRACE(walker.tree.path());
        // The loop below indexes counts and rounds up to kRounds, so a short list has to stop the
        // test here.
        ASSERT_EQ(walker.rounds.size(), static_cast<size_t>(kRounds));
        size_t foreign = 0;
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_EQ(walker.counts[r], kFiles);
            const std::vector<ThreadWalkCall>& calls = walker.rounds[r];
            EXPECT_EQ(calls.size(), static_cast<size_t>(kFiles));
            for (size_t i = 0; i < calls.size(); ++i) {
                // A call belongs to this walk only if all three agree: the context, a path under
                // its own tree and the next ordinal. The call at index 4 must therefore carry
                // ordinal 5.
                const bool own = calls[i].context == walker.context &&
                                 calls[i].path.rfind(walker.tree.path() + "/", 0) == 0 &&
                                 calls[i].ordinal == static_cast<int32_t>(i + 1);
                if (!own) ++foreign;
            }
        }
        EXPECT_EQ(foreign, 0u) << "callbacks with another walk's context, path or count";
    }
}

// A null or an empty root walks nothing, prints nothing and leaves the walk
// stack as it was: from within a walk's callback too, where a slot left
// behind would refuse the next walk and a slot overwritten would change the
// outer walk's filter or counter. A null root is refused before the stack is
// touched; an empty one takes its slot and gives it back.
TEST_F(DirWalk, palDirWalk_NullOrEmptyRootLeavesTheStackAsItWas) {
    struct Case {
        const char* what;
        const char* root;
        int error;  // errno after the walk
    } cases[] = {
        {"null root", nullptr, EINVAL},
        {"empty root", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilterTree outerTree;
        FilterTree innerTree;
        WalkRecorder outer;
        WalkRecorder inner;
        WalkRecorder unused;
        for (const char* filter : {static_cast<const char*>(nullptr), "", "/one"}) {
            StdoutCapture capture;
            errno = 0;
            EXPECT_EQ(palDirWalk(c.root, filter, 0, recordWalk, contextOf(unused)), 0);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(capture.finish(), "");
        }
        int32_t refusedCount = -1;
        int32_t innerCount = -1;
        outer.onCall = [&](int32_t ordinal) {
            if (ordinal != 1) return;
            refusedCount = palDirWalk(c.root, ".txt", 0, recordWalk, contextOf(unused));
            // Refused if the walk above had left its slot behind.
            innerCount = palDirWalk(innerTree.root.c_str(), "", 0, recordWalk, contextOf(inner));
        };
        StdoutCapture capture;
        int32_t outerCount = palDirWalk(outerTree.root.c_str(), nullptr, 0, recordWalk, contextOf(outer));
        EXPECT_EQ(capture.finish(), "\n error = 0 \n\n error = 0 \n");
        EXPECT_EQ(refusedCount, 0);
        EXPECT_TRUE(unused.calls.empty());
        EXPECT_EQ(innerCount, 5);
        EXPECT_EQ(outerCount, 3);
        ASSERT_EQ(outer.calls.size(), 3u);
        EXPECT_EQ(outer.calls.back().ordinal, 3);
    }
}

}  // namespace
