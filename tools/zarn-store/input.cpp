#include "input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::storetool {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Every byte up to the end; 0 or errno. A descriptor that another process
// left non-blocking gives EAGAIN while its writer has not written yet:
// that is waited for, since the rest of the input is still to come.
int readAll(int fd, std::string* bytes) {
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            bytes->append(chunk, static_cast<size_t>(got));
        } else if (got == 0) {
            return 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
        } else if (errno != EINTR) {
            return errno;
        }
    }
}

int readStoreBytes(const std::string& path, std::string* bytes) {
    bytes->clear();
    if (path == kStandardInput) return readAll(STDIN_FILENO, bytes);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotARegularFile;
    return readAll(fd.get(), bytes);
}

int readInputText(const std::string& from, std::string* bytes) {
    bytes->clear();
    if (from == kStandardInput) return readAll(STDIN_FILENO, bytes);
    Fd fd(::open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    return readAll(fd.get(), bytes);
}

std::string readFailure(const std::string& path, int error) {
    std::string name = path == kStandardInput ? "standard input" : path;
    if (error == EISDIR) return name + " is a directory, not a file";
    if (error == kNotARegularFile) return name + " is not a regular file";
    if (error == kForeignLink) return name + " is a symbolic link of another user, which the store never follows";
    return name + ": " + std::strerror(error);
}

}  // namespace zarn::storetool
