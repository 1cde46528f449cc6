// The parts of the store's grammar that are not on the reader's fast path:
// the slow form of a key line's length, and the setters' test of what the
// file can carry.
#include "persistent/store_grammar.h"

#include <cstdlib>
#include <string_view>

namespace zarn {

namespace {

// The length of text, counting no further than limit + 1 bytes, so that a
// caller's string of any size is judged without walking all of it.
size_t boundedLength(const char* text, size_t limit) {
    size_t n = 0;
    while (n <= limit && text[n] != '\0') ++n;
    return n;
}

}  // namespace

int32_t announcedLengthSlowly(const char* text) {
    char lengthText[kLengthBufferSize];
    size_t n = strnlen(text, kLengthBufferSize - 1);
    memcpy(lengthText, text, n);
    lengthText[n] = '\0';
    long long parsed = strtoll(lengthText, nullptr, 10);
    if (parsed < 0) return -1;
    if (parsed > static_cast<long long>(kLongestValue)) return static_cast<int32_t>(kLongestValue);
    return static_cast<int32_t>(parsed);
}

// What it cannot carry is refused rather than written, since it would come
// back different or vanish at the next load.
bool grammarCarries(const char* section, const char* key, const char* value) {
    size_t sectionLength = boundedLength(section, kLongestSectionName);
    if (!sectionWritable(sectionLength)) return false;
    std::string_view sectionName(section, sectionLength);
    if (sectionName.find_first_of("]\n") != std::string_view::npos) return false;

    size_t length = boundedLength(value, kLongestValue);
    if (length > kLongestValue) return false;
    std::string_view text(value, length);
    if (text.find_first_of("[\n") != std::string_view::npos) return false;
    if (!text.empty() && (isBlankByte(text.front()) || isBlankByte(text.back()))) return false;

    size_t keyLength = boundedLength(key, kLongestKeyLine);
    std::string_view keyName(key, keyLength);
    if (keyName.find_first_of("[\n") != std::string_view::npos) return false;
    return keyLineFits(keyLength, length);
}

}  // namespace zarn
