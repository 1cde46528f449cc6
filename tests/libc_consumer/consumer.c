/* A plain C host of the shared library that goes through each pal family,
 * nftw, palDirWalk, the store and one sensor test, and prints what it gets
 * back. Built once against glibc and once against musl, it must print the
 * same bytes on both (.ci/libc-check.sh): the library needs the C library
 * alone, and any C library. Run it with /data a fresh, empty directory of
 * its own and the working directory there; nothing it prints depends on the
 * time, the machine or the path it was started from.
 *
 *   consumer LIBRARY_PATH
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "SnsrTest.h"
#include "pal.h"

/* printf's %s on a null pointer is undefined behaviour, so results that may be NULL go through
   here and print one fixed text under any C library. */
static const char* show(const char* text) { return text != NULL ? text : "(null)"; }

/* ---- core, strings, files, byte order, sort, dates --------------------- */

static int compareInts(const void* a, const void* b) {
    /* Comparing instead of subtracting keeps the result right where x - y would overflow, such as
       INT_MIN against 1. 5 against -1 gives 1 - 0 = 1, and equal values give 0. */
    int x = *(const int*)a, y = *(const int*)b;
    return (x > y) - (x < y);
}

/* Nothing here is judged or stops the run: a wrong result only shows as a changed line of output.
   Values that vary between runs, such as ticks and dates, are therefore reduced to yes or no
   before printing. */
static void coreAndStrings(void) {
    char buf[16];
    printf("== core and strings\n");
    /* "abcd" with its terminator fills the 5 bytes exactly, and "abcde" on the next line needs 6.
       That second line prints buf too, to show what the failed copy left there. */
    printf("palStrcpy fits: %s\n", show(palStrcpy(buf, 5, "abcd")));
    printf("palStrcpy refuses: %s, kept \"%s\"\n", show(palStrcpy(buf, 5, "abcde")), buf);
    /* Seven digits and the terminator take exactly the 8 bytes allowed; the eight digits of the
       next call need 9. */
    printf("palSprintf: %d \"%s\"\n", (int)palSprintf(buf, 8, "%d", 1234567), buf);
    printf("palSprintf cut: %d \"%s\"\n", (int)palSprintf(buf, 8, "%d", 12345678), buf);
    /* Empties this program's buffered output first, so that the line the library writes next
       cannot appear ahead of the lines above. */
    fflush(stdout);
    palFprintf(stderr, "palFprintf to stderr lands on stdout\n");
    palFFlush(NULL);

    uint32_t before = palGetTickCount();
    palSleep(30);
    /* Unsigned subtraction stays right when the tick counter wraps: from 0xfffffff0 to 0x00000010
       is still 32. */
    uint32_t slept = palGetTickCount() - before;
    printf("palSleep 30 ms: at least 30 ms passed: %s\n", slept >= 30 ? "yes" : "no");
    /* The accurate clock must be read first. The difference is unsigned, so a plain reading that
       lay behind it would wrap to a huge number and print "no"; one tick between the two reads is
       allowed. */
    uint32_t accurate = palGetAccurateTickCount();
    uint32_t plain = palGetTickCount();
    printf("palGetAccurateTickCount is the same clock: %s\n", plain - accurate <= 1 ? "yes" : "no");

    char* end = NULL;
    /* Conversions of the strtol kind set errno on overflow but do not clear it on success, so a
       stale ERANGE has to be wiped before the call. 99999999999 would fit a 64-bit long, but not
       the int32_t returned here. */
    errno = 0;
    int32_t big = palStrtol("99999999999", &end, 10);
    printf("palStrtol saturates: %ld, ERANGE %s, rest \"%s\"\n", (long)big, errno == ERANGE ? "yes" : "no", end);
    errno = 0;
    uint32_t hex = palStrtoul("0x1fz", &end, 16);
    printf("palStrtoul: %lu, rest \"%s\"\n", (unsigned long)hex, end);
    /* Comparison functions promise only the sign of a difference, not its size, so the test
       against 0 is printed rather than the raw result. */
    printf("palStricmp: %d", palStricmp("Sensor", "SENSOR") == 0);
    printf(", palStrncmp: %d\n", palStrncmp("abcx", "abcy", 3) == 0);
    printf("palStringsIMatch: %d", (int)palStringsIMatch("FdetScr", "fdet"));
    printf(" %d\n", (int)palStringsIMatch("fd", "fdet"));
    char lower[] = "MiXeD 42";
    palToLower(lower);
    printf("palToLower: \"%s\"\n", lower);
    /* One call a statement: the order in which a call's arguments are
     * evaluated is the compiler's. */
    char joined[12] = "ab";
    /* "abcdef" needs 7 of the 12 bytes. Appending 8 more characters would need 15, so the second
       call asks for more than joined can hold. */
    printf("palStrcat: %s", show(palStrcat(joined, sizeof joined, "cdef")));
    printf(", then %s\n", show(palStrcat(joined, sizeof joined, "ghijklmn")));
    char words[] = "one, two,,three";
    char* state = NULL;
    printf("palStrtok:");
    /* The first call passes the text, later ones pass NULL and continue from state. The text has
       both ", " and ",," to show how runs of separators are treated. */
    for (char* w = palStrtok(words, ", ", &state); w != NULL; w = palStrtok(NULL, ", ", &state)) {
        printf(" [%s]", w);
    }
    printf("\n");
    uint16_t wide[8];
    char back[8];
    /* The literal is split because a hex escape takes every hex digit that follows: unsplit, "de"
       would become part of \xe9. The text is four characters, and wide[1] is the one above 0x7f. */
    int32_t units = palAsciiToUnicodeString("w\xe9" "de", wide, 8);
    int32_t bytes = palUnicodeToAsciiString(wide, back, 8);
    printf("palAsciiToUnicodeString: %d units, 0x%04x; back %d bytes, same: %s\n", (int)units,
           (unsigned)wide[1], (int)bytes, strcmp(back, "w\xe9" "de") == 0 ? "yes" : "no");
    printf("palMemcmpNta: %d", palMemcmpNta("abcd", "abcd", 4) == 0);
    printf(" %d\n", palMemcmpNta("abcd", "abce", 4) != 0);
    printf("palIsSpace: %d", (int)palIsSpace(' '));
    printf(" %d", (int)palIsSpace('\t'));
    printf(" %d\n", (int)palIsSpace('x'));
    printf("palIsBadWritePtr: %d", (int)palIsBadWritePtr(NULL, 4));
    printf(" %d\n", (int)palIsBadWritePtr(buf, 4));

    printf("palHostToSensor32: 0x%08lx", (unsigned long)palHostToSensor32(0x01020304u));
    printf(", palSensorToHost16: 0x%04x\n", (unsigned)palSensorToHost16(0x0102u));
    /* The repeated 3 makes the comparator return 0; equal ints look alike, so their order cannot
       change the output. */
    int values[] = {5, -1, 3, 3, 0};
    palSort(values, 5, sizeof values[0], compareInts);
    printf("palSort: %d %d %d %d %d\n", values[0], values[1], values[2], values[3], values[4]);
    char date[32];
    palGetDateTimeString(date, sizeof date, 0);
    /* The length is tested first, so the separators are looked at only in a string of 19
       characters: 14 digits and 5 separators. */
    int shaped = strlen(date) == 19 && date[4] == '-' && date[7] == '-' && date[10] == '_' &&
                 date[13] == '-' && date[16] == '-';
    printf("palGetDateTimeString: shaped YYYY-MM-DD_hh-mm-ss: %s\n", shaped ? "yes" : "no");
    printf("palGetSecondsSinceEpoch: after 2020: %s\n", palGetSecondsSinceEpoch() > 1577836800u ? "yes" : "no");
    /* Nothing in this program creates /data/x, so in a fresh /data the call gets a path with no
       file behind it. */
    printf("palVerifyFileSignature: %d\n", (int)palVerifyFileSignature("/data/x"));
}

/* One file passes through every step, so the order matters: later offsets rely on the exact bytes
   written first, and the removal relies on the rename. */
static void files(void) {
    printf("== files\n");
    FILE* f = palFileOpen("/data/file.txt", "w+");
    printf("palFileOpen: %s\n", f != NULL ? "opened" : "failed");
    if (f == NULL) return;
    palFprintf(f, "line %d\nsecond line\n", 1);
    printf("palFileTell after writing: %d\n", (int)palFileTell(f));
    /* Besides returning to the start, a seek is required by C between writing and reading on a
       stream opened for update. */
    palFileSeek(f, 0, 0);
    char line[32];
    printf("palAsciiFileGets: \"%s\"", show(palAsciiFileGets(line, sizeof line, f)));
    int number = 0;
    /* Offset 5 is just past "line ", at the digit 1. */
    palFileSeek(f, 5, 0);
    int32_t scanned = palFscanf(f, "%d", &number);
    printf(", palFscanf: %d %d\n", (int)scanned, number);
    /* Four bytes before the end of 19 is offset 15, the "i" of the last "line"; reading 3 bytes
       gives "ine" and leaves the newline. The zero-filled tail supplies the terminator. */
    palFileSeek(f, -4, 2);
    char tail[8] = {0};
    printf("palFileRead from the end: %u \"%s\"\n", (unsigned)palFileRead(tail, 1, 3, f), tail);
    printf("palFileClose: %d\n", (int)palFileClose(f));
    printf("palFileRename: %d", (int)palFileRename("/data/file.txt", "/data/moved.txt"));
    printf(", palFileAccess old %d", (int)palFileAccess("/data/file.txt", 0));
    printf(" new %d\n", (int)palFileAccess("/data/moved.txt", 4));
    errno = 0;
    FILE* missing = palFileOpen("/data/none/x", "r");
    /* Saved at once, because the printf below may itself change errno. */
    int openError = errno;
    printf("palFileOpen of a missing file: %s, errno ENOENT %s\n", missing == NULL ? "NULL" : "a stream",
           openError == ENOENT ? "yes" : "no");
    if (missing != NULL) palFileClose(missing);
    printf("palFileRemove: %d", (int)palFileRemove("/data/moved.txt"));
    /* The same name again, now already gone, to show the result of a failed removal. */
    printf(" %d\n", (int)palFileRemove("/data/moved.txt"));
}

/* ---- directories, nftw, palDirWalk --------------------------------------- */

static void makeFile(const char* path) {
    FILE* f = palFileOpen(path, "w");
    if (f != NULL) palFileClose(f);
}

/* Number of the entry, counted from 1, at which eachEntry ends the walk. 0 lets the walk run to
   its end, since seen is at least 1 when the two are compared. */
static int stopAt;
/* nftw hands its callback no context of the caller's, so the count lives here and must be set to 0
   before each walk. */
static int seen;

/* A nonzero return ends an nftw walk and becomes its result, so 7 marks a stop asked for here. By
   nftw's rules level is the depth below the root and base the offset of the last name:
   /data/tree/sub has level 1 and base 11. */
static int eachEntry(const char* path, const struct stat* info, int type, struct FTW* ftw) {
    const PalFtw* where = (const PalFtw*)(const void*)ftw;
    ++seen;
    printf("  %s type %d level %d base %d%s\n", path, type, (int)where->level, (int)where->base,
           type == PAL_FTW_F && info != NULL && S_ISREG(info->st_mode) ? " regular" : "");
    return seen == stopAt ? 7 : 0;
}

/* The context is a label's address carried as an integer, so a walk that calls back must be given
   a real string, not 0. */
static void eachWalked(uintptr_t context, int32_t ordinal, const char* path) {
    printf("  %s %d %s\n", (const char*)context, (int)ordinal, path);
}

static void directories(void) {
    printf("== directories\n");
    printf("palDirCreate: %d", (int)palDirCreate("/data/tree"));
    printf(" %d", (int)palDirCreate("/data/tree"));
    printf(" %d\n", (int)palDirCreate(NULL));
    palDirCreate("/data/tree/sub");
    palDirCreate("/data/tree/sub/deeper");
    /* The upper-case suffix shows whether the ".txt" walk below minds letter case. */
    makeFile("/data/tree/a.TXT");
    makeFile("/data/tree/sub/b.txt");
    makeFile("/data/tree/sub/deeper/c.bin");

    PalDirHandle* dir = palDirOpen("/data/tree/sub");
    int count = 0;
    const PalDirEntry* first = NULL;
    int sameRecord = 1;
    for (const PalDirEntry* e; (e = palDirRead(dir)) != NULL; ++count) {
        /* Only the pointers are compared. Where they are all the same, each read reuses one
           record, so an entry must be used or copied before the next read. */
        if (first == NULL) first = e;
        if (e != first) sameRecord = 0;
    }
    printf("palDirRead: %d entries, one record: %s\n", count, sameRecord ? "yes" : "no");
    printf("palDirClose: %d %d\n", (int)palDirClose(dir), (int)palDirClose(NULL));
    PalDirHandle* notADirectory = palDirOpen("/data/tree/a.TXT");
    printf("palDirOpen of a file: %s\n", notADirectory == NULL ? "NULL" : "a handle");
    palDirClose(notADirectory);

    /* The walks print in the file system's order; tmpfs gives both runs the
     * same one. The library's nftw ends each walk with its own line. */
    printf("nftw, physical:\n");
    seen = 0;
    stopAt = 0;
    fflush(stdout);
    int result = nftw("/data/tree", eachEntry, 4, PAL_FTW_PHYS);
    printf("nftw: %d\n", result);
    printf("nftw, depth first, stopped at the third entry:\n");
    seen = 0;
    stopAt = 3;
    /* Depth first reports a directory after its contents. The tree has six entries, so a third one
       exists to stop at. */
    result = nftw("/data/tree", eachEntry, 4, PAL_FTW_PHYS | PAL_FTW_DEPTH);
    printf("nftw: %d\n", result);
    errno = 0;
    printf("nftw on an empty path: %d\n", nftw("", eachEntry, 4, 0));

    printf("palDirWalk, directories:\n");
    printf("palDirWalk: %d\n", (int)palDirWalk("/data/tree", NULL, 0, eachWalked, (uintptr_t)"dir"));
    printf("palDirWalk, \".txt\":\n");
    printf("palDirWalk: %d\n", (int)palDirWalk("/data/tree", ".txt", 0, eachWalked, (uintptr_t)"txt"));
    printf("palDirWalk, \"/deeper\":\n");
    printf("palDirWalk: %d\n", (int)palDirWalk("/data/tree", "/deeper", 0, eachWalked, (uintptr_t)"deeper"));
    printf("palDirWalk of a missing root: %d\n", (int)palDirWalk("/data/none", NULL, 0, eachWalked, 0));
}

/* ---- process and libraries ---------------------------------------------- */

static void process(const char* libraryPath) {
    printf("== process and libraries\n");
    /* Starts as an empty string so that strrchr and strlen have a terminated text even if the call
       writes nothing. */
    char path[4096] = "";
    uint32_t n = palGetModuleFileName(path, sizeof path);
    const char* name = strrchr(path, '/');
    /* Only the first 9 characters of the file name are compared, so builds with different suffixes
       print the same line; the path itself is not printed. */
    printf("palGetModuleFileName: length right %s, a consumer: %s\n", n == strlen(path) ? "yes" : "no",
           name != NULL && strncmp(name, "/consumer", 9) == 0 ? "yes" : "no");
    n = palGetCurrentDirectory(path, sizeof path);
    printf("palGetCurrentDirectory: %lu \"%s\"\n", (unsigned long)n, path);
    /* With /data as the working directory 6 bytes are needed, terminator included, so 3 cannot
       hold it. */
    printf("palGetCurrentDirectory, too small: %lu\n", (unsigned long)palGetCurrentDirectory(path, 3));
    void* library = palLoadLibrary(libraryPath);
    printf("palLoadLibrary: %s\n", library != NULL ? "loaded" : "failed");
    if (library == NULL) return;
    /* Equal addresses show that the load gave back the copy this program is already linked to, not
       a second one. */
    printf("palGetProcAddress: the same palStrlen: %s",
           palGetProcAddress(library, "palStrlen") == (void*)palStrlen ? "yes" : "no");
    printf(", a missing name: %s\n", palGetProcAddress(library, "noSuchName") == NULL ? "NULL" : "found");
    printf("palFreeLibrary: %d", (int)palFreeLibrary(library));
    printf(" %d\n", (int)palFreeLibrary(NULL));
}

/* ---- the store ------------------------------------------------------------ */

static void printFile(const char* path) {
    FILE* f = palFileOpen(path, "r");
    if (f == NULL) {
        printf("(no file %s)\n", path);
        return;
    }
    /* A line too long for this buffer is read in pieces, each printed with its own bar. */
    char line[256];
    while (palAsciiFileGets(line, sizeof line, f) != NULL) printf("| %s", line);
    palFileClose(f);
}

static void store(void) {
    printf("== store\n");
    printf("palDirCreate /data/halvorin: %d\n", (int)palDirCreate("/data/halvorin"));
    /* The length 4 leaves out the terminator, whereas the defaults passed to the string reads
       below count it: 5 for "none". */
    printf("set string: %d\n", (int)palSetPersistentDataStringValue("sensor", "mode", "fast", 4));
    /* 0xfffffff6 is -10 as a 32-bit signed number, which is how the read below prints it. */
    printf("set long: %d\n", (int)palSetPersistentDataLongValue("sensor", "gain", 0xfffffff6u));
    const uint8_t data[] = {0x00, 0x7f, 0x80, 0xff, 0x0a};
    printf("set binary: %d\n", (int)palSetPersistentDataBinaryValue("calibration", "table", data, sizeof data));
    printf("set a refused value: %d\n", (int)palSetPersistentDataStringValue("sensor", "bad", "a[b", 3));

    char text[32];
    /* size goes in as the buffer's capacity and is printed afterwards as the call left it, so it
       is set again before each read. */
    uint32_t size = sizeof text;
    int32_t status = palGetPersistentDataStringValue("sens", "MODE", "none", 5, text, &size);
    printf("get string, loose match: %d \"%s\" %lu\n", (int)status, text, (unsigned long)size);
    int32_t gain = 0;
    status = palGetPersistentDataLongValue("sensor", "gain", 1, &gain);
    printf("get long: %d %ld\n", (int)status, (long)gain);
    uint8_t got[16];
    size = sizeof got;
    /* 0xee is not among the stored bytes, so a fallback to the default would be visible. */
    const uint8_t none[] = {0xee};
    status = palGetPersistentDataBinaryValue("calibration", "table", none, sizeof none, got, &size);
    printf("get binary: %d %lu bytes:", (int)status, (unsigned long)size);
    /* The second bound keeps the loop inside got even if size comes back larger than the buffer. */
    for (uint32_t i = 0; i < size && i < sizeof got; ++i) printf(" %02x", got[i]);
    printf("\n");
    /* Two bytes hold the default "d" and its terminator but not the stored "fast", which needs 5. */
    size = 2;
    status = palGetPersistentDataStringValue("sensor", "mode", "d", 2, text, &size);
    printf("get string, too small: %d \"%s\" %lu\n", (int)status, text, (unsigned long)size);
    printf("remove: %d\n", (int)palRemovePersistentDataValue("sensor", "mode"));
    size = sizeof text;
    status = palGetPersistentDataStringValue("sensor", "mode", "none", 5, text, &size);
    printf("get removed: %d \"%s\"\n", (int)status, text);
    printf("palGetPersistentQueryInfo: %d\n", (int)palGetPersistentQueryInfo("sensor", NULL));
    printf("the store file:\n");
    /* Printed after the removal, so it shows what that left in the store. */
    printFile("/data/halvorin/HalvorinPersistentData");
}

/* ---- one sensor test --------------------------------------------------------- */

static int32_t engine(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                      uint8_t* response, EngineBuffer* descriptor) {
    /* The context is the address of the counter in sensorTest. It is raised before use, so the
       first request is number 1. */
    unsigned* requests = (unsigned*)context;
    ++*requests;
    uint32_t code = 0;
    /* The code occupies bytes 12 to 15, hence the minimum of 16; a shorter message leaves it 0.
       memcpy needs no alignment of the message. */
    if (length >= 16) memcpy(&code, message + 12, 4); /* the first code, little-endian like the host */
    char text[96];
    if (code == SNSR_TEST_CODE_GET_FLEX_ID) {
        snprintf(text, sizeof text, "4816 flex\n");
    } else if (code == SNSR_TEST_CODE_GET_CAL_DATA) {
        snprintf(text, sizeof text, "calibration data present\n");
    } else {
        snprintf(text, sizeof text, "request %u, kind %u, %u bytes: all checks passed\n", *requests,
                 (unsigned)kind, (unsigned)length);
    }
    /* The reply is the result in byte 4, then the text and its terminator from byte 5. "4816 flex"
       with its newline is 10 characters, so it needs 16 bytes; a smaller buffer is refused with 1
       before anything is written. */
    if (descriptor->size < 5 + strlen(text) + 1) return 1;
    response[4] = BIN_PASS;
    memcpy(response + 5, text, strlen(text) + 1);
    return 0;
}

static void sensorTest(void) {
    printf("== sensor test\n");
    unsigned requests = 0;
    /* Made before the test so that the directory named for the log exists. */
    palDirCreate("/data/logs");
    /* The test reaches the sensor through engine, which answers each request and counts it in
       requests; that local must outlive the call. */
    int32_t status = zarnFpSensorTest(SNSR_TEST_SCRIPT_4816_NO_STIM, 0, SNSR_TEST_FLAG_WRITE_LOG, 42, engine,
                                      (uintptr_t)&requests, 0, 0, "/data/logs/");
    printf("zarnFpSensorTest: status %d after %u requests\n", (int)status, requests);
    printf("the log:\n");
    printFile("/data/logs/ZarSnsrTest.log");
    /* Starts as NULL so that a lookup that sets no row prints "(none)". */
    const TestScriptEntry* row = NULL;
    status = kdqSnsrTestGetScriptListFromId(SNSR_TEST_SCRIPT_SHUT_DOWN, &row);
    printf("kdqSnsrTestGetScriptListFromId: %d %s\n", (int)status, row != NULL ? row->name : "(none)");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer LIBRARY_PATH\n");
        return 64;
    }
    coreAndStrings();
    files();
    directories();
    process(argv[1]);
    store();
    sensorTest();
    printf("== done\n");
    /* Buffered output can fail as late as this flush, on a full disk for example, so its result
       decides the exit status. 0 means the text was written, not that the values in it are right. */
    return fflush(stdout) == 0 ? 0 : 1;
}
