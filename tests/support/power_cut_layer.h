// A power cut for the library's file operations (file_ops.h), for tests:
// the store's saves and the runner's log alike.
//
// PowerCutLayer puts a table in place that models what a disk keeps when
// the power goes, and can cut the power at a chosen point of an operation:
// - Every write reaches the real file at once, so that the operation reads
//   what it wrote, but the layer also keeps, per file written, the image the
//   disk holds for sure (the content at its first open, or at its last
//   fsync) and every change made since (power_cut_model.h).
// - A name created, moved or removed stays undecided until the directory
//   that holds it is synced.
// - The cut points are the calls of the kinds its profile names, counted
//   from the layer's start, and each point() a test passes after an
//   operation has returned; the power goes just before the Nth of them. A
//   layer with no cut point (0) counts them, so that a test can cut at each.
// - At the cut the layer settles, from its seed, what the disk kept: for
//   each file with unsynced changes all of them, none, a prefix, or a prefix
//   ending in random bytes or in zeros; for each undecided name whether its
//   change happened. It leaves exactly that on disk, and the process ends at
//   once with kPowerCutExitStatus, as a dead machine would, without
//   unwinding. So an operation is cut in a forked child, and the parent
//   looks at what the child left.
//
// Only the calls the model needs are wrapped (the opens of files, write,
// ftruncate, fsync, the directory sync, rename, unlinkat, close); the table
// is a copy of the real one, so that every other entry goes to the real call
// unchanged. A file opened by an entry the layer does not wrap and then
// written through it is a fault of the layer's, reported, never modelled as
// durable. The real fsyncs are not made: the layer stands for the disk's
// durability, and a real sync would only cost time. One layer at a time,
// from one thread.
#ifndef ZARN_TEST_POWER_CUT_LAYER_H
#define ZARN_TEST_POWER_CUT_LAYER_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "file_ops.h"
#include "internal_hooks.h"
#include "power_cut_model.h"

namespace zarn::test {

// The kinds of call that are cut points.
enum PowerCutPoint : unsigned {
    kCutAtWrites = 1u << 0,
    kCutAtSyncs = 1u << 1,  // an fsync, and a directory sync
    kCutAtRenames = 1u << 2,
    // The close of a file written, or of a directory synced; the
    // directories only walked through are not cut points.
    kCutAtCloses = 1u << 3,
};

// Where an operation can lose something, and the salt that keeps each
// operation's seeded choices apart.
struct PowerCutProfile {
    unsigned points;
    uint64_t seedSalt;
};

// A save writes a temporary no reader sees until its rename, so only what
// makes something durable can tell one cut from another: the temporary's
// fsync, the rename, the directory's sync.
inline constexpr PowerCutProfile kStoreSaveCuts{kCutAtSyncs | kCutAtRenames, 0x6A09E667F3BCC908ull};
// The log is written in place: every write may be the last to land, and its
// close is where a file system that reports write-back late says so.
inline constexpr PowerCutProfile kLogCuts{kCutAtWrites | kCutAtSyncs | kCutAtCloses, 0xBB67AE8584CAA73Bull};

class PowerCutLayer {
public:
    // Cuts the power just before the cutAt-th cut point from now on (0:
    // never), settling what the disk kept by the seed. With dropSyncs every
    // fsync is still a cut point but makes nothing durable: the operation as
    // if it had never synced.
    PowerCutLayer(const PowerCutProfile& profile, uint32_t cutAt, uint64_t seed, bool dropSyncs = false) {
        State& s = state();
        s = State{};
        s.profile = profile;
        s.disk.cutAt = cutAt;
        s.disk.random = CutRandom(seed ^ profile.seedSalt);
        s.dropSyncs = dropSyncs;
        hooks::setFileOps(&table());
    }
    PowerCutLayer(const PowerCutLayer&) = delete;
    PowerCutLayer& operator=(const PowerCutLayer&) = delete;
    ~PowerCutLayer() {
        hooks::setFileOps(nullptr);
        state().disk.closeKept();
        state() = State{};
    }

    // The cut points passed so far.
    uint32_t pointsPassed() const { return state().disk.points; }
    // Why the layer could not model a call it met, or null.
    const char* fault() const { return state().disk.fault; }
    // The renames made through the layer: 0 for a save means that its
    // rename went around the layer, which then models nothing of it.
    uint32_t renames() const { return state().renames; }
    // The fsyncs that reached the layer: 0 means the file went unsynced.
    uint32_t syncs() const { return state().syncs; }

    // A cut point after an operation has returned: its result is with the
    // caller, the disk still holds only what was made durable.
    void point() { passPoint(); }
    // Cuts the power now.
    [[noreturn]] void cutNow() { cut(); }

private:
    // A name given (path) in a directory not synced since.
    struct NameChange : PowerCutName {
        enum Kind { Creation, Rename, Removal } kind = Creation;
        std::string from;                // a rename's old name
        bool lostFile = false;           // a removal, or a rename over a file
        std::string lostContent;         // what the disk held of that file
        mode_t lostMode = 0;
    };
    using Disk = PowerCutDisk<NameChange>;
    struct State {
        Disk disk;
        PowerCutProfile profile{};
        bool dropSyncs = false;
        uint32_t renames = 0;
        uint32_t syncs = 0;
        std::set<int> syncedDirectories;
    };
    static State& state() {
        static State s;
        return s;
    }
    static Disk& disk() { return state().disk; }
    static const FileOps& real() { return realFileOps(); }
    static bool cutsAt(PowerCutPoint kind) { return (state().profile.points & kind) != 0; }
    static void passPoint() {
        if (disk().passPoint()) cut();
    }

    // The path of name in the open directory (or the current one), which the
    // model keys its files and names by.
    static std::string pathAt(int directory, const char* name) {
        bool known;
        std::string path = test::pathAt(directory, name, &known);
        if (!known) disk().fail("cannot tell the path of the operation's directory");
        return path;
    }

    // A file that is gone from the disk's view: its inode may be given to
    // the next file created.
    static void forget(dev_t device, ino_t inode) {
        Disk& d = disk();
        for (size_t i = 0; i < d.files.size(); ++i) {
            if (d.files[i].device != device || d.files[i].inode != inode) continue;
            for (const auto& writer : d.writers) {
                if (writer.second == i) d.fail("a file removed while it was open for writing");
            }
            if (d.files[i].keep >= 0) ::close(d.files[i].keep);
            d.files.erase(d.files.begin() + static_cast<std::ptrdiff_t>(i));
            // Indices past i moved down by one.
            for (auto& writer : d.writers) {
                if (writer.second > i) --writer.second;
            }
            return;
        }
    }

    // What the disk holds for sure of the regular file at path, before a
    // change takes its name: into change, with its device and inode.
    static bool keepLostFile(const char* path, NameChange* change, struct stat* st) {
        if (::lstat(path, st) != 0 || !S_ISREG(st->st_mode)) return false;
        change->lostFile = true;
        change->lostMode = st->st_mode & 07777;
        if (!disk().durableContent(*st, path, &change->lostContent)) disk().fail("cannot read a file it replaces");
        return true;
    }

    // ---- The wrapped calls ----------------------------------------------

    // The opens by name: the store's files (open) and the log (openat). A
    // directory opened on the way passes unmodelled.
    template <class RealOpen>
    static int openFile(int directory, const char* name, int flags, mode_t mode, RealOpen realOpen) {
        if ((flags & O_DIRECTORY) != 0) return realOpen(flags, mode);
        std::string path = pathAt(directory, name);
        return disk().open(path.c_str(), flags, mode, realOpen);
    }
    static int open(int directory, const char* name, int flags, mode_t mode) {
        return openFile(directory, name, flags, mode,
                        [=](int f, mode_t m) { return real().open(directory, name, f, m); });
    }
    static int openat(int directory, const char* name, int flags, mode_t mode) {
        return openFile(directory, name, flags, mode,
                        [=](int f, mode_t m) { return real().openat(directory, name, f, m); });
    }

    static ssize_t write(int fd, const void* buffer, size_t size) {
        if (cutsAt(kCutAtWrites)) passPoint();
        return disk().write(fd, buffer, size, real().write);
    }

    static int ftruncate(int fd, off_t length) {
        Disk& d = disk();
        auto writer = d.writers.find(fd);
        if (writer == d.writers.end()) d.fail("a truncation of a descriptor the layer did not open");
        int result = real().ftruncate(fd, length);
        if (result == 0 && writer != d.writers.end()) {
            PendingChange cutShort;
            cutShort.offset = length;
            cutShort.truncate = true;
            d.files[writer->second].pending.push_back(cutShort);
        }
        return result;
    }

    // fsync and the directory sync alike: a file's content, or the names
    // of a directory, become durable.
    static int sync(int fd) {
        if (cutsAt(kCutAtSyncs)) passPoint();
        State& s = state();
        ++s.syncs;
        struct stat st{};
        if (::fstat(fd, &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) s.syncedDirectories.insert(fd);
        if (!s.dropSyncs) s.disk.makeDurable(st);
        return 0;
    }

    static int rename(int directoryFd, const char* fromName, const char* toName) {
        std::string fromPath = pathAt(directoryFd, fromName);
        std::string toPath = pathAt(directoryFd, toName);
        const char* from = fromPath.c_str();
        const char* to = toPath.c_str();
        State& s = state();
        if (cutsAt(kCutAtRenames)) passPoint();
        NameChange moved;
        moved.kind = NameChange::Rename;
        moved.from = from;
        moved.path = to;
        struct stat source{};
        struct stat target{};
        struct stat directory{};
        bool known = ::lstat(from, &source) == 0 && directoryOf(to, &directory);
        bool replaces = keepLostFile(to, &moved, &target);
        int result = real().rename(directoryFd, fromName, toName);
        if (result != 0) return result;
        int savedErrno = errno;
        ++s.renames;
        if (!known) s.disk.fail("cannot tell what a rename moved or replaced");
        if (replaces) forget(target.st_dev, target.st_ino);
        moved.inode = source.st_ino;
        moved.directoryDevice = directory.st_dev;
        moved.directoryInode = directory.st_ino;
        s.disk.names.push_back(std::move(moved));
        errno = savedErrno;
        return 0;
    }

    static int unlinkat(int at, const char* name, int flags) {
        std::string named = pathAt(at, name);
        const char* path = named.c_str();
        NameChange removed;
        removed.kind = NameChange::Removal;
        removed.path = path;
        struct stat st{};
        struct stat directory{};
        bool regular = keepLostFile(path, &removed, &st);
        if (regular && !directoryOf(path, &directory)) disk().fail("cannot stat the directory of a removed file");
        int result = real().unlinkat(at, name, flags);
        if (result != 0 || !regular) return result;
        int savedErrno = errno;
        forget(st.st_dev, st.st_ino);
        removed.directoryDevice = directory.st_dev;
        removed.directoryInode = directory.st_ino;
        disk().names.push_back(std::move(removed));
        errno = savedErrno;
        return result;
    }

    static int close(int fd) {
        State& s = state();
        bool synced = s.syncedDirectories.erase(fd) != 0;
        if (cutsAt(kCutAtCloses) && (synced || s.disk.writers.count(fd) != 0)) passPoint();
        s.disk.writers.erase(fd);
        return real().close(fd);
    }

    static const FileOps& table() {
        static const FileOps ops = [] {
            FileOps wrapped = realFileOps();
            wrapped.open = open;
            wrapped.openat = openat;
            wrapped.write = write;
            wrapped.ftruncate = ftruncate;
            wrapped.fsync = sync;
            wrapped.syncDirectory = sync;
            wrapped.rename = rename;
            wrapped.unlinkat = unlinkat;
            wrapped.close = close;
            return wrapped;
        }();
        return ops;
    }

    // ---- The cut --------------------------------------------------------

    // What the disk kept, left on disk; then the end of the process. Names
    // are undone latest first, so that a file renamed back, or a log removed
    // and made again, is where the earlier change left it when that one is
    // undone too.
    [[noreturn]] static void cut() { disk().cut(undo); }

    static bool undo(const NameChange& change) {
        struct stat now{};
        bool taken = ::lstat(change.path.c_str(), &now) == 0;
        switch (change.kind) {
            case NameChange::Creation:
                // Only a name that still holds what the change put there is
                // undone; a later change that moved it on was undone before,
                // or stays.
                if (!taken || now.st_ino != change.inode) return true;
                return ::unlink(change.path.c_str()) == 0;
            case NameChange::Rename:
                if (!taken || now.st_ino != change.inode) return true;
                if (::rename(change.path.c_str(), change.from.c_str()) != 0) return false;
                return !change.lostFile || restoreFile(change.path, change.lostContent, change.lostMode);
            case NameChange::Removal:
                // The old file comes back, unless a creation that stayed
                // holds the name.
                if (taken) return true;
                return restoreFile(change.path, change.lostContent, change.lostMode);
        }
        return false;
    }
};

}  // namespace zarn::test

#endif
