// The runner's test log: the file operations it goes through, as one table
// of functions, and the log itself.
//
// The shipped library always calls the real system calls through the table;
// a test program puts a table of its own in place (zarn::hooks::setLogFileOps)
// whose entries fail a chosen call and pass the others on to the real ones,
// so that a lost log is tested without a full device or a mount of its own.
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
    int (*open)(const char* path, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    // Empties a log that is to be replaced but could not be removed.
    int (*ftruncate)(int fd, off_t length);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*close)(int fd);
    // The C library's remove: the old log before a new one, or without a log.
    int (*remove)(const char* path);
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
    explicit RunnerLog(const LogFileOps& ops) : ops_(ops) { directory_[0] = '\0'; }
    RunnerLog(const RunnerLog&) = delete;
    RunnerLog& operator=(const RunnerLog&) = delete;
    ~RunnerLog();

    // Removes the log file; its result is not examined.
    void remove(const char* path) const;
    // Opens path to append to it, or to replace it (emptied when a file is
    // still there). False, with nothing left open, when it cannot be opened
    // or is not a regular file. The path's directory is kept when the close
    // must sync it.
    bool open(const char* path, bool append);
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

    static constexpr uint32_t kBufferSize = 4096;
    // The runner's log paths are shorter than this.
    static constexpr uint32_t kDirectorySize = 512;

    const LogFileOps& ops_;
    int fd_ = -1;
    bool lost_ = false;
    uint32_t used_ = 0;
    char buffer_[kBufferSize];
    // The directory to sync at the close; empty when the name was there.
    char directory_[kDirectorySize];
};

}  // namespace zarn::engine

#endif
