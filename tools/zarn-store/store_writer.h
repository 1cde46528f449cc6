// The one place where zarn-store takes the store's writers' lock: a change
// of the store as one transaction. The lock is taken, the file read once
// (never created by the read), the edit made on its tree and the tree saved
// once, and the lock let go; whatever the change needs to parse or check is
// done before, without the lock. The read commands take no lock at all.
#ifndef ZARN_STORE_TOOL_STORE_WRITER_H
#define ZARN_STORE_TOOL_STORE_WRITER_H

#include <cstdint>
#include <functional>
#include <string>

#include "loaded_store.h"

namespace zarn::storetool {

enum class WhenMissing {
    Create,  // a missing store is an empty one, which the save creates
    Refuse,  // a missing store stays missing: StoreWrite::missing
};

// What the edit asks for once it has looked at the tree.
enum class Edit {
    Save,          // the tree is the new store
    Leave,         // the file stays as it was (nothing to change, or refused)
    OutOfMemory,   // an edit failed: the file stays as it was
};

struct StoreWrite {
    int32_t status = 0;   // STATUS_SUCCESS, or the status that failed the change
    bool missing = false; // WhenMissing::Refuse and the store is not there
    bool saved = false;
    std::string why;      // with a failure: the reason, in words, naming what refused
};

// The store's bytes read as the library's getters read them: no lock,
// nothing created, another user's link refused; 0, ENOENT for a missing
// store, or errno.
int readStoreFile(std::string* bytes);

StoreWrite changeStore(WhenMissing whenMissing, const std::function<Edit(LoadedStore&)>& edit);

// Why a writer of the store at path failed with STATUS_FILE_OPEN_FAILED,
// after waiting waitedMs for the lock: the store is a directory or no
// regular file, its directory is missing or refuses to be written, another
// process held the lock, or else what the system said (error).
std::string writeFailure(const std::string& path, int error, uint32_t waitedMs);

// The store's path as every command sees it: --file's, or the library's own.
const char* storePath();
void useStorePath(const std::string& path);

}  // namespace zarn::storetool

#endif
