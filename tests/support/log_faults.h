// A table of the runner log's file operations, one chosen call of which
// fails, for the tests of a log that is lost.
#ifndef ZARN_TEST_LOG_FAULTS_H
#define ZARN_TEST_LOG_FAULTS_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "internal_hooks.h"
#include "file_ops.h"

namespace zarn::test {

enum class LogCall { Open, Fstat, Ftruncate, Write, Close, Remove, Fsync };
constexpr int kLogCallKinds = 7;

// Puts the table in place for its lifetime. It counts every call, fails the
// nth call of a kind (or every call of it from the nth on) with a chosen
// errno, each kind armed on its own, and can cut writes short; all else goes
// to the real calls. Open and Close are the log's own: the directories
// opened and closed on the way to it go through uncounted. One at a time, from one thread.
class LogFaults {
public:
    LogFaults() {
        state() = State{};
        hooks::setFileOps(&table());
    }
    LogFaults(const LogFaults&) = delete;
    LogFaults& operator=(const LogFaults&) = delete;
    ~LogFaults() { hooks::setFileOps(nullptr); }

    // The nth call of that kind from now on (1 for the next) fails, and with
    // andAfter every later one too; 0 disarms.
    void failNth(LogCall call, uint32_t nth, int error = EIO, bool andAfter = false) {
        State& s = state();
        const int k = static_cast<int>(call);
        s.failAt[k] = nth == 0 ? 0 : s.calls[k] + nth;
        s.andAfter[k] = andAfter;
        s.error[k] = error;
        s.fired = false;
    }
    // Whether an armed failure has fired since the last failNth.
    bool fired() const { return state().fired; }
    uint32_t calls(LogCall call) const { return state().calls[static_cast<int>(call)]; }
    // Each write passes at most this many bytes (0: no limit).
    void limitWrites(size_t bytes) { state().writeLimit = bytes; }

private:
    struct State {
        uint32_t calls[kLogCallKinds] = {};
        uint32_t failAt[kLogCallKinds] = {};
        bool andAfter[kLogCallKinds] = {};
        int error[kLogCallKinds] = {};
        bool fired = false;
        size_t writeLimit = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static bool failing(LogCall call) {
        State& s = state();
        const int k = static_cast<int>(call);
        uint32_t n = ++s.calls[k];
        if (s.failAt[k] == 0 || n < s.failAt[k] || (n > s.failAt[k] && !s.andAfter[k])) return false;
        s.fired = true;
        errno = s.error[k];
        return true;
    }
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
                size_t limit = state().writeLimit;
                return real().write(fd, data, limit != 0 && size > limit ? limit : size);
            };
            // A failed close still closes, as close(2) does.
            t.close = [](int fd) {
                struct stat st;
                if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return real().close(fd);
                bool fail = failing(LogCall::Close);
                int rc = real().close(fd);
                if (!fail) return rc;
                errno = state().error[static_cast<int>(LogCall::Close)];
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
