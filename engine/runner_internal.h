// The runner's pieces below the exported entry, for the test programs:
// the working copy, one engine request and the step loop. The seams are in
// internal_hooks.h.
#ifndef ZARN_ENGINE_RUNNER_INTERNAL_H
#define ZARN_ENGINE_RUNNER_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "SnsrTest.h"
#include "internal_hooks.h"

namespace zarn::engine {

// What the runner copies from the record at the start and works with.
struct WorkingCopy {
    uint32_t scriptId;
    uint32_t options;
    uint32_t flags;
    uint32_t unitNumber;
    uint32_t requestKind;
    EngineRequestFunc requestFunc;
    uintptr_t hostContext;
    FILE* log;  // null when no log is written
};

// Runs the steps of a list (ended by null) and folds their bins into *bin,
// which the caller has set to BIN_PASS. Returns the status of the run.
int32_t runSteps(const uint32_t* const* steps, WorkingCopy& work, uint8_t* bin);

// The flex identifier a probe answer's text begins with (blanks skipped, an
// optional sign, decimal digits), read within the text's bounds. Returns
// false when the text does not begin with a number.
bool parseFlexId(std::string_view text, int32_t* flexId);

}  // namespace zarn::engine

#endif
