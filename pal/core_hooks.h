// Internal seams of the core services, compiled into the library's objects
// and never exported: the test programs reach them, hosts cannot.
#ifndef ZARN_PAL_CORE_HOOKS_H
#define ZARN_PAL_CORE_HOOKS_H

#include <cstdint>

namespace zarn::hooks {

// Makes the nth palRealMalloc call from now on (1 for the next) return null,
// once. 0 disarms. Fault-injection loops raise nth until an operation
// completes without the failure having fired.
void failNthAllocation(uint32_t nth);
// Whether the armed failure has fired since failNthAllocation.
bool allocationFailureFired();
// Successful palRealMalloc calls minus palRealFree calls with a block: 0 after
// an operation that released everything it took.
int64_t liveAllocations();

}  // namespace zarn::hooks

#endif
