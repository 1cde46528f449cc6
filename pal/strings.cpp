// Memory and string services: searches and comparisons, the bounded copy of
// n bytes and the bounded append, number parsing with 32-bit results, the
// tokenizer, the Ascii second names and the byte-to-unit conversions. The
// data-independent comparison has a file of its own (memcmp_nta.cpp).
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pal.h"

extern "C" {

void* palMemchr(const void* block, int value, uint32_t count) {
    return const_cast<void*>(memchr(block, value, count));
}

int32_t palMemcmp(const void* a, const void* b, uint32_t count) { return memcmp(a, b, count); }

uint32_t palMemmove(void* dest, uint32_t /*unused*/, const void* src, uint32_t count) {
    memmove(dest, src, count);
    return count;
}

int32_t palIsBadWritePtr(void* ptr, uint32_t size) { return ptr == nullptr || size == 0 ? 1 : 0; }

int32_t palIsBadReadPtr(const void* ptr, uint32_t size) {
    return ptr == nullptr || size == 0 ? 1 : 0;
}

char* palStrchr(const char* str, int ch) { return const_cast<char*>(strchr(str, ch)); }

char* palStrrchr(const char* str, int ch) { return const_cast<char*>(strrchr(str, ch)); }

char* palStrstr(const char* str, const char* pattern) {
    return const_cast<char*>(strstr(str, pattern));
}

char* palStrtok(char* str, const char* delimiters, char** state) {
    return strtok_r(str, delimiters, state);
}

int32_t palIsSpace(int ch) { return isspace(ch) != 0 ? 1 : 0; }

char* palStrncpy(char* dest, uint32_t size, const char* src, uint32_t n) {
    if (size < n) return nullptr;
    return strncpy(dest, src, n);
}

char* palStrcat(char* dest, uint32_t size, const char* src) {
    // Both lengths are measured no further than the capacity: a destination
    // without a terminator inside it, or a source longer than the room left,
    // is refused without reading past what could be joined.
    size_t used = strnlen(dest, size);
    if (used == size) return nullptr;
    size_t room = size - used - 1;
    size_t added = strnlen(src, room + 1);
    if (added > room) return nullptr;
    memcpy(dest + used, src, added + 1);
    return dest;
}

int32_t palToLower(char* str) {
    for (char* p = str; *p != '\0'; ++p) {
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    return 1;
}

int32_t palStrcmp(const char* a, const char* b) { return strcmp(a, b); }

int32_t palStricmp(const char* a, const char* b) { return strcasecmp(a, b); }

int32_t palStrncmp(const char* a, const char* b, uint32_t count) { return strncmp(a, b, count); }

int32_t palStringsMatch(const char* str, const char* prefix) {
    return strncmp(str, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int32_t palStringsIMatch(const char* str, const char* prefix) {
    return strncasecmp(str, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

// Where long is wider than 32 bits the C library's results are cut down to
// what a 32-bit device returns for the same text, saturating with ERANGE
// rather than wrapping, so that callers see one answer on every ABI.
int32_t palStrtol(const char* str, char** end, int base) {
    long value = strtol(str, end, base);
    if constexpr (sizeof(long) > sizeof(int32_t)) {
        if (value > INT32_MAX) {
            errno = ERANGE;
            return INT32_MAX;
        }
        if (value < INT32_MIN) {
            errno = ERANGE;
            return INT32_MIN;
        }
    }
    return static_cast<int32_t>(value);
}

uint32_t palStrtoul(const char* str, char** end, int base) {
    if constexpr (sizeof(unsigned long) > sizeof(uint32_t)) {
        const char* p = str;
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = *p == '-';
        // errno is cleared so that an ERANGE left by an earlier call is not
        // read as this one's, and put back only when strtoul set nothing: an
        // error of its own (ERANGE, EINVAL for a bad base) is the caller's
        // to see. A restorer that always puts errno back would lose those.
        int savedErrno = errno;
        errno = 0;
        unsigned long value = strtoul(str, end, base);
        bool overflowed = errno == ERANGE;
        if (errno == 0) errno = savedErrno;
        // A 32-bit strtoul saturates on the magnitude and only then applies
        // the sign, so "-1" is UINT32_MAX but "-4294967296" is out of range.
        unsigned long magnitude = negative ? 0UL - value : value;
        if (overflowed || magnitude > UINT32_MAX) {
            errno = ERANGE;
            return UINT32_MAX;
        }
        return negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
    } else {
        return static_cast<uint32_t>(strtoul(str, end, base));
    }
}

int32_t palAsciiToUnicodeString(const char* src, uint16_t* dest, uint32_t capacity) {
    if (dest == nullptr || capacity == 0) return 0;
    uint32_t i = 0;
    for (; src[i] != '\0' && i < capacity - 1; ++i) {
        dest[i] = static_cast<unsigned char>(src[i]);
    }
    dest[i] = 0;
    return static_cast<int32_t>(i + 1);
}

int32_t palUnicodeToAsciiString(const uint16_t* src, char* dest, uint32_t capacity) {
    if (dest == nullptr || capacity == 0) return 0;
    uint32_t i = 0;
    for (; src[i] != 0 && i < capacity - 1; ++i) {
        dest[i] = static_cast<char>(src[i] & 0xFFu);
    }
    dest[i] = '\0';
    return static_cast<int32_t>(i + 1);
}

// The Ascii names are the same code under a second symbol. An alias can only
// name a function of its own translation unit, so palAsciiStrlen,
// palAsciiStrcpy and palAsciiSprintf are aliased beside their twins in
// core.cpp.
char* palAsciiStrchr(const char* str, int ch) __attribute__((alias("palStrchr")));
char* palAsciiStrncpy(char* dest, uint32_t size, const char* src, uint32_t n)
    __attribute__((alias("palStrncpy")));
char* palAsciiStrcat(char* dest, uint32_t size, const char* src) __attribute__((alias("palStrcat")));
char* palAsciiStrstr(const char* str, const char* pattern) __attribute__((alias("palStrstr")));
int32_t palAsciiStringsMatch(const char* str, const char* prefix)
    __attribute__((alias("palStringsMatch")));
int32_t palAsciiStringsIMatch(const char* str, const char* prefix)
    __attribute__((alias("palStringsIMatch")));
int32_t palAsciiStrtol(const char* str, char** end, int base) __attribute__((alias("palStrtol")));
uint32_t palAsciiStrtoul(const char* str, char** end, int base) __attribute__((alias("palStrtoul")));
char* palAsciiStrtok(char* str, const char* delimiters, char** state)
    __attribute__((alias("palStrtok")));

}  // extern "C"
