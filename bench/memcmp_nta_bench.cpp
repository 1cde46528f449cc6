// palMemcmpNta against the C library's memcmp on 4 KiB blocks that differ at
// the first byte, in the middle, at the last byte, or not at all. memcmp's
// time follows the first difference; palMemcmpNta's must be the same in all
// four rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pal.h"

namespace {

constexpr uint32_t kBlock = 4096;

enum Difference : int64_t { kFirst, kMiddle, kLast, kNone };

const char* label(int64_t where) {
    switch (where) {
        case kFirst: return "differ at first byte";
        case kMiddle: return "differ at middle byte";
        case kLast: return "differ at last byte";
        default: return "equal";
    }
}

struct Blocks {
    explicit Blocks(int64_t where) : a(kBlock), b(kBlock) {
        for (uint32_t i = 0; i < kBlock; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 131u + 7u);
        if (where == kFirst) b[0] ^= 0x01;
        if (where == kMiddle) b[kBlock / 2] ^= 0x01;
        if (where == kLast) b[kBlock - 1] ^= 0x01;
    }
    std::vector<uint8_t> a, b;
};

template <typename Compare>
void run(benchmark::State& state, Compare compare) {
    Blocks blocks(state.range(0));
    for (auto _ : state) {
        const uint8_t* a = blocks.a.data();
        const uint8_t* b = blocks.b.data();
        // Hidden from the optimiser so that no call is hoisted out of the loop.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(compare(a, b, kBlock));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    state.SetLabel(label(state.range(0)));
}

void BM_PalMemcmpNta(benchmark::State& state) { run(state, palMemcmpNta); }

void BM_LibcMemcmp(benchmark::State& state) {
    run(state, [](const void* a, const void* b, uint32_t n) { return memcmp(a, b, n); });
}

BENCHMARK(BM_PalMemcmpNta)->DenseRange(kFirst, kNone);
BENCHMARK(BM_LibcMemcmp)->DenseRange(kFirst, kNone);

}  // namespace
