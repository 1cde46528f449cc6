// Keeps errno across cleanup: a function that reports the C library's errno
// must not let a close, a restore or a walk of its own after the failing
// call change it.
#ifndef ZARN_PAL_ERRNO_RESTORER_H
#define ZARN_PAL_ERRNO_RESTORER_H

#include <cerrno>

namespace zarn {

// Puts errno back, when it goes out of scope, to what it was when made.
class ErrnoRestorer {
public:
    ErrnoRestorer() : saved_(errno) {}
    ErrnoRestorer(const ErrnoRestorer&) = delete;
    ErrnoRestorer& operator=(const ErrnoRestorer&) = delete;
    ~ErrnoRestorer() { errno = saved_; }

private:
    int saved_;
};

}  // namespace zarn

#endif
