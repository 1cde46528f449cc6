// The runner's pieces below the exported entry, for the test programs:
// the working copy, the two probes and the choice of script, and the step
// loop. The seams are in internal_hooks.h.
#ifndef ZARN_ENGINE_RUNNER_INTERNAL_H
#define ZARN_ENGINE_RUNNER_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "SnsrTest.h"
#include "internal_hooks.h"

namespace zarn::engine {

class RunnerLog;  // runner_log.h

// What the runner copies from the record at the start and works with.
struct WorkingCopy {
    uint32_t scriptId;
    uint32_t options;
    uint32_t flags;
    uint32_t unitNumber;
    uint32_t requestKind;
    EngineRequestFunc requestFunc;
    uintptr_t hostContext;
    // Null when no log is written. A write that fails marks the log as
    // lost: the run goes on as it would have, and reports the loss at its end.
    RunnerLog* log;
};

// What one probe brought back.
struct ProbeAnswer {
    bool sent;       // false when its buffers could not be allocated
    int32_t status;  // requestFunc's result when sent, else STATUS_OUT_OF_MEMORY
    uint8_t bin;     // the engine's bin; meaningful when status is STATUS_SUCCESS
    bool hasFlexId;  // the flex-id probe's text began with a number
    int32_t flexId;
};

// A probe that was never asked (the calibration probe of the shut-down
// script), or whose buffers could not be allocated.
inline constexpr ProbeAnswer kUnsentProbe{false, STATUS_OUT_OF_MEMORY, 0, false, 0};

// The two probes. Each stores the request kind in the working copy before
// its request and changes nothing else.
ProbeAnswer SnsrTestGetFlexId(WorkingCopy& work);
ProbeAnswer SnsrTestCheckCalData(WorkingCopy& work);

// The unit's bin once a probe has answered: the probe's bin when its request
// succeeded, otherwise the bin as it was.
uint8_t foldProbeBin(uint8_t bin, const ProbeAnswer& probe);

// The script to run for the requested identifier and the probes' answers
// (calData is kUnsentProbe when the calibration probe was not sent).
uint32_t selectScript(uint32_t requested, const ProbeAnswer& flexId, const ProbeAnswer& calData);

// Runs the steps of a list (ended by null) and folds their bins into *bin,
// which the caller has set to BIN_PASS. Returns the status of the run.
int32_t runSteps(const uint32_t* const* steps, WorkingCopy& work, uint8_t* bin);

// The flex identifier a probe answer's text begins with (blanks skipped, an
// optional sign, decimal digits), read within the text's bounds. Returns
// false when the text does not begin with a number.
bool parseFlexId(std::string_view text, int32_t* flexId);

}  // namespace zarn::engine

#endif
