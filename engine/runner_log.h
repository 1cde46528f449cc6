// The runner's test log, over the library's table of file operations
// (file_ops.h), through which a test fails a chosen call, so that a lost log
// is tested without a full device or a mount of its own.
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

#include "file_ops.h"

namespace zarn::engine {

// One run's log, bound to one table for the whole run. Closed by close(),
// or by the destructor on a path that returns early.
class RunnerLog {
public:
    explicit RunnerLog(const FileOps& ops) : ops_(ops) {}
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
    UniqueFd openDirectory(const char* path, size_t length);
    void closeDirectory();

    static constexpr uint32_t kBufferSize = 4096;

    const FileOps& ops_;
    UniqueFd fd_;
    // The log's directory (O_PATH) and the log's name in it.
    UniqueFd directory_;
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
