// Memory and string services: results and refusals, the bounded members
// swept over lengths with their buffers ending against an inaccessible page,
// 32-bit number parsing, the tokenizer's caller-held state and the second
// names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_page.h"
#include "pal.h"

namespace {

using zarn::test::GuardedPage;

// Upper length for the sweeps. The largest object built from it is kSweep + 5 units of uint16_t,
// 170 bytes, which must stay within one page.
constexpr size_t kSweep = 80;

// --- Memory ---------------------------------------------------------------

TEST(PalMemcmpNta_Results, OrOfByteDifferences) {
    // The result is the OR of the XORs of all byte pairs, not an order: 0x0F against 0xF0 gives
    // 0xFF, while differences of 0x01 and 0x02 in separate bytes combine to 0x03. Swapping the
    // blocks must therefore change nothing, which the loop checks too.
    struct Case {
        std::vector<uint8_t> a, b;
        int32_t expected;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{9, 9, 9, 0x0F}, {9, 9, 9, 0xF0}, 0xFF},
        {{0x80, 7, 7}, {0x00, 7, 7}, 0x80},
        {{0x01, 0, 0x02}, {0x00, 0, 0x00}, 0x03},
        {{0xFF, 0xFF}, {0x00, 0x00}, 0xFF},
        {{}, {}, 0},
    };
    for (const Case& c : cases) {
        uint32_t n = static_cast<uint32_t>(c.a.size());
        EXPECT_EQ(palMemcmpNta(c.a.data(), c.b.data(), n), c.expected);
        EXPECT_EQ(palMemcmpNta(c.b.data(), c.a.data(), n), c.expected) << "depends on order";
    }
    int sentinel = 0;
    // With a count of 0 neither block may be read; the second pointer lies just past the object.
    EXPECT_EQ(palMemcmpNta(&sentinel, &sentinel + 1, 0), 0);
}

TEST(PalMemcmpNta_Results, DependOnlyOnTheBytesNotWhereTheyDiffer) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<uint8_t> a(512), b(512);
    for (auto& byte : a) byte = static_cast<uint8_t>(random());
    for (size_t position : {size_t{0}, size_t{1}, size_t{255}, size_t{511}}) {
        b = a;
        // One changed byte makes the result that byte's difference, 0x21, whether it comes first,
        // last or in between.
        b[position] ^= 0x21;
        EXPECT_EQ(palMemcmpNta(a.data(), b.data(), 512), 0x21) << position;
    }
    for (int round = 0; round < 50; ++round) {
        uint32_t expected = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<uint8_t>(random());
            // Even rounds copy a, so the expected value stays 0. Odd rounds draw b separately, and
            // the plain loop below serves as the reference for the result.
            b[i] = round % 2 == 0 ? a[i] : static_cast<uint8_t>(random() & random() & random());
            expected |= static_cast<uint32_t>(a[i] ^ b[i]);
        }
        int32_t result = palMemcmpNta(a.data(), b.data(), 512);
        EXPECT_EQ(result, static_cast<int32_t>(expected));
        // Whatever the value, it must be zero exactly when memcmp finds the blocks equal.
        EXPECT_EQ(result == 0, memcmp(a.data(), b.data(), 512) == 0);
    }
}

// Every length through two rounds of the widest step and every tail after
// it, with the blocks' ends against a page that faults: a difference at any
// position is found, and no byte past count is read.
TEST(PalMemcmpNta_Bounds, EveryLengthAndPositionAcrossTheSteps) {
    constexpr size_t kLongest = 300;
    GuardedPage pa, pb;
    // Mismatches are counted and checked once at the end, because the loops make 45,450
    // comparisons: 300 of equal blocks and 45,150 with one byte changed.
    size_t wrong = 0;
    for (size_t n = 1; n <= kLongest; ++n) {
        uint8_t* a = pa.tail<uint8_t>(n);
        uint8_t* b = pb.tail<uint8_t>(n);
        // 37 is odd, so any 256 neighbouring bytes are all different. Comparing bytes at unequal
        // offsets would then show up as a difference.
        for (size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37u + 1u);
        if (palMemcmpNta(a, b, static_cast<uint32_t>(n)) != 0) ++wrong;
        for (size_t position = 0; position < n; ++position) {
            // Flips one bit and flips it back after the call, so that each comparison sees a
            // single differing byte.
            b[position] ^= 0x40;
            if (palMemcmpNta(a, b, static_cast<uint32_t>(n)) != 0x40) ++wrong;
            b[position] ^= 0x40;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(PalMemcmpNta_Bounds, ReadsExactlyCountBytes) {
    GuardedPage pa, pb;
    for (size_t n = 0; n <= kSweep; ++n) {
        // For n = 0 both pointers are the inaccessible page itself, so the calls must return
        // without reading.
        uint8_t* a = pa.tail<uint8_t>(n);
        uint8_t* b = pb.tail<uint8_t>(n);
        memset(a, 0x5A, n);
        memset(b, 0x5A, n);
        EXPECT_EQ(palMemcmpNta(a, b, static_cast<uint32_t>(n)), 0) << n;
        EXPECT_EQ(palMemcmp(a, b, static_cast<uint32_t>(n)), 0) << n;
        if (n == 0) continue;
        // The difference sits in the last readable byte: 0x5A ^ 0x5B is 0x01, and palMemcmp sees
        // the smaller byte first and goes negative. Searching a for 0x5B has to scan all n bytes
        // and stop right at the guard.
        b[n - 1] = 0x5B;
        EXPECT_EQ(palMemcmpNta(a, b, static_cast<uint32_t>(n)), 0x01) << n;
        EXPECT_LT(palMemcmp(a, b, static_cast<uint32_t>(n)), 0) << n;
        EXPECT_EQ(palMemchr(a, 0x5B, static_cast<uint32_t>(n)), nullptr) << n;
        EXPECT_EQ(palMemchr(b, 0x5B, static_cast<uint32_t>(n)), b + n - 1) << n;
    }
}

TEST(PalMemmove_Overlap, MovesBothWaysAndReturnsTheCount) {
    // The destination begins inside the source. Copying upward byte by byte would read characters
    // already overwritten and leave "0120120120120". The second argument, 0xDEADBEEF here and 0
    // below, does not limit the move, and the result is the byte count, not a pointer.
    char forward[] = "0123456789abc";
    EXPECT_EQ(palMemmove(forward + 3, 0xDEADBEEF, forward, 10), 10u);
    EXPECT_STREQ(forward, "0120123456789");

    // Here the destination lies below the source, so the copy must run the other way round; the
    // last three characters keep their old "789".
    char backward[] = "abc0123456789";
    EXPECT_EQ(palMemmove(backward, 0, backward + 3, 10), 10u);
    EXPECT_STREQ(backward, "0123456789789");

}

TEST(PalIsBadPtr_Table, OnlyNullOrZeroSizeIsBad) {
    GuardedPage page;
    char byte = 0;
    // The result is 1 for bad. UINT32_MAX bytes at a single char count as good, so a 0 says
    // nothing about whether the range can be accessed.
    struct Case {
        void* ptr;
        uint32_t size;
        int32_t bad;
    } cases[] = {
        {nullptr, 0, 1},  {nullptr, 16, 1}, {&byte, 0, 1}, {&byte, 1, 0}, {&byte, UINT32_MAX, 0},
        // Never dereferenced: an inaccessible page is still reported good.
        {page.guard(), 4096, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(palIsBadWritePtr(c.ptr, c.size), c.bad) << c.ptr << " " << c.size;
        EXPECT_EQ(palIsBadReadPtr(c.ptr, c.size), c.bad) << c.ptr << " " << c.size;
    }
}

// --- Searches and comparisons ----------------------------------------------

TEST(PalStrchr_Searches, FindFirstLastAndTheTerminator) {
    const char text[] = "a/b/c";
    EXPECT_EQ(palStrchr(text, '/'), text + 1);
    EXPECT_EQ(palStrrchr(text, '/'), text + 3);
    EXPECT_EQ(palStrchr(text, 'x'), nullptr);
    EXPECT_EQ(palStrrchr(text, 'x'), nullptr);
    // The terminator counts as part of the string, so both searches find it at index 5.
    EXPECT_EQ(palStrchr(text, '\0'), text + 5);
    EXPECT_EQ(palStrrchr(text, '\0'), text + 5);
    EXPECT_EQ(palStrstr(text, "b/c"), text + 2);
    EXPECT_EQ(palStrstr(text, ""), text);
    // "c/" matches its first character at the end of the text and then meets the terminator, which
    // must end the search without a match.
    EXPECT_EQ(palStrstr(text, "c/"), nullptr);
}

// Comparison functions promise only the sign of their result, so it is reduced to -1, 0 or 1
// before the check.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(PalStrcmp_Table, SignsMatchTheCaseRules) {
    // n applies to the bounded comparison alone: "abc" and "abd" are equal over 2 characters.
    // "\xff" must rank above "a", which holds only if bytes compare as unsigned; as a signed char
    // it would be -1.
    struct Case {
        const char *a, *b;
        uint32_t n;
        int cmp, icmp, ncmp;
    } cases[] = {
        {"abc", "abc", 3, 0, 0, 0},   {"abc", "abd", 2, -1, -1, 0}, {"ABC", "abc", 3, -1, 0, -1},
        {"abcd", "abc", 3, 1, 1, 0},  {"", "a", 1, -1, -1, -1},     {"b", "A", 1, 1, 1, 1},
        {"\xff", "a", 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(palStrcmp(c.a, c.b)), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(sign(palStricmp(c.a, c.b)), c.icmp) << c.a << " " << c.b;
        EXPECT_EQ(sign(palStrncmp(c.a, c.b, c.n)), c.ncmp) << c.a << " " << c.b;
    }
}

TEST(PalStringsMatch_Table, PrefixWithAndWithoutCase) {
    // The second string must be a prefix of the first, so "section" matches "sec" but "sect" does
    // not match "section". An empty prefix matches any string, and a match is 1, the reverse of
    // strcmp's 0.
    struct Case {
        const char *str, *prefix;
        int32_t match, imatch;
    } cases[] = {
        {"section", "section", 1, 1}, {"section", "", 1, 1},    {"", "", 1, 1},
        {"sect", "section", 0, 0},    {"section", "sec", 1, 1}, {"Section", "sEC", 0, 1},
        {"section", "set", 0, 0},     {"", "a", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(palStringsMatch(c.str, c.prefix), c.match) << c.str << " / " << c.prefix;
        EXPECT_EQ(palStringsIMatch(c.str, c.prefix), c.imatch) << c.str << " / " << c.prefix;
    }
}

TEST(PalIsSpace_AllBytes, ExactlyTheSixSpaceCharacters) {
    const std::string spaces = " \t\n\v\f\r";
    for (int ch = 0; ch < 256; ++ch) {
        // The expectation is exactly 1 or 0, whereas the C library's isspace may return any
        // nonzero value.
        int32_t expected = ch != 0 && spaces.find(static_cast<char>(ch)) != std::string::npos;
        EXPECT_EQ(palIsSpace(ch), expected) << ch;
    }
    // -1 is what EOF usually is, and it must not count as a space.
    EXPECT_EQ(palIsSpace(-1), 0);
}

TEST(PalToLower_InPlace, ChangesOnlyLetters) {
    // '@' and '[' stand directly before 'A' and after 'Z', and '`' and '{' do the same for the
    // lowercase letters, so a range wrong by one would change them. The two bytes above 0x7F must
    // stay as they are.
    char mixed[] = "MiXeD 09-_!@[`{Z\x80\xC4";
    EXPECT_EQ(palToLower(mixed), 1);
    EXPECT_STREQ(mixed, "mixed 09-_!@[`{z\x80\xC4");
    char empty[] = "";
    EXPECT_EQ(palToLower(empty), 1);
    EXPECT_EQ(empty[0], '\0');
}

TEST(PalStrtok_TwoStates, InterleavedTokenizationsKeepTheirOwnPlace) {
    // Tokenizing writes terminators into the text, so these are writable arrays. A run of
    // delimiters counts as one, and those at the ends yield no empty tokens: the first text gives
    // just alpha, beta and gamma.
    char first[] = ",alpha,,beta;gamma,";
    char second[] = "  one two   three ";
    char* stateA = nullptr;
    char* stateB = nullptr;
    std::vector<std::string> tokensA, tokensB;
    char* a = palStrtok(first, ",;", &stateA);
    char* b = palStrtok(second, " ", &stateB);
    // The two tokenizations take turns. Passing null continues from the caller's own state, so a
    // position shared inside the function would mix the two texts.
    while (a != nullptr || b != nullptr) {
        if (a != nullptr) {
            tokensA.emplace_back(a);
            a = palStrtok(nullptr, ",;", &stateA);
        }
        if (b != nullptr) {
            tokensB.emplace_back(b);
            b = palStrtok(nullptr, " ", &stateB);
        }
    }
    EXPECT_EQ(tokensA, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(tokensB, (std::vector<std::string>{"one", "two", "three"}));

    char onlyDelimiters[] = ";;;";
    char* state = nullptr;
    // Skipping the delimiters reaches the end of the text, so the very first call already finds no
    // token.
    EXPECT_EQ(palStrtok(onlyDelimiters, ";", &state), nullptr);
}

// --- Bounded copy and append ------------------------------------------------

TEST(PalStrncpy_Table, RefusesOnlyWhenCountExceedsSize) {
    // Only n > size is refused, whatever the source's length. With n equal to size, "abcdefgh"
    // fills all five bytes and gets no terminator, while the shorter "ab" is padded with zeros up
    // to n. The separate length is needed because the expected bytes contain zeros, at which a
    // plain C string would end.
    struct Case {
        const char* src;
        uint32_t size, n;
        bool copied;
        const char* expected;  // the first 8 bytes afterwards, '#' untouched
        size_t expectedLength;
    } cases[] = {
        {"abcdefgh", 4, 5, false, "########", 8},
        {"abcdefgh", 5, 5, true, "abcde###", 8},
        {"ab", 5, 5, true, "ab\0\0\0###", 8},
        {"ab", 8, 0, true, "########", 8},
        {"", 0, 0, true, "########", 8},
        {"abc", 4, 4, true, "abc\0####", 8},
    };
    for (const Case& c : cases) {
        char dest[8];
        memset(dest, '#', sizeof dest);
        char* result = palStrncpy(dest, c.size, c.src, c.n);
        EXPECT_EQ(result, c.copied ? dest : nullptr) << c.src << " " << c.size << " " << c.n;
        EXPECT_EQ(std::string(dest, sizeof dest), std::string(c.expected, c.expectedLength))
            << c.src << " " << c.size << " " << c.n;
    }
}

TEST(PalStrncpy_Bounds, WritesExactlyNBytesAndReadsNoFurtherThanTheSource) {
    GuardedPage destPage, srcPage;
    for (size_t n = 0; n <= kSweep; ++n) {
        // The lengths cover an empty source, one that needs padding, one exactly n long and one
        // that is cut. With n = 10 and length 5, five 'q' and five zero bytes must follow. The
        // destination has exactly n bytes before the guard, so an extra terminator would fault.
        for (size_t length : {size_t{0}, n / 2, n, n + 3}) {
            char* dest = destPage.tail(n);
            const char* src = srcPage.tailString(length, 'q');
            char* result = palStrncpy(dest, static_cast<uint32_t>(n), src, static_cast<uint32_t>(n));
            ASSERT_EQ(result, dest);
            size_t copied = std::min(length, n);
            EXPECT_EQ(std::string(dest, copied), std::string(copied, 'q'));
            EXPECT_EQ(std::string(dest + copied, n - copied), std::string(n - copied, '\0'));
        }
    }
}

TEST(PalStrcat_Table, AppendsOnlyWhatFitsWithItsTerminator) {
    // Room is needed for both texts and one terminator: "abcd" and "efghi" take 4 + 5 + 1 = 10 and
    // fit, one character more does not. The last row is refused although nothing would be added,
    // because "abc" with its terminator already exceeds a size of 3.
    struct Case {
        const char *initial, *src;
        uint32_t size;
        bool appended;
    } cases[] = {
        {"abcd", "efghi", 10, true}, {"abcd", "efghij", 10, false}, {"", "", 1, true},
        {"", "", 0, false},          {"", "a", 1, false},           {"abc", "", 4, true},
        {"abc", "", 3, false},
    };
    for (const Case& c : cases) {
        char dest[16];
        memset(dest, '#', sizeof dest);
        strcpy(dest, c.initial);
        // The whole array is saved, so a refused append that changed even one byte behind the
        // terminator would be noticed.
        std::string before(dest, sizeof dest);
        char* result = palStrcat(dest, c.size, c.src);
        if (c.appended) {
            EXPECT_EQ(result, dest) << c.initial << "+" << c.src << " in " << c.size;
            EXPECT_EQ(std::string(dest), std::string(c.initial) + c.src);
            EXPECT_EQ(dest[strlen(dest) + 1], '#') << "wrote past the terminator";
        } else {
            EXPECT_EQ(result, nullptr) << c.initial << "+" << c.src << " in " << c.size;
            EXPECT_EQ(std::string(dest, sizeof dest), before);
        }
    }
}

TEST(PalStrcat_Bounds, NeverTouchesPastTheCapacity) {
    GuardedPage destPage, srcPage;
    for (size_t size = 1; size <= kSweep; ++size) {
        for (size_t used = 0; used < size; used += 7) {
            // Added lengths of nothing, an exact fit, one too many and six too many. For size 10
            // with 7 used these are 0, 2, 3 and 8: 7 + 2 + 1 is 10 and fits, 7 + 3 + 1 is not
            // accepted.
            for (size_t added : {size_t{0}, size - used - 1, size - used, size - used + 5}) {
                char* dest = destPage.tail(size);
                memset(dest, '#', size);
                memset(dest, 'd', used);
                dest[used] = '\0';
                const char* src = srcPage.tailString(added, 's');
                bool fits = used + added + 1 <= size;
                EXPECT_EQ(palStrcat(dest, static_cast<uint32_t>(size), src), fits ? dest : nullptr)
                    << size << " " << used << " " << added;
                if (fits) {
                    EXPECT_EQ(std::string(dest), std::string(used, 'd') + std::string(added, 's'));
                } else {
                    // After a refusal the old text must still end where it did.
                    EXPECT_EQ(strlen(dest), used);
                }
            }
        }
    }
}

TEST(PalStrcat_Bounds, UnterminatedDestinationIsRefusedWithoutOverRead) {
    GuardedPage page;
    // Sixteen characters fill the buffer up to the guard without a terminator. A plain strlen
    // would run into the guard, so the search for the end has to stop at the capacity and then
    // refuse, even with nothing to append.
    char* dest = page.tail(16);
    memset(dest, 'x', 16);
    EXPECT_EQ(palStrcat(dest, 16, ""), nullptr);
    EXPECT_EQ(std::string(dest, 16), std::string(16, 'x'));
}

TEST(PalStrcpy_Bounds, CopyAtTheEdgeOfTheBuffer) {
    GuardedPage destPage, srcPage;
    for (size_t size = 0; size <= kSweep; ++size) {
        // The conditional keeps size - 1 from wrapping to a huge length when size is 0. A length
        // of size - 1 is the longest that fits, and a length of size is refused for want of its
        // terminator.
        for (size_t length : {size_t{0}, size / 2, size == 0 ? 0 : size - 1, size}) {
            char* dest = destPage.tail(size);
            const char* src = srcPage.tailString(length, 'c');
            char* result = palAsciiStrcpy(dest, static_cast<uint32_t>(size), src);
            if (length + 1 <= size) {
                EXPECT_EQ(result, dest);
                EXPECT_STREQ(dest, src);
            } else {
                EXPECT_EQ(result, nullptr) << size << " " << length;
            }
        }
    }
}

// --- Number parsing ---------------------------------------------------------

TEST(PalStrtol_Saturation, ThirtyTwoBitResultsOnEveryAbi) {
    // Where long has 64 bits, strtol accepts 2147483648 without complaint, so the clamp to
    // INT32_MAX and the ERANGE must come from a check against 32 bits. The end pointer still
    // passes all the digits, as in the 23 consumed of the longest positive number. Text without
    // digits consumes nothing, not even a lone sign.
    struct Case {
        const char* text;
        int base;
        int32_t value;
        bool range;
        size_t consumed;
    } cases[] = {
        {"2147483647", 10, INT32_MAX, false, 10},
        {"2147483648", 10, INT32_MAX, true, 10},
        {"-2147483648", 10, INT32_MIN, false, 11},
        {"-2147483649", 10, INT32_MIN, true, 11},
        {"99999999999999999999999", 10, INT32_MAX, true, 23},
        {"-99999999999999999999999", 10, INT32_MIN, true, 24},
        {"0x7fffffff", 16, INT32_MAX, false, 10},
        {"0x80000000", 0, INT32_MAX, true, 10},
        {"  -42xyz", 10, -42, false, 5},
        {"017", 0, 15, false, 3},
        {"zz", 36, 1295, false, 2},
        {"", 10, 0, false, 0},
        {"-", 10, 0, false, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(palStrtol(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(errno, c.range ? ERANGE : 0) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
        // A null end pointer must be accepted and must not change the value.
        EXPECT_EQ(palStrtol(c.text, nullptr, c.base), c.value) << c.text;
    }
}

TEST(PalStrtoul_Saturation, NegatedLikeStrtoulThenSaturated) {
    // The range test applies to the number before its sign. "-1" becomes UINT32_MAX without
    // ERANGE, and "-4294967295" wraps to 1. "-18446744073709551615" is the row to watch: a 64-bit
    // strtoul turns it into 1 and reports no error, so checking only that result would miss the
    // overflow.
    struct Case {
        const char* text;
        int base;
        uint32_t value;
        bool range;
        size_t consumed;
    } cases[] = {
        {"4294967295", 10, UINT32_MAX, false, 10},
        {"4294967296", 10, UINT32_MAX, true, 10},
        {"0xFFFFFFFF", 16, UINT32_MAX, false, 10},
        {"0x100000000", 0, UINT32_MAX, true, 11},
        {"-1", 10, UINT32_MAX, false, 2},
        {"-4294967295", 10, 1, false, 11},
        {"-4294967296", 10, UINT32_MAX, true, 11},
        {"-18446744073709551615", 10, UINT32_MAX, true, 21},
        {"-18446744073709551616", 10, UINT32_MAX, true, 21},
        {"99999999999999999999999", 10, UINT32_MAX, true, 23},
        {" \t+7", 10, 7, false, 4},
        {"-0", 10, 0, false, 2},
        {"\n-2", 10, UINT32_MAX - 1, false, 3},
        {"-x", 10, 0, false, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(palStrtoul(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(errno, c.range ? ERANGE : 0) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
    }
}

TEST(PalStrtoul_Errno, LeftAloneWhenTheValueFits) {
    // EDOM stands for an error some earlier call left behind; a successful parse must not clear
    // it.
    errno = EDOM;
    EXPECT_EQ(palStrtoul("12", nullptr, 10), 12u);
    EXPECT_EQ(errno, EDOM);
    errno = EDOM;
    EXPECT_EQ(palStrtol("12", nullptr, 10), 12);
    EXPECT_EQ(errno, EDOM);
}

// An errno left by an earlier call is neither taken for this call's overflow
// nor put back over an error strtoul reports itself.
TEST(PalStrtoul_Errno, EarlierErrnoIsNotThisCallsOwn) {
    struct Case {
        const char* text;
        int base;
        int errnoBefore;
        uint32_t value;
        int errnoAfter;
    } cases[] = {
        {"12", 10, ERANGE, 12u, ERANGE},                // fits: the earlier ERANGE stays
        {"4294967296", 10, EDOM, UINT32_MAX, ERANGE},  // its own overflow
        {"12", 1, EDOM, 0u, EINVAL},                    // its own refusal of the base
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in base " + std::to_string(c.base));
        errno = c.errnoBefore;
        EXPECT_EQ(palStrtoul(c.text, nullptr, c.base), c.value);
        EXPECT_EQ(errno, c.errnoAfter);
    }
}

// --- Conversions -------------------------------------------------------------

TEST(PalAsciiToUnicodeString_Table, CutsAtCapacityAndAlwaysTerminates) {
    // The result counts the units written, terminator included. The source has 5 characters, so a
    // capacity of 6 holds everything, 5 cuts it to 4 characters, and 0 writes nothing at all.
    struct Case {
        uint32_t capacity;
        int32_t result;
    } cases[] = {{10, 6}, {6, 6}, {5, 5}, {3, 3}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        uint16_t dest[12];
        std::fill(std::begin(dest), std::end(dest), 0xAAAA);
        // The literal is split before the "e" because the hex escape would otherwise take it as
        // another digit. Bytes 0x80 and 0xFF must widen to the same values; a sign-extended char
        // would give 0xFF80 and 0xFFFF.
        EXPECT_EQ(palAsciiToUnicodeString("ab\x80\xff" "e", dest, c.capacity), c.result)
            << c.capacity;
        const uint16_t expected[] = {'a', 'b', 0x80, 0xFF, 'e'};
        for (int32_t i = 0; i + 1 < c.result; ++i) EXPECT_EQ(dest[i], expected[i]);
        if (c.result > 0) {
            EXPECT_EQ(dest[c.result - 1], 0);
        }
        EXPECT_EQ(dest[c.result], 0xAAAA) << "wrote past the terminator";
    }
    EXPECT_EQ(palAsciiToUnicodeString("abc", nullptr, 10), 0);
}

TEST(PalUnicodeToAsciiString_Table, KeepsTheLowByte) {
    // Only the low byte of each unit is kept, so 0x142 becomes 0x42 and 0xFF80 becomes 0x80. As in
    // the other direction, the result includes the terminator.
    const uint16_t units[] = {0x41, 0x142, 0xFF80, 0};
    struct Case {
        uint32_t capacity;
        int32_t result;
    } cases[] = {{8, 4}, {4, 4}, {3, 3}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        char dest[10];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(palUnicodeToAsciiString(units, dest, c.capacity), c.result) << c.capacity;
        // std::max keeps a result of 0 from turning into -1 and then into a huge size_t; in that
        // case the expected text is empty and has no terminator.
        EXPECT_EQ(std::string(dest, static_cast<size_t>(c.result)),
                  std::string("\x41\x42\x80", static_cast<size_t>(std::max(c.result - 1, 0))) +
                      (c.result > 0 ? std::string(1, '\0') : std::string()));
        EXPECT_EQ(dest[c.result], '#');
    }
    EXPECT_EQ(palUnicodeToAsciiString(units, nullptr, 8), 0);
}

TEST(PalConversions_Bounds, CapacityEndingAtTheGuard) {
    GuardedPage destPage, srcPage;
    for (size_t capacity = 1; capacity <= kSweep; ++capacity) {
        // The lengths are empty, an exact fit, one too long and five too long. With capacity 10,
        // lengths 9, 10 and 14 all store 10 units, nine characters and the terminator.
        for (size_t length : {size_t{0}, capacity - 1, capacity, capacity + 4}) {
            const char* narrow = srcPage.tailString(length, 'w');
            uint16_t* wide = destPage.tail<uint16_t>(capacity);
            int32_t stored = palAsciiToUnicodeString(narrow, wide, static_cast<uint32_t>(capacity));
            int32_t expected = static_cast<int32_t>(std::min(length + 1, capacity));
            ASSERT_EQ(stored, expected) << capacity << " " << length;
            EXPECT_EQ(wide[stored - 1], 0);

            // Reuses the memory behind narrow, and bytes below likewise reuses that of wide, so
            // the first conversion must be fully checked before this point.
            uint16_t* units = srcPage.tail<uint16_t>(length + 1);
            // The low byte of 0x177 is 0x77, so a conversion that kept the wrong half would store
            // 0x01.
            std::fill(units, units + length, uint16_t{0x177});
            units[length] = 0;
            char* bytes = destPage.tail(capacity);
            stored = palUnicodeToAsciiString(units, bytes, static_cast<uint32_t>(capacity));
            ASSERT_EQ(stored, expected) << capacity << " " << length;
            EXPECT_EQ(std::string(bytes), std::string(static_cast<size_t>(stored - 1), '\x77'));
        }
    }
}

// --- Second names -----------------------------------------------------------

uintptr_t address(const void* symbol) {
    // A compiler may assume that two different functions have different addresses and decide the
    // comparison in advance. Passing the value through a volatile makes it compare the real
    // addresses.
    volatile uintptr_t value = reinterpret_cast<uintptr_t>(symbol);
    return value;
}

// Each entry keeps both names as text for dlsym and both addresses as linked into this program.
// The order of the four values must match the members of Twin.
#define ZARN_TWIN(ascii, plain) {#ascii, #plain, reinterpret_cast<void*>(&ascii), reinterpret_cast<void*>(&plain)}
struct Twin {
    const char *ascii, *plain;
    void *asciiAddress, *plainAddress;
} const kAliases[] = {
    ZARN_TWIN(palAsciiStrchr, palStrchr),
    ZARN_TWIN(palAsciiStrncpy, palStrncpy),
    ZARN_TWIN(palAsciiStrcat, palStrcat),
    ZARN_TWIN(palAsciiStrstr, palStrstr),
    ZARN_TWIN(palAsciiStringsMatch, palStringsMatch),
    ZARN_TWIN(palAsciiStringsIMatch, palStringsIMatch),
    ZARN_TWIN(palAsciiStrtol, palStrtol),
    ZARN_TWIN(palAsciiStrtoul, palStrtoul),
    ZARN_TWIN(palAsciiStrtok, palStrtok),
    ZARN_TWIN(palAsciiStrlen, palStrlen),
    ZARN_TWIN(palAsciiStrcpy, palStrcpy),
    ZARN_TWIN(palAsciiSprintf, palSprintf),
};
#undef ZARN_TWIN

TEST(PalAscii_Aliases, SameAddressAsTheirTwins) {
    // Equal addresses mean that both names lead to one function, so tests of either name cover its
    // twin.
    for (const Twin& twin : kAliases) {
        EXPECT_EQ(address(twin.asciiAddress), address(twin.plainAddress)) << twin.ascii;
    }
}

TEST(PalAscii_Aliases, SameAddressInTheSharedLibrary) {
    // Loads the built shared library separately, so that its own exported names are looked up and
    // not those linked into the test.
    void* library = dlopen(ZARN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const Twin& twin : kAliases) {
        void* ascii = dlsym(library, twin.ascii);
        // Without this check two missing names would both give null and compare as equal.
        ASSERT_NE(ascii, nullptr) << twin.ascii;
        EXPECT_EQ(ascii, dlsym(library, twin.plain)) << twin.ascii;
    }
    dlclose(library);
}

TEST(PalAscii_CoreTwins, BehaveAsThePlainMembers) {
    EXPECT_EQ(palAsciiStrlen(""), 0u);
    EXPECT_EQ(palAsciiStrlen("abc"), palStrlen("abc"));

    char dest[4] = "xyz";
    // "abcd" needs five bytes, so the copy is refused and the old text stays; "abc" fills the four
    // bytes exactly.
    EXPECT_EQ(palAsciiStrcpy(dest, 4, "abcd"), nullptr);
    EXPECT_STREQ(dest, "xyz");
    EXPECT_EQ(palAsciiStrcpy(dest, 4, "abc"), dest);
    EXPECT_STREQ(dest, "abc");

    char buf[8];
    // Seven digits and the terminator fill all eight bytes, and the result leaves out the
    // terminator. One digit more gives -1, while the buffer still reads as a terminated "1234567".
    EXPECT_EQ(palAsciiSprintf(buf, sizeof buf, "%d", 1234567), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(palAsciiSprintf(buf, sizeof buf, "%d", 12345678), -1);
    EXPECT_STREQ(buf, "1234567");
    memset(buf, '#', sizeof buf);
    // With a size of 0 there is no room even for a terminator, so the call must fail without
    // writing.
    EXPECT_EQ(palAsciiSprintf(buf, 0, "%s", "a"), -1);
    EXPECT_EQ(buf[0], '#');
}

}  // namespace
