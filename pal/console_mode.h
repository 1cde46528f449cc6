// Scoped changes of file descriptor 0 for the console members: the terminal
// mode and the file status flags in force at the call are put back when the
// owner goes out of scope, whatever the read in between delivered.
#ifndef ZARN_PAL_CONSOLE_MODE_H
#define ZARN_PAL_CONSOLE_MODE_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "errno_restorer.h"

namespace zarn::console {

// Local-mode flags of the two settings the console members apply.
struct LocalMode {
    tcflag_t clear;
    tcflag_t set;
};
// Byte by byte, typed bytes echoed, control characters as themselves.
inline constexpr LocalMode kEchoing{ICANON | ECHOCTL, ECHO};
// Byte by byte, nothing echoed.
inline constexpr LocalMode kSilent{ICANON | ECHO, 0};

// Only the local-mode flags change; input, output and control flags and the
// control characters (VMIN and VTIME among them) stay as they were. When the
// settings of descriptor 0 cannot be read (it is no terminal) nothing is
// applied: a record that was never filled in must not reach the terminal.
// errno is kept across both requests so that the caller sees the read's.
class ScopedTerminalMode {
public:
    explicit ScopedTerminalMode(LocalMode mode) {
        ErrnoRestorer keepErrno;
        if (ioctl(0, TCGETS, &saved_) == 0) {
            engaged_ = true;
            termios changed = saved_;
            changed.c_lflag = (changed.c_lflag & ~mode.clear) | mode.set;
            ioctl(0, TCSETS, &changed);
        }
    }
    ScopedTerminalMode(const ScopedTerminalMode&) = delete;
    ScopedTerminalMode& operator=(const ScopedTerminalMode&) = delete;
    ~ScopedTerminalMode() {
        if (!engaged_) return;
        ErrnoRestorer keepErrno;
        ioctl(0, TCSETS, &saved_);
    }

private:
    termios saved_{};
    bool engaged_ = false;
};

// Starts disengaged so that it can be declared before the terminal mode (and
// so be restored after it) while being applied after it.
class ScopedStatusFlags {
public:
    ScopedStatusFlags() = default;
    ScopedStatusFlags(const ScopedStatusFlags&) = delete;
    ScopedStatusFlags& operator=(const ScopedStatusFlags&) = delete;
    ~ScopedStatusFlags() {
        if (!engaged_) return;
        ErrnoRestorer keepErrno;
        fcntl(0, F_SETFL, saved_);
    }

    // Flags that cannot be read are left alone: -1 with O_NONBLOCK added
    // would set every flag there is.
    void addNonBlocking() {
        ErrnoRestorer keepErrno;
        int flags = fcntl(0, F_GETFL);
        if (flags != -1) {
            engaged_ = true;
            saved_ = flags;
            fcntl(0, F_SETFL, flags | O_NONBLOCK);
        }
    }

private:
    int saved_ = 0;
    bool engaged_ = false;
};

}  // namespace zarn::console

#endif
