// A private mount namespace for a forked child, so that a test can mount a
// file system of its own (a small tmpfs, a device bound over a file) without
// touching the machine's mounts. As root a mount namespace is enough; as an
// ordinary user an unprivileged user namespace comes first, with the user
// mapped to root inside it.
#ifndef ZARN_TEST_PRIVATE_MOUNTS_H
#define ZARN_TEST_PRIVATE_MOUNTS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarn::test {

inline bool writeProcFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// In a child: enters a mount namespace whose mounts no longer propagate.
// Why it could not, or "" when it did.
inline std::string enterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no mount namespace without root and no user namespace: ") + strerror(errno);
        }
        // Files created inside must belong to someone the namespace knows.
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return std::string("cannot map the user into its namespace: ") + strerror(errno);
        }
    }
    // The type is ignored for a change of propagation; it is named all the
    // same, since memory checkers take a null one for a bad pointer.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + strerror(errno);
    }
    return "";
}

}  // namespace zarn::test

#endif
