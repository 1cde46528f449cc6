// The store file's durable replace (store_replace.h). Every call to the file
// system goes through the operation's table, relative to its directory.
#include "persistent/store_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "errno_restorer.h"
#include "pal.h"

namespace {

using zarn::FileOps;
using zarn::UniqueFd;

// A temporary is "<store>.tmp.<pid>.<6 characters>": the writer's process id
// tells an operator whose it was; the sweep needs nothing of it.
constexpr char kTemporaryInfix[] = ".tmp.";

// Removes the temporary file on every path that did not rename it into place.
class TemporaryFile {
public:
    TemporaryFile(const FileOps& ops, int directory, const char* name)
        : ops_(ops), directory_(directory), name_(name) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (created_ && !renamed_) ops_.unlinkat(directory_, name_, 0);
    }

    void created() { created_ = true; }
    void renamed() { renamed_ = true; }

private:
    const FileOps& ops_;
    int directory_;
    const char* name_;
    bool created_ = false;
    bool renamed_ = false;
};

// Creates "<store>.tmp.<pid>.XXXXXX" beside the store with a name no other
// file has, never through a link, with the bits given (less the umask).
// name receives the name made.
int createTemporary(const FileOps& ops, int directory, const char* store, mode_t bits, char* name,
                    size_t nameSize) {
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
        if (palSprintf(name, static_cast<uint32_t>(nameSize), "%s%s%ld.%s", store, kTemporaryInfix,
                       static_cast<long>(getpid()), suffix) < 0) {
            return -1;
        }
        int fd = ops.open(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Removes every temporary of the store beside it: under the writers' lock
// none is any writer's still (a writer killed or a power cut left it, and
// pids start again after a reboot). Another store's temporaries are left
// alone.
void removeStaleTemporaries(const FileOps& ops, int directory, const char* store) {
    // A sweep that fails is no failure of the save.
    zarn::ErrnoRestorer keepErrno;
    size_t storeLength = strlen(store);
    DIR* dir = ops.opendir(directory, ".");
    if (dir == nullptr) return;
    while (dirent* entry = ops.readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, store, storeLength) != 0) continue;
        const char* rest = name + storeLength;
        if (strncmp(rest, kTemporaryInfix, sizeof kTemporaryInfix - 1) != 0) continue;
        rest += sizeof kTemporaryInfix - 1;
        const char* digits = rest;
        while (*rest >= '0' && *rest <= '9') ++rest;
        if (rest == digits || *rest != '.' || strlen(rest + 1) != 6) continue;
        ops.unlinkat(directory, name, 0);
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

int32_t replaceStoreFile(StoreOperation& operation, WriteStoreContent write, const void* context) {
    // A reader's operation holds no lock and may have no directory open.
    if (operation.status() != STATUS_SUCCESS || !operation.writer()) return STATUS_FILE_OPEN_FAILED;
    const FileOps& ops = operation.ops();
    if (!operation.storeOpened()) {
        UniqueFd unread;
        struct stat st{};
        if (operation.openStore(&unread, &st) != STATUS_SUCCESS) return STATUS_FILE_OPEN_FAILED;
    }
    const int directory = operation.directory();
    const char* store = operation.name();
    const struct stat* existing = operation.storeStat();

    removeStaleTemporaries(ops, directory, store);
    char temporaryName[kPathBufferSize];
    TemporaryFile temporary(ops, directory, temporaryName);
    // A new store gets what a fresh fopen(path, "w") would give it; a
    // replaced one its own bits, given once the file is its owner's.
    UniqueFd fd(ops, createTemporary(ops, directory, store, existing != nullptr ? 0600 : 0666, temporaryName,
                                     sizeof temporaryName));
    if (fd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    temporary.created();
    if (existing != nullptr) {
        // The store keeps its owner where this process may keep it, and its
        // permission bits always.
        if (existing->st_uid != geteuid() || existing->st_gid != getegid()) {
            if (ops.fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
                // Not allowed to this process: the new file is its own.
            }
        }
        if (ops.fchmod(fd.get(), existing->st_mode & 07777) != 0) return STATUS_FILE_OPEN_FAILED;
    }

    {
        BufferedWriter out(ops, fd.get());
        if (!write(out, context) || !out.flush()) return STATUS_FILE_OPEN_FAILED;
    }
    if (ops.fsync(fd.get()) != 0) return STATUS_FILE_OPEN_FAILED;
    // Some file systems report a failed write-back only at the close.
    if (!fd.reset()) return STATUS_FILE_OPEN_FAILED;

    // A lock file removed while this writer held it may have let in another
    // writer, which has read the old store too: neither may then win over
    // the other's update unseen.
    if (!operation.confirmLock()) {
        errno = ENOLCK;
        return STATUS_FILE_OPEN_FAILED;
    }
    if (ops.rename(directory, temporaryName, store) != 0) return STATUS_FILE_OPEN_FAILED;
    temporary.renamed();
    syncDirectory(ops, directory, false);
    return STATUS_SUCCESS;
}

}  // namespace zarn
