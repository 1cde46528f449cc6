// The resolution of the store's path to its final target (store_path.h),
// and its binding to the calling thread through a POSIX thread-specific
// key: the library's objects use no compiler thread-local storage, which
// would make the shared library need the dynamic loader besides the C
// library.
#include "persistent/store_path.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pal.h"
#include "persistent/store_file.h"

namespace {

pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gBoundTarget;
bool gKeyReady = false;

void createKey() { gKeyReady = pthread_key_create(&gBoundTarget, nullptr) == 0; }

bool copyBounded(const char* text, char* out, size_t size) {
    size_t length = strnlen(text, size);
    if (length == size) return false;
    memcpy(out, text, length + 1);
    return true;
}

// Replaces the link at `at` by what it points to: an absolute target as it
// is, a relative one taken from the link's own directory.
bool followLink(const zarn::StoreFileOps& ops, char* at, size_t size) {
    char link[zarn::kStorePathBufferSize];
    ssize_t n = ops.readlink(at, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return false;
    link[n] = '\0';
    if (link[0] == '/') return copyBounded(link, at, size);
    const char* slash = strrchr(at, '/');
    size_t keep = slash == nullptr ? 0 : static_cast<size_t>(slash - at) + 1;
    if (keep + static_cast<size_t>(n) + 1 > size) return false;
    memcpy(at + keep, link, static_cast<size_t>(n) + 1);
    return true;
}

int32_t resolve(const zarn::StoreFileOps& ops, const char* path, char* out, size_t size) {
    if (!copyBounded(path, out, size)) return STATUS_FILE_OPEN_FAILED;
    for (int links = 0; links <= zarn::kMaxStoreLinks; ++links) {
        struct stat st{};
        if (ops.lstat(out, &st) != 0) {
            // Missing: the first operation creates the store, but never
            // through a link that leads nowhere.
            return errno == ENOENT && links == 0 ? STATUS_SUCCESS : STATUS_FILE_OPEN_FAILED;
        }
        if (S_ISREG(st.st_mode)) return STATUS_SUCCESS;
        // A FIFO, a device or a directory is no store; refused here, before
        // anything is created beside it.
        if (!S_ISLNK(st.st_mode)) return STATUS_FILE_OPEN_FAILED;
        if (!followLink(ops, out, size)) return STATUS_FILE_OPEN_FAILED;
    }
    return STATUS_FILE_OPEN_FAILED;
}

}  // namespace

namespace zarn {

StoreTarget::StoreTarget() : path_(persistentStorePath()), status_(STATUS_FILE_OPEN_FAILED) {
    pthread_once(&gKeyOnce, createKey);
    if (gKeyReady) {
        if (const auto* bound = static_cast<const StoreTarget*>(pthread_getspecific(gBoundTarget))) {
            path_ = bound->path_;
            status_ = bound->status_;
            return;
        }
    }
    status_ = resolve(storeFileOps(), persistentStorePath(), resolved_, sizeof resolved_);
    if (status_ == STATUS_SUCCESS) path_ = resolved_;
    // Without a key every StoreTarget resolves for itself, as a caller
    // without a lock does.
    bound_ = gKeyReady && pthread_setspecific(gBoundTarget, this) == 0;
}

StoreTarget::~StoreTarget() {
    if (bound_) pthread_setspecific(gBoundTarget, nullptr);
}

}  // namespace zarn
