/*
 * SnsrTest.h - the sensor test engine of libzarnfpsensortest.
 *
 * A host calls zarnFpSensorTest with its own request function; the library
 * probes the module, chooses the script, sends each step to the sensor's
 * engine through that function, writes the test log and returns a status.
 * A host that fills a SnsrTestRequest itself may call the runner
 * kdqSnsrTestRunScriptEngine directly, which also hands back the bin.
 *
 * This header is self-contained and compiles as C and as C++.
 */
#ifndef ZARN_SNSR_TEST_H
#define ZARN_SNSR_TEST_H

#include <stdint.h>

#include "pal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bins: the runner's own verdicts. Every other value is the engine's. */
#define BIN_PASS 1
#define BIN_ERROR 2
#define BIN_SCRIPT_NOT_FOUND 4

/* Bits of the request's flags word the runner interprets. */
#define SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID 0x40000000u /* log name carries the requested id */
#define SNSR_TEST_FLAG_WRITE_LOG 0x10000000u          /* write the test log */
#define SNSR_TEST_FLAG_APPEND_LOG 0x20000000u         /* with WRITE_LOG: append */
#define SNSR_TEST_FLAG_KEEP_LOG 0x80000000u           /* without WRITE_LOG: keep an old log */
#define SNSR_TEST_FLAG_LOG_TEST_TIME 0x00040000u      /* Test Time line after a successful run */

/* Bit of the options word: stop after the first step that does not pass. */
#define SNSR_TEST_OPTION_STOP_ON_FAIL 0x10u

/* Request kind of every request the library makes. */
#define SNSR_TEST_REQUEST_KIND 19u

/* Test codes the library itself names. */
#define SNSR_TEST_CODE_GET_FLEX_ID 0x40000001u
#define SNSR_TEST_CODE_GET_CAL_DATA 0x40000000u
#define SNSR_TEST_CODE_SHUT_DOWN 0xffffffffu

/* Control words: a step whose first word is below SNSR_TEST_CONTROL_LIMIT
 * is carried out by the runner itself. */
#define SNSR_TEST_CONTROL_LIMIT 0x10000u
#define SNSR_TEST_CTRL_END 0u
#define SNSR_TEST_CTRL_WAIT 1u
#define SNSR_TEST_WAIT_MS 2000u

/* Script identifiers the runner chooses between. */
#define SNSR_TEST_SCRIPT_4816_NO_STIM 6011u
#define SNSR_TEST_SCRIPT_FDETSCR_NO_STIM 6015u
#define SNSR_TEST_SCRIPT_537_NO_STIM 8011u
#define SNSR_TEST_SCRIPT_SHUT_DOWN 6666u
#define SNSR_TEST_FLEX_ID_537 537

/* Sizes of the log directory field and of the response buffers. */
#define SNSR_TEST_LOG_DIRECTORY_SIZE 128
#define SNSR_TEST_PROBE_RESPONSE_SIZE 1024u
#define SNSR_TEST_STEP_RESPONSE_SIZE 102400u

/* A buffer descriptor. For a request: the message's length and bytes. For a
 * response: the buffer's capacity and the buffer. */
typedef struct EngineBuffer {
    uint32_t size;
    uint8_t* data;
} EngineBuffer;

/* The record's request function: returns 0 when the response is filled. */
typedef int32_t (*EngineRequestFunc)(uint32_t requestKind, uintptr_t hostContext,
                                     const EngineBuffer* request, EngineBuffer* response);

/* The host's request function. message/length is a copy valid for the call;
 * the host writes its answer into response (response->size is its capacity):
 * byte 4 the bin, from byte 5 a text ended by a zero byte. Returns 0 when
 * the request was carried out. */
typedef int32_t (*HostRequestFunc)(uintptr_t hostContext, uint32_t requestKind, uint8_t* message,
                                   uint32_t length, uint8_t* response,
                                   EngineBuffer* responseDescriptor);

/* One test request. The runner reads it and never writes it. */
typedef struct SnsrTestRequest {
    uint32_t scriptId;   /* requested script (the runner chooses the one it runs) */
    uint32_t options;    /* option bits; also bytes 0-3 of every step request */
    uint32_t flags;      /* log and timing bits; also bytes 4-7 of every step request */
    uint32_t unitNumber; /* unit under test, written into the log */
    uint32_t requestKind;
    EngineRequestFunc requestFunc; /* must not be NULL */
    uintptr_t hostContext;         /* handed back unchanged to the host */
    char logDirectory[SNSR_TEST_LOG_DIRECTORY_SIZE]; /* with trailing '/'; empty: "/data/" */
    uint32_t auxWord1; /* not read by the library */
    uint32_t auxWord2; /* not read by the library */
} SnsrTestRequest;

/* A row of the script catalogue. A step is an array of code words ended by
 * a zero word; a step list is an array of steps ended by NULL. */
typedef struct TestScriptEntry {
    uint32_t id;
    const char* name;
    const uint32_t* const* steps;
} TestScriptEntry;

/* Runs one test: the log goes to logDirectory (NULL or too long: "/data/").
 * Returns the runner's status; the verdict is in the log's END line, so a
 * run whose log was asked for and could not be written in full does not
 * return STATUS_SUCCESS (see kdqSnsrTestRunScriptEngine). */
PAL_API int32_t zarnFpSensorTest(uint32_t scriptId, uint32_t options, uint32_t flags,
                                 uint32_t unitNumber, HostRequestFunc hostRequest,
                                 uintptr_t hostContext, uint32_t auxWord1, uint32_t auxWord2,
                                 const char* logDirectory);

/* The request function zarnFpSensorTest puts in the record: copies the
 * request and calls pfnReq. 0, STATUS_REQUEST_FAILED or STATUS_OUT_OF_MEMORY. */
PAL_API int32_t _ExecEngineRequestFunc(uint32_t requestKind, uintptr_t hostContext,
                                       const EngineBuffer* request, EngineBuffer* response);

/* Finds the catalogue row of id; *entry is the catalogue's own row (or NULL).
 * STATUS_SUCCESS, STATUS_SCRIPT_NOT_FOUND, or STATUS_INVALID_PARAMETER. */
PAL_API int32_t kdqSnsrTestGetScriptListFromId(uint32_t id, const TestScriptEntry** entry);

/* Carries out the test the record describes and stores the unit's bin.
 * With SNSR_TEST_FLAG_WRITE_LOG, a log that cannot be opened returns
 * STATUS_FILE_OPEN_FAILED before anything is sent; a log line, flush or
 * close that fails later leaves the run going unchanged to its end, the bin
 * as earned, and turns a status of STATUS_SUCCESS into
 * STATUS_FILE_OPEN_FAILED. A run that failed on its own keeps its status. */
PAL_API int32_t kdqSnsrTestRunScriptEngine(const SnsrTestRequest* request, uint8_t* bin);

/* The host's request function while a test runs; NULL otherwise. */
PAL_API extern HostRequestFunc pfnReq;
/* Kept for hosts that link against it; the library never uses it. */
PAL_API extern int32_t gCurrentTime;

/* The script catalogue, ended by a row whose steps is NULL. */
PAL_API extern const TestScriptEntry testScriptList[];

PAL_API extern const uint32_t* const pPex7D4_4816_noStim[];
PAL_API extern const uint32_t pex7D4_4816_noStim_step1[];
PAL_API extern const uint32_t* const pPex7D4_4816_stim[];
PAL_API extern const uint32_t pex7D4_4816_stim_step1[];
PAL_API extern const uint32_t* const pPex7D4_4816_noStim_2fr[];
PAL_API extern const uint32_t pex7D4_4816_noStim_2fr_step1[];
PAL_API extern const uint32_t* const pPex7D4_4816_stim_2fr[];
PAL_API extern const uint32_t pex7D4_4816_stim_2fr_step1[];
PAL_API extern const uint32_t* const pPex7D4_4816_noStim_5fr[];
PAL_API extern const uint32_t pex7D4_4816_noStim_5fr_step1[];
PAL_API extern const uint32_t* const pPex7D4_4816_stim_5fr[];
PAL_API extern const uint32_t pex7D4_4816_stim_5fr_step1[];
PAL_API extern const uint32_t* const pTest_Shut_Down[];
PAL_API extern const uint32_t Test_Shut_Down[];
PAL_API extern const uint32_t* const pPex7D4_4816_fdetscr_noStim[];
PAL_API extern const uint32_t pex7D4_4816_fdetscr_noStim_step1[];
PAL_API extern const uint32_t* const pPex7D4_537_noStim[];
PAL_API extern const uint32_t pex7D4_537_noStim_step1[];
PAL_API extern const uint32_t* const pPex7D4_4816_GETCALDATAREV2HPFBASELINE[];
PAL_API extern const uint32_t pex7D4_4816_GETCALDATAREV2HPFBASELINE[];
PAL_API extern const uint32_t* const pPex7D4_getFlexId[];
PAL_API extern const uint32_t pex7D4_getFlexId[];

#ifdef __cplusplus
}
#endif

#endif /* ZARN_SNSR_TEST_H */
