/* The date family with the wall clock past 2038-01-19 (time_shim.c,
 * preloaded): the seconds since the epoch, the text and the packed word
 * show the moment, not 0 and 1969. Exits 0 when all agree, 1 otherwise and
 * 77 (a skip) when the shim is not preloaded. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pal.h"

static int failures;

static void expectText(const char* what, const char* got, const char* want) {
    if (strcmp(got, want) != 0) {
        printf("%s: \"%s\", expected \"%s\"\n", what, got, want);
        ++failures;
    }
}

static void expectNumber(const char* what, uint64_t got, uint64_t want) {
    if (got != want) {
        printf("%s: 0x%llx, expected 0x%llx\n", what, (unsigned long long)got, (unsigned long long)want);
        ++failures;
    }
}

int main(void) {
    int64_t (*shimNow)(void) = (int64_t(*)(void))dlsym(RTLD_DEFAULT, "zarnTimeShimNow");
    if (shimNow == NULL) {
        printf("the time shim is not preloaded\n");
        return 77;
    }
    if (setenv("TZ", "UTC0", 1) != 0) return 1;

    expectNumber("palGetSecondsSinceEpoch", palGetSecondsSinceEpoch(), (uint32_t)shimNow());

    char text[32];
    palGetDateTimeString(text, sizeof text, 0);
    expectText("palGetDateTimeString", text, "2040-02-29_12-34-56");
    palGetDateTimeString(text, sizeof text, 1);
    expectText("palGetDateTimeString, time only", text, "12:34:56");

    /* The year field's seven bits end at 2027: it holds 127, the others
     * their own values. */
    const uint32_t packed = (56u / 2) | 34u << 5 | 12u << 11 | 127u << 16 | 2u << 23 | 29u << 27;
    expectNumber("palGetDateTime", palGetDateTime(), packed);

    if (failures == 0) printf("the dates after 2038 are right\n");
    return failures == 0 ? 0 : 1;
}
