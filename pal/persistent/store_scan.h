// The scans under the store's reader: the line feeds, brackets and bytes of
// 0 of a line, sixteen bytes at a time with SSE2 or NEON where the target
// has them, and a word at a time elsewhere.
#ifndef ZARN_PERSISTENT_STORE_SCAN_H
#define ZARN_PERSISTENT_STORE_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Sixteen bytes at a time where every processor of the target has the
// vectors for it; elsewhere a word at a time.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && (defined(__SSE2__) || defined(__aarch64__))
#define ZARN_STORE_SCAN_BLOCKS 1
#if defined(__SSE2__)
#include <emmintrin.h>
#else
#include <arm_neon.h>
#endif
#else
#define ZARN_STORE_SCAN_BLOCKS 0
#endif

namespace zarn {

// The index, in memory order, of the first byte whose high bit is set in
// flags, a word read with memcpy.
inline int lowestFlaggedByte(uint64_t flags) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_clzll(flags) / 8;
#else
    return __builtin_ctzll(flags) / 8;
#endif
}

// The first c or byte 0 in [s, end), or end: strchr and strlen for the
// short lines of a store, a word at a time and without a call for each. The
// lowest flagged byte of a word is exact (a false flag only ever follows a
// true one). Reads nothing outside [s, end).
inline const char* scanLine(const char* s, const char* end, char c) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const uint64_t pattern = kOnes * static_cast<unsigned char>(c);
    for (; end - s >= 8; s += 8) {
        uint64_t word;
        memcpy(&word, s, sizeof word);
        uint64_t matched = word ^ pattern;
        uint64_t flags = (((word - kOnes) & ~word) | ((matched - kOnes) & ~matched)) & kHighs;
        if (flags != 0) return s + lowestFlaggedByte(flags);
    }
    for (; s < end; ++s) {
        if (*s == c || *s == '\0') return s;
    }
    return end;
}

// strchr(s, c) for a piece that ends at end, as if a terminator stood there.
inline char* findInPiece(char* s, const char* end, char c) {
    char* at = const_cast<char*>(scanLine(s, end, c));
    return at != end && *at == c ? at : nullptr;
}

#if ZARN_STORE_SCAN_BLOCKS
// Of 16 bytes at p: in *feeds a mask of the line feeds, in *stops one of the
// "[" and bytes of 0, kBlockBitsPerByte bits for each byte, the first byte
// lowest.
#if defined(__SSE2__)
constexpr int kBlockBitsPerByte = 1;
inline void classifyBlock(const char* p, uint64_t* feeds, uint64_t* stops) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i feed = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('[')), _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    *feeds = static_cast<uint32_t>(_mm_movemask_epi8(feed));
    *stops = static_cast<uint32_t>(_mm_movemask_epi8(stop));
}
#else
constexpr int kBlockBitsPerByte = 4;
inline uint64_t nibbleMask(uint8x16_t matched) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(matched), 4)), 0);
}
inline void classifyBlock(const char* p, uint64_t* feeds, uint64_t* stops) {
    uint8x16_t bytes = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
    *feeds = nibbleMask(vceqq_u8(bytes, vdupq_n_u8('\n')));
    *stops = nibbleMask(vorrq_u8(vceqq_u8(bytes, vdupq_n_u8('[')), vceqzq_u8(bytes)));
}
#endif
#endif

// Whether none of the size bytes at p is a line feed, a "[" or a byte of 0:
// a run of text that a piece takes whole and no rule looks into.
inline bool plainText(const char* p, size_t size) {
#if ZARN_STORE_SCAN_BLOCKS
    if (size >= 16) {
        uint64_t feeds;
        uint64_t stops;
        uint64_t any = 0;
        size_t at = 0;
        for (; size - at >= 16; at += 16) {
            classifyBlock(p + at, &feeds, &stops);
            any |= feeds | stops;
        }
        // The last sixteen bytes again, for the few the blocks left.
        if (at < size) {
            classifyBlock(p + size - 16, &feeds, &stops);
            any |= feeds | stops;
        }
        return any == 0;
    }
#endif
    for (size_t at = 0; at < size; ++at) {
        if (p[at] == '\n' || p[at] == '[' || p[at] == '\0') return false;
    }
    return true;
}

// In [p, p + size): the first line feed, or null; and in *stop the first
// "[" or byte 0 before it (before p + size when there is none), or null.
// One pass, sixteen bytes or a word at a time, for the reader, which needs
// both of every piece.
inline const char* scanChunk(const char* p, size_t size, const char** stop) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const char* s = p;
    const char* end = p + size;
    *stop = nullptr;
#if ZARN_STORE_SCAN_BLOCKS
    for (; end - s >= 16; s += 16) {
        uint64_t feeds;
        uint64_t stops;
        classifyBlock(s, &feeds, &stops);
        if ((feeds | stops) == 0) continue;
        if (feeds == 0) {
            if (*stop == nullptr) *stop = s + __builtin_ctzll(stops) / kBlockBitsPerByte;
            continue;
        }
        uint64_t before = stops & ((feeds & (~feeds + 1)) - 1);
        if (*stop == nullptr && before != 0) *stop = s + __builtin_ctzll(before) / kBlockBitsPerByte;
        return s + __builtin_ctzll(feeds) / kBlockBitsPerByte;
    }
#endif
    for (; end - s >= 8; s += 8) {
        uint64_t word;
        memcpy(&word, s, sizeof word);
        uint64_t bracket = word ^ (kOnes * '[');
        uint64_t feed = word ^ (kOnes * '\n');
        uint64_t stops = (((word - kOnes) & ~word) | ((bracket - kOnes) & ~bracket)) & kHighs;
        uint64_t feeds = ((feed - kOnes) & ~feed) & kHighs;
        if ((stops | feeds) == 0) continue;
        int feedAt = feeds != 0 ? lowestFlaggedByte(feeds) : 8;
        int stopAt = stops != 0 ? lowestFlaggedByte(stops) : 8;
        if (*stop == nullptr && stopAt < feedAt) *stop = s + stopAt;
        if (feeds != 0) return s + feedAt;
    }
    for (; s < end; ++s) {
        if (*stop == nullptr && (*s == '[' || *s == '\0')) *stop = s;
        if (*s == '\n') return s;
    }
    return nullptr;
}

}  // namespace zarn

#endif
