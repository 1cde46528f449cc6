// palMemcmpNta, the data-independent comparison: 16-byte lanes everywhere,
// and 32-byte lanes where the processor, asked once, has AVX2.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "pal.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace {

// The data-independent comparison. The result is the OR of the XOR of every
// pair of bytes, so a byte may be taken twice without changing it: the last
// bytes of a block are read by one load that ends at the block's end and
// overlaps the load before it, instead of a loop over the tail, and a short
// block by two loads that meet or overlap. Which loads run depends on count
// (and on the processor) alone, never on the bytes; no byte outside the
// blocks is read. In the loops the accumulators pass through an empty asm at
// every step, so that the optimiser cannot learn that the result is settled
// once all bits are set and leave the loop early: the time must not tell
// where blocks differ.
typedef uint64_t Lanes __attribute__((vector_size(16)));

// ORs the XOR of sizeof(T) bytes at left and right into acc. Vectors stay
// in locals and references, never passed or returned by value: that would
// change the ABI on targets without vector registers.
template <typename T>
[[gnu::always_inline]] inline void orDifference(T& acc, const unsigned char* left, const unsigned char* right) {
    T x, y;
    memcpy(&x, left, sizeof x);
    memcpy(&y, right, sizeof y);
    acc |= x ^ y;
}

// The first and the last sizeof(T) bytes; for sizeof(T) <= count <=
// 2 * sizeof(T) that is every byte.
template <typename T>
[[gnu::always_inline]] inline void orFirstAndLast(T& acc, const unsigned char* left, const unsigned char* right,
                                                  uint32_t count) {
    orDifference(acc, left, right);
    orDifference(acc, left + count - sizeof(T), right + count - sizeof(T));
}

// Fewer than 16 bytes, as one word.
[[gnu::always_inline]] inline uint64_t shortDifferences(const unsigned char* left, const unsigned char* right,
                                                        uint32_t count) {
    if (count >= 8) {
        uint64_t acc = 0;
        orFirstAndLast(acc, left, right, count);
        return acc;
    }
    if (count >= 4) {
        uint32_t acc = 0;
        orFirstAndLast(acc, left, right, count);
        return acc;
    }
    if (count >= 2) {
        uint16_t acc = 0;
        orFirstAndLast(acc, left, right, count);
        return acc;
    }
    return count == 1 ? static_cast<uint64_t>(left[0] ^ right[0]) : 0;
}

// One byte that is the OR of the bytes of a word.
[[gnu::always_inline]] inline int32_t foldToByte(uint64_t differences) {
    differences |= differences >> 32;
    differences |= differences >> 16;
    differences |= differences >> 8;
    return static_cast<int32_t>(differences & 0xFFu);
}

[[gnu::always_inline]] inline void keepLanes(Lanes& l0, Lanes& l1, Lanes& l2, Lanes& l3) {
#if defined(__SSE2__)
    __asm__ volatile("" : "+x"(l0), "+x"(l1), "+x"(l2), "+x"(l3));
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_NEON))
    __asm__ volatile("" : "+w"(l0), "+w"(l1), "+w"(l2), "+w"(l3));
#else
    __asm__ volatile("" : "+m"(l0), "+m"(l1), "+m"(l2), "+m"(l3));
#endif
}

// 16-byte lanes, 64 bytes a step in four of them.
[[gnu::always_inline]] inline int32_t compareIn16ByteLanes(const unsigned char* left, const unsigned char* right,
                                                           uint32_t count) {
    if (count < 16) return foldToByte(shortDifferences(left, right, count));
    Lanes l0 = {}, l1 = {}, l2 = {}, l3 = {};
    if (count <= 32) {
        orFirstAndLast(l0, left, right, count);
    } else if (count <= 64) {
        // The first 32 bytes and the last 32.
        orFirstAndLast(l0, left, right, count);
        orDifference(l1, left + 16, right + 16);
        orDifference(l2, left + count - 32, right + count - 32);
    } else {
        uint32_t i = 0;
        for (; count - i >= 64; i += 64) {
            orDifference(l0, left + i, right + i);
            orDifference(l1, left + i + 16, right + i + 16);
            orDifference(l2, left + i + 32, right + i + 32);
            orDifference(l3, left + i + 48, right + i + 48);
            keepLanes(l0, l1, l2, l3);
        }
        for (; count - i >= 16; i += 16) {
            orDifference(l0, left + i, right + i);
            keepLanes(l0, l1, l2, l3);
        }
        if (i < count) orDifference(l1, left + count - 16, right + count - 16);
    }
    const Lanes all = l0 | l1 | l2 | l3;
    return foldToByte(all[0] | all[1]);
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZARN_HAVE_AVX2_COMPARISON 1

// Where the processor has AVX2, the same with 32-byte lanes: 16-byte lanes
// cannot load as fast as the C library's memcmp reads. Chosen by the
// processor, never by the data.

// 0 until the first call asks the processor, then 1 without AVX2 and 2 with
// it; threads that race to ask get the same answer.
constinit std::atomic<uint8_t> gAvx2{0};

// Asked of the processor itself (cpuid, and xgetbv for whether the system
// saves the 32-byte registers), so that no runtime library is needed for it.
[[gnu::noinline, gnu::cold]] uint8_t askForAvx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool avx2 = false;
    if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
        uint32_t saved = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
        (void)high;
        // The SSE and AVX state (bits 1 and 2) both saved on a switch.
        if ((saved & 6u) == 6u && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) avx2 = (b & bit_AVX2) != 0;
    }
    const uint8_t known = avx2 ? 2 : 1;
    gAvx2.store(known, std::memory_order_relaxed);
    return known;
}

[[gnu::always_inline]] inline bool hasAvx2() {
    uint8_t known = gAvx2.load(std::memory_order_relaxed);
    if (__builtin_expect(known == 0, 0)) known = askForAvx2();
    return known == 2;
}

typedef uint64_t WideLanes __attribute__((vector_size(32)));

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void keepWideLanes(WideLanes& l0, WideLanes& l1,
                                                                                  WideLanes& l2, WideLanes& l3) {
    __asm__ volatile("" : "+x"(l0), "+x"(l1), "+x"(l2), "+x"(l3));
}

// More than 32 bytes (fewer take as long in 16-byte lanes, without the
// wide registers).
__attribute__((target("avx2"))) int32_t compareIn32ByteLanes(const unsigned char* left, const unsigned char* right,
                                                             uint32_t count) {
    WideLanes l0 = {}, l1 = {}, l2 = {}, l3 = {};
    if (count <= 64) {
        orFirstAndLast(l0, left, right, count);
    } else if (count <= 128) {
        // The first 64 bytes and the last 64.
        orFirstAndLast(l0, left, right, count);
        orDifference(l1, left + 32, right + 32);
        orDifference(l2, left + count - 64, right + count - 64);
    } else {
        uint32_t i = 0;
        for (; count - i >= 128; i += 128) {
            orDifference(l0, left + i, right + i);
            orDifference(l1, left + i + 32, right + i + 32);
            orDifference(l2, left + i + 64, right + i + 64);
            orDifference(l3, left + i + 96, right + i + 96);
            keepWideLanes(l0, l1, l2, l3);
        }
        for (; count - i >= 32; i += 32) {
            orDifference(l0, left + i, right + i);
            keepWideLanes(l0, l1, l2, l3);
        }
        if (i < count) orDifference(l1, left + count - 32, right + count - 32);
    }
    const WideLanes all = l0 | l1 | l2 | l3;
    return foldToByte(all[0] | all[1] | all[2] | all[3]);
}
#endif

}  // namespace

extern "C" {

int32_t palMemcmpNta(const void* a, const void* b, uint32_t count) {
    const auto* left = static_cast<const unsigned char*>(a);
    const auto* right = static_cast<const unsigned char*>(b);
#if ZARN_HAVE_AVX2_COMPARISON
    if (count > 32 && hasAvx2()) return compareIn32ByteLanes(left, right, count);
#endif
    return compareIn16ByteLanes(left, right, count);
}

}  // extern "C"
