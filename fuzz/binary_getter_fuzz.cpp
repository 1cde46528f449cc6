// The byte-data getter against a model of its outcomes. The input gives the
// stored text (through the string setter, within what the file's grammar
// carries, or as raw file bytes for the loader to make of what it can), the
// default, the caller's capacity (0, around the stored and default lengths,
// or huge) and whether a buffer is given at all; or it makes the store
// unopenable, or passes a null argument.
//
// The model: the stored text of T bytes decodes to (T + 1) / 2 bytes, each
// pair read as "%02X" reads it (blanks skipped, a sign, at most two
// characters), a pair that does not convert repeating the byte before it (0
// for the first); the status, the size and an untouched buffer follow the
// getter's table. A given buffer is allocated to exactly its capacity, so
// that ASan catches a write past it, and a default to exactly its length; a
// default too long to allocate sits on an inaccessible page, since the getter
// only reads a default it delivers.
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_limits.h"

namespace {

void removeStore();

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "binary_getter_fuzz: %s\n", what);
    removeStore();
    abort();
}

void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

using zarn::fuzz::Input;

constexpr char kSection[] = "sensor";
constexpr char kKey[] = "calibration";
constexpr uint32_t kLargestAllocation = 1u << 20;

std::string gDirectory;
std::string gStorePath;
std::string gUnopenablePath;  // in a directory that does not exist
const uint8_t* gNoAccess;      // a page that faults on any access

// The store and whatever a failing save left beside it.
void removeStore() {
    if (gDirectory.empty()) return;
    if (DIR* d = opendir(gDirectory.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_type != DT_DIR) unlink((gDirectory + "/" + entry->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(gDirectory.c_str());
    gDirectory.clear();
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%02X" at p: blanks are skipped, then a sign and digits share the width of
// two. Reading may run past the pair, as the C library's does, never past
// the terminator.
bool convertPair(const char* p, uint8_t* byte) {
    while (isSpace(*p)) ++p;
    int width = 2;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p++ == '-';
        --width;
    }
    unsigned value = 0;
    int digits = 0;
    for (; width > 0 && hexValue(*p) >= 0; ++p, --width, ++digits) value = value * 16 + hexValue(*p);
    if (digits == 0) return false;
    *byte = static_cast<uint8_t>(negative ? 0u - value : value);
    return true;
}

std::string decode(const std::string& text) {
    std::string bytes((text.size() + 1) / 2, '\0');
    uint8_t previous = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t byte;
        if (convertPair(text.c_str() + 2 * i, &byte)) previous = byte;
        bytes[i] = static_cast<char>(previous);
    }
    return bytes;
}

bool carried(const std::string& value) { return zarn::grammarCarries(kSection, kKey, value.c_str()); }

// The input's text made into one the string setter stores unchanged, by the
// grammar's own judgement (grammarCarries) of what a value may hold: a byte
// it refuses between two others becomes a '0', one it refuses at an end goes,
// and the text ends at the longest value.
std::string storable(std::string text) {
    std::replace(text.begin(), text.end(), '\0', '0');  // a C string ends at its first zero
    for (char& c : text) {
        if (!carried(std::string{'0', c, '0'})) c = '0';
    }
    while (!text.empty() && !carried(std::string(1, text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && !carried(std::string(1, text[start]))) ++start;
    text.erase(0, start);
    if (text.size() > zarn::kLongestValue) text.resize(zarn::kLongestValue);
    while (!text.empty() && !carried(std::string(1, text.back()))) text.pop_back();
    check(carried(text), "a text made storable is not carried by the grammar");
    return text;
}

void writeFile(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the store file");
    check(fwrite(content.data(), 1, content.size(), f) == content.size(), "short write");
    check(fclose(f) == 0, "close of the store file");
}

std::string readFile(const std::string& path) {
    std::string content;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<absent>";
    char chunk[16384];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
    fclose(f);
    return content;
}

// A block of exactly n bytes filled with fill; malloc(0) gives one that ASan
// faults on any access.
uint8_t* block(size_t n, uint8_t fill) {
    uint8_t* p = static_cast<uint8_t*>(malloc(n));
    check(p != nullptr, "out of memory");
    memset(p, fill, n);
    return p;
}

uint32_t pickCapacity(Input& in, uint32_t count, uint32_t defaultLength) {
    uint8_t choice = in.u8();
    switch (choice % 12) {
        case 0: return 0;
        case 1: return count;
        case 2: return count - 1;
        case 3: return count + 1;
        case 4: return defaultLength;
        case 5: return defaultLength - 1;
        case 6: return defaultLength + 1;
        case 7: return UINT32_MAX;
        case 8: return 0x80000000u;
        case 9: return UINT32_MAX / 2 + 1 - (choice >> 4);  // 2 x C + 1 wraps
        default: return in.u16();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/zarn-binary-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    gDirectory = templ;
    gStorePath = templ + "/store";
    gUnopenablePath = templ + "/missing/store";
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(page != MAP_FAILED, "mmap");
    gNoAccess = static_cast<const uint8_t*>(page);
    atexit(removeStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    uint8_t mode = in.u8();
    unsigned storeKind = mode & 3;  // 0 setter, 1 raw file, 2 no such key, 3 unopenable
    bool bufferNull = mode & 4;
    unsigned nullArgument = (mode >> 3) & 7;  // 1-4: section, key, size, default
    bool hugeDefault = (mode & 0xc0) == 0xc0;

    uint32_t defaultLength = in.u8() % 4 == 0 ? 0 : in.u16();
    if (hugeDefault) defaultLength = 0x80000000u | in.u32();
    std::string defaultBytes;
    if (!hugeDefault) {
        defaultBytes = in.bytes(defaultLength);
        defaultBytes.resize(defaultLength, '\x5c');
    }
    uint8_t capacityChoice[3] = {in.u8(), in.u8(), in.u8()};
    uint8_t lengthChoice = in.u8();
    uint16_t announced = in.u16();
    std::string text = in.rest();

    // The store as this run has it, and the text the getter must find.
    zarn::hooks::setPersistentStorePath(gStorePath.c_str());
    unlink(gStorePath.c_str());
    switch (storeKind) {
        case 0:
            text = storable(text);
            check(palSetPersistentDataStringValue(kSection, kKey, text.c_str(),
                                                  static_cast<uint32_t>(text.size())) == STATUS_SUCCESS,
                  "the string setter refused a storable value");
            break;
        case 1: {
            // The key line announces the text's length, or one the input
            // gives, or none; the loader makes of it what it can.
            std::string length = lengthChoice % 4 == 0   ? std::to_string(text.size())
                                 : lengthChoice % 4 == 1 ? std::to_string(announced)
                                 : lengthChoice % 4 == 2 ? "-1"
                                                         : "";
            std::string file = std::string("[") + kSection + "]\n" + kKey + "[" + length + "]\n" +
                               text + "\n";
            writeFile(gStorePath, file);
            break;
        }
        case 2:
            writeFile(gStorePath, std::string("[") + kSection + "]\nother[" +
                                      std::to_string(storable(text).size()) + "]\n" +
                                      storable(text) + "\n");
            break;
        default:
            zarn::hooks::setPersistentStorePath(gUnopenablePath.c_str());
            break;
    }

    // Whether the key is found, and its text, as the string getter has them.
    uint32_t valueSize = 0;
    int32_t loadStatus = palGetPersistentDataStringValue(kSection, kKey, nullptr, 0, nullptr, &valueSize);
    bool found = loadStatus == STATUS_SUCCESS && valueSize > 0;
    std::string stored;
    if (found) {
        char* value = reinterpret_cast<char*>(block(valueSize, 0));
        uint32_t capacity = valueSize;
        check(palGetPersistentDataStringValue(kSection, kKey, nullptr, 0, value, &capacity) ==
                  STATUS_SUCCESS, "the string getter lost the value");
        stored.assign(value, strnlen(value, valueSize));
        check(stored.size() + 1 == valueSize, "a stored value with a zero inside");
        free(value);
    } else if (storeKind == 3) {
        check(loadStatus == STATUS_FILE_OPEN_FAILED || loadStatus == STATUS_OUT_OF_MEMORY,
              "an unopenable store loaded");
    } else {
        check(loadStatus == STATUS_SUCCESS, "the store failed to load");
    }
    if (storeKind == 0) check(found && stored == text, "the setter's value did not come back");
    if (storeKind == 2) check(!found, "a key that is not there was found");
    std::string fileBefore = readFile(gStorePath);

    uint32_t count = static_cast<uint32_t>((stored.size() + 1) / 2);
    Input capacityInput(capacityChoice, sizeof capacityChoice);
    uint32_t capacity = pickCapacity(capacityInput, found ? count : defaultLength, defaultLength);
    // A huge default is never delivered: either no buffer, or one too small.
    if (hugeDefault && !bufferNull && capacity >= defaultLength) capacity = defaultLength - 1;

    // The getter writes at most max(count, D) bytes; a buffer larger than
    // that can be allocated is allocated to exactly what may be written.
    size_t allocated = 0;
    uint8_t* buffer = nullptr;
    if (!bufferNull) {
        allocated = capacity;
        if (capacity > kLargestAllocation) {
            allocated = std::max<size_t>(found ? count : 0, hugeDefault ? 0 : defaultLength);
        }
        buffer = block(allocated, 0xe7);
    }
    const uint8_t* defaultData = hugeDefault ? gNoAccess : nullptr;
    uint8_t* defaultCopy = nullptr;
    if (!hugeDefault) {
        defaultCopy = block(defaultLength, 0);
        memcpy(defaultCopy, defaultBytes.data(), defaultLength);
        defaultData = defaultCopy;
    }

    int64_t allocationsBefore = zarn::hooks::liveAllocations();
    uint32_t sizeWord = capacity;
    int32_t status = palGetPersistentDataBinaryValue(
        nullArgument == 1 ? nullptr : kSection, nullArgument == 2 ? nullptr : kKey,
        nullArgument == 4 ? nullptr : defaultData, defaultLength, buffer,
        nullArgument == 3 ? nullptr : &sizeWord);
    check(zarn::hooks::liveAllocations() == allocationsBefore, "the getter leaked a block");
    check(readFile(gStorePath) == fileBefore, "the getter changed the store file");

    // The model's outcome.
    int32_t wantStatus;
    uint32_t wantSize = capacity;
    std::string wantBytes;  // what the buffer's front must hold; untouched past it
    if (nullArgument >= 1 && nullArgument <= 4) {
        wantStatus = STATUS_INVALID_PARAMETER;
    } else if (found) {
        if (bufferNull) {
            wantStatus = STATUS_SUCCESS;
            wantSize = count;
        } else if (count <= capacity) {
            wantStatus = STATUS_SUCCESS;
            wantSize = count;
            wantBytes = decode(stored);
        } else {
            wantStatus = defaultLength == 0 ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
        }
    } else if (bufferNull) {
        wantStatus = loadStatus;
        wantSize = defaultLength;
    } else if (defaultLength == 0) {
        wantStatus = STATUS_INVALID_PARAMETER;
    } else if (defaultLength > capacity) {
        wantStatus = STATUS_BUFFER_TOO_SMALL;
    } else {
        wantStatus = loadStatus;
        if (loadStatus == STATUS_SUCCESS) {
            wantSize = defaultLength;
            wantBytes = defaultBytes;
        }
    }

    check(status == wantStatus, "the status differs from the model");
    if (nullArgument != 3) check(sizeWord == wantSize, "the size differs from the model");
    if (buffer != nullptr) {
        check(wantBytes.size() <= allocated, "the model wants more than the buffer holds");
        check(memcmp(buffer, wantBytes.data(), wantBytes.size()) == 0, "the bytes differ from the model");
        for (size_t i = wantBytes.size(); i < allocated; ++i) {
            check(buffer[i] == 0xe7, "the getter wrote where it should not");
        }
    }
    free(buffer);
    free(defaultCopy);
    return 0;
}
