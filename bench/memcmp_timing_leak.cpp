// Does a comparison's time tell where two blocks differ? Times single calls
// on one pair of buffers, in random order either equal or differing in their
// first byte, and prints Welch's t between the two classes: for palMemcmpNta
// it must stay within +-4.5, while memcmp, which stops at the first
// difference, is the control that shows what a leak looks like.
//
//   memcmp_timing_leak [--samples N] [--bytes B] [--json FILE]
//
// Each class's samples are also cropped at the pooled 99th percentile (what
// an interrupt or a migration adds is one-sided and rare) and t is given for
// those as well.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "pal.h"

namespace {

using Compare = int32_t (*)(const void*, const void*, uint32_t);

int32_t libcMemcmp(const void* a, const void* b, uint32_t n) { return memcmp(a, b, n); }

// Through a volatile pointer, so that neither call is inlined or hoisted.
Compare volatile gCompare = nullptr;

inline uint64_t now() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_lfence();
    uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

struct Moments {
    double mean = 0, variance = 0;
    size_t n = 0;
};

Moments moments(const std::vector<double>& xs, double limit) {
    Moments m;
    double sum = 0;
    for (double x : xs) {
        if (x > limit) continue;
        sum += x;
        ++m.n;
    }
    if (m.n < 2) return m;
    m.mean = sum / static_cast<double>(m.n);
    double squares = 0;
    for (double x : xs) {
        if (x > limit) continue;
        squares += (x - m.mean) * (x - m.mean);
    }
    m.variance = squares / static_cast<double>(m.n - 1);
    return m;
}

double welch(const Moments& a, const Moments& b) {
    double se = std::sqrt(a.variance / static_cast<double>(a.n) + b.variance / static_cast<double>(b.n));
    return se == 0 ? 0 : (a.mean - b.mean) / se;
}

struct Result {
    const char* name;
    Moments equal, differ, equalCropped, differCropped;
    double t, tCropped;
};

Result measure(const char* name, Compare compare, uint32_t bytes, size_t samples) {
    std::vector<uint8_t> a(bytes), b(bytes);
    for (uint32_t i = 0; i < bytes; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 131u + 7u);
    std::vector<double> equal, differ;
    equal.reserve(samples / 2 + 1024);
    differ.reserve(samples / 2 + 1024);
    gCompare = compare;
    uint64_t random = 0x9E3779B97F4A7C15ull;
    int32_t sink = 0;
    for (size_t i = 0; i < samples + samples / 10; ++i) {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        bool differs = (random & 1u) != 0;
        b[0] = static_cast<uint8_t>(a[0] ^ (differs ? 1u : 0u));
        Compare f = gCompare;
        uint64_t start = now();
        sink |= f(a.data(), b.data(), bytes);
        uint64_t end = now();
        if (i < samples / 10) continue;  // warming up
        (differs ? differ : equal).push_back(static_cast<double>(end - start));
    }
    if (sink == 12345) puts("");

    std::vector<double> pooled(equal);
    pooled.insert(pooled.end(), differ.begin(), differ.end());
    size_t cut = pooled.size() * 99 / 100;
    std::nth_element(pooled.begin(), pooled.begin() + static_cast<long>(cut), pooled.end());
    double limit = pooled[cut];

    Result r{name, {}, {}, {}, {}, 0, 0};
    r.equal = moments(equal, INFINITY);
    r.differ = moments(differ, INFINITY);
    r.equalCropped = moments(equal, limit);
    r.differCropped = moments(differ, limit);
    r.t = welch(r.equal, r.differ);
    r.tCropped = welch(r.equalCropped, r.differCropped);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    size_t samples = 1000000;
    uint32_t bytes = 4096;
    const char* json = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--samples") {
            samples = strtoul(argv[i + 1], nullptr, 10);
        } else if (option == "--bytes") {
            bytes = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
        } else if (option == "--json") {
            json = argv[i + 1];
        } else {
            fprintf(stderr, "usage: %s [--samples N] [--bytes B] [--json FILE]\n", argv[0]);
            return 2;
        }
    }
    if (bytes == 0 || samples < 100) {
        fprintf(stderr, "need at least one byte and 100 samples\n");
        return 2;
    }

    Result results[] = {measure("palMemcmpNta", palMemcmpNta, bytes, samples),
                        measure("memcmp", libcMemcmp, bytes, samples)};
    FILE* out = json != nullptr ? fopen(json, "w") : nullptr;
    if (json != nullptr && out == nullptr) {
        perror(json);
        return 1;
    }
    if (out != nullptr) fprintf(out, "{\"bytes\": %u, \"samples\": %zu, \"unit\": \"%s\", \"results\": [", bytes, samples,
#if defined(__x86_64__) || defined(__i386__)
                                "tsc ticks"
#else
                                "ns"
#endif
    );
    for (size_t i = 0; i < 2; ++i) {
        const Result& r = results[i];
        printf("%-13s %6u B  equal %9.2f (n=%zu)  differ-first %9.2f (n=%zu)  t = %9.2f  cropped t = %9.2f\n", r.name,
               bytes, r.equal.mean, r.equal.n, r.differ.mean, r.differ.n, r.t, r.tCropped);
        if (out != nullptr) {
            fprintf(out,
                    "%s{\"name\": \"%s\", \"equal_mean\": %.3f, \"differ_mean\": %.3f, \"equal_n\": %zu, "
                    "\"differ_n\": %zu, \"t\": %.3f, \"t_cropped\": %.3f}",
                    i == 0 ? "" : ", ", r.name, r.equal.mean, r.differ.mean, r.equal.n, r.differ.n, r.t, r.tCropped);
        }
    }
    if (out != nullptr) {
        fprintf(out, "]}\n");
        fclose(out);
    }
    return 0;
}
