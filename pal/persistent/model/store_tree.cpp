// The store's in-memory tree (store_tree.h): a sink of the store's reader
// that builds linked records, the save of a tree in the grammar's lines, the
// release of a tree, and its edits.
#include "persistent/model/store_tree.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "pal.h"
#include "persistent/store_grammar.h"
#include "persistent/store_operation.h"
#include "persistent/store_replace.h"
#include "unique_block.h"

namespace {

using zarn::PersistentKey;
using zarn::PersistentLink;
using zarn::PersistentSection;
using zarn::PersistentStore;

// Turns the store file into linked records and back, and edits those records in memory. A load
// feeds the file through readStore into a TreeSink, which copies each record and appends it. A
// save walks the same lists through writeTree inside replaceStoreFile, and edits share the list
// helpers and allocators used by the load. The list heads in the store and in each section carry
// the state: null links mean never loaded, and a head linked to itself means empty. Lookups and
// edits follow these links unchecked, so a load has to succeed first.
constexpr size_t kReadBufferSize = 4096;

// An empty circular list is a head that points at itself, so loops end on reaching the head, not
// on null. A head can't be moved to another address while in use, because its records point back
// at it.
void makeEmptyList(PersistentLink* head) {
    head->next = head;
    head->prev = head;
}

// Adds before the head, which is the end of the list. The old last link has to be read and joined
// before head->prev is overwritten. In an empty list head->prev is the head itself, so the same
// four lines also set head->next.
void appendToList(PersistentLink* head, PersistentLink* item) {
    item->next = head;
    item->prev = head->prev;
    head->prev->next = item;
    head->prev = item;
}

// The item must be in a list, since both neighbours are written through. Its own links are
// cleared, so it can't be unlinked a second time.
void unlinkFromList(PersistentLink* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = nullptr;
    item->prev = nullptr;
}

// A copy of length bytes of text, terminated, in a block of exactly length
// plus one bytes; size gets that.
char* copyOf(const char* text, size_t length, uint32_t* size) {
    // Keeps length + 1 within 32 bits: a length of 4294967295 would become a block of 0 bytes.
    if (length >= UINT32_MAX) return nullptr;
    char* copy = static_cast<char*>(palRealMalloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    *size = static_cast<uint32_t>(length + 1);
    return copy;
}

char* copyOf(const char* text, uint32_t* size) { return copyOf(text, strlen(text), size); }

// The strings go first, as their pointers are held in the record. The key must already be out of
// its list.
void releaseKey(PersistentKey* key) {
    palRealFree(key->name);
    palRealFree(key->value);
    palRealFree(key);
}

// A key that belongs to no list yet, released unless it is handed over.
using KeyOwner = zarn::UniqueBlock<PersistentKey, releaseKey>;

// A key with its name and no value, in no list.
PersistentKey* newKey(const char* name, size_t length) {
    // The plain owner frees just the record, which is enough here: if the name's copy fails, there
    // is no string to release.
    zarn::UniqueBlock<PersistentKey> key(static_cast<uint32_t>(sizeof(PersistentKey)));
    if (key.get() == nullptr) return nullptr;
    palMemset(key.get(), 0, sizeof(PersistentKey));
    key.get()->name = copyOf(name, length, &key.get()->nameSize);
    if (key.get()->name == nullptr) return nullptr;
    return key.release();
}

PersistentSection* newSection(const char* name, size_t length) {
    zarn::UniqueBlock<PersistentSection> section(static_cast<uint32_t>(sizeof(PersistentSection)));
    if (section.get() == nullptr) return nullptr;
    palMemset(section.get(), 0, sizeof(PersistentSection));
    section.get()->name = copyOf(name, length, &section.get()->nameSize);
    if (section.get()->name == nullptr) return nullptr;
    // Done on the record in its final block, because the empty head stores its own address.
    makeEmptyList(&section.get()->keys);
    return section.release();
}

// Gives the key the value. A value from a value line takes a zero-filled
// block sized as files of earlier versions of the store were read: rounded
// down to 8, with 16 bytes to spare; an empty value of a key line without a
// usable length takes one byte.
bool giveValue(PersistentKey* key, const char* text, size_t length, bool fromValueLine) {
    // With a value line, length 10 gives (11 & ~7) + 16 = 24 bytes and length 0 gives 16, so the
    // text and its terminator always fit. The single byte of the other case holds just a
    // terminator, so length must be 0 there.
    uint32_t capacity = fromValueLine ? (static_cast<uint32_t>(length + 1) & ~7u) + 16 : 1;
    key->value = static_cast<char*>(palRealMalloc(capacity));
    if (key->value == nullptr) return false;
    palMemset(key->value, 0, capacity);
    if (length > 0) memcpy(key->value, text, length);
    // Counts the text and its terminator, not the larger block.
    key->valueSize = static_cast<uint32_t>(length + 1);
    return true;
}

// Sections and keys in file order.
class TreeSink {
public:
    static constexpr bool kWantsNotes = false;

    explicit TreeSink(PersistentStore* root) : root_(root) {}

    // Never settled, so the reader parses the source to its end.
    bool settled() const { return false; }
    bool onSection(const zarn::SectionRecord& s) {
        PersistentSection* section = newSection(s.name, s.nameLength);
        if (section == nullptr) return false;
        appendToList(&root_->sections, &section->link);
        current_ = section;
        return true;
    }
    bool onKey(const zarn::KeyRecord& k) {
        KeyOwner key(newKey(k.name, k.nameLength));
        if (key.get() == nullptr) return false;
        // On failure the owner releases the key with its name; it is not yet in a list.
        if (!giveValue(key.get(), k.value, k.valueLength(), k.fromValueLine)) return false;
        // current_ is set here, because readStore passes a key on only after onSection has
        // succeeded.
        appendToList(&current_->keys, &key.release()->link);
        return true;
    }

private:
    PersistentStore* root_;
    PersistentSection* current_ = nullptr;
};

bool writeTree(zarn::BufferedWriter& out, const void* context) {
    // The const is cast away because the links are not const; nothing is written through them.
    PersistentLink* sections = &const_cast<PersistentStore*>(static_cast<const PersistentStore*>(context))->sections;
    for (PersistentLink* s = sections->next; s != sections; s = s->next) {
        PersistentSection* section = zarn::sectionOf(s);
        if (!zarn::putSection(out, section->name, section->nameSize - 1)) return false;
        for (PersistentLink* k = section->keys.next; k != &section->keys; k = k->next) {
            PersistentKey* key = zarn::keyOf(k);
            // The key line carries the value's present length.
            if (!zarn::putKey(out, key->name, key->nameSize - 1, key->value, palStrlen(key->value))) return false;
        }
    }
    return true;
}

bool sameName(const char* stored, const char* wanted) { return palStrcmp(stored, wanted) == 0; }

}  // namespace

namespace zarn {

int32_t loadPersistentData(StoreOperation& operation, PersistentStore* root) {
    const FileOps& ops = operation.ops();
    UniqueFd file;
    struct stat st{};
    if (operation.openStore(&file, &st) != STATUS_SUCCESS) return STATUS_FILE_OPEN_FAILED;
    // Success with no descriptor is how openStore reports a missing file.
    if (file.get() < 0) {
        // No store yet: an empty tree.
        makeEmptyList(&root->sections);
        return STATUS_SUCCESS;
    }
    // One block for two buffers: the source's line in the first half, the pending key's name in
    // the second.
    UniqueBlock<char> line(2 * kLineBufferSize);
    if (line.get() == nullptr) return STATUS_OUT_OF_MEMORY;

    // Kept so that a failed load can put back what the caller had. The records behind these links
    // are not released by a successful load.
    PersistentLink asFilled = root->sections;
    makeEmptyList(&root->sections);
    int32_t status;
    {
        char readBuffer[kReadBufferSize];
        DescriptorPieces source(ops, file.get(), readBuffer, sizeof readBuffer, line.get());
        TreeSink sink(root);
        status = readStore(source, sink, line.get() + kLineBufferSize);
    }
    file.reset();
    line.reset();
    if (status != STATUS_SUCCESS) {
        // Releases the records read before the failure, which needs root's list still in place.
        // Only then are the old links restored, at the same address, so a list that pointed at
        // root is whole again.
        freePersistentData(root);
        root->sections = asFilled;
    }
    return status;
}

int32_t loadPersistentData(PersistentStore* root) {
    StoreOperation operation(StoreOperation::Kind::Read);
    if (operation.status() != STATUS_SUCCESS) return operation.status();
    return loadPersistentData(operation, root);
}

int32_t savePersistentData(StoreOperation& operation, PersistentStore* root) {
    // A tree that was never loaded would wipe the store.
    if (root->sections.next == nullptr || root->sections.prev == nullptr) return STATUS_FILE_OPEN_FAILED;
    return replaceStoreFile(operation, writeTree, root);
}

int32_t savePersistentData(PersistentStore* root) {
    // Tested before the operation exists, so an unloaded tree never starts a writer's operation.
    if (root->sections.next == nullptr || root->sections.prev == nullptr) return STATUS_FILE_OPEN_FAILED;
    StoreOperation operation(StoreOperation::Kind::Write);
    if (operation.status() != STATUS_SUCCESS) return operation.status();
    return savePersistentData(operation, root);
}

// Each removal unlinks the first section, which moves sections->next on until the head points at
// itself. A second call finds an empty list and does nothing.
int32_t freePersistentData(PersistentStore* root) {
    PersistentLink* sections = &root->sections;
    if (sections->next == nullptr || sections->prev == nullptr) return STATUS_SUCCESS;
    while (sections->next != sections) removePersistentSection(sectionOf(sections->next));
    return STATUS_SUCCESS;
}

// Two full passes, so an exact match in a late section wins over a loose one in an early section.
// Sections that share a name are all searched.
PersistentKey* findPersistentKeyForReading(PersistentStore* root, const char* section, const char* key) {
    PersistentLink* sections = &root->sections;
    for (PersistentLink* s = sections->next; s != sections; s = s->next) {
        PersistentSection* sec = sectionOf(s);
        if (!sameName(sec->name, section)) continue;
        for (PersistentLink* k = sec->keys.next; k != &sec->keys; k = k->next) {
            if (sameName(keyOf(k)->name, key)) return keyOf(k);
        }
    }
    for (PersistentLink* s = sections->next; s != sections; s = s->next) {
        PersistentSection* sec = sectionOf(s);
        // Zero means no match here, the opposite of the comparisons that return 0 for equal names.
        if (palStringsMatch(sec->name, section) == 0) continue;
        for (PersistentLink* k = sec->keys.next; k != &sec->keys; k = k->next) {
            if (palStricmp(keyOf(k)->name, key) == 0) return keyOf(k);
        }
    }
    return nullptr;
}

// Every section of the name is searched before anything is added. With two sections "A" where only
// the second holds the key, the second's key changes; if neither holds it, the key is appended to
// the first.
int32_t changePersistentTree(PersistentStore* root, const char* section, const char* key, const char* value) {
    PersistentLink* sections = &root->sections;
    PersistentKey* found = nullptr;
    PersistentSection* first = nullptr;
    for (PersistentLink* s = sections->next; s != sections && found == nullptr; s = s->next) {
        PersistentSection* sec = sectionOf(s);
        if (!sameName(sec->name, section)) continue;
        if (first == nullptr) first = sec;
        for (PersistentLink* k = sec->keys.next; k != &sec->keys; k = k->next) {
            if (sameName(keyOf(k)->name, key)) {
                found = keyOf(k);
                break;
            }
        }
    }
    if (value == nullptr) {
        // Removing a key that isn't there still succeeds.
        if (found != nullptr) removePersistentKey(found);
        return STATUS_SUCCESS;
    }
    if (found != nullptr) return replacePersistentValue(found, value);
    bool added = first == nullptr;
    if (added) first = appendPersistentSection(root, section);
    if (first == nullptr) return STATUS_OUT_OF_MEMORY;
    if (appendPersistentKey(first, key, value) != nullptr) return STATUS_SUCCESS;
    // Takes back the section added above, so a failed key leaves the tree as it was.
    if (added) removePersistentSection(first);
    return STATUS_OUT_OF_MEMORY;
}

PersistentSection* appendPersistentSection(PersistentStore* root, const char* name) {
    PersistentSection* section = newSection(name, strlen(name));
    if (section != nullptr) appendToList(&root->sections, &section->link);
    return section;
}

PersistentKey* appendPersistentKey(PersistentSection* section, const char* name, const char* value) {
    KeyOwner key(newKey(name, strlen(name)));
    if (key.get() == nullptr) return nullptr;
    key.get()->value = copyOf(value, &key.get()->valueSize);
    if (key.get()->value == nullptr) return nullptr;
    // Linked only once name and value both exist; nothing after this can fail, so the owner can
    // let go.
    appendToList(&section->keys, &key.get()->link);
    return key.release();
}

int32_t replacePersistentValue(PersistentKey* key, const char* value) {
    uint32_t size = 0;
    // Copied before the old value is freed, so a failure keeps the old value and value may even
    // point into it.
    char* copy = copyOf(value, &size);
    if (copy == nullptr) return STATUS_OUT_OF_MEMORY;
    palRealFree(key->value);
    key->value = copy;
    key->valueSize = size;
    return STATUS_SUCCESS;
}

void removePersistentKey(PersistentKey* key) {
    unlinkFromList(&key->link);
    releaseKey(key);
}

// Keys are removed first, since their list's head lies inside the section's own block.
void removePersistentSection(PersistentSection* section) {
    while (section->keys.next != &section->keys) removePersistentKey(keyOf(section->keys.next));
    unlinkFromList(&section->link);
    palRealFree(section->name);
    palRealFree(section);
}

}  // namespace zarn
