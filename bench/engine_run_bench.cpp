// One whole sensor test against an in-process engine, with and without the
// log, beside a floor that does the same work by hand: the same log path,
// the same removal or creation of the log, the same three requests with
// freshly zeroed response buffers (1 KiB for the two probes, 100 KiB for the
// step), a copy of each message for the engine, the same lines written to
// the log and the same flush, syncs (the log's and its directory's) and close. What the library spends above the
// floor is its own.
//
//   test/{library,floor}/{nolog,log}
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SnsrTest.h"
#include "bench_support.h"
#include "simulated_engine.h"
#include "wire_format.h"

namespace {

int32_t engine(uintptr_t, uint32_t, uint8_t* message, uint32_t, uint8_t* response, EngineBuffer* descriptor) {
    uint32_t code = zarn::wire::loadLe32(message + zarn::wire::codeOffset(0));
    zarn::sim::writeAnswer(response, descriptor->size, BIN_PASS,
                           code == SNSR_TEST_CODE_GET_FLEX_ID ? "4816" : "step passed\n");
    return 0;
}

constexpr uint32_t kUnit = 7;

// The floor reaches the engine as the library reaches a host, through a
// pointer the compiler cannot see through: called directly, the compiler
// would fold the engine's reads into the floor and drop the allocation and
// the copy of every message, which the library cannot.
HostRequestFunc volatile gFloorEngine = engine;

// One request as the floor sends it: a zeroed response buffer, the message,
// the engine's copy of it, the call. Returns the bin; text gets the answer.
uint8_t floorRequest(const uint32_t* codes, uint32_t options, uint32_t flags, uint32_t capacity,
                     void (*onText)(const char*, size_t, FILE*), FILE* log) {
    uint8_t* response = static_cast<uint8_t*>(malloc(capacity));
    memset(response, 0, capacity);
    uint32_t words = 0;
    while (codes[words] != 0) ++words;
    ++words;
    uint32_t length = zarn::wire::messageLength(words);
    uint8_t* message = static_cast<uint8_t*>(malloc(length));
    zarn::wire::storeLe32(message + zarn::wire::kOptionsOffset, options);
    zarn::wire::storeLe32(message + zarn::wire::kFlagsOffset, flags);
    zarn::wire::storeLe32(message + zarn::wire::kCountOffset, words);
    for (uint32_t i = 0; i < words; ++i) zarn::wire::storeLe32(message + zarn::wire::codeOffset(i), codes[i]);
    zarn::wire::storeLe32(response + zarn::wire::kCapacityOffset, zarn::wire::capacityWord(capacity));
    EngineBuffer reply{capacity, response};
    uint8_t* copy = static_cast<uint8_t*>(malloc(length));
    memcpy(copy, message, length);
    gFloorEngine(0, SNSR_TEST_REQUEST_KIND, copy, length, response, &reply);
    free(copy);
    const char* text = reinterpret_cast<const char*>(response + zarn::wire::kTextOffset);
    onText(text, strnlen(text, capacity - zarn::wire::kTextOffset), log);
    uint8_t bin = response[zarn::wire::kBinOffset];
    free(message);
    free(response);
    return bin;
}

void ignoreText(const char*, size_t, FILE*) {}
void logText(const char* text, size_t length, FILE* log) {
    if (log != nullptr) fwrite(text, 1, length, log);
}

void floorTest(const std::string& directory, uint32_t flags) {
    char path[260];
    snprintf(path, sizeof path, "%s%s", directory.c_str(), "ZarSnsrTest.log");
    FILE* log = nullptr;
    remove(path);
    if ((flags & SNSR_TEST_FLAG_WRITE_LOG) != 0) log = fopen(path, "w");

    const uint32_t flexProbe[] = {SNSR_TEST_CODE_GET_FLEX_ID, 0};
    const uint32_t calProbe[] = {SNSR_TEST_CODE_GET_CAL_DATA, 0};
    floorRequest(flexProbe, 0, 0, SNSR_TEST_PROBE_RESPONSE_SIZE, ignoreText, nullptr);
    floorRequest(calProbe, 0, 0, SNSR_TEST_PROBE_RESPONSE_SIZE, ignoreText, nullptr);
    const TestScriptEntry* script = nullptr;
    kdqSnsrTestGetScriptListFromId(SNSR_TEST_SCRIPT_FDETSCR_NO_STIM, &script);

    // Without a log no line is formatted: nothing would read it.
    char line[300];
    if (log != nullptr) {
        int n = snprintf(line, sizeof line, "Script Type, %d , %s\n", static_cast<int>(script->id), script->name);
        fwrite(line, 1, static_cast<size_t>(n), log);
        n = snprintf(line, sizeof line, "START PART TESTING, Unit, %lu\n", static_cast<unsigned long>(kUnit));
        fwrite(line, 1, static_cast<size_t>(n), log);
    }
    uint8_t bin = BIN_PASS;
    for (const uint32_t* const* step = script->steps; *step != nullptr; ++step) {
        uint8_t stepBin = floorRequest(*step, 0, flags, SNSR_TEST_STEP_RESPONSE_SIZE, logText, log);
        if (bin == BIN_PASS) bin = stepBin;
    }
    if (log != nullptr) {
        int n = snprintf(line, sizeof line, "END PART TESTING, Unit %lu, Bin, %d ,%s\n",
                         static_cast<unsigned long>(kUnit), static_cast<int>(bin), "  PASS  ");
        fwrite(line, 1, static_cast<size_t>(n), log);
        fflush(log);
        // A verdict is durable before it goes back: the log, and the
        // directory that holds the name the run gave it.
        fsync(fileno(log));
        fclose(log);
        int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
}

struct LogDirectory {
    zarn::bench::ScratchDirectory dir{zarn::bench::memoryBase()};
    std::string prefix() const { return dir.path() + "/"; }
};

void BM_Library(benchmark::State& state) {
    LogDirectory logs;
    uint32_t flags = static_cast<uint32_t>(state.range(0));
    std::string prefix = logs.prefix();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarnFpSensorTest(6011, 0, flags, kUnit, engine, 0, 0, 0, prefix.c_str()));
    }
}

void BM_Floor(benchmark::State& state) {
    LogDirectory logs;
    uint32_t flags = static_cast<uint32_t>(state.range(0));
    std::string prefix = logs.prefix();
    // The floor writes the log the library writes, byte for byte.
    LogDirectory reference;
    zarnFpSensorTest(6011, 0, SNSR_TEST_FLAG_WRITE_LOG, kUnit, engine, 0, 0, 0, reference.prefix().c_str());
    floorTest(prefix, SNSR_TEST_FLAG_WRITE_LOG);
    std::string expected, written;
    zarn::bench::readWhole(reference.prefix() + "ZarSnsrTest.log", &expected);
    zarn::bench::readWhole(prefix + "ZarSnsrTest.log", &written);
    if (expected.empty() || expected != written) {
        state.SkipWithError("the floor's log differs from the library's");
        return;
    }
    for (auto _ : state) floorTest(prefix, flags);
}

// Other work on the machine comes and goes over seconds: many short
// repetitions, interleaved at random, spread every row over the same
// stretch of time, so that the ratio of two rows does not follow the load.
constexpr double kTestMinTime = 0.05;
constexpr int kTestRepetitions = 31;

BENCHMARK(BM_Library)->Name("test/library/nolog")->Arg(0)->MinTime(kTestMinTime)->Repetitions(kTestRepetitions);
BENCHMARK(BM_Library)->Name("test/library/log")->Arg(SNSR_TEST_FLAG_WRITE_LOG)->MinTime(kTestMinTime)->Repetitions(kTestRepetitions);
BENCHMARK(BM_Floor)->Name("test/floor/nolog")->Arg(0)->MinTime(kTestMinTime)->Repetitions(kTestRepetitions);
BENCHMARK(BM_Floor)->Name("test/floor/log")->Arg(SNSR_TEST_FLAG_WRITE_LOG)->MinTime(kTestMinTime)->Repetitions(kTestRepetitions);

}  // namespace
