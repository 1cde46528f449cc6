// A power cut for the runner log's file operations, for tests: the model of
// crash_file_ops.h over the library's table (file_ops.h).
//
// LogPowerCut puts a table in place that lets every call reach the real file
// at once, and also keeps, per file written, the image the disk holds for
// sure (the content at its first open, or at its last fsync) and every
// change made since. A created or removed name stays undecided until its
// directory is synced.
// - The cut points are every write, fsync and close of the log (its
//   directory's included), counted from the layer's start, and each call of
//   point() that a test makes after a run has returned. The power goes just
//   before the Nth of them. A layer with no cut point counts them.
// - At the cut the layer settles, from its seed, what the disk kept
//   (power_cut_model.h: all, none, a prefix, a prefix ending in random bytes
//   or in zeros) and whether each unsynced create and removal happened,
//   leaves exactly that on disk and ends the process with
//   kPowerCutExitStatus, without unwinding. So tests cut in a forked child.
// - With dropSyncs the runner's fsyncs are cut points that make nothing
//   durable: the log as it was before the runner synced it.
// The real fsyncs are not made: the layer stands for the disk. One layer at
// a time, from one thread.
#ifndef ZARN_TEST_LOG_CRASH_OPS_H
#define ZARN_TEST_LOG_CRASH_OPS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "power_cut_model.h"
#include "file_ops.h"

namespace zarn::test {

class LogPowerCut {
public:
    LogPowerCut(uint32_t cutAt, uint64_t seed, bool dropSyncs = false) {
        State& s = state();
        s = State{};
        s.disk.cutAt = cutAt;
        s.disk.random = CutRandom(seed ^ 0xBB67AE8584CAA73Bull);
        s.dropSyncs = dropSyncs;
        hooks::setFileOps(&table());
    }
    LogPowerCut(const LogPowerCut&) = delete;
    LogPowerCut& operator=(const LogPowerCut&) = delete;
    ~LogPowerCut() {
        hooks::setFileOps(nullptr);
        state().disk.closeKept();
        state() = State{};
    }

    uint32_t pointsPassed() const { return state().disk.points; }
    const char* fault() const { return state().disk.fault; }
    // The fsyncs that reached the layer: 0 means the log went unsynced.
    uint32_t syncs() const { return state().syncs; }

    // A cut point after a run has returned: its verdict is with the host.
    void point() { passPoint(); }

private:
    // A name made or removed (path) in a directory not synced since.
    struct NameChange : PowerCutName {
        bool removal = false;         // else the creation of path
        std::string removedContent;   // what the disk held of the removed file
        mode_t removedMode = 0;
    };
    using Disk = PowerCutDisk<NameChange>;
    struct State {
        Disk disk;
        bool dropSyncs = false;
        uint32_t syncs = 0;
        std::set<int> syncedDirectories;
    };
    static State& state() {
        static State s;
        return s;
    }
    static Disk& disk() { return state().disk; }
    static const FileOps& real() { return realFileOps(); }
    static void passPoint() {
        if (disk().passPoint()) cut();
    }

    static void forget(dev_t device, ino_t inode) {
        Disk& d = disk();
        for (size_t i = 0; i < d.files.size(); ++i) {
            if (d.files[i].device != device || d.files[i].inode != inode) continue;
            for (const auto& writer : d.writers) {
                if (writer.second == i) d.fail("a file removed while the log had it open");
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

    // ---- The wrapped calls ----------------------------------------------

    static std::string pathAt(int directory, const char* name) {
        bool known;
        std::string path = test::pathAt(directory, name, &known);
        if (!known) disk().fail("cannot name a directory the log is in");
        return path;
    }

    static int openat(int directory, const char* name, int flags, mode_t mode) {
        if ((flags & O_DIRECTORY) != 0) return real().openat(directory, name, flags, mode);
        std::string path = pathAt(directory, name);
        auto realOpen = [&](const char*, int f, mode_t m) { return real().openat(directory, name, f, m); };
        return disk().open(path.c_str(), flags, mode, realOpen, directoryOf, TruncatingOpen::Fault);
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

    static ssize_t write(int fd, const void* buffer, size_t size) {
        passPoint();
        return disk().write(fd, buffer, size, real().write);
    }

    // A file's content, or the names of a directory, become durable.
    static int fsync(int fd) {
        passPoint();
        State& s = state();
        ++s.syncs;
        struct stat st{};
        if (::fstat(fd, &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) s.syncedDirectories.insert(fd);
        if (s.dropSyncs) return 0;
        s.disk.makeDurable(st);
        return 0;
    }

    // The close of the log and of a directory synced are cut points; the
    // directories only walked through on the way to the log are not.
    static int close(int fd) {
        State& s = state();
        if (s.disk.writers.count(fd) != 0 || s.syncedDirectories.erase(fd) != 0) passPoint();
        disk().writers.erase(fd);
        return real().close(fd);
    }

    static int unlinkat(int at, const char* name, int flags) {
        std::string named = pathAt(at, name);
        const char* path = named.c_str();
        Disk& d = disk();
        NameChange removed;
        removed.removal = true;
        removed.path = path;
        struct stat st{};
        struct stat directory{};
        bool regular = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
        if (regular) {
            if (!d.durableContent(st, path, &removed.removedContent)) d.fail("cannot read a file before its removal");
            removed.removedMode = st.st_mode & 07777;
            if (!directoryOf(path, &directory)) d.fail("cannot stat the directory of a removed file");
        }
        int result = real().unlinkat(at, name, flags);
        if (result != 0 || !regular) return result;
        int savedErrno = errno;
        // Its inode may be given to the next file created.
        forget(st.st_dev, st.st_ino);
        removed.directoryDevice = directory.st_dev;
        removed.directoryInode = directory.st_ino;
        d.names.push_back(std::move(removed));
        errno = savedErrno;
        return result;
    }

    static const FileOps& table() {
        static const FileOps ops = [] {
            FileOps wrapped = realFileOps();
            wrapped.openat = openat;
            wrapped.ftruncate = ftruncate;
            wrapped.write = write;
            wrapped.fsync = fsync;
            wrapped.syncDirectory = fsync;
            wrapped.close = close;
            wrapped.unlinkat = unlinkat;
            return wrapped;
        }();
        return ops;
    }

    // ---- The cut --------------------------------------------------------

    // Names are undone latest first: a log removed and made again under its
    // name is back to the old one only when its creation is undone too.
    [[noreturn]] static void cut() { disk().cut(true, undo); }

    static bool undo(const NameChange& change) {
        struct stat now{};
        bool taken = ::lstat(change.path.c_str(), &now) == 0;
        if (!change.removal) {
            // Only a name that still holds the file created is undone.
            if (!taken || now.st_ino != change.inode) return true;
            return ::unlink(change.path.c_str()) == 0;
        }
        // A removal undone gives the old file back, unless a creation that
        // stayed holds the name.
        if (taken) return true;
        return restoreFile(change.path, change.removedContent, change.removedMode);
    }
};

}  // namespace zarn::test

#endif
