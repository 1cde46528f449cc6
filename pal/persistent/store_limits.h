// The store file's limits, the rules of what a save can write back, and the
// records and notes that the reader (store_grammar.h) hands its sinks.
#ifndef ZARN_PERSISTENT_STORE_LIMITS_H
#define ZARN_PERSISTENT_STORE_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace zarn {

// ---- Limits -----------------------------------------------------------------

// A value line is read whole into the line buffer; every other line is read
// in pieces of at most kPieceSize - 1 bytes.
constexpr uint32_t kLineBufferSize = 9216;
constexpr int32_t kPieceSize = 1024;
// The text between a key line's brackets is taken as far as this holds it.
constexpr uint32_t kLengthBufferSize = 1024;
// The longest value: what the line buffer holds less its terminator.
constexpr uint32_t kLongestValue = kLineBufferSize - 1;
// A section line "[name]\n" must come whole within one piece, or its name
// would be read in parts.
constexpr size_t kLongestSectionName = kPieceSize - 1 - 2;
// A key line "name[length]" and its line feed too, or the value after it
// would be read in pieces. The limit counts name, brackets and digits.
constexpr size_t kLongestKeyLine = kPieceSize - 1 - 1;

static_assert(kLongestSectionName + 2 == static_cast<size_t>(kPieceSize) - 1, "section line fills a piece");
static_assert(kLongestKeyLine + 1 == static_cast<size_t>(kPieceSize) - 1, "key line fills a piece");
static_assert(kLongestValue + 1 == kLineBufferSize, "a value line fits the line buffer");
static_assert(kLengthBufferSize == static_cast<uint32_t>(kPieceSize), "a piece's length text fits its buffer");
static_assert(kLongestValue < static_cast<uint32_t>(INT32_MAX), "read sizes stay positive");

// ---- Small helpers ------------------------------------------------------------

// What the loader takes off the end of a value, and what makes a piece pass over.
inline bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline uint32_t decimalDigits(uint32_t n) {
    uint32_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// The length of a value line's text, less its trailing blanks and line end.
inline size_t trimmedLength(const char* piece, size_t length) {
    while (length > 0 && isBlankByte(piece[length - 1])) --length;
    return length;
}

// The rule of what a save can write back: a section line of that name, and
// a key line "name[length]" for a key with a name and a value of that length,
// come back as one piece each.
inline bool sectionWritable(size_t nameLength) { return nameLength <= kLongestSectionName; }
inline bool keyLineFits(size_t nameLength, size_t valueLength) {
    return nameLength > 0 && valueLength <= kLongestValue &&
           nameLength + 2 + decimalDigits(static_cast<uint32_t>(valueLength)) <= kLongestKeyLine;
}
// Whether a key line with that name fits for every value up to kLongestValue,
// whose length has at most four digits: the reader's test for nearly every key.
inline bool keyLineFitsAnyValue(size_t nameLength) {
    static_assert(kLongestValue < 10000, "at most four digits");
    return nameLength - 1 < kLongestKeyLine - 2 - 4;
}

// announcedLength for text other than a few plain digits.
int32_t announcedLengthSlowly(const char* text);

// Whether the grammar carries this section, key and value unchanged through
// a save and a load: what the setters accept. Strings of any length are
// judged without walking past their limits.
bool grammarCarries(const char* section, const char* key, const char* value);

// The value length that a key line announces between its brackets (text,
// ended by a terminator), or -1 when it announces none that can be used.
//
// The text is taken as far as the length buffer holds it, and read like atoi
// but without its undefined overflow. -1 means "no length" in the file;
// anything below it cannot be a length either, and is treated the same way:
// the key gets an empty value at once and the next line is classified on its
// own. A length above what the line buffer takes is bounded to it: the next
// read then takes the whole value line, as it does for any length longer than
// its line, so a value written with a length that is merely wrong is still
// read, and a value line of more than kLongestValue bytes keeps its first ones.
inline int32_t announcedLength(const char* text) {
    // The length a save writes: a few plain digits, and nothing after them.
    int32_t digits = 0;
    int32_t number = 0;
    while (digits < 9 && text[digits] >= '0' && text[digits] <= '9') number = number * 10 + (text[digits++] - '0');
    constexpr int32_t kLongest = static_cast<int32_t>(kLongestValue);
    if (digits > 0 && text[digits] == '\0') return number > kLongest ? kLongest : number;
    return announcedLengthSlowly(text);
}

// ---- Records and notes ------------------------------------------------------------

// Where a line begins: its 1-based number and its byte offset. Zero when the
// sink asked for no notes.
struct Place {
    uint64_t offset = 0;
    uint32_t line = 0;
};

// A record's saved form: its bytes where the source holds them, when they
// are exactly what a save writes for it (then a copy of them is that save's
// text for the record), else null. For a source in memory they lie in its
// data, unchanged once the record has been handed on; otherwise they may be
// gone after the call.
struct SavedForm {
    const char* bytes;
    size_t length;
};

struct SectionRecord {
    const char* name;  // terminated
    size_t nameLength;
    Place at;
    SavedForm saved;
};

struct KeyRecord {
    const char* name;  // terminated
    size_t nameLength;
    // The value's piece, text of textLength bytes (up to its first byte 0),
    // not terminated; the value is that text less its trailing blanks and
    // line end, which a sink that needs it takes with valueLength().
    const char* value;
    size_t textLength;
    // Whether the value came from a value line; false for a key line with
    // no usable length, which gets an empty value at once.
    bool fromValueLine;
    Place keyAt;    // the key line
    Place valueAt;  // the piece the value came from (the key line's when none)
    SavedForm saved;

    size_t valueLength() const { return trimmedLength(value, textLength); }
};

// What became of one piece.
enum class PieceFate : uint8_t {
    Section,          // a section record
    SectionTooLong,   // a section line the save could not write back: passed over with its keys
    KeyPending,       // a key line whose value line is read next
    KeyEmpty,         // a key line with no usable length: the key gets an empty value
    KeyNoSection,     // a key line with no section to hold it: passed over
    Blank,            // begins with a blank, tab, carriage return or line feed: passed over
    Value,            // the pending key's value
    PassedOver,       // no rule fits: passed over
};

struct PieceNote {
    PieceFate fate;
    Place at;            // where the piece begins
    size_t length;       // its bytes, line feed included
    bool valueSized;     // read with the size a key line announced
    const char* name;    // the key of a key line or of a value, else null
    size_t nameLength;
};

// Why a key that a key line announced is no record.
enum class KeyLoss : uint8_t {
    NoValue,      // a later key line, or the end of the file, came before its value line
    NoSection,    // its value came while no section was current
    Unwritable,   // no name, or a key line too long for the save to write back
};

struct KeyLossNote {
    KeyLoss loss;
    const char* name;
    size_t nameLength;
    Place key;    // its key line
    Place cause;  // the piece that ended it
};

}  // namespace zarn

#endif
