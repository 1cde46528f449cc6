// The library under test, loaded with dlopen, and one test through its entry.
#ifndef ZARN_FPSIM_LIBRARY_H
#define ZARN_FPSIM_LIBRARY_H

#include <cstdint>

#include "options.h"
#include "simulator.h"

namespace zarn::fpsim {

using TestEntry = decltype(&zarnFpSensorTest);

// The library, loaded for the whole run or lot.
struct Library {
    void* handle = nullptr;
    TestEntry entry = nullptr;
};

int loadLibrary(const Options& o, Library& lib);

// One test of one unit through the library's entry.
int32_t testUnit(const Library& lib, const Options& o, uint32_t unit, Simulator& sim);

}  // namespace zarn::fpsim

#endif
