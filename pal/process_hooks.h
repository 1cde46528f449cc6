// Internal seams of the process family, compiled into the library's objects
// and never exported: the test programs reach them, hosts cannot.
#ifndef ZARN_PAL_PROCESS_HOOKS_H
#define ZARN_PAL_PROCESS_HOOKS_H

namespace zarn::hooks {

// palGetModuleFileName reads this link in place of "/proc/self/exe". The
// string must outlive its use; null restores the real link.
void setExecutableLinkPath(const char* path);
// palGetModuleFileName's fallback reads this file in place of
// "/proc/self/maps". The string must outlive its use; null restores it.
void setMemoryMapPath(const char* path);

}  // namespace zarn::hooks

#endif
