#include "simulated_clock.h"

#include <time.h>

namespace {

bool gRunning = false;
uint32_t gTicks = 0;
uint64_t gReads = 0;

}  // namespace

// The library imports this name weakly; the executable exports it (see
// CMakeLists.txt). Outside a lot it says that no simulation runs.
extern "C" __attribute__((visibility("default"))) int zarnSimulatedTickCount(uint32_t* ticks) {
    if (!gRunning) return 0;
    ++gReads;
    *ticks = gTicks;
    return 1;
}

namespace zarn::fpsim {

SimulatedClock::SimulatedClock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    gTicks = static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
    gReads = 0;
    gRunning = true;
}

SimulatedClock::~SimulatedClock() { gRunning = false; }

bool SimulatedClock::running() { return gRunning; }
void SimulatedClock::advance(uint32_t ms) { gTicks += ms; }
uint64_t SimulatedClock::reads() { return gReads; }

}  // namespace zarn::fpsim
