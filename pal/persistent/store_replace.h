// The durable replace of the store file: the new content goes to a
// temporary file beside the store, which is renamed over it only when every
// byte is known to be on disk, so that a reader, or the next load after a
// power cut, sees the old file or the new one, never a part of one.
#ifndef ZARN_PERSISTENT_STORE_REPLACE_H
#define ZARN_PERSISTENT_STORE_REPLACE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "file_ops.h"
#include "persistent/store_operation.h"

namespace zarn {

// Gathers the file's text and hands it to the table's write a buffer at a
// time; a short write goes on from where it stopped.
class BufferedWriter {
public:
    BufferedWriter(const FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    bool put(const char* text, size_t length) {
        while (length > 0) {
            if (used_ == sizeof buffer_ && !flush()) return false;
            size_t take = sizeof buffer_ - used_ < length ? sizeof buffer_ - used_ : length;
            memcpy(buffer_ + used_, text, take);
            used_ += take;
            text += take;
            length -= take;
        }
        return true;
    }

    // What is gathered, then data as it is, in as few writes as the table
    // takes: for text that is already whole in memory.
    bool putWhole(const char* data, size_t length) { return flush() && writeAll(data, length); }

    bool flush() {
        if (!writeAll(buffer_, used_)) return false;
        used_ = 0;
        return true;
    }

private:
    bool writeAll(const char* data, size_t size);

    const FileOps& ops_;
    int fd_;
    char buffer_[4096];
    size_t used_ = 0;
};

// What a replace writes: write(out, context) puts the whole new file out.
using WriteStoreContent = bool (*)(BufferedWriter& out, const void* context);

// Replaces the operation's store with what write puts out, through its
// table and relative to its directory: a temporary "<name>.tmp.<pid>.<6
// characters>" beside the store, with the permission bits (and the owner
// where this process may keep it) of the store the operation opened, from
// its fstat, written, synced, closed, renamed over the store's name, and the
// directory synced. STATUS_SUCCESS, or STATUS_FILE_OPEN_FAILED with the old
// file as it was and no temporary left. Once the rename has happened every
// reader sees the new file, so a directory sync that fails after it no
// longer fails the replace: at worst a power cut brings back the old file
// whole. The operation is a writer's that succeeded: under its lock no other
// writer of the store can be saving, so every temporary of the store that
// lies beside it is stale, whatever its pid, and is removed on the way.
int32_t replaceStoreFile(StoreOperation& operation, WriteStoreContent write, const void* context);

}  // namespace zarn

#endif
