// The clock a lot's step times go to: the library's tick count reads it
// through the one seam a host can set (zarnSimulatedTickCount, see
// pal/internal_hooks.h), so that a lot of thousands of units with realistic
// step times writes its Test Time lines at once instead of waiting them out.
#ifndef ZARN_FPSIM_SIMULATED_CLOCK_H
#define ZARN_FPSIM_SIMULATED_CLOCK_H

#include <cstdint>

namespace zarn::fpsim {

// Runs the simulated clock for its lifetime, from the real tick count of its
// start; outside one the library reads the monotonic clock again. One at a
// time.
class SimulatedClock {
public:
    SimulatedClock();
    SimulatedClock(const SimulatedClock&) = delete;
    SimulatedClock& operator=(const SimulatedClock&) = delete;
    ~SimulatedClock();

    // Whether a simulated clock runs, to take a step's time on instead of waiting.
    static bool running();
    static void advance(uint32_t ms);
    // How often the library read the clock since it started: none means a
    // library without the seam, whose Test Time lines are the real times.
    static uint64_t reads();
};

}  // namespace zarn::fpsim

#endif
