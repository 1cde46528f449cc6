// palMemcmpNta against the C library's memcmp.
//
//   throughput/{palMemcmpNta,memcmp}/<bytes>   equal blocks of 16 B to 1 MiB,
//       the case in which memcmp too must read every byte
//   position/{palMemcmpNta,memcmp}/<where>     4 KiB blocks that differ at the
//       first, the middle or the last byte, or not at all: memcmp's time
//       follows the first difference, palMemcmpNta's must not
//
// Whether the time leaks is measured with Welch's t by memcmp_timing_leak.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pal.h"

namespace {

constexpr uint32_t kPositionBlock = 4096;

enum Difference : int64_t { kFirst, kMiddle, kLast, kNone };

const char* label(int64_t where) {
    switch (where) {
        case kFirst: return "differ at first byte";
        case kMiddle: return "differ at middle byte";
        case kLast: return "differ at last byte";
        default: return "equal";
    }
}

// Two blocks of one pattern, the second one bit off at `where`; 64-byte
// aligned, as a caller's buffers usually are.
struct Blocks {
    Blocks(uint32_t bytes, int64_t where) : a(bytes + 64), b(bytes + 64) {
        pa = a.data() + (64 - reinterpret_cast<uintptr_t>(a.data()) % 64) % 64;
        pb = b.data() + (64 - reinterpret_cast<uintptr_t>(b.data()) % 64) % 64;
        for (uint32_t i = 0; i < bytes; ++i) pa[i] = pb[i] = static_cast<uint8_t>(i * 131u + 7u);
        if (where == kFirst) pb[0] ^= 0x01;
        if (where == kMiddle) pb[bytes / 2] ^= 0x01;
        if (where == kLast) pb[bytes - 1] ^= 0x01;
    }
    std::vector<uint8_t> a, b;
    uint8_t* pa;
    uint8_t* pb;
};

int32_t nta(const void* a, const void* b, uint32_t n) { return palMemcmpNta(a, b, n); }
int32_t libc(const void* a, const void* b, uint32_t n) { return memcmp(a, b, n); }

template <int32_t (*Compare)(const void*, const void*, uint32_t)>
void run(benchmark::State& state, uint32_t bytes, int64_t where) {
    Blocks blocks(bytes, where);
    for (auto _ : state) {
        const uint8_t* a = blocks.pa;
        const uint8_t* b = blocks.pb;
        // Hidden from the optimiser so that no call is hoisted out of the loop.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(Compare(a, b, bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.counters["block_bytes"] = bytes;
}

template <int32_t (*Compare)(const void*, const void*, uint32_t)>
void throughput(benchmark::State& state) {
    run<Compare>(state, static_cast<uint32_t>(state.range(0)), kNone);
}

template <int32_t (*Compare)(const void*, const void*, uint32_t)>
void position(benchmark::State& state) {
    run<Compare>(state, kPositionBlock, state.range(0));
    state.SetLabel(label(state.range(0)));
}

BENCHMARK(throughput<nta>)->Name("throughput/palMemcmpNta")->RangeMultiplier(2)->Range(16, 1 << 20);
BENCHMARK(throughput<libc>)->Name("throughput/memcmp")->RangeMultiplier(2)->Range(16, 1 << 20);
BENCHMARK(position<nta>)->Name("position/palMemcmpNta")->DenseRange(kFirst, kNone);
BENCHMARK(position<libc>)->Name("position/memcmp")->DenseRange(kFirst, kNone);

}  // namespace
