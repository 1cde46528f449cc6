#include "store_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_file.h"
#include "persistent/model/store_tree.h"
#include "persistent/store_lock.h"
#include "persistent/store_operation.h"

namespace zarn::storetool {

namespace {

uint32_t msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the reader's refusal was, in the terms readFailure words: the name
// looked at again, for the message alone.
int readRefusal(int error) {
    struct stat st{};
    if (::lstat(storePath(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != ::geteuid()) return kForeignLink;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return kNotARegularFile;
    }
    return error != 0 ? error : EIO;
}

bool writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

}  // namespace

const char* storePath() { return zarn::persistentStorePath(); }

void useStorePath(const std::string& path) { zarn::hooks::setPersistentStorePath(path.c_str()); }

int readStoreFile(std::string* bytes) {
    bytes->clear();
    // The library's own reader's way to the store: no lock, nothing created,
    // and a link followed only when it is root's or this user's.
    zarn::StoreOperation operation(zarn::StoreOperation::Kind::Read);
    zarn::UniqueFd fd;
    struct stat st{};
    if (operation.status() != STATUS_SUCCESS || operation.openStore(&fd, &st) != STATUS_SUCCESS) {
        return readRefusal(errno);
    }
    if (fd.get() < 0) return ENOENT;
    return readAll(fd.get(), bytes);
}

StoreWrite changeStore(WhenMissing whenMissing, const std::function<Edit(LoadedStore&)>& edit) {
    StoreWrite result;
    struct stat st{};
    // A store that is not there takes no lock file either.
    if (whenMissing == WhenMissing::Refuse && ::stat(storePath(), &st) != 0 && errno == ENOENT) {
        result.status = STATUS_FILE_OPEN_FAILED;
        result.missing = true;
        result.why = readFailure(storePath(), ENOENT);
        return result;
    }
    auto start = std::chrono::steady_clock::now();
    zarn::StoreOperation operation(zarn::StoreOperation::Kind::Write);
    if (operation.status() != STATUS_SUCCESS) {
        int error = errno;
        result.status = operation.status();
        result.why = writeFailure(storePath(), error, msSince(start));
        return result;
    }
    LoadedStore tree;
    {
        std::string bytes;
        zarn::UniqueFd fd;
        int error = 0;
        if (operation.openStore(&fd, &st) != STATUS_SUCCESS) {
            error = errno != 0 ? errno : EIO;
        } else if (fd.get() < 0) {
            error = ENOENT;
        } else {
            error = readAll(fd.get(), &bytes);
        }
        if (error == ENOENT && whenMissing == WhenMissing::Refuse) {
            result.status = STATUS_FILE_OPEN_FAILED;
            result.missing = true;
            result.why = readFailure(storePath(), ENOENT);
            return result;
        }
        if (error != 0 && error != ENOENT) {
            result.status = STATUS_FILE_OPEN_FAILED;
            result.why = readFailure(storePath(), error);
            return result;
        }
        result.status = tree.read(bytes);
        if (result.status != STATUS_SUCCESS) return result;
    }
    switch (edit(tree)) {
        case Edit::Leave: result.status = STATUS_SUCCESS; return result;
        case Edit::OutOfMemory: result.status = STATUS_OUT_OF_MEMORY; return result;
        case Edit::Save: break;
    }
    result.status = zarn::savePersistentData(operation, tree.root());
    if (result.status == STATUS_SUCCESS) {
        result.saved = true;
    } else {
        result.why = writeFailure(storePath(), errno, 0);
    }
    return result;
}

std::string writeFailure(const std::string& path, int error, uint32_t waitedMs) {
    std::string target = path;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            return path + " is a symbolic link of another user (uid " + std::to_string(st.st_uid) +
                   "), which the store never follows";
        }
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real) == nullptr) {
            return path + " is a symbolic link that leads to no file: " + std::strerror(errno);
        }
        target = real;
    }
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return target + " is a directory, not a store file";
        if (!S_ISREG(st.st_mode)) return target + " is not a regular file";
    } else if (errno != ENOENT) {
        return target + ": " + std::strerror(errno);
    }
    const std::string directory = directoryOf(target);
    if (::stat(directory.c_str(), &st) != 0) return "the directory " + directory + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return directory + " is not a directory";
    if (!writable(directory)) {
        return "the directory " + directory + " refuses to be written: " + std::strerror(errno);
    }
    const std::string lockPath = target + zarn::kStoreLockSuffix;
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct flock range{};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 0;
        range.l_len = 2;
        bool held = ::fcntl(fd, F_GETLK, &range) == 0 && range.l_type != F_UNLCK;
        ::close(fd);
        if (held) {
            return "another process (pid " + std::to_string(range.l_pid) + ") holds the store's lock " + lockPath +
                   " and did not let go within " + std::to_string(zarn::kStoreLockWaitMs / 1000) + " s";
        }
        if (!writable(lockPath)) {
            return "the lock file " + lockPath + " refuses to be written: " + std::strerror(errno);
        }
    }
    if (error == EAGAIN || waitedMs + 100 >= zarn::kStoreLockWaitMs) {
        return std::string(zarn::kStoreLockBusyMessage) + " (" + lockPath + ")";
    }
    return target + ": " + (error != 0 ? std::strerror(error) : "the store cannot be written");
}

}  // namespace zarn::storetool
