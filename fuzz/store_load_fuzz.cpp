// Arbitrary bytes as the store file: the load must never touch memory it does
// not own and must release all it took; and whatever the file held, saving
// the tree it loaded and loading that again must give the same tree (every
// key in its section, with its name and value), and a second save must write
// the same bytes as the first. The getters' lookup straight from the file must
// find what the lookup on the loaded tree finds, and the setters' and the
// removal's rewrite must leave what the same change on the tree and a save
// leave. And zarn-store's check, another sink of the same reader, must say
// exactly which keys a load keeps: the keys it reports, with their sections
// and values, are the loaded tree's, in order, and every key it calls kept
// is the file's own record unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal_hooks.h"
#include "pal.h"
#include "persistent/model/store_tree.h"
#include "store_check.h"

namespace {

struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool operator==(const Section&) const = default;
};
using Tree = std::vector<Section>;

std::string gStoreDirectory;
std::string gStorePath;

// The directory is this run's own, made by mkdtemp. The writers' lock file
// beside the store outlives every save by design, so whatever is in it goes,
// or the directory would stay behind in /dev/shm after every run.
void removeStoreDirectory() {
    if (DIR* dir = opendir(gStoreDirectory.c_str()); dir != nullptr) {
        while (const dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
        }
        closedir(dir);
    }
    rmdir(gStoreDirectory.c_str());
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "store_load_fuzz: %s\n", what);
    removeStoreDirectory();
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

void writeInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(gStorePath.c_str(), "wb");
    if (file == nullptr) fail("cannot write the store file");
    if (size > 0 && fwrite(data, 1, size, file) != size) fail("short write of the store file");
    if (fclose(file) != 0) fail("cannot close the store file");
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

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The names the getters may be asked for: every section and key name of the
// tree (the first few of each), a prefix of each section name, each key name
// in other case, names one byte longer, the names of the input's first
// lines as they stand before "[" or inside "[...]" (some of which the loader
// passed over), and names that match nothing.
std::vector<std::pair<std::string, std::string>> questions(const Tree& tree, const uint8_t* data, size_t size) {
    std::vector<std::string> sections{"", "\x01"};
    std::vector<std::string> keys{"", "\x01"};
    for (size_t i = 0; i < tree.size() && i < 6; ++i) {
        const std::string& name = tree[i].name;
        sections.push_back(name);
        sections.push_back(name.substr(0, name.size() / 2));
        sections.push_back(name + "x");
        for (size_t j = 0; j < tree[i].keys.size() && j < 6; ++j) {
            const std::string& key = tree[i].keys[j].first;
            keys.push_back(key);
            keys.push_back(lowered(key));
            keys.push_back(key + "x");
        }
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (int line = 0; line < 12 && at < text.size(); ++line) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string content = text.substr(at, end - at);
        content = content.substr(0, strnlen(content.c_str(), content.size()));
        size_t open = content.find('[');
        if (open != std::string::npos) {
            keys.push_back(content.substr(0, open));
            size_t close = content.find(']', open);
            if (open == 0 && close != std::string::npos) sections.push_back(content.substr(1, close - 1));
        }
        at = end + 1;
    }
    std::vector<std::pair<std::string, std::string>> asked;
    for (const std::string& section : sections) {
        for (const std::string& key : keys) asked.emplace_back(section, key);
    }
    return asked;
}

constexpr size_t kLookupsPerInput = 192;

// The getters read their answer from the file without a tree: it must be
// the answer the lookup on the loaded tree gives, for every name asked.
void compareLookups(const Tree& tree, const uint8_t* data, size_t size) {
    zarn::PersistentStore root{};
    if (zarn::loadPersistentData(&root) != STATUS_SUCCESS) fail("load of an existing file failed");
    // Every lookup reads the whole file: at most a few hundred of them per
    // input, spread over all the names, starting where the input's size
    // says, so that inputs of other sizes ask the names in between.
    const auto asked = questions(tree, data, size);
    const size_t step = asked.size() / kLookupsPerInput + 1;
    for (size_t i = size % step; i < asked.size(); i += step) {
        const auto& [section, key] = asked[i];
        zarn::PersistentKey* expected = zarn::findPersistentKeyForReading(&root, section.c_str(), key.c_str());
        zarn::PersistentValue got;
        zarn::StoreOperation operation(zarn::StoreOperation::Kind::Read);
        if (operation.status() != STATUS_SUCCESS ||
            zarn::findPersistentValue(operation, section.c_str(), key.c_str(), &got) != STATUS_SUCCESS) {
            fail("the lookup from the file failed where the load succeeded");
        }
        if ((expected == nullptr) != (got.value == nullptr)) fail("the lookups disagree on whether a key is there");
        if (expected == nullptr) continue;
        if (expected->valueSize != got.valueSize || strcmp(expected->value, got.value) != 0) {
            fprintf(stderr, "section \"%s\" key \"%s\": tree \"%s\", file \"%s\"\n", section.c_str(), key.c_str(),
                    expected->value, got.value);
            fail("the lookups find different values");
        }
    }
    zarn::freePersistentData(&root);
}

// A setter or the removal as a change to the loaded tree and a save of it:
// what the streamed rewrite must leave in the file, byte for byte.
std::string changeTreeAndSave(const char* section, const char* key, const char* value) {
    zarn::PersistentStore root{};
    if (zarn::loadPersistentData(&root) != STATUS_SUCCESS) fail("load of an existing file failed");
    if (zarn::changePersistentTree(&root, section, key, value) != STATUS_SUCCESS) fail("a tree edit failed");
    if (zarn::savePersistentData(&root) != STATUS_SUCCESS) fail("save failed");
    zarn::freePersistentData(&root);
    return readStore();
}

// The setters and the removal stream the file to its replacement: it must
// come out as the same change on the tree and a save would leave it.
void compareWrites(const Tree& tree, const uint8_t* data, size_t size) {
    auto asked = questions(tree, data, size);
    // A few of the names, spread over all of them.
    size_t step = asked.size() / 6 + 1;
    for (size_t i = 0; i < asked.size(); i += step) {
        const auto& [section, key] = asked[i];
        for (const char* value : {"fz", static_cast<const char*>(nullptr)}) {
            writeInput(data, size);
            int32_t status = value != nullptr
                                 ? palSetPersistentDataStringValue(section.c_str(), key.c_str(), value, 2)
                                 : palRemovePersistentDataValue(section.c_str(), key.c_str());
            if (status == STATUS_INVALID_PARAMETER) continue;  // names the grammar cannot carry
            if (status != STATUS_SUCCESS) fail("a setter or the removal failed");
            std::string streamed = readStore();
            writeInput(data, size);
            if (changeTreeAndSave(section.c_str(), key.c_str(), value) != streamed) {
                fprintf(stderr, "%s of section \"%s\" key \"%s\"\n", value != nullptr ? "set" : "removal",
                        section.c_str(), key.c_str());
                fail("the streamed rewrite differs from the tree's save");
            }
        }
    }
}

// check's account of the keys a load keeps against the tree the load built.
void compareCheck(const Tree& tree, const uint8_t* data, size_t size) {
    zarn::storetool::CheckReport report =
        zarn::storetool::checkStoreText(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::tuple<std::string, std::string, std::string>> loaded;
    for (const Section& section : tree) {
        for (const auto& [key, value] : section.keys) loaded.emplace_back(section.name, key, value);
    }
    std::vector<std::tuple<std::string, std::string, std::string>> checked;
    bool anyFinding = !report.findings.empty();
    for (const auto& k : report.keys) checked.emplace_back(k.section, k.key, k.value);
    if (checked != loaded) fail("check's keys differ from the loaded tree's");
    // A file check finds nothing in is one the rewrite gives back byte for byte.
    if (!anyFinding) {
        zarn::PersistentStore root{};
        if (zarn::loadPersistentData(&root) != STATUS_SUCCESS) fail("load of an existing file failed");
        if (zarn::savePersistentData(&root) != STATUS_SUCCESS) fail("save failed");
        zarn::freePersistentData(&root);
        if (readStore() != std::string(reinterpret_cast<const char*>(data), size)) {
            fail("check found nothing, yet the rewrite changed the file");
        }
        writeInput(data, size);
    }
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
    writeInput(data, size);

    int64_t before = zarn::hooks::liveAllocations();
    auto [loaded, saved] = loadAndSave();
    auto [reloaded, savedAgain] = loadAndSave();
    if (reloaded != loaded) fail("a saved tree loads back different");
    if (savedAgain != saved) fail("a second save writes different bytes");
    // On the bytes as given, before any save rewrote them.
    writeInput(data, size);
    compareLookups(loaded, data, size);
    compareCheck(loaded, data, size);
    compareWrites(loaded, data, size);
    if (zarn::hooks::liveAllocations() != before) fail("the load or save leaked a block");
    return 0;
}
