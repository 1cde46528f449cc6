// File members over the C library's streams: block reads and writes,
// position, rename, access, and formatted input and output routed by stream.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "pal.h"

// The interface's numbering is the C library's own on this platform, so the
// values pass through unchanged.
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
static_assert(F_OK == 0 && X_OK == 1 && W_OK == 2 && R_OK == 4);

extern "C" {

uint32_t palFileRead(void* buffer, uint32_t size, uint32_t count, FILE* stream) {
    return static_cast<uint32_t>(fread(buffer, size, count, stream));
}

uint32_t palFileWrite(const void* data, uint32_t size, uint32_t count, FILE* stream) {
    return static_cast<uint32_t>(fwrite(data, size, count, stream));
}

int32_t palFileTell(FILE* stream) {
    long position = ftell(stream);
    // A position past the 32-bit result is refused rather than cut, so that
    // callers see the same answer on 64-bit and 32-bit devices.
    if constexpr (sizeof(long) > sizeof(int32_t)) {
        if (position > INT32_MAX) {
            errno = EOVERFLOW;
            return -1;
        }
    }
    return static_cast<int32_t>(position);
}

int32_t palFileSeek(FILE* stream, int32_t offset, int32_t origin) {
    return fseek(stream, offset, origin);
}

int32_t palFileRename(const char* oldPath, const char* newPath) { return rename(oldPath, newPath); }

int32_t palFileAccess(const char* path, int32_t mode) { return access(path, mode); }

int32_t palFscanf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    if (stream == nullptr || stream == stdin) {
        n = vscanf(format, args);
    } else {
        n = vfscanf(stream, format, args);
    }
    va_end(args);
    return n;
}

int32_t palAsciiFprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Unlike palFprintf, text addressed to standard error goes there.
    int n = stream == nullptr ? vprintf(format, args) : vfprintf(stream, format, args);
    va_end(args);
    return n;
}

char* palAsciiFileGets(char* buffer, int32_t size, FILE* stream) { return fgets(buffer, size, stream); }

}  // extern "C"
