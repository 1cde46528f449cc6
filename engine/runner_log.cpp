// The runner's test log over its table of file operations.
#include "runner_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "errno_restorer.h"
#include "internal_hooks.h"

namespace {

// The permissions fopen gives a new file, before the creation mask.
constexpr mode_t kLogMode = 0666;

// A directory on the way is only walked through: search permission is all
// it needs, as for a path opened by name.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As many links as the kernel follows in one path.
constexpr uint32_t kMaxLinks = 40;
// Room for the log's directory with a link's target put in its place; a
// longer one fails as the kernel fails a name too long.
constexpr uint32_t kWalkSize = 1024;

// A link that root or this process's user made leads where they chose; one
// of another user's could lead the runner's writes to any file it may write.
bool trustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

}  // namespace

namespace zarn::engine {

RunnerLog::~RunnerLog() {
    zarn::ErrnoRestorer keepErrno;
    fd_.reset();
    closeDirectory();
}

void RunnerLog::closeDirectory() { directory_.reset(); }

// Walks the directory a name at a time with O_NOFOLLOW. A name that is a link
// is followed by hand, once its owner is known to be trusted: its target
// takes its place in what is left to walk. None, with errno set, on failure.
UniqueFd RunnerLog::openDirectory(const char* path, size_t length) {
    char pending[kWalkSize];
    char target[kWalkSize];
    if (length >= sizeof pending) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    memcpy(pending, path, length);
    pending[length] = '\0';
    uint32_t links = 0;
    size_t at = 0;
    UniqueFd fd(ops_, ops_.openat(AT_FDCWD, pending[0] == '/' ? "/" : ".", kWalkFlags, 0));
    while (fd.get() >= 0) {
        while (at < length && pending[at] == '/') ++at;
        if (at == length) return fd;
        size_t end = at;
        while (end < length && pending[end] != '/') ++end;
        pending[end] = '\0';
        const char* name = pending + at;
        const size_t rest = end < length ? end + 1 : length;
        int next = ops_.openat(fd.get(), name, kWalkFlags | O_NOFOLLOW, 0);
        if (next >= 0) {
            fd = UniqueFd(ops_, next);
            at = rest;
            continue;
        }
        // A link opened with O_NOFOLLOW and O_DIRECTORY fails as a link
        // (ELOOP) or as a name that is no directory (ENOTDIR).
        int error = errno;
        struct stat st;
        bool link = (error == ELOOP || error == ENOTDIR) && ops_.fstatAt(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
        ssize_t n = -1;
        if (!link) {
            errno = error;
        } else if (!trustedOwner(st.st_uid)) {
            errno = EACCES;
        } else if (++links > kMaxLinks) {
            errno = ELOOP;
        } else {
            n = ops_.readlinkAt(fd.get(), name, target, sizeof target);
            if (n == 0 || (n > 0 && static_cast<size_t>(n) + 1 + (length - rest) >= sizeof target)) {
                n = -1;
                errno = ENAMETOOLONG;
            }
        }
        if (n < 0) {
            zarn::ErrnoRestorer keepErrno;
            fd.reset();
            return UniqueFd();
        }
        size_t size = static_cast<size_t>(n);
        target[size++] = '/';
        memcpy(target + size, pending + rest, length - rest);
        length = size + (length - rest);
        memcpy(pending, target, length);
        pending[length] = '\0';
        at = 0;
        if (pending[0] == '/') {
            fd.reset();
            fd = UniqueFd(ops_, ops_.openat(AT_FDCWD, "/", kWalkFlags, 0));
        }
    }
    return UniqueFd();
}

bool RunnerLog::locate(const char* path) {
    closeDirectory();
    const size_t length = directoryLength(path, &name_);
    directory_ = openDirectory(path, length);
    return directory_.get() >= 0;
}

void RunnerLog::remove() {
    if (directory_.get() < 0) return;
    zarn::ErrnoRestorer keepErrno;
    removed_ = ops_.unlinkat(directory_.get(), name_, 0) == 0 || errno == ENOENT;
}

bool RunnerLog::open(bool append) {
    if (directory_.get() < 0) return false;
    // No O_TRUNC: a name that turns out not to be a regular file is left as
    // it was, and a regular one is emptied below once it is known to be one.
    // A log appended to is opened for reading too, to see its last byte;
    // one this process may only write is appended to without that look.
    const bool fresh = !append && removed_;
    int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (fresh ? O_EXCL : 0) |
                (append ? O_APPEND | O_RDWR : O_WRONLY);
    UniqueFd fd(ops_, ops_.openat(directory_.get(), name_, flags, kLogMode));
    bool readable = append;
    if (fd.get() < 0 && append && errno == EACCES) {
        readable = false;
        fd = UniqueFd(ops_, ops_.openat(directory_.get(), name_, (flags & ~O_ACCMODE) | O_WRONLY, kLogMode));
    }
    if (fd.get() < 0) return false;
    struct stat st;
    bool usable = ops_.fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                  (append || st.st_size == 0 || ops_.ftruncate(fd.get(), 0) == 0);
    if (!usable) {
        zarn::ErrnoRestorer keepErrno;
        fd.reset();
        return false;
    }
    fd_ = std::move(fd);
    lost_ = false;
    used_ = 0;
    // A log whose last line has no line feed (a run cut short by a power cut
    // or a writer that died) gets one first: the next run's header must
    // start a line of its own, or neither run would be read as a run.
    if (append && readable && st.st_size > 0) {
        char last = '\n';
        if (ops_.pread(fd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') buffer_[used_++] = '\n';
    }
    // A replaced log was just created (the old one removed first), and an
    // empty one may have been: its name is durable only once its directory
    // is synced. A log that already held lines got its name from a run
    // that synced it.
    syncDirectory_ = !append || st.st_size == 0;
    return true;
}

void RunnerLog::writeOut(const char* data, size_t size) {
    while (size > 0 && !lost_) {
        ssize_t n = ops_.write(fd_.get(), data, size);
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
    if (fd_.get() < 0 || lost_) return;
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
    if (!syncDirectory_ || directory_.get() < 0) return;
    zarn::ErrnoRestorer keepErrno;
    // The walk's descriptor only names the directory.
    zarn::syncDirectory(ops_, directory_.get(), true);
}

bool RunnerLog::close() {
    if (fd_.get() < 0) {
        closeDirectory();
        return !lost_;
    }
    flush();
    // The verdict goes back to the host only once it is on the disk.
    if (!lost_ && ops_.fsync(fd_.get()) != 0) lost_ = true;
    // A close that fails has still closed: it is never retried.
    if (!fd_.reset()) lost_ = true;
    if (!lost_) syncDirectory();
    closeDirectory();
    return !lost_;
}

}  // namespace zarn::engine
