/*
 * Opens the library under test, finds its entry point, and runs single tests through that entry
 * with the simulator's hostRequest as the other side.
 */
#include "library.h"

#include <dlfcn.h>

#include <cstdio>

namespace zarn::fpsim {

int loadLibrary(const Options& o, Library& lib) {
    // RTLD_NOW binds the library's symbols here, so an unresolved one fails the load instead of a
    // later test.
    void* library = ::dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s: %s\n", kProgram, o.library.c_str(), ::dlerror());
        return kExitNoLibrary;
    }
    auto entry = reinterpret_cast<TestEntry>(::dlsym(library, "zarnFpSensorTest"));
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: %s has no zarnFpSensorTest\n", kProgram, o.library.c_str());
        ::dlclose(library);
        return kExitNoLibrary;
    }
    lib.handle = library;
    lib.entry = entry;
    return kExitPass;
}

int32_t testUnit(const Library& lib, const Options& o, uint32_t unit, Simulator& sim) {
    sim.options = &o;
    // The simulator's address serves as the host context, and the global holds it only while the
    // entry runs.
    gExpectedContext = reinterpret_cast<uintptr_t>(&sim);
    int32_t status = lib.entry(o.scriptId, o.options, o.flags, unit, hostRequest, gExpectedContext, 0, 0,
                               o.logDirectory.c_str());
    gExpectedContext = 0;
    return status;
}

}  // namespace zarn::fpsim
