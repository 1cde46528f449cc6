// The names of the library's status codes and of the runner's bins, as the
// tools print them: every STATUS_ code of pal.h and every BIN_ of
// SnsrTest.h, named here and nowhere else (a test holds this list to the
// two headers).
#ifndef ZARN_TOOLS_STATUS_NAMES_H
#define ZARN_TOOLS_STATUS_NAMES_H

#include <cstdint>

#include "SnsrTest.h"

namespace zarn::tools {

inline const char* statusName(int32_t status) {
    switch (status) {
        case STATUS_SUCCESS: return "STATUS_SUCCESS";
        case STATUS_SCRIPT_NOT_FOUND: return "STATUS_SCRIPT_NOT_FOUND";
        case STATUS_NULL_ARGUMENT: return "STATUS_NULL_ARGUMENT";
        case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
        case STATUS_NOT_SUPPORTED: return "STATUS_NOT_SUPPORTED";
        case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
        case STATUS_REQUEST_FAILED: return "STATUS_REQUEST_FAILED";
        case STATUS_NULL_PATH: return "STATUS_NULL_PATH";
        case STATUS_OUT_OF_MEMORY: return "STATUS_OUT_OF_MEMORY";
        case STATUS_FILE_OPEN_FAILED: return "STATUS_FILE_OPEN_FAILED";
        default: return "unknown status";
    }
}

// The runner's own verdicts by name; nullptr for every other bin, which is
// the engine's to mean what it likes.
inline const char* binName(int bin) {
    switch (bin) {
        case BIN_PASS: return "BIN_PASS";
        case BIN_ERROR: return "BIN_ERROR";
        case BIN_SCRIPT_NOT_FOUND: return "BIN_SCRIPT_NOT_FOUND";
        default: return nullptr;
    }
}

}  // namespace zarn::tools

#endif
