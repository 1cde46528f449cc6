// The store file's durable replace (store_replace.h). Every call to the file
// system goes through the one table the replace was given.
#include "persistent/store_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "errno_restorer.h"
#include "pal.h"

namespace {

using zarn::StoreFileOps;
using zarn::UniqueFd;

// A temporary is "<store>.tmp.<pid>.<6 characters>": the writer's process id
// lets a later save recognise the leftovers of a writer that was killed.
constexpr char kTemporaryInfix[] = ".tmp.";

// Removes the temporary file on every path that did not rename it into place.
class TemporaryFile {
public:
    TemporaryFile(const StoreFileOps& ops, const char* path) : ops_(ops), path_(path) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (created_ && !renamed_) ops_.unlink(path_);
    }

    void created() { created_ = true; }
    void renamed() { renamed_ = true; }

private:
    const StoreFileOps& ops_;
    const char* path_;
    bool created_ = false;
    bool renamed_ = false;
};

// Creates "<path>.tmp.<pid>.XXXXXX" next to the store with a name no other
// file has, with the bits a fresh fopen(path, "w") would give the store:
// 0666 less the umask. name receives the path made.
int createTemporary(const StoreFileOps& ops, const char* path, char* name, size_t nameSize) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
        char suffix[7];
        for (char& c : suffix) {
            c = kAlphabet[seed % (sizeof kAlphabet - 1)];
            seed /= (sizeof kAlphabet - 1);
        }
        suffix[6] = '\0';
        if (palSprintf(name, static_cast<uint32_t>(nameSize), "%s%s%ld.%s", path, kTemporaryInfix,
                       static_cast<long>(getpid()), suffix) < 0) {
            return -1;
        }
        int fd = ops.open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Removes the temporaries that writers killed before their rename left
// beside the store. A temporary of a live process, another thread's of this
// one included, is left alone: its writer still renames or removes it.
void removeStaleTemporaries(const StoreFileOps& ops, const char* directory, const char* path) {
    // A sweep that fails is no failure of the save.
    zarn::ErrnoRestorer keepErrno;
    const char* slash = strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    size_t baseLength = strlen(base);
    DIR* dir = ops.opendir(directory);
    if (dir == nullptr) return;
    while (dirent* entry = ops.readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, base, baseLength) != 0) continue;
        const char* rest = name + baseLength;
        if (strncmp(rest, kTemporaryInfix, sizeof kTemporaryInfix - 1) != 0) continue;
        rest += sizeof kTemporaryInfix - 1;
        char* end = nullptr;
        long pid = strtol(rest, &end, 10);
        if (end == rest || *end != '.' || strlen(end + 1) != 6 || pid <= 0 || pid > INT_MAX) continue;
        if (pid == static_cast<long>(getpid())) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ops.unlinkat(dirfd(dir), name, 0);
    }
    ops.closedir(dir);
}

}  // namespace

namespace zarn {

bool BufferedWriter::writeAll(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = ops_.write(fd_, data + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

int32_t replaceStoreFile(const StoreFileOps& ops, const char* path, WriteStoreContent write, const void* context) {
    char directory[kStorePathBufferSize];
    char temporaryPath[kStorePathBufferSize];
    if (!directoryOfStore(path, directory, sizeof directory)) return STATUS_FILE_OPEN_FAILED;

    struct stat existing{};
    bool replacing = ops.statPath(path, &existing) == 0 && S_ISREG(existing.st_mode);
    removeStaleTemporaries(ops, directory, path);
    TemporaryFile temporary(ops, temporaryPath);
    UniqueFd fd(ops, createTemporary(ops, path, temporaryPath, sizeof temporaryPath));
    if (fd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    temporary.created();
    if (replacing) {
        // The store keeps its owner where this process may keep it, and its
        // permission bits always.
        if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
            if (ops.fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
                // Not allowed to this process: the new file is its own.
            }
        }
        if (ops.fchmod(fd.get(), existing.st_mode & 07777) != 0) return STATUS_FILE_OPEN_FAILED;
    }

    {
        BufferedWriter out(ops, fd.get());
        if (!write(out, context) || !out.flush()) return STATUS_FILE_OPEN_FAILED;
    }
    if (ops.fsync(fd.get()) != 0) return STATUS_FILE_OPEN_FAILED;
    // Some file systems report a failed write-back only at the close.
    if (!fd.reset()) return STATUS_FILE_OPEN_FAILED;

    // Opened before the rename, so that a directory that cannot be synced
    // fails the save while the old file is still in place.
    UniqueFd directoryFd(ops, ops.openDirectory(directory));
    if (directoryFd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    if (ops.rename(temporaryPath, path) != 0) return STATUS_FILE_OPEN_FAILED;
    temporary.renamed();
    if (ops.syncDirectory(directoryFd.get()) != 0) {
        // The new file is what every reader sees; a power cut may still bring
        // back the old one, whole.
    }
    return STATUS_SUCCESS;
}

}  // namespace zarn
