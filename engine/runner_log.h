// The runner's test log: the file operations it goes through, as one table
// of functions, and the log itself.
//
// The shipped library always calls the real system calls through the table;
// a test program puts a table of its own in place (zarn::hooks::setLogFileOps)
// whose entries fail a chosen call and pass the others on to the real ones,
// so that a lost log is tested without a full device or a mount of its own.
//
// Names in the log's directory are not trusted: the directory is opened once
// and every later call works relative to it, with O_NOFOLLOW on the log's
// name, so that a link planted at the name never takes the verdict (or the
// removal of a replaced log) to a file of someone else's choosing. A log to
// be replaced is removed and then created with O_EXCL: a name planted between
// the two fails the open instead of being written through. On the way to the
// directory a link is followed only when root or the process's effective
// user owns it, as the store follows links.
//
// The log is opened with O_NONBLOCK, so that a FIFO without a reader fails
// at once instead of holding the test for ever, and anything that is not a
// regular file (a FIFO, a device, a socket) is refused before a request
// leaves: the unit's verdict must land in a file that keeps it. A regular
// file ignores O_NONBLOCK, so the flag stays set while the log is written.
// The log's bytes go out through a buffer of the log's own, so a run makes
// one write for its lines unless an engine's text is larger than the buffer.
// The close makes the log durable before the verdict goes back to the host:
// an fsync of the file, and of its directory when the run may have given the
// file its name (a replaced log, or one that was empty when opened), so that
// a power cut never takes a verdict the host has seen.
#ifndef ZARN_ENGINE_RUNNER_LOG_H
#define ZARN_ENGINE_RUNNER_LOG_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace zarn {

struct LogFileOps {
    // The log, and each directory on the way to it, relative to the one
    // before (AT_FDCWD for the first).
    int (*openat)(int directory, const char* name, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    // A name on the way to the log's directory that is not a directory: a
    // link, whose owner decides whether it is followed, and its target.
    int (*fstatat)(int directory, const char* name, struct stat* st, int flags);
    ssize_t (*readlinkat)(int directory, const char* name, char* buffer, size_t size);
    // Empties a log that is to be replaced but could not be removed.
    int (*ftruncate)(int fd, off_t length);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*close)(int fd);
    // The old log before a new one, or without a log.
    int (*unlinkat)(int directory, const char* name, int flags);
    // The log's content, and the directory that holds its name, made durable.
    int (*fsync)(int fd);
    // The last byte of a log appended to: a line a cut left open is closed
    // before the next run, so that the two never read as one line.
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
};

// The real system calls.
const LogFileOps& realLogFileOps();
// What the runner calls: a test's table when one is in place, else the real one.
const LogFileOps& logFileOps();

}  // namespace zarn

namespace zarn::engine {

// One run's log, bound to one table for the whole run. Closed by close(),
// or by the destructor on a path that returns early.
class RunnerLog {
public:
    explicit RunnerLog(const LogFileOps& ops) : ops_(ops) {}
    RunnerLog(const RunnerLog&) = delete;
    RunnerLog& operator=(const RunnerLog&) = delete;
    ~RunnerLog();

    // Opens the directory that holds path's last name, which stays the
    // log's name for the rest of the run (path must outlive the log). False
    // when the directory cannot be reached, or only through a link of
    // another user's.
    bool locate(const char* path);
    // Removes the log's name (never what a link there points to); its result
    // only decides how open() creates the log.
    void remove();
    // Opens the log to append to it, or to replace it: created anew when the
    // removal took the old one, else emptied. False, with nothing written,
    // when it cannot be opened, is a link or is not a regular file.
    bool open(bool append);
    // Adds text to the log; a write that fails marks the log as lost, and
    // nothing more is written after it.
    void write(std::string_view text);
    // Writes what is buffered, makes the log durable and closes it. False
    // when the log was lost: a write, the fsync or the close failed.
    bool close();

private:
    void flush();
    void writeOut(const char* data, size_t size);
    void syncDirectory();
    int openDirectory(const char* path, size_t length);
    void closeDirectory();

    static constexpr uint32_t kBufferSize = 4096;

    const LogFileOps& ops_;
    int fd_ = -1;
    // The log's directory (O_PATH) and the log's name in it.
    int directory_ = -1;
    const char* name_ = nullptr;
    // Whether remove() left the name free, so that the log is made with O_EXCL.
    bool removed_ = false;
    // Whether the close must sync the directory: the run gave the log its name.
    bool syncDirectory_ = false;
    bool lost_ = false;
    uint32_t used_ = 0;
    char buffer_[kBufferSize];
};

}  // namespace zarn::engine

#endif
