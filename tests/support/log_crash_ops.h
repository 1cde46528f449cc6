// A power cut for the runner log's file operations, for tests: the model of
// crash_file_ops.h over the log's own table (engine/runner_log.h).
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
#include <map>
#include <string>
#include <vector>

#include "internal_hooks.h"
#include "power_cut_model.h"
#include "runner_log.h"

namespace zarn::test {

class LogPowerCut {
public:
    LogPowerCut(uint32_t cutAt, uint64_t seed, bool dropSyncs = false) {
        State& s = state();
        s = State{};
        s.cutAt = cutAt;
        s.random = CutRandom(seed ^ 0xBB67AE8584CAA73Bull);
        s.dropSyncs = dropSyncs;
        hooks::setLogFileOps(&table());
    }
    LogPowerCut(const LogPowerCut&) = delete;
    LogPowerCut& operator=(const LogPowerCut&) = delete;
    ~LogPowerCut() {
        hooks::setLogFileOps(nullptr);
        for (TrackedFile& file : state().files) {
            if (file.keep >= 0) ::close(file.keep);
        }
        state() = State{};
    }

    uint32_t pointsPassed() const { return state().points; }
    const char* fault() const { return state().fault; }
    // The fsyncs that reached the layer: 0 means the log went unsynced.
    uint32_t syncs() const { return state().syncs; }

    // A cut point after a run has returned: its verdict is with the host.
    void point() { passPoint(); }

private:
    struct TrackedFile {
        dev_t device = 0;
        ino_t inode = 0;
        int keep = -1;  // read-write, the layer's own: what the cut writes through
        std::string durable;
        std::vector<PendingChange> pending;
    };
    // A name made or removed in a directory not synced since.
    struct NameChange {
        bool removal = false;  // else the creation of path
        dev_t directoryDevice = 0;
        ino_t directoryInode = 0;
        std::string path;
        ino_t inode = 0;              // the file created
        std::string removedContent;   // what the disk held of the removed file
        mode_t removedMode = 0;
    };
    struct State {
        uint32_t cutAt = 0;
        CutRandom random;
        bool dropSyncs = false;
        uint32_t points = 0;
        uint32_t syncs = 0;
        const char* fault = nullptr;
        std::vector<TrackedFile> files;
        std::map<int, size_t> writers;  // open descriptor: index in files
        std::vector<NameChange> names;
    };
    static State& state() {
        static State s;
        return s;
    }
    static const LogFileOps& real() { return realLogFileOps(); }
    static void fail(const char* why) {
        if (state().fault == nullptr) state().fault = why;
    }
    static void passPoint() {
        if (++state().points == state().cutAt) cut();
    }

    static bool directoryOf(const std::string& path, struct stat* st) {
        size_t slash = path.rfind('/');
        std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        return ::stat(directory.c_str(), st) == 0;
    }
    static TrackedFile* trackedFile(dev_t device, ino_t inode) {
        for (TrackedFile& file : state().files) {
            if (file.device == device && file.inode == inode) return &file;
        }
        return nullptr;
    }
    static void forget(dev_t device, ino_t inode) {
        std::vector<TrackedFile>& files = state().files;
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].device != device || files[i].inode != inode) continue;
            for (const auto& writer : state().writers) {
                if (writer.second == i) fail("a file removed while the log had it open");
            }
            if (files[i].keep >= 0) ::close(files[i].keep);
            files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
            // Indices past i moved down by one.
            for (auto& writer : state().writers) {
                if (writer.second > i) --writer.second;
            }
            return;
        }
    }

    // ---- The wrapped calls ----------------------------------------------

    static int open(const char* path, int flags, mode_t mode) {
        if ((flags & O_DIRECTORY) != 0) return real().open(path, flags, mode);
        State& s = state();
        bool writable = (flags & O_ACCMODE) != O_RDONLY;
        struct stat before{};
        bool existed = ::stat(path, &before) == 0;
        std::string content;
        // A file the layer has not seen was there before it started: durable.
        bool known = existed && trackedFile(before.st_dev, before.st_ino) != nullptr;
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
            made.path = path;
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
            if (existed && (flags & O_TRUNC) != 0) fail("a truncating open, which the log never makes");
            s.writers[fd] = static_cast<size_t>(file - s.files.data());
        }
        errno = savedErrno;
        return fd;
    }

    static int ftruncate(int fd, off_t length) {
        auto writer = state().writers.find(fd);
        if (writer == state().writers.end()) fail("a truncation of a descriptor the layer did not open");
        int result = real().ftruncate(fd, length);
        if (result == 0 && writer != state().writers.end()) {
            PendingChange cutShort;
            cutShort.offset = length;
            cutShort.truncate = true;
            state().files[writer->second].pending.push_back(cutShort);
        }
        return result;
    }

    static ssize_t write(int fd, const void* buffer, size_t size) {
        passPoint();
        State& s = state();
        auto writer = s.writers.find(fd);
        if (writer == s.writers.end()) {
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
            PendingChange change;
            change.offset = at;
            change.bytes.assign(static_cast<const char*>(buffer), static_cast<size_t>(wrote));
            s.files[writer->second].pending.push_back(std::move(change));
        }
        return wrote;
    }

    // A file's content, or the names of a directory, become durable.
    static int fsync(int fd) {
        passPoint();
        State& s = state();
        ++s.syncs;
        struct stat st{};
        if (::fstat(fd, &st) != 0) return -1;
        if (s.dropSyncs) return 0;
        if (S_ISDIR(st.st_mode)) {
            for (size_t i = 0; i < s.names.size();) {
                if (s.names[i].directoryDevice == st.st_dev && s.names[i].directoryInode == st.st_ino) {
                    s.names.erase(s.names.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        } else if (TrackedFile* file = trackedFile(st.st_dev, st.st_ino)) {
            file->durable = settledContent(file->durable, file->pending, SIZE_MAX, Garble::None, s.random);
            file->pending.clear();
        }
        return 0;
    }

    static int close(int fd) {
        passPoint();
        state().writers.erase(fd);
        return real().close(fd);
    }

    static int remove(const char* path) {
        State& s = state();
        NameChange removed;
        removed.removal = true;
        removed.path = path;
        struct stat st{};
        struct stat directory{};
        bool regular = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
        if (regular) {
            TrackedFile* file = trackedFile(st.st_dev, st.st_ino);
            if (file != nullptr) {
                removed.removedContent = file->durable;
            } else if (!readWholeFile(path, &removed.removedContent)) {
                fail("cannot read a file before its removal");
            }
            removed.removedMode = st.st_mode & 07777;
            if (!directoryOf(path, &directory)) fail("cannot stat the directory of a removed file");
        }
        int result = real().remove(path);
        if (result != 0 || !regular) return result;
        int savedErrno = errno;
        // Its inode may be given to the next file created.
        forget(st.st_dev, st.st_ino);
        removed.directoryDevice = directory.st_dev;
        removed.directoryInode = directory.st_ino;
        s.names.push_back(std::move(removed));
        errno = savedErrno;
        return result;
    }

    static const LogFileOps& table() {
        static const LogFileOps ops = [] {
            LogFileOps wrapped = realLogFileOps();
            wrapped.open = open;
            wrapped.ftruncate = ftruncate;
            wrapped.write = write;
            wrapped.fsync = fsync;
            wrapped.close = close;
            wrapped.remove = remove;
            return wrapped;
        }();
        return ops;
    }

    // ---- The cut --------------------------------------------------------

    [[noreturn]] static void cut() {
        State& s = state();
        bool ok = s.fault == nullptr;
        for (TrackedFile& file : s.files) {
            if (file.pending.empty()) continue;
            ok = writeWholeFile(file.keep, contentAtCut(file.durable, file.pending, s.random, true)) && ok;
        }
        // Latest first: a log removed and made again under its name is back
        // to the old one only when its creation is undone too.
        for (size_t i = s.names.size(); i-- > 0;) {
            if (s.random.next() % 2 == 0) continue;  // it reached the disk
            ok = undo(s.names[i]) && ok;
        }
        _exit(ok ? kPowerCutExitStatus : kPowerCutLayerFault);
    }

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
        int fd = ::open(change.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, change.removedMode);
        if (fd < 0) return false;
        bool ok = writeWholeFile(fd, change.removedContent) && ::fchmod(fd, change.removedMode) == 0;
        return ::close(fd) == 0 && ok;
    }
};

}  // namespace zarn::test

#endif
