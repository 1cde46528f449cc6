// The lines a save writes: a section's line and a key's two, in the form
// the reader (store_grammar.h) takes back a record at a time.
#ifndef ZARN_PERSISTENT_STORE_LINES_H
#define ZARN_PERSISTENT_STORE_LINES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarn {

// ---- The lines a save writes --------------------------------------------------

// "[length]\n" for a value of that length, as "[%d]\n" writes it.
inline size_t formatLengthLine(uint32_t length, char* text) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + length % 10);
        length /= 10;
    } while (length != 0);
    size_t at = 0;
    text[at++] = '[';
    while (n > 0) text[at++] = digits[--n];
    text[at++] = ']';
    text[at++] = '\n';
    return at;
}

// A section's line and a key's two lines, to anything with put(data,
// length); an output that can also hand out room at its end (extend(length),
// null when it cannot) gets a key's lines with one check for room.
template <typename Out>
bool putSection(Out& out, const char* name, size_t nameLength) {
    return out.put("[", 1) && out.put(name, nameLength) && out.put("]\n", 2);
}
template <typename Out>
bool putKey(Out& out, const char* name, size_t nameLength, const char* value, size_t valueLength) {
    char length[16];
    size_t lengthSize = formatLengthLine(static_cast<uint32_t>(valueLength), length);
    if constexpr (requires { out.extend(size_t{}); }) {
        char* at = out.extend(nameLength + lengthSize + valueLength + 1);
        if (at == nullptr) return false;
        memcpy(at, name, nameLength);
        memcpy(at + nameLength, length, lengthSize);
        memcpy(at + nameLength + lengthSize, value, valueLength);
        at[nameLength + lengthSize + valueLength] = '\n';
        return true;
    } else {
        return out.put(name, nameLength) && out.put(length, lengthSize) && out.put(value, valueLength) &&
               out.put("\n", 1);
    }
}

}  // namespace zarn

#endif
