// The store's in-memory tree: the model of what the store holds, for the
// tests, the fuzz targets and zarn-store's list and dump. It is not part of
// the shipped library, whose value operations read the file without a tree
// (persistent/store_file.h) and must give exactly what this model gives:
//
//   PersistentStore root{};            // zero-filled: never loaded
//   int32_t status = loadPersistentData(&root);
//   if (status == STATUS_SUCCESS) { ...; status = savePersistentData(&root); }
//   freePersistentData(&root);
//
// The loader is one more sink of the store's reader (store_grammar.h), the
// save writes the grammar's own lines through the durable replace
// (store_replace.h). Sections and keys sit in circular, doubly linked lists
// in file order; every record and string comes from palRealMalloc.
#ifndef ZARN_PERSISTENT_MODEL_STORE_TREE_H
#define ZARN_PERSISTENT_MODEL_STORE_TREE_H

#include <cstdint>

#include "persistent/store_file.h"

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
// that is no regular file, and a read that fails, give the latter; a missing
// store gives an empty tree. Through the operation, which reads the store
// once; without one, through a reader's operation of its own.
int32_t loadPersistentData(StoreOperation& operation, PersistentStore* root);
int32_t loadPersistentData(PersistentStore* root);
// Replaces the store file atomically with the tree: STATUS_SUCCESS, or
// STATUS_FILE_OPEN_FAILED with the file exactly as it was. Through the
// operation, a writer's; without one, through a writer's operation of its
// own, which takes the writers' lock.
int32_t savePersistentData(StoreOperation& operation, PersistentStore* root);
int32_t savePersistentData(PersistentStore* root);
// Releases the tree; root is left an empty list. Always STATUS_SUCCESS.
int32_t freePersistentData(PersistentStore* root);

// The getters' lookup in a loaded tree: the first key, in tree order, named
// exactly `key` in a section named exactly `section`; failing that, the
// first named `key` ignoring case in a section whose name begins with
// `section`; else null.
PersistentKey* findPersistentKeyForReading(PersistentStore* root, const char* section, const char* key);

// A setter's change (value) or the removal's (value null) on a loaded tree,
// by the rule the streamed rewrite follows: the first key named exactly
// `key` in a section named exactly `section` is changed or removed; a setter
// that finds none appends the key to the first section of that name, or to a
// new section at the end. STATUS_SUCCESS or STATUS_OUT_OF_MEMORY (the tree
// unchanged).
int32_t changePersistentTree(PersistentStore* root, const char* section, const char* key, const char* value);

// Tree edits. Each returns null (or STATUS_OUT_OF_MEMORY) when an
// allocation fails, the tree unchanged.
PersistentSection* appendPersistentSection(PersistentStore* root, const char* name);
PersistentKey* appendPersistentKey(PersistentSection* section, const char* name, const char* value);
int32_t replacePersistentValue(PersistentKey* key, const char* value);
// Unlinks the key and releases it with its strings.
void removePersistentKey(PersistentKey* key);
// Unlinks the section and releases it with its keys.
void removePersistentSection(PersistentSection* section);

}  // namespace zarn

#endif
