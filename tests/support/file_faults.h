// A table of the library's file operations (file_ops.h) that fails one
// chosen call, and the sweep that fails every call of an operation in turn:
// the store's, the log's and the walk's alike.
#ifndef ZARN_TEST_FILE_FAULTS_H
#define ZARN_TEST_FILE_FAULTS_H

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "call_faults.h"
#include "file_ops.h"
#include "internal_hooks.h"
#include "test_support.h"

namespace zarn::test {

// The library's file operations (file_ops.h), each entry a kind of call.
enum class FileCall {
    OpenDirectory, Open, Fstat, FstatAt, ReadlinkAt, Read, Write, Fsync, SyncDirectory, Rename, Close,
    OpenLock, LockRange, Unlinkat, Opendir, Readdir, Closedir, Fchmod, Fchown,
    // The log's and the walk's own calls.
    Openat, Pread, Ftruncate, Getdents, Fchdir,
};
constexpr int kFileCallKinds = 24;

// Puts a table of the library's file operations in place for its lifetime
// that counts every call, fails the nth call of one kind with a chosen
// errno, and can cut reads and writes short; all else goes to the real
// calls. One at a time, from one thread.
class FileFaults : public CallFaults<FileCall, kFileCallKinds> {
public:
    FileFaults() : CallFaults(table()) {}

    // The nth call of that kind from now on (1 for the next) fails, and no
    // call of another kind; 0 disarms.
    void failNth(FileCall call, uint32_t nth, int error = EIO) { arm(call, nth, error, false, true); }

private:
    static const FileOps& real() { return realFileOps(); }
    static const FileOps& table() {
        // Every entry is counted, and fails when armed.
        static const FileOps ops = [] {
            FileOps t = real();
            t.openDirectory = [](int at, const char* path, int flags) {
                return failing(FileCall::OpenDirectory) ? -1 : real().openDirectory(at, path, flags);
            };
            t.open = [](int directory, const char* name, int flags, mode_t mode) {
                return failing(FileCall::Open) ? -1 : real().open(directory, name, flags, mode);
            };
            t.fstat = [](int fd, struct stat* st) { return failing(FileCall::Fstat) ? -1 : real().fstat(fd, st); };
            t.fstatAt = [](int directory, const char* name, struct stat* st, int flags) {
                return failing(FileCall::FstatAt) ? -1 : real().fstatAt(directory, name, st, flags);
            };
            t.readlinkAt = [](int directory, const char* name, char* buffer, size_t size) -> ssize_t {
                return failing(FileCall::ReadlinkAt) ? -1 : real().readlinkAt(directory, name, buffer, size);
            };
            t.read = [](int fd, void* buffer, size_t size) -> ssize_t {
                return failing(FileCall::Read) ? -1 : real().read(fd, buffer, limited(size));
            };
            t.write = [](int fd, const void* buffer, size_t size) -> ssize_t {
                return failing(FileCall::Write) ? -1 : real().write(fd, buffer, limited(size));
            };
            t.fsync = [](int fd) { return failing(FileCall::Fsync) ? -1 : real().fsync(fd); };
            t.syncDirectory = [](int fd) { return failing(FileCall::SyncDirectory) ? -1 : real().syncDirectory(fd); };
            t.rename = [](int directory, const char* from, const char* to) {
                return failing(FileCall::Rename) ? -1 : real().rename(directory, from, to);
            };
            // A failed close still closes, as close(2) does.
            t.close = [](int fd) {
                bool fail = failing(FileCall::Close);
                int rc = real().close(fd);
                if (!fail) return rc;
                errno = errorOf(FileCall::Close);
                return -1;
            };
            t.openLock = [](int directory, const char* name, int flags, mode_t mode) {
                return failing(FileCall::OpenLock) ? -1 : real().openLock(directory, name, flags, mode);
            };
            t.lockRange = [](int fd, int command, struct flock* range) {
                return failing(FileCall::LockRange) ? -1 : real().lockRange(fd, command, range);
            };
            t.unlinkat = [](int directoryFd, const char* name, int flags) {
                return failing(FileCall::Unlinkat) ? -1 : real().unlinkat(directoryFd, name, flags);
            };
            t.opendir = [](int directory, const char* name) -> DIR* {
                return failing(FileCall::Opendir) ? nullptr : real().opendir(directory, name);
            };
            t.readdir = [](DIR* dir) -> dirent* { return failing(FileCall::Readdir) ? nullptr : real().readdir(dir); };
            // A failed closedir still closes.
            t.closedir = [](DIR* dir) {
                bool fail = failing(FileCall::Closedir);
                int rc = real().closedir(dir);
                return fail ? -1 : rc;
            };
            t.fchmod = [](int fd, mode_t mode) { return failing(FileCall::Fchmod) ? -1 : real().fchmod(fd, mode); };
            t.fchown = [](int fd, uid_t owner, gid_t group) {
                return failing(FileCall::Fchown) ? -1 : real().fchown(fd, owner, group);
            };
            t.openat = [](int directory, const char* name, int flags, mode_t mode) {
                return failing(FileCall::Openat) ? -1 : real().openat(directory, name, flags, mode);
            };
            t.pread = [](int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
                return failing(FileCall::Pread) ? -1 : real().pread(fd, buffer, size, offset);
            };
            t.ftruncate = [](int fd, off_t length) {
                return failing(FileCall::Ftruncate) ? -1 : real().ftruncate(fd, length);
            };
            t.getdents = [](int fd, void* buffer, size_t size) -> ssize_t {
                return failing(FileCall::Getdents) ? -1 : real().getdents(fd, buffer, size);
            };
            t.fchdir = [](int fd) { return failing(FileCall::Fchdir) ? -1 : real().fchdir(fd); };
            return t;
        }();
        return ops;
    }
};

// Every kind, in the order of FileCall, so that a kind's number indexes the counts.
constexpr FileCall kEveryFileCall[] = {
    FileCall::OpenDirectory, FileCall::Open,     FileCall::Fstat,    FileCall::FstatAt, FileCall::ReadlinkAt,
    FileCall::Read,          FileCall::Write,    FileCall::Fsync,    FileCall::SyncDirectory,
    FileCall::Rename,        FileCall::Close,    FileCall::OpenLock, FileCall::LockRange, FileCall::Unlinkat,
    FileCall::Opendir,       FileCall::Readdir,  FileCall::Closedir, FileCall::Fchmod,  FileCall::Fchown,
    FileCall::Openat,        FileCall::Pread,    FileCall::Ftruncate, FileCall::Getdents, FileCall::Fchdir,
};
static_assert(sizeof kEveryFileCall / sizeof kEveryFileCall[0] == kFileCallKinds, "every kind, once");

// The file-call twin of sweepAllocationFailures: for each kind of the
// library's file operations, runs op with the 1st, 2nd, ... call of that kind
// failing with error, until op completes without the failure firing. After
// each run check(call, nth, fired) verifies what op left; every run must
// leave no descriptor open. Returns how many calls of each kind op makes.
inline std::vector<uint32_t> sweepFileCallFailures(
    const std::function<void()>& op, const std::function<void(FileCall call, uint32_t nth, bool fired)>& check,
    int error = EIO) {
    std::vector<uint32_t> calls;
    for (FileCall call : kEveryFileCall) {
        for (uint32_t nth = 1;; ++nth) {
            bool fired;
            {
                DescriptorLeakCheck leaks;
                FileFaults faults;
                faults.failNth(call, nth, error);
                op();
                fired = faults.fired();
            }
            check(call, nth, fired);
            if (!fired) {
                calls.push_back(nth - 1);
                break;
            }
            if (nth == 100000) {
                ADD_FAILURE() << "operation never completed";
                return calls;
            }
        }
    }
    return calls;
}

}  // namespace zarn::test

#endif
