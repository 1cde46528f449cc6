/*
 * pal.h - the platform layer of libzarnfpsensortest.
 *
 * Plain C functions over the C library and the operating system: memory and
 * strings, files and raw console input, directories (with the library's own
 * nftw), the executable's path and dynamic libraries, the persistent key-value
 * store, clocks, dates, byte order and sorting.
 *
 * Conventions:
 *  - Sizes and counts are uint32_t. A size passed beside a buffer is the
 *    buffer's full capacity in bytes, terminator included.
 *  - Thin wrappers return the C library's own result with errno as it was left.
 *  - Operations of the store and of the directory family that report a status
 *    return one of the STATUS_ codes below; 0 is success.
 *  - Memory the library hands out is released with palRealFree.
 *
 * This header is self-contained and compiles as C and as C++.
 */
#ifndef ZARN_PAL_H
#define ZARN_PAL_H

#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define PAL_API __attribute__((visibility("default")))
#define PAL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define PAL_SCANF(fmt, args) __attribute__((format(scanf, fmt, args)))
#else
#define PAL_API
#define PAL_PRINTF(fmt, args)
#define PAL_SCANF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */

#define STATUS_SUCCESS 0
#define STATUS_SCRIPT_NOT_FOUND 110  /* no catalogue row has the script id */
#define STATUS_NULL_ARGUMENT 111     /* a required argument of the byte-data setter is null */
#define STATUS_INVALID_PARAMETER 112 /* a required argument is null or invalid */
#define STATUS_NOT_SUPPORTED 113     /* operation or control word not supported */
#define STATUS_BUFFER_TOO_SMALL 116  /* the caller's buffer is too small for the value */
#define STATUS_REQUEST_FAILED 119    /* the host's request function reported failure */
#define STATUS_NULL_PATH 161         /* a null path was given to palDirCreate */
#define STATUS_OUT_OF_MEMORY 602     /* an allocation failed */
#define STATUS_FILE_OPEN_FAILED 603  /* a file failed to open (or, for the store, to be written) */

/* ---- Core services ----------------------------------------------------- */

/* malloc / free. Every block the library allocates goes through these. */
PAL_API void* palRealMalloc(uint32_t size);
PAL_API void palRealFree(void* block);
/* memcpy (blocks must not overlap) and memset; both return dest. */
PAL_API void* palMemcpy(void* dest, const void* src, uint32_t count);
PAL_API void* palMemset(void* dest, int value, uint32_t count);
/* strlen. */
PAL_API uint32_t palStrlen(const char* str);
/* Copies src with its terminator into dest when both fit in size bytes and
 * returns dest; otherwise returns NULL and leaves dest untouched. */
PAL_API char* palStrcpy(char* dest, uint32_t size, const char* src);
/* vsnprintf into buf; returns the length written, or -1 when the output was
 * cut (buf then holds the cut, terminated text) or formatting failed. */
PAL_API int32_t palSprintf(char* buf, uint32_t size, const char* format, ...) PAL_PRINTF(3, 4);
/* fopen, fclose, remove, fflush (NULL flushes every output stream). */
PAL_API FILE* palFileOpen(const char* path, const char* mode);
PAL_API int32_t palFileClose(FILE* stream);
PAL_API int32_t palFileRemove(const char* path);
PAL_API int32_t palFFlush(FILE* stream);
/* Formatted output; a NULL stream, stdout and stderr all go to stdout. */
PAL_API int32_t palFprintf(FILE* stream, const char* format, ...) PAL_PRINTF(2, 3);
/* Milliseconds of CLOCK_MONOTONIC, wrapping modulo 2^32; 0 if unreadable.
 * Take intervals by unsigned subtraction. The two are the same clock. */
PAL_API uint32_t palGetTickCount(void);
PAL_API uint32_t palGetAccurateTickCount(void);
/* Sleeps ms milliseconds on the monotonic clock; signals do not shorten it. */
PAL_API void palSleep(uint32_t ms);

/* ---- Memory and strings ------------------------------------------------ */

PAL_API void* palMemchr(const void* block, int value, uint32_t count);
PAL_API int32_t palMemcmp(const void* a, const void* b, uint32_t count);
/* Compares in time that depends on count only: 0 when equal, otherwise the
 * OR of all byte differences (1..255), which says nothing about order. */
PAL_API int32_t palMemcmpNta(const void* a, const void* b, uint32_t count);
/* memmove of count bytes; unused is not examined. Returns count. */
PAL_API uint32_t palMemmove(void* dest, uint32_t unused, const void* src, uint32_t count);
/* 1 when ptr is NULL or size is 0, else 0. The memory is never touched. */
PAL_API int32_t palIsBadWritePtr(void* ptr, uint32_t size);
PAL_API int32_t palIsBadReadPtr(const void* ptr, uint32_t size);

PAL_API char* palStrchr(const char* str, int ch);
PAL_API char* palStrrchr(const char* str, int ch);
PAL_API char* palStrstr(const char* str, const char* pattern);
/* strtok_r; the state lives in the caller's *state. */
PAL_API char* palStrtok(char* str, const char* delimiters, char** state);
/* 1 when isspace(ch), else 0; ch is an unsigned byte value or -1. */
PAL_API int32_t palIsSpace(int ch);
/* NULL when size < n; otherwise strncpy(dest, src, n) and dest. */
PAL_API char* palStrncpy(char* dest, uint32_t size, const char* src, uint32_t n);
/* Appends src when the joined string fits in size bytes; else NULL, dest untouched. */
PAL_API char* palStrcat(char* dest, uint32_t size, const char* src);
/* tolower of every byte, in place; returns 1. */
PAL_API int32_t palToLower(char* str);
PAL_API int32_t palStrcmp(const char* a, const char* b);
PAL_API int32_t palStricmp(const char* a, const char* b);
PAL_API int32_t palStrncmp(const char* a, const char* b, uint32_t count);
/* 1 when str begins with prefix (an empty prefix matches everything), else 0. */
PAL_API int32_t palStringsMatch(const char* str, const char* prefix);
PAL_API int32_t palStringsIMatch(const char* str, const char* prefix);
/* strtol / strtoul with 32-bit results. Out-of-range input saturates
 * (INT32_MIN/INT32_MAX, UINT32_MAX) with errno ERANGE on every ABI. */
PAL_API int32_t palStrtol(const char* str, char** end, int base);
PAL_API uint32_t palStrtoul(const char* str, char** end, int base);

/* Second names of the members above: the same functions. */
PAL_API char* palAsciiStrchr(const char* str, int ch);
PAL_API uint32_t palAsciiStrlen(const char* str);
PAL_API char* palAsciiStrncpy(char* dest, uint32_t size, const char* src, uint32_t n);
PAL_API char* palAsciiStrcpy(char* dest, uint32_t size, const char* src);
PAL_API char* palAsciiStrcat(char* dest, uint32_t size, const char* src);
PAL_API char* palAsciiStrstr(const char* str, const char* pattern);
PAL_API int32_t palAsciiStringsMatch(const char* str, const char* prefix);
PAL_API int32_t palAsciiStringsIMatch(const char* str, const char* prefix);
PAL_API int32_t palAsciiSprintf(char* buf, uint32_t size, const char* format, ...) PAL_PRINTF(3, 4);
PAL_API int32_t palAsciiStrtol(const char* str, char** end, int base);
PAL_API uint32_t palAsciiStrtoul(const char* str, char** end, int base);
PAL_API char* palAsciiStrtok(char* str, const char* delimiters, char** state);

/* One byte to one 16-bit unit and back (the low 8 bits). Store at most
 * capacity - 1 elements and a terminator; return the count stored with the
 * terminator, or 0 for a NULL destination or a capacity of 0. */
PAL_API int32_t palAsciiToUnicodeString(const char* src, uint16_t* dest, uint32_t capacity);
PAL_API int32_t palUnicodeToAsciiString(const uint16_t* src, char* dest, uint32_t capacity);

/* ---- Files and console ------------------------------------------------- */

/* fread, fwrite, ftell, fseek (origin 0 start, 1 current, 2 end), rename,
 * access (mode 0 existence, or an OR of 1 execute, 2 write, 4 read).
 * palFileTell returns -1 with errno EOVERFLOW past INT32_MAX. */
PAL_API uint32_t palFileRead(void* buffer, uint32_t size, uint32_t count, FILE* stream);
PAL_API uint32_t palFileWrite(const void* data, uint32_t size, uint32_t count, FILE* stream);
PAL_API int32_t palFileTell(FILE* stream);
PAL_API int32_t palFileSeek(FILE* stream, int32_t offset, int32_t origin);
PAL_API int32_t palFileRename(const char* oldPath, const char* newPath);
PAL_API int32_t palFileAccess(const char* path, int32_t mode);
/* Formatted input; a NULL stream or stdin reads standard input. */
PAL_API int32_t palFscanf(FILE* stream, const char* format, ...) PAL_SCANF(2, 3);
/* Formatted output; a NULL stream goes to stdout, every other stream
 * (stderr included) to itself. */
PAL_API int32_t palAsciiFprintf(FILE* stream, const char* format, ...) PAL_PRINTF(2, 3);
/* fgets; on stdin, reads file descriptor 0 byte by byte in a non-canonical,
 * echoing mode (at most size - 2 bytes, stopping after CR or LF). */
PAL_API char* palFileGets(char* buffer, int32_t size, FILE* stream);
/* fgets, with no console handling. */
PAL_API char* palAsciiFileGets(char* buffer, int32_t size, FILE* stream);
/* fgetc; on stdin, one byte from file descriptor 0 as palFileGets reads. */
PAL_API int32_t palFileGetc(FILE* stream);
/* Waits for one keystroke without echo: the byte, or -1. */
PAL_API int32_t palGetch(void);
/* 1 when a keystroke is waiting (it stays queued for the next read), else 0. */
PAL_API int32_t palKbhit(void);

/* ---- Directories ------------------------------------------------------- */

#define PAL_DIR_NAME_SIZE 260

/* The entry record palDirRead returns: a word that is always zero and the
 * name of the entry read last. */
typedef struct PalDirEntry {
    uint32_t reserved;
    char name[PAL_DIR_NAME_SIZE];
} PalDirEntry;

typedef struct PalDirHandle PalDirHandle; /* opaque */

/* NULL for a NULL or empty path or one opendir refuses. */
PAL_API PalDirHandle* palDirOpen(const char* path);
/* The handle's entry record (the same address on every read), or NULL at the
 * end of the directory or on error. */
PAL_API PalDirEntry* palDirRead(PalDirHandle* dir);
/* 1 when the handle was closed and freed, 0 for a NULL or unopened handle. */
PAL_API int32_t palDirClose(PalDirHandle* dir);
/* mkdir(path, 0777): 0 or -1 with errno; STATUS_NULL_PATH for NULL. */
PAL_API int32_t palDirCreate(const char* path);

/* The library's nftw takes and reports these numbers, which differ from the
 * platform's <ftw.h>. Walk flags: */
#define PAL_FTW_PHYS 1  /* physical walk */
#define PAL_FTW_MOUNT 2 /* stay on the root's file system */
#define PAL_FTW_DEPTH 4 /* report a directory after its contents */
#define PAL_FTW_CHDIR 8 /* the walk may change the working directory */
/* Type codes handed to the callback: */
#define PAL_FTW_F 0   /* not a directory */
#define PAL_FTW_D 1   /* directory, before its contents */
#define PAL_FTW_DNR 2 /* unreadable directory */
#define PAL_FTW_DP 3  /* directory, after its contents */
#define PAL_FTW_NS 4  /* no stat information */
#define PAL_FTW_SL 5  /* symbolic link */
#define PAL_FTW_SLN 6 /* symbolic link with a missing target */

/* The callback's fourth argument. Its layout (base, level) is that of the
 * platform's struct FTW, which the callback is declared with, so this header
 * can stand beside <ftw.h>; a callback may read it through PalFtw. */
typedef struct PalFtw {
    int32_t base;  /* offset of the entry's own name within the path */
    int32_t level; /* depth below the root, which is level 0 */
} PalFtw;

struct stat;
struct FTW;
typedef int (*PalNftwFunc)(const char* path, const struct stat* info, int type, struct FTW* ftw);

/* A callback reads the struct stat of the file it was built in, and on 32-bit
 * glibc that layout depends on the file's _FILE_OFFSET_BITS and _TIME_BITS.
 * As the C library does, the library has one entry for each layout, and a
 * call of nftw here goes to the one that matches this file: nftw (32-bit
 * offsets and time), nftw64 (_FILE_OFFSET_BITS=64) or __nftw64_time64
 * (_TIME_BITS=64 as well). Elsewhere all three are the same walk. They are
 * the names <ftw.h> picks too, so both headers can be included in one file
 * in either order; a call of nftw, or of glibc's nftw64, in any file of the
 * process then reaches this library's walk, with this numbering. */
#if defined(__GLIBC__) && defined(__USE_FILE_OFFSET64)
#if !defined(__GNUC__)
#error "pal.h: with _FILE_OFFSET_BITS=64 on glibc, nftw must be renamed to the entry of this file's struct stat, which needs the asm labels of GCC or clang"
#elif defined(__USE_TIME_BITS64)
#define PAL_NFTW_NAME __asm__("__nftw64_time64")
#else
#define PAL_NFTW_NAME __asm__("nftw64")
#endif
#else
#define PAL_NFTW_NAME
#endif

/* File-tree walk with the library's flag and type numbering (PAL_FTW_*).
 * Returns 0 after a complete walk, the callback's non-zero result when it
 * stopped the walk, -1 on error; prints "\n error = %d \n" at the end of
 * every walk whose root could be opened. An entry whose stat this file's
 * struct stat cannot hold (on 32-bit glibc: 2 GiB or more, or dated from
 * 2038-01-19 on, without _FILE_OFFSET_BITS=64; dated from then on, without
 * _TIME_BITS=64) stops the walk with -1 and errno EOVERFLOW before it is
 * reported, as the C library's own walk does. */
PAL_API int nftw(const char* path, PalNftwFunc fn, int fdLimit, int flags) PAL_NFTW_NAME;

typedef void (*PalDirWalkFunc)(uintptr_t context, int32_t ordinal, const char* path);

/* Walks path physically and reports entries selected by filter (NULL: the
 * directories; otherwise entries whose path ends with filter, ignoring case).
 * Returns the walk's count, or 0 when the walk fails. One walk may be
 * started from within the callback of another; deeper nesting returns 0.
 * Walks on different threads are independent of each other. */
PAL_API int32_t palDirWalk(const char* path, const char* filter, uint32_t unused,
                           PalDirWalkFunc callback, uintptr_t context);

/* ---- Process and libraries --------------------------------------------- */

/* Writes the executable's path into buf when it fits with its terminator;
 * returns the length of the string buf holds afterwards. */
PAL_API uint32_t palGetModuleFileName(char* buf, uint32_t size);
/* getcwd: the path's length, or 0 when it cannot be had or does not fit. */
PAL_API uint32_t palGetCurrentDirectory(char* buf, uint32_t size);
/* dlopen(path, RTLD_LAZY), dlsym, and dlclose (1 when released, else 0). */
PAL_API void* palLoadLibrary(const char* path);
PAL_API void* palGetProcAddress(void* library, const char* name);
PAL_API int32_t palFreeLibrary(void* library);

/* ---- Byte order, sort, dates, verification ----------------------------- */

/* The sensor's byte order is little-endian. On a little-endian host (every
 * target this library is built for) these return their argument unchanged;
 * on a big-endian host they swap the bytes. */
PAL_API uint16_t palHostToSensor16(uint16_t value);
PAL_API uint32_t palHostToSensor32(uint32_t value);
PAL_API uint16_t palSensorToHost16(uint16_t value);
PAL_API uint32_t palSensorToHost32(uint32_t value);
/* qsort. */
PAL_API void palSort(void* base, uint32_t count, uint32_t size,
                     int (*compare)(const void*, const void*));
/* Local time packed: bits 0-4 seconds/2, 5-10 minutes, 11-15 hours,
 * 16-22 years since 1900 (saturating at 127), 23-26 month, 27-31 day. */
PAL_API uint32_t palGetDateTime(void);
/* "YYYY-MM-DD_hh-mm-ss", or "hh:mm:ss" when timeOnly; returns 0. */
PAL_API int32_t palGetDateTimeString(char* buf, uint32_t size, int32_t timeOnly);
/* Seconds since the epoch, 0 when the clock cannot be read. */
PAL_API uint32_t palGetSecondsSinceEpoch(void);

/* Integrity verification is not available: each returns STATUS_NOT_SUPPORTED
 * and touches nothing. */
PAL_API int32_t palVerifyFileSignature(const char* path);
PAL_API int32_t palVerifyCallerApplication(const char* application);
PAL_API int32_t palVerifyModuleSignature(const char* modulePath);
PAL_API int32_t palVerifyServiceSignature(const char* serviceName);
PAL_API int32_t palVerifyProcessSignature(uint32_t processId);

/* ---- Persistent key-value store ---------------------------------------- */

/* One sectioned text file; every call loads it whole, and every setter and
 * removal rewrites it atomically. Names and values the file cannot carry are
 * refused with STATUS_INVALID_PARAMETER. */

/* *size in: capacity of buffer; out: the value's size with terminator.
 * A NULL buffer asks for the size. When no key matches, or the value does
 * not fit, the default is delivered (and the status tells why). */
PAL_API int32_t palGetPersistentDataStringValue(const char* section, const char* key,
                                                const char* defaultValue, uint32_t defaultSize,
                                                char* buffer, uint32_t* size);
PAL_API int32_t palGetPersistentDataLongValue(const char* section, const char* key,
                                              int32_t defaultValue, int32_t* result);
PAL_API int32_t palSetPersistentDataStringValue(const char* section, const char* key,
                                                const char* value, uint32_t length);
PAL_API int32_t palSetPersistentDataLongValue(const char* section, const char* key, uint32_t value);
/* *size in: capacity of buffer in bytes; out: number of bytes. */
PAL_API int32_t palGetPersistentDataBinaryValue(const char* section, const char* key,
                                                const uint8_t* defaultData, uint32_t defaultLength,
                                                uint8_t* buffer, uint32_t* size);
PAL_API int32_t palSetPersistentDataBinaryValue(const char* section, const char* key,
                                                const uint8_t* data, uint32_t length);
PAL_API int32_t palRemovePersistentDataValue(const char* section, const char* key);

/* Not supported by this store: each returns STATUS_NOT_SUPPORTED and touches
 * nothing. */
PAL_API int32_t palGetPersistentQueryInfo(const char* section, uint32_t* keyCount);
PAL_API int32_t palGetPersistentEnumValue(const char* section, uint32_t index, char* buffer,
                                          uint32_t* size);
PAL_API int32_t palGetPersistentEnumKey(const char* section, uint32_t index, char* buffer,
                                        uint32_t* size);
PAL_API int32_t palCreatePersistentKey(const char* section, const char* key);
PAL_API int32_t palDeletePersistentKey(const char* section, const char* key);
PAL_API int32_t palVerifyPersistentKeyExistence(const char* section, const char* key);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_PAL_H */
