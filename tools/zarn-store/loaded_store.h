// The store's tree (the model a load builds: sections and keys in file
// order), read from bytes in memory by the store's own reader, so that a
// store on standard input, one read without the lock and one read by a
// writer are all read exactly as the library loads its file.
#ifndef ZARN_STORE_TOOL_LOADED_STORE_H
#define ZARN_STORE_TOOL_LOADED_STORE_H

#include <cstdint>
#include <string>

#include "persistent/model/store_tree.h"

namespace zarn::storetool {

class LoadedStore {
public:
    LoadedStore();
    LoadedStore(const LoadedStore&) = delete;
    LoadedStore& operator=(const LoadedStore&) = delete;
    ~LoadedStore();

    // The records of the store file's bytes, appended to the tree (the
    // reader writes into bytes and puts them back); STATUS_SUCCESS or
    // STATUS_OUT_OF_MEMORY.
    int32_t read(std::string& bytes);

    zarn::PersistentStore* root() { return &root_; }

    template <typename Visit>
    void forEachSection(Visit visit) {
        for (zarn::PersistentLink* s = root_.sections.next; s != &root_.sections; s = s->next) {
            visit(*zarn::sectionOf(s));
        }
    }

    template <typename Visit>
    static void forEachKey(zarn::PersistentSection& section, Visit visit) {
        for (zarn::PersistentLink* k = section.keys.next; k != &section.keys; k = k->next) {
            visit(*zarn::keyOf(k));
        }
    }

    // The key the setters change and get --exact prints: the first named
    // exactly key in a section named exactly section, in file order.
    zarn::PersistentKey* exactKey(const std::string& section, const std::string& key);

private:
    zarn::PersistentStore root_{};
};

}  // namespace zarn::storetool

#endif
