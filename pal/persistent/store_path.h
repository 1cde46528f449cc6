// The store's path as every call of one operation sees it: the final target
// of the symbolic links that the path's last component leads through,
// resolved once when the operation begins.
//
// A save creates its temporary beside the store and renames it over the
// store's name; done on a link, the rename would replace the link itself
// and its target would never see another update. Every call of an
// operation (its lock beside the target, the load, the temporary, the
// rename) works on the resolved target instead, so a link stays a link.
// Links in the directories above need nothing: the temporary and the
// rename go through the same directories as every other call.
//
// The first StoreTarget of a thread binds its resolution to the thread for
// its lifetime; one constructed while another is bound takes the bound one's
// answer, so that the lock and the file calls inside it cannot disagree even
// if the link is changed meanwhile.
#ifndef ZARN_PERSISTENT_STORE_PATH_H
#define ZARN_PERSISTENT_STORE_PATH_H

#include <cstdint>

#include "persistent/store_io.h"

namespace zarn {

class StoreTarget {
public:
    StoreTarget();
    StoreTarget(const StoreTarget&) = delete;
    StoreTarget& operator=(const StoreTarget&) = delete;
    ~StoreTarget();

    // STATUS_SUCCESS: path() is the store's regular file, or a store that is
    // missing and may be created (the path names no link). Otherwise
    // STATUS_FILE_OPEN_FAILED: a dangling link, more than kMaxStoreLinks
    // links, a target that is no regular file, a path that does not fit, or
    // a path that cannot be examined; then path() is the store's own path, on
    // which the file calls refuse as they always did.
    int32_t status() const { return status_; }
    const char* path() const { return path_; }

private:
    char resolved_[kStorePathBufferSize];
    const char* path_;
    int32_t status_;
    bool bound_ = false;
};

// The most links followed from the store's path to its target, as the
// kernel's own limit for a path.
constexpr int kMaxStoreLinks = 40;

}  // namespace zarn

#endif
