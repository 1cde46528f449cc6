// A power cut for the store's file operations, for tests.
//
// PowerCutFileOps puts a table of the store's file operations in place that
// models what a disk keeps when the power goes, and can cut the power at a
// chosen point of an operation:
// - Every write reaches the real file at once, so that the operation reads
//   what it wrote, but the layer also keeps, per file, the image the disk
//   holds for sure (the content at its first open, or at its last fsync)
//   and every change made since.
// - A file created, and a rename, stay undecided until the directory that
//   holds their names is synced.
// - The cut points are the calls that make something durable: every fsync,
//   rename and directory sync, counted from the layer's start; the power
//   goes just before the Nth of them, or at cutNow() after the operation.
//   A run with no cut point counts them, so that a test can cut at each.
// - At the cut the layer settles, from its seed, what the disk kept: for
//   each file with unsynced changes all of them, none, a prefix, or a prefix
//   whose tail is garbage (power_cut_model.h); for each unsynced create and rename whether it
//   happened. It leaves exactly that on disk, and the process ends at once
//   with kPowerCutExitStatus, as a dead machine would, without unwinding.
//   So an operation is cut in a forked child, and the parent looks at what
//   the child left.
//
// Only the calls the model needs are wrapped (open, write, fsync, rename,
// directory sync, close); the table is a copy of the real one, so that every
// other entry goes to the real call unchanged. The real fsync and directory
// sync are not made: the layer stands for the disk's durability, and a real
// sync would only cost time. One layer at a time, from one thread.
#ifndef ZARN_TEST_CRASH_FILE_OPS_H
#define ZARN_TEST_CRASH_FILE_OPS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "file_ops.h"
#include "power_cut_model.h"

namespace zarn::test {

class PowerCutFileOps {
public:
    // Cuts the power just before the cutAt-th cut point from now on (0:
    // never), settling what the disk kept by the seed.
    PowerCutFileOps(uint32_t cutAt, uint64_t seed) {
        State& s = state();
        s = State{};
        s.disk.cutAt = cutAt;
        s.disk.random = CutRandom(seed ^ 0x6A09E667F3BCC908ull);
        hooks::setFileOps(&table());
    }
    PowerCutFileOps(const PowerCutFileOps&) = delete;
    PowerCutFileOps& operator=(const PowerCutFileOps&) = delete;
    ~PowerCutFileOps() {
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

    // Cuts the power now: after an operation has returned, the disk still
    // holds only what was made durable.
    [[noreturn]] void cutNow() { cut(); }

private:
    // A name made or moved (to path) in a directory not synced since.
    struct NameChange : PowerCutName {
        bool rename = false;  // else the creation of path
        std::string from;
        bool replaced = false;  // a rename over an existing file, kept here
        std::string replacedContent;
        mode_t replacedMode = 0;
    };
    using Disk = PowerCutDisk<NameChange>;
    struct State {
        Disk disk;
        uint32_t renames = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static Disk& disk() { return state().disk; }
    static const FileOps& real() { return realFileOps(); }

    // The path of name in the open directory (or the current one), which the
    // model keys its files and names by.
    static std::string pathAt(int directory, const char* name) {
        bool known;
        std::string path = test::pathAt(directory, name, &known);
        if (!known) disk().fail("cannot tell the path of the operation's directory");
        return path;
    }

    // ---- The wrapped calls ----------------------------------------------

    static int open(int directory, const char* name, int flags, mode_t mode) {
        std::string path = pathAt(directory, name);
        auto realOpen = [directory, name](const char*, int f, mode_t m) { return real().open(directory, name, f, m); };
        return disk().open(path.c_str(), flags, mode, realOpen, directoryOf, TruncatingOpen::Modelled);
    }

    static ssize_t write(int fd, const void* buffer, size_t size) {
        return disk().write(fd, buffer, size, real().write);
    }

    // fsync and the directory sync alike: a file's content, or the names
    // of a directory, become durable.
    static int sync(int fd) {
        if (disk().passPoint()) cut();
        struct stat st{};
        if (::fstat(fd, &st) != 0) return -1;
        disk().makeDurable(st);
        return 0;
    }

    static int rename(int directoryFd, const char* fromName, const char* toName) {
        std::string fromPath = pathAt(directoryFd, fromName);
        std::string toPath = pathAt(directoryFd, toName);
        const char* from = fromPath.c_str();
        const char* to = toPath.c_str();
        State& s = state();
        if (s.disk.passPoint()) cut();
        NameChange moved;
        moved.rename = true;
        moved.from = from;
        moved.path = to;
        struct stat source{};
        struct stat target{};
        struct stat directory{};
        bool known = ::lstat(from, &source) == 0 && directoryOf(to, &directory);
        if (::lstat(to, &target) == 0 && S_ISREG(target.st_mode)) {
            moved.replaced = true;
            moved.replacedMode = target.st_mode & 07777;
            if (!s.disk.durableContent(target, to, &moved.replacedContent)) known = false;
        }
        int result = real().rename(directoryFd, fromName, toName);
        if (result != 0) return result;
        ++s.renames;
        if (!known) s.disk.fail("cannot tell what a rename moved or replaced");
        moved.inode = source.st_ino;
        moved.directoryDevice = directory.st_dev;
        moved.directoryInode = directory.st_ino;
        s.disk.names.push_back(std::move(moved));
        return 0;
    }

    static int close(int fd) {
        disk().writers.erase(fd);
        return real().close(fd);
    }

    static const FileOps& table() {
        static const FileOps ops = [] {
            FileOps wrapped = realFileOps();
            wrapped.open = open;
            wrapped.write = write;
            wrapped.fsync = sync;
            wrapped.syncDirectory = sync;
            wrapped.rename = rename;
            wrapped.close = close;
            return wrapped;
        }();
        return ops;
    }

    // ---- The cut --------------------------------------------------------

    // What the disk kept, left on disk; then the end of the process. Names
    // are undone latest first, so that a file renamed back is where its
    // creation left it when that is undone too.
    [[noreturn]] static void cut() { disk().cut(false, undo); }

    static bool undo(const NameChange& change) {
        struct stat now{};
        // Only a name that still holds what the change put there is undone;
        // a later change that moved it on was undone before, or stays.
        if (::lstat(change.path.c_str(), &now) != 0 || now.st_ino != change.inode) return true;
        if (!change.rename) return ::unlink(change.path.c_str()) == 0;
        if (::rename(change.path.c_str(), change.from.c_str()) != 0) return false;
        if (!change.replaced) return true;
        return restoreFile(change.path, change.replacedContent, change.replacedMode);
    }
};

}  // namespace zarn::test

#endif
