// The persistent store side by side with what a user would pick instead, on
// the same data: GLib's key file and inih (each reading the same sections,
// keys and values in its own key=value syntax), and floors written by hand
// that read the file once and search it, or replace it with the same
// durability as the store (temporary file, fsync, rename, directory fsync).
//
// Rows are named table/implementation/keys/variant:
//   get/{store,gkeyfile,inih,floor}/{1000,10000,100000}/{hit,miss}  memory file system
//   write_mem/{store,gkeyfile,floor}/{1000,10000}/{replace,remove}
//   write_disk/{store,gkeyfile,floor}/{1000,10000}/{replace,remove}
//   heap/{store,gkeyfile,inih}/{1000,10000}                      peak heap of one get
// Stores have 10 keys a section and 32-byte values; a hit asks for the key in
// the middle of the file, a miss for a section and key that are nowhere.
//
// Goals (same-run ratios, bench/plot.py checks them): a get, hit or miss,
// within 1.25x the read+search floor at every size, since a getter takes no
// lock and makes the floor's system calls; a replace or a removal on the
// memory file system within 1.3x the floor that writes the same bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if ZARN_BENCH_HAVE_GLIB
#include <glib.h>
#endif
#if ZARN_BENCH_HAVE_INIH
#include <ini.h>
#endif

#include "bench_support.h"
#include "internal_hooks.h"
#include "pal.h"

// ---- Heap accounting --------------------------------------------------------
//
// The program's own malloc family, forwarding to the C library's, so that the
// bytes every caller holds (the library's blocks through palRealMalloc, a
// stream's buffer, a peer's tree) are counted while a heap row measures.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> gHeapCounting{false};
std::atomic<int64_t> gHeapNow{0};
std::atomic<int64_t> gHeapPeak{0};

void heapTook(void* block) {
    if (block == nullptr || !gHeapCounting.load(std::memory_order_relaxed)) return;
    int64_t now = gHeapNow.fetch_add(static_cast<int64_t>(malloc_usable_size(block))) +
                  static_cast<int64_t>(malloc_usable_size(block));
    int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
}

void heapGave(void* block) {
    if (block == nullptr || !gHeapCounting.load(std::memory_order_relaxed)) return;
    gHeapNow.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    heapTook(p);
    return p;
}
void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    heapTook(p);
    return p;
}
void* realloc(void* old, size_t size) {
    heapGave(old);
    void* p = __libc_realloc(old, size);
    heapTook(p != nullptr ? p : (size != 0 ? old : nullptr));
    return p;
}
void free(void* block) {
    heapGave(block);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    heapTook(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

using zarn::bench::ScratchDirectory;

constexpr uint32_t kKeysPerSection = 10;
constexpr size_t kValueBytes = 32;

std::string sectionName(uint32_t i) {
    char name[32];
    snprintf(name, sizeof name, "section%05u", i);
    return name;
}
std::string keyName(uint32_t j) { return "key" + std::to_string(j); }
std::string valueText(uint32_t i, uint32_t j, char fill) {
    char text[kValueBytes + 1];
    int n = snprintf(text, sizeof text, "v%05u.%u.", i, j);
    std::string value(text, static_cast<size_t>(n));
    value.resize(kValueBytes, fill);
    return value;
}

// One store's contents, written in each implementation's syntax.
struct Dataset {
    uint32_t keys;
    std::string storeText;  // "[s]\nk[32]\nv\n"
    std::string iniText;    // "[s]\nk=v\n", for the key file and inih
    std::string hitSection, hitKey, hitValue;
};

const Dataset& dataset(uint32_t keys) {
    static std::map<uint32_t, std::unique_ptr<Dataset>> made;
    auto& slot = made[keys];
    if (slot) return *slot;
    slot = std::make_unique<Dataset>();
    Dataset& d = *slot;
    d.keys = keys;
    uint32_t sections = keys / kKeysPerSection;
    for (uint32_t i = 0; i < sections; ++i) {
        std::string section = sectionName(i);
        d.storeText += "[" + section + "]\n";
        d.iniText += "[" + section + "]\n";
        for (uint32_t j = 0; j < kKeysPerSection; ++j) {
            std::string value = valueText(i, j, 'x');
            d.storeText += keyName(j) + "[" + std::to_string(value.size()) + "]\n" + value + "\n";
            d.iniText += keyName(j) + "=" + value + "\n";
        }
    }
    d.hitSection = sectionName(sections / 2);
    d.hitKey = keyName(kKeysPerSection / 2);
    d.hitValue = valueText(sections / 2, kKeysPerSection / 2, 'x');
    return d;
}

const char* const kMissSection = "nosuchsection";
const char* const kMissKey = "nosuchkey";

enum class Medium { Memory, Disk };

// A directory of its own for each row, so that no row's temporaries or
// leftovers are in another's way.
struct RowFiles {
    std::unique_ptr<ScratchDirectory> dir;
    std::string path;
    bool ok = false;
};

RowFiles rowFiles(Medium medium, const std::string& name, const std::string& content) {
    RowFiles files;
    files.dir = std::make_unique<ScratchDirectory>(medium == Medium::Memory ? zarn::bench::memoryBase()
                                                                            : zarn::bench::diskBase());
    if (!files.dir->ok()) return files;
    files.path = files.dir->file(name);
    files.ok = zarn::bench::writeWhole(files.path, content);
    return files;
}

// ---- The floor: one read of the file and a search of its bytes -------------

// Where the value line of section/key begins in a store file, and its length;
// false when the key is not there. Exact names only: the floor does the
// least any reader of this file must.
bool findValue(const std::string& text, const std::string& section, const std::string& key, size_t* at,
               size_t* length, size_t* keyLineAt) {
    std::string sectionLine = "[" + section + "]\n";
    size_t s = text.compare(0, sectionLine.size(), sectionLine) == 0 ? 0 : text.find("\n" + sectionLine);
    if (s == std::string::npos) return false;
    if (s != 0) ++s;
    size_t end = text.find("\n[", s + sectionLine.size() - 1);
    if (end == std::string::npos) end = text.size();
    std::string keyLine = "\n" + key + "[";
    size_t k = text.find(keyLine, s + sectionLine.size() - 1);
    if (k == std::string::npos || k >= end) return false;
    size_t valueStart = text.find('\n', k + 1);
    if (valueStart == std::string::npos) return false;
    ++valueStart;
    size_t valueEnd = text.find('\n', valueStart);
    if (valueEnd == std::string::npos) valueEnd = text.size();
    *at = valueStart;
    *length = valueEnd - valueStart;
    *keyLineAt = k + 1;
    return true;
}

bool floorGet(const std::string& path, const char* section, const char* key, std::string* value) {
    std::string text;
    if (!zarn::bench::readWhole(path, &text)) return false;
    size_t at = 0, length = 0, keyLine = 0;
    if (!findValue(text, section, key, &at, &length, &keyLine)) {
        value->clear();
        return true;
    }
    value->assign(text, at, length);
    return true;
}

// ---- The peers --------------------------------------------------------------

#if ZARN_BENCH_HAVE_GLIB
bool keyFileGet(const std::string& path, const char* section, const char* key, std::string* value) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    bool ok = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error) != 0;
    if (error != nullptr) g_error_free(error);
    value->clear();
    if (ok) {
        GError* missing = nullptr;
        if (gchar* text = g_key_file_get_string(file, section, key, &missing)) {
            value->assign(text);
            g_free(text);
        }
        if (missing != nullptr) g_error_free(missing);
    }
    g_key_file_free(file);
    return ok;
}

// Loads, changes one value or removes one key, and saves.
bool keyFileWrite(const std::string& path, const char* section, const char* key, const char* value) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    bool ok = g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error) != 0;
    if (ok) {
        if (value != nullptr) {
            g_key_file_set_string(file, section, key, value);
        } else {
            ok = g_key_file_remove_key(file, section, key, &error) != 0;
        }
    }
    ok = ok && g_key_file_save_to_file(file, path.c_str(), &error) != 0;
    if (error != nullptr) g_error_free(error);
    g_key_file_free(file);
    return ok;
}
#endif

#if ZARN_BENCH_HAVE_INIH
struct IniSearch {
    const char* section;
    const char* key;
    std::string* value;
    bool found;
};

int iniFind(void* user, const char* section, const char* name, const char* value) {
    auto* search = static_cast<IniSearch*>(user);
    if (!search->found && strcmp(section, search->section) == 0 && strcmp(name, search->key) == 0) {
        search->value->assign(value);
        search->found = true;
    }
    return 1;
}

bool iniGet(const std::string& path, const char* section, const char* key, std::string* value) {
    value->clear();
    IniSearch search{section, key, value, false};
    return ini_parse(path.c_str(), iniFind, &search) == 0;
}
#endif

bool storeGet(const std::string&, const char* section, const char* key, std::string* value) {
    char buffer[kValueBytes + 16];
    uint32_t size = sizeof buffer;
    int32_t status = palGetPersistentDataStringValue(section, key, "", 1, buffer, &size);
    value->assign(buffer);
    return status == STATUS_SUCCESS;
}

using Getter = bool (*)(const std::string&, const char*, const char*, std::string*);

struct Implementation {
    const char* name;
    Getter get;
    const char* fileName;
    bool storeSyntax;
};

std::vector<Implementation> getters() {
    std::vector<Implementation> all{{"store", storeGet, "store", true}};
#if ZARN_BENCH_HAVE_GLIB
    all.push_back({"gkeyfile", keyFileGet, "store.ini", false});
#endif
#if ZARN_BENCH_HAVE_INIH
    all.push_back({"inih", iniGet, "store.ini", false});
#endif
    all.push_back({"floor", floorGet, "store", true});
    return all;
}

// ---- Rows -------------------------------------------------------------------

void getRow(benchmark::State& state, Implementation impl, uint32_t keys, bool hit) {
    const Dataset& d = dataset(keys);
    RowFiles files = rowFiles(Medium::Memory, impl.fileName, impl.storeSyntax ? d.storeText : d.iniText);
    if (!files.ok) {
        state.SkipWithError("cannot write the row's file");
        return;
    }
    zarn::hooks::setPersistentStorePath(files.path.c_str());
    const char* section = hit ? d.hitSection.c_str() : kMissSection;
    const char* key = hit ? d.hitKey.c_str() : kMissKey;
    std::string value;
    if (!impl.get(files.path, section, key, &value) || value != (hit ? d.hitValue : std::string())) {
        state.SkipWithError("wrong answer");
        return;
    }
    for (auto _ : state) {
        impl.get(files.path, section, key, &value);
        benchmark::DoNotOptimize(value.data());
    }
    state.counters["keys"] = keys;
    state.counters["file_bytes"] = static_cast<double>(d.storeText.size());
    zarn::hooks::setPersistentStorePath(nullptr);
}

enum class Write { Replace, Remove };

// The write rows of one implementation: a replacement alternates between two
// values of the same length, so that every save writes a new file of one
// size; a removal takes the hit key from the original file, put back outside
// the timing before each one.
void writeRow(benchmark::State& state, const std::string& impl, Medium medium, uint32_t keys, Write kind) {
    const Dataset& d = dataset(keys);
    bool storeSyntax = impl != "gkeyfile";
    const std::string& original = storeSyntax ? d.storeText : d.iniText;
    RowFiles files = rowFiles(medium, storeSyntax ? "store" : "store.ini", original);
    if (!files.ok) {
        state.SkipWithError("cannot write the row's file");
        return;
    }
    zarn::hooks::setPersistentStorePath(files.path.c_str());
    const std::string values[2] = {valueText(0, 0, 'a'), valueText(0, 0, 'b')};
    const char* section = d.hitSection.c_str();
    const char* key = d.hitKey.c_str();
    std::string scratch;

    auto once = [&](const char* value) -> bool {
        if (impl == "store") {
            if (value != nullptr) {
                return palSetPersistentDataStringValue(section, key, value, static_cast<uint32_t>(kValueBytes)) ==
                       STATUS_SUCCESS;
            }
            return palRemovePersistentDataValue(section, key) == STATUS_SUCCESS;
        }
#if ZARN_BENCH_HAVE_GLIB
        if (impl == "gkeyfile") return keyFileWrite(files.path, section, key, value);
#endif
        // The floor: read, edit the bytes, replace the file durably.
        if (!zarn::bench::readWhole(files.path, &scratch)) return false;
        size_t at = 0, length = 0, keyLine = 0;
        if (!findValue(scratch, section, key, &at, &length, &keyLine)) return false;
        if (value != nullptr) {
            scratch.replace(at, length, value);
        } else {
            scratch.erase(keyLine, at + length + 1 - keyLine);
        }
        return zarn::bench::replaceDurably(files.dir->path(), files.path, scratch);
    };

    uint64_t n = 0;
    if (!once(kind == Write::Replace ? values[0].c_str() : nullptr)) {
        state.SkipWithError("the write failed");
        return;
    }
    for (auto _ : state) {
        if (kind == Write::Remove) {
            state.PauseTiming();
            zarn::bench::writeWhole(files.path, original);
            state.ResumeTiming();
        }
        if (!once(kind == Write::Replace ? values[++n % 2].c_str() : nullptr)) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    state.counters["keys"] = keys;
    state.counters["file_bytes"] = static_cast<double>(d.storeText.size());
    zarn::hooks::setPersistentStorePath(nullptr);
}

// The most heap one get holds at once, beside the file's size and the goal.
void heapRow(benchmark::State& state, Implementation impl, uint32_t keys) {
    const Dataset& d = dataset(keys);
    RowFiles files = rowFiles(Medium::Memory, impl.fileName, impl.storeSyntax ? d.storeText : d.iniText);
    if (!files.ok) {
        state.SkipWithError("cannot write the row's file");
        return;
    }
    zarn::hooks::setPersistentStorePath(files.path.c_str());
    std::string value;
    value.reserve(256);
    int64_t peak = 0;
    for (auto _ : state) {
        gHeapNow.store(0);
        gHeapPeak.store(0);
        gHeapCounting.store(true);
        impl.get(files.path, d.hitSection.c_str(), d.hitKey.c_str(), &value);
        gHeapCounting.store(false);
        peak = std::max(peak, gHeapPeak.load());
    }
    if (value != d.hitValue) state.SkipWithError("wrong answer");
    double fileBytes = static_cast<double>(d.storeText.size());
    state.counters["keys"] = keys;
    state.counters["file_bytes"] = fileBytes;
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["goal_bytes"] = 1.2 * fileBytes + 65536.0;
    zarn::hooks::setPersistentStorePath(nullptr);
}

[[maybe_unused]] const bool kRegistered = [] {
    const uint32_t sizes[] = {1000, 10000};
    const uint32_t getSizes[] = {1000, 10000, 100000};
    for (const Implementation& impl : getters()) {
        for (uint32_t keys : getSizes) {
            for (bool hit : {true, false}) {
                std::string name = std::string("get/") + impl.name + "/" + std::to_string(keys) + (hit ? "/hit" : "/miss");
                benchmark::RegisterBenchmark(name.c_str(), getRow, impl, keys, hit)->Unit(benchmark::kMicrosecond);
            }
        }
    }
    std::vector<std::string> writers{"store"};
#if ZARN_BENCH_HAVE_GLIB
    writers.push_back("gkeyfile");
#endif
    writers.push_back("floor");
    for (Medium medium : {Medium::Memory, Medium::Disk}) {
        for (const std::string& impl : writers) {
            for (uint32_t keys : sizes) {
                for (Write kind : {Write::Replace, Write::Remove}) {
                    std::string name = std::string(medium == Medium::Memory ? "write_mem/" : "write_disk/") + impl +
                                       "/" + std::to_string(keys) + (kind == Write::Replace ? "/replace" : "/remove");
                    benchmark::RegisterBenchmark(name.c_str(), writeRow, impl, medium, keys, kind)
                        ->Unit(benchmark::kMicrosecond)
                        ->UseRealTime();
                }
            }
        }
    }
    for (const Implementation& impl : getters()) {
        if (std::string(impl.name) == "floor") continue;
        for (uint32_t keys : sizes) {
            std::string name = std::string("heap/") + impl.name + "/" + std::to_string(keys);
            benchmark::RegisterBenchmark(name.c_str(), heapRow, impl, keys)->Iterations(5);
        }
    }
    return true;
}();

}  // namespace
