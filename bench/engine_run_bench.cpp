// One whole sensor test against an in-process engine: what the library adds
// around the engine's own time (three requests, a 100 KiB response buffer
// per step, the log), with and without the log, beside the bare cost of
// zeroing one step's response buffer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "SnsrTest.h"
#include "runner_internal.h"

namespace {

int32_t engine(uintptr_t, uint32_t, uint8_t* message, uint32_t, uint8_t* response, EngineBuffer*) {
    uint32_t code;
    memcpy(&code, message + 12, 4);
    response[4] = BIN_PASS;
    const char* text = code == SNSR_TEST_CODE_GET_FLEX_ID ? "4816" : "step passed\n";
    memcpy(response + 5, text, strlen(text) + 1);
    return 0;
}

void BM_SensorTest(benchmark::State& state) {
    char dir[] = "/tmp/zarn-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string prefix = std::string(dir) + "/";
    uint32_t flags = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zarnFpSensorTest(6011, 0, flags, 7, engine, 0, 0, 0, prefix.c_str()));
    }
    std::string log = prefix + "ZarSnsrTest.log";
    remove(log.c_str());
    rmdir(dir);
}
BENCHMARK(BM_SensorTest)->Arg(0)->Arg(SNSR_TEST_FLAG_WRITE_LOG)->ArgName("flags");

// The peer: allocating and zeroing one step's response buffer.
void BM_ZeroStepBuffer(benchmark::State& state) {
    for (auto _ : state) {
        void* p = calloc(1, SNSR_TEST_STEP_RESPONSE_SIZE);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_ZeroStepBuffer);

}  // namespace
