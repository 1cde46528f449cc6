// Internal seams of the date family, compiled into the library's objects and
// never exported: the test programs reach them, hosts cannot.
#ifndef ZARN_PAL_MISC_HOOKS_H
#define ZARN_PAL_MISC_HOOKS_H

#include <cstdint>
#include <ctime>

namespace zarn::hooks {

// The packed date-time word of palGetDateTime for a broken-down local time.
uint32_t packDateTime(const std::tm& local);
// The text of palGetDateTimeString for a broken-down local time.
void formatDateTime(const std::tm& local, char* buf, uint32_t size, int32_t timeOnly);

}  // namespace zarn::hooks

#endif
