// A table of the runner log's file operations, one chosen call of which
// fails, for the tests of a log that is lost.
#ifndef ZARN_TEST_LOG_FAULTS_H
#define ZARN_TEST_LOG_FAULTS_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "call_faults.h"
#include "file_ops.h"
#include "internal_hooks.h"

namespace zarn::test {

enum class LogCall { Open, Fstat, Ftruncate, Write, Close, Remove, Fsync };
constexpr int kLogCallKinds = 7;

// Puts the table in place for its lifetime. It counts every call, fails the
// nth call of a kind (or every call of it from the nth on) with a chosen
// errno, each kind armed on its own, and can cut writes short; all else goes
// to the real calls. Open and Close are the log's own: the directories
// opened and closed on the way to it go through uncounted. One at a time, from one thread.
class LogFaults : public CallFaults<LogCall, kLogCallKinds> {
public:
    LogFaults() : CallFaults(table()) {}

    // The nth call of that kind from now on (1 for the next) fails, and with
    // andAfter every later one too; 0 disarms.
    void failNth(LogCall call, uint32_t nth, int error = EIO, bool andAfter = false) {
        arm(call, nth, error, andAfter, false);
    }
    // Each write passes at most this many bytes (0: no limit).
    void limitWrites(size_t bytes) { limitTransfers(bytes); }

private:
    static const FileOps& real() { return realFileOps(); }
    static const FileOps& table() {
        static const FileOps ops = [] {
            FileOps t = real();
            // Opens of the directories on the way are not counted: Open is the log's.
            t.openat = [](int directory, const char* name, int flags, mode_t mode) {
                if ((flags & O_DIRECTORY) != 0) return real().openat(directory, name, flags, mode);
                return failing(LogCall::Open) ? -1 : real().openat(directory, name, flags, mode);
            };
            t.fstat = [](int fd, struct stat* st) { return failing(LogCall::Fstat) ? -1 : real().fstat(fd, st); };
            t.ftruncate = [](int fd, off_t length) {
                return failing(LogCall::Ftruncate) ? -1 : real().ftruncate(fd, length);
            };
            t.write = [](int fd, const void* data, size_t size) -> ssize_t {
                if (failing(LogCall::Write)) return -1;
                return real().write(fd, data, limited(size));
            };
            // A failed close still closes, as close(2) does.
            t.close = [](int fd) {
                struct stat st;
                if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return real().close(fd);
                bool fail = failing(LogCall::Close);
                int rc = real().close(fd);
                if (!fail) return rc;
                errno = errorOf(LogCall::Close);
                return -1;
            };
            t.unlinkat = [](int directory, const char* name, int flags) {
                return failing(LogCall::Remove) ? -1 : real().unlinkat(directory, name, flags);
            };
            // The log's fsync and its directory's are counted as one kind.
            t.fsync = [](int fd) { return failing(LogCall::Fsync) ? -1 : real().fsync(fd); };
            t.syncDirectory = [](int fd) { return failing(LogCall::Fsync) ? -1 : real().syncDirectory(fd); };
            return t;
        }();
        return ops;
    }
};

}  // namespace zarn::test

#endif
