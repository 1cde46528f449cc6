// The runner's test log over its table of file operations.
#include "runner_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errno_restorer.h"
#include "internal_hooks.h"

namespace {

int openFile(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int removeFile(const char* path) { return remove(path); }

constexpr zarn::LogFileOps kRealOps = {openFile, fstat, ftruncate, write, close, removeFile, fsync, pread};

// The permissions fopen gives a new file, before the creation mask.
constexpr mode_t kLogMode = 0666;

}  // namespace

namespace zarn {

const LogFileOps& realLogFileOps() { return kRealOps; }

const LogFileOps& logFileOps() {
    const LogFileOps* replaced = hooks::logFileOpsOverride();
    return replaced != nullptr ? *replaced : kRealOps;
}

}  // namespace zarn

namespace zarn::engine {

RunnerLog::~RunnerLog() {
    if (fd_ >= 0) {
        zarn::ErrnoRestorer keepErrno;
        ops_.close(fd_);
    }
}

void RunnerLog::remove(const char* path) const { (void)ops_.remove(path); }

bool RunnerLog::open(const char* path, bool append) {
    // No O_TRUNC: a path that turns out not to be a regular file is left as
    // it was, and a regular one is emptied below once it is known to be one.
    // A log appended to is opened for reading too, to see its last byte;
    // one this process may only write is appended to without that look.
    int flags = O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND | O_RDWR : O_WRONLY);
    int fd = ops_.open(path, flags, kLogMode);
    bool readable = append;
    if (fd < 0 && append && errno == EACCES) {
        readable = false;
        fd = ops_.open(path, (flags & ~O_ACCMODE) | O_WRONLY, kLogMode);
    }
    if (fd < 0) return false;
    struct stat st;
    bool usable = ops_.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  (append || st.st_size == 0 || ops_.ftruncate(fd, 0) == 0);
    if (!usable) {
        zarn::ErrnoRestorer keepErrno;
        ops_.close(fd);
        return false;
    }
    fd_ = fd;
    lost_ = false;
    used_ = 0;
    directory_[0] = '\0';
    // A log whose last line has no line feed (a run cut short by a power cut
    // or a writer that died) gets one first: the next run's header must
    // start a line of its own, or neither run would be read as a run.
    if (append && readable && st.st_size > 0) {
        char last = '\n';
        if (ops_.pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buffer_[used_++] = '\n';
    }
    // A replaced log was just created (the old one removed first), and an
    // empty one may have been: its name is durable only once its directory
    // is synced. A log that already held lines got its name from a run
    // that synced it.
    if (!append || st.st_size == 0) {
        const char* slash = strrchr(path, '/');
        const char* directory = slash == nullptr ? "." : slash == path ? "/" : path;
        size_t length = slash == nullptr || slash == path ? strlen(directory) : static_cast<size_t>(slash - path);
        if (length < sizeof directory_) {
            memcpy(directory_, directory, length);
            directory_[length] = '\0';
        }
    }
    return true;
}

void RunnerLog::writeOut(const char* data, size_t size) {
    while (size > 0 && !lost_) {
        ssize_t n = ops_.write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing would take nothing again.
        if (n <= 0) {
            lost_ = true;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void RunnerLog::flush() {
    writeOut(buffer_, used_);
    used_ = 0;
}

void RunnerLog::write(std::string_view text) {
    if (fd_ < 0 || lost_) return;
    if (text.size() <= kBufferSize - used_) {
        memcpy(buffer_ + used_, text.data(), text.size());
        used_ += static_cast<uint32_t>(text.size());
        return;
    }
    flush();
    if (text.size() >= kBufferSize) {
        writeOut(text.data(), text.size());
        return;
    }
    memcpy(buffer_, text.data(), text.size());
    used_ = static_cast<uint32_t>(text.size());
}

// Like the store after its rename, a directory that cannot be synced does
// not fail the run: every reader already sees the log under its name.
void RunnerLog::syncDirectory() {
    if (directory_[0] == '\0') return;
    zarn::ErrnoRestorer keepErrno;
    int fd = ops_.open(directory_, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return;
    (void)ops_.fsync(fd);
    ops_.close(fd);
}

bool RunnerLog::close() {
    if (fd_ < 0) return !lost_;
    flush();
    int fd = fd_;
    fd_ = -1;
    // The verdict goes back to the host only once it is on the disk.
    if (!lost_ && ops_.fsync(fd) != 0) lost_ = true;
    // A close that fails has still closed: it is never retried.
    if (ops_.close(fd) != 0) lost_ = true;
    if (!lost_) syncDirectory();
    return !lost_;
}

}  // namespace zarn::engine
