// The two byte sources of the store's reader: a descriptor read through the
// store's table of file operations, and bytes in memory, both handing out
// pieces exactly as fgets would take them.
#ifndef ZARN_PERSISTENT_STORE_SOURCES_H
#define ZARN_PERSISTENT_STORE_SOURCES_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "file_ops.h"
#include "persistent/store_scan.h"

namespace zarn {

// ---- Byte sources ---------------------------------------------------------------

enum class PieceResult { Piece, End, Error };

// A descriptor read piece by piece exactly as fgets reads a stream: at most
// size - 1 bytes, up to and including a line feed; bytes of 0 are kept, so
// that the C-string rules stop at them afterwards. A piece is handed out
// where it lies, in the read buffer, with its length and no terminator;
// only one that a refill would cut is gathered into the line buffer.
class DescriptorPieces {
public:
    // Reads through buffer, of size bytes; a piece that spans two reads is
    // gathered in line, of kLineBufferSize bytes. Both outlive the source.
    DescriptorPieces(const FileOps& ops, int fd, char* buffer, size_t size, char* line)
        : ops_(ops), fd_(fd), buffer_(buffer), size_(size), line_(line) {}
    DescriptorPieces(const DescriptorPieces&) = delete;
    DescriptorPieces& operator=(const DescriptorPieces&) = delete;

    // The next piece in *piece, *length bytes long, and in *stop its first
    // "[" or byte 0, or its end when it has neither.
    PieceResult read(int32_t size, char** piece, size_t* length, char** stop);
    // Reads the rest of the file, unparsed: End, or Error when a read fails.
    PieceResult drain();
    // Where the last piece began in the file.
    uint64_t offset() const { return delivered_ - last_; }
    // The bytes read and not yet handed out, in *length, which the reader
    // may take whole (consume) where it can tell the pieces they make.
    char* held(size_t* length) {
        *length = end_ - next_;
        return buffer_ + next_;
    }
    void consume(size_t length) {
        next_ += length;
        delivered_ += length;
        last_ = 0;
    }

private:
    bool fill();

    const FileOps& ops_;
    int fd_;
    char* buffer_;
    size_t size_;
    char* line_;
    size_t next_ = 0;
    size_t end_ = 0;
    uint64_t delivered_ = 0;
    size_t last_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// The same rules over bytes in memory, which the reader may write into.
class MemoryPieces {
public:
    MemoryPieces(char* data, size_t size) : data_(data), size_(size) {}
    PieceResult read(int32_t size, char** piece, size_t* length, char** stop);
    PieceResult drain() {
        next_ = size_;
        return PieceResult::End;
    }
    uint64_t offset() const { return last_; }
    char* held(size_t* length) {
        *length = size_ - next_;
        return data_ + next_;
    }
    void consume(size_t length) {
        next_ += length;
        last_ = next_;
    }

private:
    char* data_;
    size_t size_;
    size_t next_ = 0;
    size_t last_ = 0;
};

inline PieceResult DescriptorPieces::read(int32_t size, char** piece, size_t* length, char** stop) {
    if (size <= 0) return PieceResult::End;
    size_t room = static_cast<size_t>(size) - 1;
    size_t n = 0;
    size_t stopAt = SIZE_MAX;
    bool gathered = false;
    while (n < room) {
        if (next_ == end_) {
            if (!gathered && n > 0) memcpy(line_, buffer_ + next_ - n, n);
            gathered = n > 0 || gathered;
            if (!fill()) break;
        }
        size_t take = end_ - next_ < room - n ? end_ - next_ : room - n;
        const char* chunkStop = nullptr;
        const char* feed = scanChunk(buffer_ + next_, take, &chunkStop);
        if (stopAt == SIZE_MAX && chunkStop != nullptr) {
            stopAt = n + static_cast<size_t>(chunkStop - (buffer_ + next_));
        }
        if (feed != nullptr) take = static_cast<size_t>(feed - (buffer_ + next_)) + 1;
        if (gathered) memcpy(line_ + n, buffer_ + next_, take);
        next_ += take;
        n += take;
        if (feed != nullptr) break;
    }
    if (failed_) return PieceResult::Error;
    // fgets with room for the terminator alone gives an empty line.
    if (n == 0 && room > 0) return PieceResult::End;
    *piece = gathered ? line_ : buffer_ + next_ - n;
    *length = n;
    *stop = *piece + (stopAt < n ? stopAt : n);
    delivered_ += n;
    last_ = n;
    return PieceResult::Piece;
}

inline PieceResult DescriptorPieces::drain() {
    next_ = end_;
    while (fill()) next_ = end_;
    return failed_ ? PieceResult::Error : PieceResult::End;
}

inline bool DescriptorPieces::fill() {
    if (ended_ || failed_) return false;
    for (;;) {
        ssize_t got = ops_.read(fd_, buffer_, size_);
        if (got > 0) {
            next_ = 0;
            end_ = static_cast<size_t>(got);
            return true;
        }
        if (got == 0) {
            ended_ = true;
            return false;
        }
        if (errno != EINTR) {
            failed_ = true;
            return false;
        }
    }
}

inline PieceResult MemoryPieces::read(int32_t size, char** piece, size_t* length, char** stop) {
    if (size <= 0) return PieceResult::End;
    size_t room = static_cast<size_t>(size) - 1;
    size_t take = size_ - next_ < room ? size_ - next_ : room;
    if (take == 0 && room > 0) return PieceResult::End;
    const char* chunkStop = nullptr;
    const char* feed = scanChunk(data_ + next_, take, &chunkStop);
    if (feed != nullptr) take = static_cast<size_t>(feed - (data_ + next_)) + 1;
    *piece = data_ + next_;
    *length = take;
    *stop = chunkStop != nullptr ? const_cast<char*>(chunkStop) : *piece + take;
    last_ = next_;
    next_ += take;
    return PieceResult::Piece;
}

}  // namespace zarn

#endif
