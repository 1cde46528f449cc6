// The store trusts no one else's name: a link is followed only when it is
// root's or the caller's, a name swapped between a file and a link during a
// setter leaves no store of the caller's in another user's file, and a
// getter needs nothing it would have to create (no free inode).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_result.h"
#include "internal_hooks.h"
#include "pal.h"
#include "file_ops.h"
#include "private_mounts.h"
#include "test_support.h"

namespace {

using zarn::test::directoryEntries;
using zarn::test::kUnprivilegedUser;
using zarn::test::readFile;
using zarn::test::TempDir;
using zarn::test::writeFile;

constexpr uid_t kRoot = 0;
constexpr uid_t kOther = kUnprivilegedUser;
// The third user, for a caller that is kOther itself.
constexpr uid_t kThird = 65533;

const std::string kTarget = "[s]\nk[6]\nsecret\n";

// Runs body in a forked child as uid (root stays root) and hands back what it
// returned, or why the child could not run it.
std::string runAs(uid_t uid, const std::function<std::string()>& body) {
    return zarn::test::resultOfChild([&] {
        if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            return std::string("setup: cannot become ") + std::to_string(uid) + ": " + strerror(errno);
        }
        return body();
    });
}

enum class Op { Get, Set, Remove };
const char* opName(Op op) { return op == Op::Get ? "get" : op == Op::Set ? "set" : "remove"; }

// The operation's status, and for the getter the value it delivered.
std::string runOp(Op op) {
    switch (op) {
        case Op::Get: {
            char got[16] = "";
            uint32_t size = sizeof got;
            int32_t status = palGetPersistentDataStringValue("s", "k", "-", 2, got, &size);
            return std::to_string(status) + " " + got;
        }
        case Op::Set: return std::to_string(palSetPersistentDataStringValue("s", "k", "mine", 4));
        case Op::Remove: return std::to_string(palRemovePersistentDataValue("s", "k"));
    }
    return "";
}

// What the target holds after the operation, when the link was followed.
std::string followedContent(Op op) {
    return op == Op::Get ? kTarget : op == Op::Set ? "[s]\nk[4]\nmine\n" : "[s]\n";
}

enum class Place { Plain, StickyShared, OthersDirectory };
const char* placeName(Place place) {
    return place == Place::Plain ? "plain" : place == Place::StickyShared ? "sticky shared" : "another's";
}

// A link at the store's name, in each kind of directory, owned by each kind
// of user, for each operation: followed only when the link is root's or the
// caller's; otherwise 603, with nothing created or changed anywhere.
TEST(StoreTrust, Links_FollowedOnlyWhenRootsOrTheCallers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories other owners";
    struct Caller {
        uid_t caller;
        uid_t owner;
        uid_t stranger;  // who owns "another's" directory
    };
    const Caller pairs[] = {
        {kRoot, kRoot, kOther},   {kRoot, kOther, kOther},   // the caller's own link is root's
        {kOther, kOther, kThird}, {kOther, kRoot, kThird}, {kOther, kThird, kThird},
    };
    for (const Caller& pair : pairs) {
        for (Place place : {Place::Plain, Place::StickyShared, Place::OthersDirectory}) {
            for (Op op : {Op::Get, Op::Set, Op::Remove}) {
                const bool followed = pair.owner == kRoot || pair.owner == pair.caller;
                SCOPED_TRACE("caller " + std::to_string(pair.caller) + ", link of " + std::to_string(pair.owner) +
                             ", " + placeName(place) + " directory, " + opName(op));
                TempDir tree;
                ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
                const std::string links = tree.file("links");
                const std::string targets = tree.file("targets");
                ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
                ASSERT_EQ(mkdir(targets.c_str(), 0755), 0);
                ASSERT_EQ(chown(targets.c_str(), pair.caller, pair.caller), 0);
                if (place == Place::StickyShared) {
                    ASSERT_EQ(chmod(links.c_str(), 01777), 0);
                }
                if (place == Place::OthersDirectory) {
                    ASSERT_EQ(chown(links.c_str(), pair.stranger, pair.stranger), 0);
                }
                const std::string target = targets + "/PersistentData";
                writeFile(target, kTarget);
                ASSERT_EQ(chown(target.c_str(), pair.caller, pair.caller), 0);
                ASSERT_EQ(chmod(target.c_str(), 0600), 0);
                const std::string store = links + "/store";
                ASSERT_EQ(symlink(target.c_str(), store.c_str()), 0);
                ASSERT_EQ(lchown(store.c_str(), pair.owner, pair.owner), 0);
                zarn::hooks::setPersistentStorePath(store.c_str());

                std::string result = runAs(pair.caller, [op] { return runOp(op); });
                zarn::hooks::setPersistentStorePath(nullptr);

                if (followed) {
                    EXPECT_EQ(result, op == Op::Get ? "0 secret" : "0");
                    EXPECT_EQ(readFile(target), followedContent(op));
                } else {
                    EXPECT_EQ(result, op == Op::Get ? "603 -" : "603");
                    EXPECT_EQ(readFile(target), kTarget);
                    EXPECT_EQ(directoryEntries(targets), std::vector<std::string>{"PersistentData"});
                }
                struct stat st{};
                ASSERT_EQ(lstat(store.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
                EXPECT_EQ(directoryEntries(links), std::vector<std::string>{"store"});
            }
        }
    }
}

// ---- A name swapped between a file and a link during a setter -----------------

// The swap, made by the store's table at a chosen point of the setter: the
// store's name is moved aside and another user's link to that user's own
// file put in its place.
struct Swap {
    enum class At { LockOpened, StoreRead };
    static inline At at = At::LockOpened;
    static inline bool done = false;
    static inline std::string store;
    static inline std::string aside;
    static inline std::string planted;
    static void swapNow() {
        if (done) return;
        done = true;
        if (rename(store.c_str(), aside.c_str()) != 0 || symlink(planted.c_str(), store.c_str()) != 0 ||
            lchown(store.c_str(), kOther, kOther) != 0) {
            ADD_FAILURE() << "the swap failed: " << strerror(errno);
        }
    }
    static int openLock(int directory, const char* name, int flags, mode_t mode) {
        int fd = zarn::realFileOps().openLock(directory, name, flags, mode);
        if (at == At::LockOpened) swapNow();
        return fd;
    }
    // The end of the store's read: the setter has what it will write.
    static ssize_t read(int fd, void* buffer, size_t size) {
        ssize_t got = zarn::realFileOps().read(fd, buffer, size);
        if (got == 0 && at == At::StoreRead) swapNow();
        return got;
    }
};

// Swapped before the store is opened, the setter refuses the link; swapped
// after the store was read, it replaces the name with a file that has the
// owner and the bits of the store it read. Either way the other user's file
// is untouched and never becomes the caller's store.
TEST(StoreTrust, Setter_NameSwappedForALinkLeavesNoStoreInAnothersFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the planted link another owner";
    const std::pair<Swap::At, const char*> cases[] = {
        {Swap::At::LockOpened, "603"},
        {Swap::At::StoreRead, "0"},
    };
    for (const auto& [at, status] : cases) {
        SCOPED_TRACE(static_cast<int>(at));
        TempDir dir;
        const std::string store = dir.file("PersistentData");
        const std::string planted = dir.file("attackers");
        writeFile(store, kTarget);
        ASSERT_EQ(chmod(store.c_str(), 0600), 0);
        writeFile(planted, "theirs");
        ASSERT_EQ(chown(planted.c_str(), kOther, kOther), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        Swap::at = at;
        Swap::done = false;
        Swap::store = store;
        Swap::aside = dir.file("moved");
        Swap::planted = planted;
        static zarn::FileOps swapping = zarn::realFileOps();
        swapping.openLock = Swap::openLock;
        swapping.read = Swap::read;
        zarn::hooks::setPersistentStorePath(store.c_str());
        zarn::hooks::setFileOps(&swapping);
        EXPECT_EQ(runOp(Op::Set), status);
        zarn::hooks::setFileOps(nullptr);
        zarn::hooks::setPersistentStorePath(nullptr);
        EXPECT_TRUE(Swap::done);

        struct stat st{};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(readFile(planted), "theirs");
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(st.st_uid, kOther);
        ASSERT_EQ(lstat(store.c_str(), &st), 0);
        if (at == Swap::At::LockOpened) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(readFile(Swap::aside), kTarget);
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, kRoot);
            EXPECT_EQ(readFile(store), "[s]\nk[4]\nmine\n");
        }
    }
}

// ---- A full file system ---------------------------------------------------------

// On a tmpfs with no free inode, a store with no lock file beside it (made
// by an earlier build, or copied onto the device) still reads; a setter,
// which needs a temporary, is refused with the store unchanged.
TEST(StoreTrust, Getter_ReadsWithNoFreeInode) {
    std::string result = runAs(geteuid(), [] {
        std::string why = zarn::test::enterPrivateMountNamespace();
        if (!why.empty()) return "skip: " + why;
        TempDir dir;
        const std::string mountPoint = dir.file("full");
        if (mkdir(mountPoint.c_str(), 0755) != 0) return std::string("mkdir failed");
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16") != 0) {
            return "skip: cannot mount a tmpfs: " + std::string(strerror(errno));
        }
        const std::string store = mountPoint + "/PersistentData";
        writeFile(store, kTarget);
        for (int i = 0;; ++i) {
            int fd = open((mountPoint + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                if (errno != ENOSPC) return std::string("filling failed: ") + strerror(errno);
                break;
            }
            close(fd);
        }
        zarn::hooks::setPersistentStorePath(store.c_str());
        std::string got = runOp(Op::Get) + " / " + runOp(Op::Set) + " / " + readFile(store);
        zarn::hooks::setPersistentStorePath(nullptr);
        umount(mountPoint.c_str());
        return got;
    });
    if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "0 secret / 603 / " + kTarget);
}

}  // namespace
