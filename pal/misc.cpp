// Byte order, sorting, the local date and time, the seconds since the epoch,
// and the integrity-verification entry points.
#include <bit>
#include <cstdlib>
#include <ctime>

#include "misc_hooks.h"
#include "pal.h"

namespace {

// The sensor speaks little-endian.
template <typename T>
T toLittleEndian(T value) {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(value));
    } else {
        return static_cast<T>(__builtin_bswap32(value));
    }
}

// The process's local time now. time's error value -1 is taken as a time
// like any other, one second before the epoch.
bool localNow(std::tm* local) {
    std::time_t now = std::time(nullptr);
    // localtime_r need not look at TZ again; tzset makes a zone the host
    // changed at run time count, as it does for localtime.
    tzset();
    return localtime_r(&now, local) != nullptr;
}

// One field of the packed word, held to its range so it cannot spill into
// its neighbours.
uint32_t field(int value, int low, int high) {
    if (value < low) value = low;
    if (value > high) value = high;
    return static_cast<uint32_t>(value);
}

}  // namespace

namespace zarn::hooks {

uint32_t packDateTime(const std::tm& local) {
    // Seven bits of years reach 2027; later years keep 127 rather than wrap
    // into an earlier century.
    return field(local.tm_sec / 2, 0, 31) | field(local.tm_min, 0, 63) << 5 |
           field(local.tm_hour, 0, 31) << 11 | field(local.tm_year, 0, 127) << 16 |
           field(local.tm_mon + 1, 0, 15) << 23 | field(local.tm_mday, 0, 31) << 27;
}

void formatDateTime(const std::tm& local, char* buf, uint32_t size, int32_t timeOnly) {
    // A text that does not fit is cut and terminated; the caller gets what fits.
    if (timeOnly != 0) {
        palSprintf(buf, size, "%.2d:%.2d:%.2d", local.tm_hour, local.tm_min, local.tm_sec);
    } else {
        palSprintf(buf, size, "%.4d-%.2d-%.2d_%.2d-%.2d-%.2d", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    }
}

}  // namespace zarn::hooks

extern "C" {

uint16_t palHostToSensor16(uint16_t value) { return toLittleEndian(value); }

uint32_t palHostToSensor32(uint32_t value) { return toLittleEndian(value); }

uint16_t palSensorToHost16(uint16_t value) { return toLittleEndian(value); }

uint32_t palSensorToHost32(uint32_t value) { return toLittleEndian(value); }

void palSort(void* base, uint32_t count, uint32_t size, int (*compare)(const void*, const void*)) {
    // Fewer than two elements are sorted already, and may come with a null base.
    if (count < 2) return;
    qsort(base, count, size, compare);
}

uint32_t palGetDateTime(void) {
    std::tm local{};
    if (!localNow(&local)) return 0;
    return zarn::hooks::packDateTime(local);
}

int32_t palGetDateTimeString(char* buf, uint32_t size, int32_t timeOnly) {
    std::tm local{};
    if (localNow(&local)) {
        zarn::hooks::formatDateTime(local, buf, size, timeOnly);
    } else if (size > 0) {
        buf[0] = '\0';
    }
    return 0;
}

uint32_t palGetSecondsSinceEpoch(void) {
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return 0;
    return static_cast<uint32_t>(now);
}

// Nothing on this platform can vouch for a file, caller, module, service or
// process, so none of these may ever answer success.
int32_t palVerifyFileSignature(const char*) { return STATUS_NOT_SUPPORTED; }

int32_t palVerifyCallerApplication(const char*) { return STATUS_NOT_SUPPORTED; }

int32_t palVerifyModuleSignature(const char*) { return STATUS_NOT_SUPPORTED; }

int32_t palVerifyServiceSignature(const char*) { return STATUS_NOT_SUPPORTED; }

int32_t palVerifyProcessSignature(uint32_t) { return STATUS_NOT_SUPPORTED; }

}  // extern "C"
