#include "loaded_store.h"

#include <cstring>
#include <vector>

#include "pal.h"
#include "persistent/store_grammar.h"

namespace zarn::storetool {

namespace {

// The loader's sink, over the model's own edits.
class TreeSink {
public:
    static constexpr bool kWantsNotes = false;

    explicit TreeSink(zarn::PersistentStore* root) : root_(root) {}

    bool settled() const { return false; }
    bool onSection(const zarn::SectionRecord& s) {
        current_ = zarn::appendPersistentSection(root_, s.name);
        if (current_ == nullptr) return false;
        // A section line may hold a byte 0, which the loader keeps in the
        // name (its nameSize counts past it) and a save writes back.
        if (s.nameLength + 1 != current_->nameSize) {
            char* name = static_cast<char*>(palRealMalloc(static_cast<uint32_t>(s.nameLength + 1)));
            if (name == nullptr) return false;
            std::memcpy(name, s.name, s.nameLength + 1);
            palRealFree(current_->name);
            current_->name = name;
            current_->nameSize = static_cast<uint32_t>(s.nameLength + 1);
        }
        return true;
    }
    bool onKey(const zarn::KeyRecord& k) {
        value_.assign(k.value, k.valueLength());
        return zarn::appendPersistentKey(current_, k.name, value_.c_str()) != nullptr;
    }

private:
    zarn::PersistentStore* root_;
    zarn::PersistentSection* current_ = nullptr;
    std::string value_;
};

}  // namespace

LoadedStore::LoadedStore() {
    root_.sections.next = &root_.sections;
    root_.sections.prev = &root_.sections;
}

LoadedStore::~LoadedStore() { zarn::freePersistentData(&root_); }

int32_t LoadedStore::read(std::string& bytes) {
    std::vector<char> pendingName(zarn::kLineBufferSize);
    zarn::MemoryPieces source(bytes.data(), bytes.size());
    TreeSink sink(&root_);
    return zarn::readStore(source, sink, pendingName.data());
}

zarn::PersistentKey* LoadedStore::exactKey(const std::string& section, const std::string& key) {
    for (zarn::PersistentLink* s = root_.sections.next; s != &root_.sections; s = s->next) {
        zarn::PersistentSection* sec = zarn::sectionOf(s);
        if (section != sec->name) continue;
        for (zarn::PersistentLink* k = sec->keys.next; k != &sec->keys; k = k->next) {
            if (key == zarn::keyOf(k)->name) return zarn::keyOf(k);
        }
    }
    return nullptr;
}

}  // namespace zarn::storetool
