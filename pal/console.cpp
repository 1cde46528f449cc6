// Console input: line and character reads that take the terminal byte by
// byte, and single keystrokes without echo. Each call puts the terminal (and
// for palKbhit the descriptor's status flags) back as it found them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console_mode.h"
#include "pal.h"

namespace {

using zarn::console::kEchoing;
using zarn::console::kSilent;
using zarn::console::ScopedStatusFlags;
using zarn::console::ScopedTerminalMode;

// The next byte of the standard input stream without waiting, or EOF. The
// terminal settings are restored before the status flags, as they were
// applied after them.
int takeWaitingByte() {
    ScopedStatusFlags flags;
    ScopedTerminalMode mode(kSilent);
    flags.addNonBlocking();
    bool hadError = ferror(stdin) != 0;
    int ch = getc(stdin);
    // Finding no key waiting is no fault of the stream: the error indicator
    // that the refused non-blocking read set is not left behind.
    if (ch == EOF && !hadError && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        ferror(stdin) != 0 && feof(stdin) == 0) {
        clearerr(stdin);
    }
    return ch;
}

}  // namespace

extern "C" {

char* palFileGets(char* buffer, int32_t size, FILE* stream) {
    if (stream != stdin) return fgets(buffer, size, stream);
    if (size < 1) {
        errno = EINVAL;
        return nullptr;
    }
    ScopedTerminalMode mode(kEchoing);
    memset(buffer, 0, static_cast<size_t>(size));
    // Descriptor 0 directly, not the stream: what the stream has buffered is
    // not seen. Two zero bytes always stay at the end of the buffer.
    int32_t count = 0;
    while (count < size - 2) {
        if (read(0, buffer + count, 1) != 1) break;
        char byte = buffer[count++];
        if (byte == '\r' || byte == '\n') break;
    }
    return count >= 1 ? buffer : nullptr;
}

int32_t palFileGetc(FILE* stream) {
    if (stream != stdin) return fgetc(stream);
    ScopedTerminalMode mode(kEchoing);
    unsigned char byte = 0;
    if (read(0, &byte, 1) != 1) return -1;
    return byte;
}

int32_t palGetch(void) {
    ScopedTerminalMode mode(kSilent);
    int ch = getc(stdin);
    return ch == EOF ? -1 : ch;
}

int32_t palKbhit(void) {
    int ch = takeWaitingByte();
    if (ch == EOF) return 0;
    ungetc(ch, stdin);
    return 1;
}

}  // extern "C"
