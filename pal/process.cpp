// Process and library services: the executable's path, the working
// directory, and loading, searching and unloading shared libraries.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "pal.h"
#include "internal_hooks.h"
#include "unique_block.h"

namespace {

constexpr const char* kExecutableLink = "/proc/self/exe";
constexpr const char* kMemoryMap = "/proc/self/maps";

// The link name and its target share one size; readlink gets one byte less
// so that the target can always be terminated.
constexpr uint32_t kLinkBufferSize = 4095;
// A maps line: the columns before the path, then a path of up to PATH_MAX.
constexpr uint32_t kMapLineSize = 4224;

const char* executableLink() {
    const char* path = zarn::hooks::executableLinkOverride();
    return path != nullptr ? path : kExecutableLink;
}

const char* memoryMap() {
    const char* path = zarn::hooks::memoryMapOverride();
    return path != nullptr ? path : kMemoryMap;
}

// Where the program's code begins to run: the kernel hands it over in the
// auxiliary vector. 0 when unknown.
uintptr_t programEntry() { return static_cast<uintptr_t>(getauxval(AT_ENTRY)); }

// Length of the terminated string in buf, never reading past its capacity.
uint32_t boundedLength(const char* buf, uint32_t size) {
    if (size == 0) return 0;
    const void* end = memchr(buf, '\0', size);
    if (end == nullptr) return size;
    return static_cast<uint32_t>(static_cast<const char*>(end) - buf);
}

// One line of the memory map: the address range, the permissions column and
// the path, which runs from the line's first "/" to its end (a path may hold
// blanks).
struct MapLine {
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string_view permissions;
    std::string_view path;  // empty for a mapping without a file
};

// Reads the lower-case hexadecimal digits at the start of *text and moves
// *text past them; false when there is none or the number does not fit.
bool parseHex(std::string_view* text, uintptr_t* value) {
    uintptr_t v = 0;
    size_t n = 0;
    for (; n < text->size(); ++n) {
        char c = (*text)[n];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        if (v > (UINTPTR_MAX >> 4)) return false;
        v = v << 4 | digit;
    }
    if (n == 0) return false;
    text->remove_prefix(n);
    *value = v;
    return true;
}

bool parseMapLine(std::string_view text, MapLine* line) {
    std::string_view rest = text;
    if (!parseHex(&rest, &line->start) || rest.empty() || rest[0] != '-') return false;
    rest.remove_prefix(1);
    if (!parseHex(&rest, &line->end) || rest.empty() || rest[0] != ' ') return false;
    rest.remove_prefix(1);
    size_t blank = rest.find(' ');
    line->permissions = std::string_view(rest.data(), blank == std::string_view::npos ? rest.size() : blank);
    line->path = {};
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        // remove_prefix, not substr: substr's range check would pull the C++
        // runtime into a library that needs only the C library.
        line->path = text;
        line->path.remove_prefix(slash);
    }
    return true;
}

// Reads the next whole line into line (at most kMapLineSize bytes with its
// terminator), without its line feed. The pieces of a longer line are
// passed over: no path is that long.
bool nextMapLine(FILE* maps, char* line, std::string_view* text) {
    for (;;) {
        if (fgets(line, static_cast<int>(kMapLineSize), maps) == nullptr) return false;
        std::string_view got(line, palStrlen(line));
        if (!got.empty() && got.back() == '\n') {
            got.remove_suffix(1);
            *text = got;
            return true;
        }
        if (feof(maps)) {
            *text = got;
            return true;
        }
        int c;
        while ((c = fgetc(maps)) != EOF && c != '\n') {
        }
    }
}

// The program's code is the mapping that holds its entry point, a
// read-and-execute mapping of its file. Neither its place in the map nor
// its neighbours say which it is: linkers map a program's headers before
// its code, and under some layouts (32-bit, or qemu-user) the libraries lie
// below the program. Takes over the target buffer; returns the path in a
// block of its own, or null.
zarn::UniqueBlock<char> pathFromMemoryMap(zarn::UniqueBlock<char> target) {
    // Grown by hand rather than with realloc, so that every block passes
    // through palRealMalloc.
    zarn::UniqueBlock<char> line(kMapLineSize);
    if (line.get() == nullptr) return {};
    palMemcpy(line.get(), target.get(), palStrlen(target.get()) + 1);
    target.reset();

    const uintptr_t entry = programEntry();
    if (entry == 0) return {};
    zarn::UniqueFile maps(palFileOpen(memoryMap(), "r"));
    if (maps.get() == nullptr) return {};
    std::string_view text;
    MapLine mapping;
    for (;;) {
        if (!nextMapLine(maps.get(), line.get(), &text)) return {};
        if (parseMapLine(text, &mapping) && mapping.start <= entry && entry < mapping.end) break;
    }
    if (mapping.permissions != "r-xp" || mapping.path.empty()) return {};
    zarn::UniqueBlock<char> copy(static_cast<uint32_t>(mapping.path.size() + 1));
    if (copy.get() == nullptr) return {};
    palMemcpy(copy.get(), mapping.path.data(), static_cast<uint32_t>(mapping.path.size()));
    copy.get()[mapping.path.size()] = '\0';
    return copy;
}

zarn::UniqueBlock<char> executablePath() {
    zarn::UniqueBlock<char> link(kLinkBufferSize);
    if (link.get() == nullptr) return {};
    zarn::UniqueBlock<char> target(kLinkBufferSize);
    if (target.get() == nullptr) return {};
    target.get()[0] = '\0';

    if (palStrcpy(link.get(), kLinkBufferSize, executableLink()) != nullptr) {
        ssize_t n = readlink(link.get(), target.get(), kLinkBufferSize - 1);
        if (n >= 0) {
            target.get()[n] = '\0';
            struct stat info{};
            if (stat(target.get(), &info) == 0) return target;
        }
    }
    link.reset();
    return pathFromMemoryMap(std::move(target));
}

}  // namespace

extern "C" {

uint32_t palGetModuleFileName(char* buf, uint32_t size) {
    if (size == 0) return 0;
    zarn::UniqueBlock<char> path = executablePath();
    if (path.get() != nullptr) palStrcpy(buf, size, path.get());
    return boundedLength(buf, size);
}

uint32_t palGetCurrentDirectory(char* buf, uint32_t size) {
    // getcwd would allocate a buffer of its own for null, outside the
    // library's accounting, and the caller could never free it.
    if (buf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (getcwd(buf, size) == nullptr) return 0;
    return palStrlen(buf);
}

void* palLoadLibrary(const char* path) { return dlopen(path, RTLD_LAZY); }

void* palGetProcAddress(void* library, const char* name) { return dlsym(library, name); }

int32_t palFreeLibrary(void* library) {
    // dlclose faults on null rather than reporting it.
    if (library == nullptr) return 0;
    return dlclose(library) == 0 ? 1 : 0;
}

}  // extern "C"
