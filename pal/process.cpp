// Process and library services: the executable's path, the working
// directory, and loading, searching and unloading shared libraries.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Length of the terminated string in buf, never reading past its capacity.
uint32_t boundedLength(const char* buf, uint32_t size) {
    if (size == 0) return 0;
    const void* end = memchr(buf, '\0', size);
    if (end == nullptr) return size;
    return static_cast<uint32_t>(static_cast<const char*>(end) - buf);
}

// One line of the memory map: the permissions column and the path, which
// runs from the line's first "/" to its end (a path may hold blanks).
struct MapLine {
    std::string_view permissions;
    std::string_view path;  // empty for a mapping without a file
};

MapLine parseMapLine(std::string_view text) {
    MapLine line;
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return line;
    std::string_view rest = text;
    rest.remove_prefix(blank + 1);
    size_t end = rest.find(' ');
    line.permissions = std::string_view(rest.data(), end == std::string_view::npos ? rest.size() : end);
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        // remove_prefix, not substr: substr's range check would pull the C++
        // runtime into a library that needs only the C library.
        line.path = text;
        line.path.remove_prefix(slash);
    }
    return line;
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

// The program's own mappings come first in the memory map, at its lowest
// addresses, so the first line names the program's file. Its code is that
// file's read-and-execute mapping: no longer the first line, since linkers
// map the read-only headers apart from the code, but one of the lines after
// it. Takes over the target buffer; returns the path in a block of its own,
// or null.
zarn::UniqueBlock<char> pathFromMemoryMap(zarn::UniqueBlock<char> target) {
    // Grown by hand rather than with realloc, so that every block passes
    // through palRealMalloc.
    zarn::UniqueBlock<char> line(kMapLineSize);
    if (line.get() == nullptr) return {};
    palMemcpy(line.get(), target.get(), palStrlen(target.get()) + 1);
    target.reset();

    zarn::UniqueFile maps(palFileOpen(memoryMap(), "r"));
    if (maps.get() == nullptr) return {};
    std::string_view text;
    if (!nextMapLine(maps.get(), line.get(), &text)) return {};
    MapLine first = parseMapLine(text);
    if (first.path.empty()) return {};
    zarn::UniqueBlock<char> program(static_cast<uint32_t>(first.path.size() + 1));
    if (program.get() == nullptr) return {};
    palMemcpy(program.get(), first.path.data(), static_cast<uint32_t>(first.path.size()));
    program.get()[first.path.size()] = '\0';
    const std::string_view programPath(program.get(), first.path.size());

    MapLine current = first;
    for (;;) {
        if (current.permissions == "r-xp" && current.path == programPath) return program;
        if (!nextMapLine(maps.get(), line.get(), &text)) return {};
        current = parseMapLine(text);
    }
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
