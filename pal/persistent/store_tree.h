// The persistent store's file and in-memory tree (internal, not exported).
//
// The tree is the store's model: a value operation behaves as if it built a
// fresh tree from the file, worked on it, saved it when it changes the store
// and freed it, all under the store's lock (store_lock.h):
//
//   PersistentStore root{};            // zero-filled: never loaded
//   int32_t status = loadPersistentData(&root);
//   if (status == STATUS_SUCCESS) { ...; status = savePersistentData(&root); }
//   freePersistentData(&root);
//
// The value operations themselves read the file once and build no tree
// (findPersistentValue, rewritePersistentValue): the same line rules give
// them exactly what that tree would, for a fraction of the work.
//
// Sections and keys sit in circular, doubly linked lists in file order.
#ifndef ZARN_PERSISTENT_STORE_TREE_H
#define ZARN_PERSISTENT_STORE_TREE_H

#include <cstdint>

#include "internal_hooks.h"
#include "unique_block.h"

namespace zarn {

// The links that head every list and begin every record of it.
struct PersistentLink {
    PersistentLink* next;
    PersistentLink* prev;
};

struct PersistentKey {
    PersistentLink link;  // first member: a key is reached from its link
    char* name;
    uint32_t nameSize;    // strlen(name) + 1
    char* value;          // never null in a loaded tree
    uint32_t valueSize;   // strlen(value) + 1: what the getters report
};

struct PersistentSection {
    PersistentLink link;  // first member: a section is reached from its link
    char* name;
    uint32_t nameSize;
    PersistentLink keys;  // head of this section's keys
};

struct PersistentStore {
    PersistentLink sections;  // a null link means never loaded
};

inline PersistentSection* sectionOf(PersistentLink* link) {
    return reinterpret_cast<PersistentSection*>(link);
}
inline PersistentKey* keyOf(PersistentLink* link) { return reinterpret_cast<PersistentKey*>(link); }

// STATUS_SUCCESS with the file's tree under root; STATUS_OUT_OF_MEMORY or
// STATUS_FILE_OPEN_FAILED with root as the caller filled it. A store path
// that is no regular file, and a read that fails, give the latter.
int32_t loadPersistentData(PersistentStore* root);
// Replaces the store file atomically with the tree: STATUS_SUCCESS, or
// STATUS_FILE_OPEN_FAILED with the file exactly as it was. Temporaries that
// killed writers left beside the store are removed on the way.
int32_t savePersistentData(PersistentStore* root);
// Releases the tree; root is left an empty list. Always STATUS_SUCCESS.
int32_t freePersistentData(PersistentStore* root);

// The getters' answer, read straight from the file without a tree: the
// value of the key that findPersistentKeyForReading would find in the loaded
// tree, or null when it would find none. The block holds the value.
struct PersistentValue {
    UniqueBlock<char> block;
    const char* value = nullptr;
    uint32_t valueSize = 0;  // strlen(value) + 1
};
// STATUS_SUCCESS with the answer in result, or the status the load of the
// same file would give (STATUS_OUT_OF_MEMORY, STATUS_FILE_OPEN_FAILED).
// Creates a missing store file empty, as the load does. The caller holds the
// store's lock.
int32_t findPersistentValue(const char* section, const char* key, PersistentValue* result);

// A setter's change (value) or the removal's (value null), streamed from the
// store file to its replacement without a tree: the file ends up as a load,
// the same change on the tree and a save would leave it. STATUS_SUCCESS, or
// the load's or the save's failure with the file as it was. The caller holds
// the store's exclusive lock and has checked that the grammar carries the
// names and the value.
int32_t rewritePersistentValue(const char* section, const char* key, const char* value);

// The getters' lookup in a loaded tree: the first key, in tree order, named
// exactly `key` in a section named exactly `section`; failing that, the
// first named `key` ignoring case in a section whose name begins with
// `section`; else null.
PersistentKey* findPersistentKeyForReading(PersistentStore* root, const char* section, const char* key);

// Tree edits for the value operations. Each returns null (or
// STATUS_OUT_OF_MEMORY) when an allocation fails, the tree unchanged.
PersistentSection* appendPersistentSection(PersistentStore* root, const char* name);
PersistentKey* appendPersistentKey(PersistentSection* section, const char* name, const char* value);
int32_t replacePersistentValue(PersistentKey* key, const char* value);
// Unlinks the key and releases it with its strings.
void removePersistentKey(PersistentKey* key);

// The store file's path: the fixed one, unless a test redirected it.
const char* persistentStorePath();

}  // namespace zarn

#endif
