// Arbitrary bytes as the store file: the load must never touch memory it does
// not own and must release all it took; and whatever the file held, saving
// the tree it loaded and loading that again must give the same tree (every
// key in its section, with its name and value), and a second save must write
// the same bytes as the first.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_tree.h"

namespace {

struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool operator==(const Section&) const = default;
};
using Tree = std::vector<Section>;

std::string gStoreDirectory;
std::string gStorePath;

void removeStoreDirectory() {
    unlink(gStorePath.c_str());
    rmdir(gStoreDirectory.c_str());
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "store_load_fuzz: %s\n", what);
    abort();
}

// The tree as plain data, after checking what every record must carry.
Tree snapshot(zarn::PersistentStore* root) {
    Tree tree;
    zarn::PersistentLink* sections = &root->sections;
    for (zarn::PersistentLink* s = sections->next; s != sections; s = s->next) {
        if (s->next->prev != s) fail("section links do not run both ways");
        zarn::PersistentSection* section = zarn::sectionOf(s);
        if (section->nameSize != strlen(section->name) + 1) fail("section nameSize");
        Section copy{section->name, {}};
        for (zarn::PersistentLink* k = section->keys.next; k != &section->keys; k = k->next) {
            if (k->next->prev != k) fail("key links do not run both ways");
            zarn::PersistentKey* key = zarn::keyOf(k);
            if (key->value == nullptr) fail("key without a value");
            if (key->nameSize != strlen(key->name) + 1) fail("key nameSize");
            if (key->valueSize != strlen(key->value) + 1) fail("key valueSize");
            copy.keys.emplace_back(key->name, key->value);
        }
        tree.push_back(std::move(copy));
    }
    return tree;
}

std::string readStore() {
    std::string text;
    FILE* file = fopen(gStorePath.c_str(), "rb");
    if (file == nullptr) fail("cannot read the saved store file");
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    fclose(file);
    return text;
}

// Loads the store file and saves it back: the tree loaded and the bytes saved.
std::pair<Tree, std::string> loadAndSave() {
    zarn::PersistentStore root{};
    if (zarn::loadPersistentData(&root) != STATUS_SUCCESS) fail("load of an existing file failed");
    Tree tree = snapshot(&root);
    if (zarn::savePersistentData(&root) != STATUS_SUCCESS) fail("save failed");
    zarn::freePersistentData(&root);
    return {std::move(tree), readStore()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when the machine has it: every input is saved twice,
    // each time with two syncs.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/zarn-store-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    gStoreDirectory = templ;
    gStorePath = templ + "/store";
    atexit(removeStoreDirectory);
    zarn::hooks::setPersistentStorePath(gStorePath.c_str());
    zarn::hooks::countAllocations(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(gStorePath.c_str(), "wb");
    if (file == nullptr) fail("cannot write the store file");
    if (size > 0 && fwrite(data, 1, size, file) != size) fail("short write of the store file");
    if (fclose(file) != 0) fail("cannot close the store file");

    int64_t before = zarn::hooks::liveAllocations();
    auto [loaded, saved] = loadAndSave();
    auto [reloaded, savedAgain] = loadAndSave();
    if (reloaded != loaded) fail("a saved tree loads back different");
    if (savedAgain != saved) fail("a second save writes different bytes");
    if (zarn::hooks::liveAllocations() != before) fail("the load or save leaked a block");
    return 0;
}
