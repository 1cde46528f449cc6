// The store file's path and its opening for a read (store_file.h).
#include "persistent/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "internal_hooks.h"
#include "pal.h"

namespace {

constexpr char kFixedStorePath[] = "/data/halvorin/HalvorinPersistentData";

// O_CREAT comes only with O_EXCL, and never through a link.
int openOrCreate(const zarn::StoreFileOps& ops, const char* path) {
    constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ops.open(path, kRead, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ops.open(path, kRead | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Created by a reader beside this one in the meantime; or a link that
    // leads nowhere, which stays refused.
    return ops.open(path, kRead, 0);
}

}  // namespace

namespace zarn {

const char* persistentStorePath() {
    const char* redirected = hooks::persistentStorePathOverride();
    return redirected != nullptr ? redirected : kFixedStorePath;
}

int32_t openStoreForReading(const StoreFileOps& ops, const char* path, UniqueFd* fd, struct stat* st) {
    UniqueFd opened(ops, openOrCreate(ops, path));
    if (opened.get() < 0) return STATUS_FILE_OPEN_FAILED;
    if (ops.fstat(opened.get(), st) != 0 || !S_ISREG(st->st_mode)) return STATUS_FILE_OPEN_FAILED;
    *fd = std::move(opened);
    return STATUS_SUCCESS;
}

}  // namespace zarn
