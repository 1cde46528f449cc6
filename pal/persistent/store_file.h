// The store file as the value operations use it (internal, not exported):
// its path, and the two sinks of the store's reader
// (store_grammar.h) that the value operations are built on.
//
// A value operation behaves as if it built a fresh tree from the file,
// worked on it, saved it when it changes the store and freed it, a writer
// under the writers' lock (store_lock.h). It builds no tree: the lookup and the
// rewrite read the file once, with the same line rules, and give exactly
// what that tree would. The tree itself is a model for tests, fuzz targets
// and tools (pal/persistent/model/store_tree.h), not part of the library.
#ifndef ZARN_PERSISTENT_STORE_FILE_H
#define ZARN_PERSISTENT_STORE_FILE_H

#include <cstdint>

#include "file_ops.h"
#include "persistent/store_operation.h"
#include "unique_block.h"

namespace zarn {

// The store file's path: the fixed one, unless a test redirected it.
const char* persistentStorePath();

// The getters' answer, read straight from the file: the value of the first
// key, in file order, named exactly `key` in a section named exactly
// `section`; failing that, of the first named `key` ignoring case in a
// section whose name begins with `section`; or none. The block holds the value.
struct PersistentValue {
    UniqueBlock<char> block;
    const char* value = nullptr;  // null: no key matched
    uint32_t valueSize = 0;       // strlen(value) + 1
};
// STATUS_SUCCESS with the answer in result, or the status the load of the
// same file would give (STATUS_OUT_OF_MEMORY, STATUS_FILE_OPEN_FAILED). A
// missing store holds no key. The operation is a reader's that succeeded.
int32_t findPersistentValue(StoreOperation& operation, const char* section, const char* key,
                            PersistentValue* result);

// A setter's change (value) or the removal's (value null), streamed from the
// store file to its replacement: the file ends up as a load, the same change
// on the tree and a save would leave it. The first key named exactly `key`
// in a section named exactly `section` gets the new value, or is left out by
// the removal; a setter that finds none adds the key at the end of the first
// section of that name, or in a new section at the end of the store.
// STATUS_SUCCESS, or the load's or the save's failure with the file as it
// was. The operation is a writer's that succeeded (it holds the lock), and
// the caller has checked that the grammar carries the names and the value
// (grammarCarries).
int32_t rewritePersistentValue(StoreOperation& operation, const char* section, const char* key, const char* value);

}  // namespace zarn

#endif
