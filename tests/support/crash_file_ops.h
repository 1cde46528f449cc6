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
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "persistent/store_io.h"
#include "power_cut_model.h"

namespace zarn::test {

class PowerCutFileOps {
public:
    // Cuts the power just before the cutAt-th cut point from now on (0:
    // never), settling what the disk kept by the seed.
    PowerCutFileOps(uint32_t cutAt, uint64_t seed) {
        State& s = state();
        s = State{};
        s.cutAt = cutAt;
        s.random = CutRandom(seed ^ 0x6A09E667F3BCC908ull);
        hooks::setStoreFileOps(&table());
    }
    PowerCutFileOps(const PowerCutFileOps&) = delete;
    PowerCutFileOps& operator=(const PowerCutFileOps&) = delete;
    ~PowerCutFileOps() {
        hooks::setStoreFileOps(nullptr);
        for (TrackedFile& file : state().files) {
            if (file.keep >= 0) ::close(file.keep);
        }
        state() = State{};
    }

    // The cut points passed so far.
    uint32_t pointsPassed() const { return state().points; }
    // Why the layer could not model a call it met, or null.
    const char* fault() const { return state().fault; }
    // The renames made through the layer: 0 for a save means that its
    // rename went around the layer, which then models nothing of it.
    uint32_t renames() const { return state().renames; }

    // Cuts the power now: after an operation has returned, the disk still
    // holds only what was made durable.
    [[noreturn]] void cutNow() { cut(); }

private:
    using Change = PendingChange;
    struct TrackedFile {
        dev_t device = 0;
        ino_t inode = 0;
        int keep = -1;  // read-write, the layer's own: what the cut writes through
        std::string durable;
        std::vector<Change> pending;
    };
    // A name made or moved in a directory that has not been synced since.
    struct NameChange {
        bool rename = false;  // else the creation of `to`
        dev_t directoryDevice = 0;
        ino_t directoryInode = 0;
        std::string from;
        std::string to;
        ino_t inode = 0;  // the file created or renamed
        bool replaced = false;  // a rename over an existing file, kept here
        std::string replacedContent;
        mode_t replacedMode = 0;
    };
    struct State {
        uint32_t cutAt = 0;
        CutRandom random;
        uint32_t points = 0;
        uint32_t renames = 0;
        const char* fault = nullptr;
        std::vector<TrackedFile> files;
        std::map<int, size_t> writers;  // open descriptor: index in files
        std::vector<NameChange> names;
    };
    static State& state() {
        static State s;
        return s;
    }
    static const StoreFileOps& real() { return realStoreFileOps(); }
    static void fail(const char* why) {
        if (state().fault == nullptr) state().fault = why;
    }

    // The device and inode of the directory that holds path.
    static bool directoryOf(const char* path, struct stat* st) {
        char directory[kStorePathBufferSize];
        return directoryOfStore(path, directory, sizeof directory) && ::stat(directory, st) == 0;
    }

    static TrackedFile* trackedFile(dev_t device, ino_t inode) {
        for (TrackedFile& file : state().files) {
            if (file.device == device && file.inode == inode) return &file;
        }
        return nullptr;
    }

    // ---- The wrapped calls ----------------------------------------------

    static int open(const char* path, int flags, mode_t mode) {
        State& s = state();
        bool writable = (flags & O_ACCMODE) != O_RDONLY;
        struct stat before{};
        bool existed = ::stat(path, &before) == 0;
        std::string content;
        bool known = existed && trackedFile(before.st_dev, before.st_ino) != nullptr;
        // What the disk holds of a file the layer has not seen is taken to
        // be durable: it was there before the layer started.
        if (writable && existed && !known && S_ISREG(before.st_mode) && !readWholeFile(path, &content)) {
            fail("cannot read a file opened for writing");
        }
        int fd = real().open(path, flags, mode);
        if (fd < 0) return fd;
        int savedErrno = errno;
        struct stat st{};
        if (::fstat(fd, &st) != 0) fail("cannot stat an opened file");
        if (!existed) {
            NameChange made;
            struct stat directory{};
            if (!directoryOf(path, &directory)) fail("cannot stat the directory of a created file");
            made.directoryDevice = directory.st_dev;
            made.directoryInode = directory.st_ino;
            made.to = path;
            made.inode = st.st_ino;
            s.names.push_back(made);
        }
        if (writable && S_ISREG(st.st_mode)) {
            TrackedFile* file = trackedFile(st.st_dev, st.st_ino);
            if (file == nullptr) {
                TrackedFile added;
                added.device = st.st_dev;
                added.inode = st.st_ino;
                added.durable = existed ? content : std::string();
                added.keep = ::open(path, O_RDWR | O_CLOEXEC);
                if (added.keep < 0) fail("cannot open a written file for the cut");
                s.files.push_back(std::move(added));
                file = &s.files.back();
            }
            if (existed && (flags & O_TRUNC) != 0) {
                Change cutShort;
                cutShort.truncate = true;
                file->pending.push_back(cutShort);
            }
            s.writers[fd] = static_cast<size_t>(file - s.files.data());
        }
        errno = savedErrno;
        return fd;
    }

    static ssize_t write(int fd, const void* buffer, size_t size) {
        State& s = state();
        auto writer = s.writers.find(fd);
        if (writer == s.writers.end()) {
            // Opened by an entry of the table that the layer does not wrap:
            // what it writes would count as durable at once.
            fail("a write to a descriptor the layer did not open");
            return real().write(fd, buffer, size);
        }
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        int flags = ::fcntl(fd, F_GETFL);
        struct stat st{};
        if (flags >= 0 && (flags & O_APPEND) != 0 && ::fstat(fd, &st) == 0) at = st.st_size;
        if (at < 0 || flags < 0) fail("cannot tell where a write goes");
        ssize_t wrote = real().write(fd, buffer, size);
        if (wrote > 0) {
            Change change;
            change.offset = at;
            change.bytes.assign(static_cast<const char*>(buffer), static_cast<size_t>(wrote));
            s.files[writer->second].pending.push_back(std::move(change));
        }
        return wrote;
    }

    // fsync and the directory sync alike: a file's content, or the names
    // of a directory, become durable.
    static int sync(int fd) {
        if (++state().points == state().cutAt) cut();
        struct stat st{};
        if (::fstat(fd, &st) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            std::vector<NameChange>& names = state().names;
            for (size_t i = 0; i < names.size();) {
                if (names[i].directoryDevice == st.st_dev && names[i].directoryInode == st.st_ino) {
                    names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        } else if (TrackedFile* file = trackedFile(st.st_dev, st.st_ino)) {
            file->durable = settledContent(file->durable, file->pending, SIZE_MAX, Garble::None, state().random);
            file->pending.clear();
        }
        return 0;
    }

    static int rename(const char* from, const char* to) {
        State& s = state();
        if (++s.points == s.cutAt) cut();
        NameChange moved;
        moved.rename = true;
        moved.from = from;
        moved.to = to;
        struct stat source{};
        struct stat target{};
        struct stat directory{};
        bool known = ::lstat(from, &source) == 0 && directoryOf(to, &directory);
        if (::lstat(to, &target) == 0 && S_ISREG(target.st_mode)) {
            moved.replaced = true;
            moved.replacedMode = target.st_mode & 07777;
            TrackedFile* file = trackedFile(target.st_dev, target.st_ino);
            if (file != nullptr) {
                moved.replacedContent = file->durable;
            } else if (!readWholeFile(to, &moved.replacedContent)) {
                known = false;
            }
        }
        int result = real().rename(from, to);
        if (result != 0) return result;
        ++s.renames;
        if (!known) fail("cannot tell what a rename moved or replaced");
        moved.inode = source.st_ino;
        moved.directoryDevice = directory.st_dev;
        moved.directoryInode = directory.st_ino;
        s.names.push_back(std::move(moved));
        return 0;
    }

    static int close(int fd) {
        state().writers.erase(fd);
        return real().close(fd);
    }

    static const StoreFileOps& table() {
        static const StoreFileOps ops = [] {
            StoreFileOps wrapped = realStoreFileOps();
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

    // What the disk kept, left on disk; then the end of the process.
    [[noreturn]] static void cut() {
        State& s = state();
        bool ok = s.fault == nullptr;
        for (TrackedFile& file : s.files) {
            if (file.pending.empty()) continue;
            std::string content = contentAtCut(file.durable, file.pending, s.random, false);
            ok = writeWholeFile(file.keep, content) && ok;
        }
        // Latest first, so that a file renamed back is where its creation
        // left it when that is undone too.
        for (size_t i = s.names.size(); i-- > 0;) {
            if (s.random.next() % 2 == 0) continue;  // it reached the disk
            ok = undo(s.names[i]) && ok;
        }
        _exit(ok ? kPowerCutExitStatus : kPowerCutLayerFault);
    }

    static bool undo(const NameChange& change) {
        struct stat now{};
        // Only a name that still holds what the change put there is undone;
        // a later change that moved it on was undone before, or stays.
        if (::lstat(change.to.c_str(), &now) != 0 || now.st_ino != change.inode) return true;
        if (!change.rename) return ::unlink(change.to.c_str()) == 0;
        if (::rename(change.to.c_str(), change.from.c_str()) != 0) return false;
        if (!change.replaced) return true;
        int fd = ::open(change.to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, change.replacedMode);
        if (fd < 0) return false;
        bool ok = writeWholeFile(fd, change.replacedContent) && ::fchmod(fd, change.replacedMode) == 0;
        return ::close(fd) == 0 && ok;
    }
};

}  // namespace zarn::test

#endif
