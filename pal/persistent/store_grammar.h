// The store file's grammar, written once: its limits, the lines a save
// writes, and the one reader that every consumer of the file is a sink of.
//
// The reader takes pieces from a byte source (a descriptor through the
// store's table of file operations, or memory) exactly as fgets would take
// them, classifies each by the first rule that fits, and keeps the reading
// state itself: the current section, the pending key and the read size. It
// emits finished records only, and only those a save can write back so that
// the next load reads them as the same records:
//
//   onSection(SectionRecord)   a section, now the current one
//   onKey(KeyRecord)           a key with its value, in the current section
//
// A sink that asks for them (kWantsNotes) also hears of every piece and what
// became of it (onPiece) and of every key that announced itself but never
// became a record (onKeyLost), each with its line and byte offset. The
// getters' lookup and the writers' rewrite ask for none, and pay nothing.
#ifndef ZARN_PERSISTENT_STORE_GRAMMAR_H
#define ZARN_PERSISTENT_STORE_GRAMMAR_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pal.h"
#include "persistent/store_io.h"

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

// The index, in memory order, of the first byte whose high bit is set in
// flags, a word read with memcpy.
inline int lowestFlaggedByte(uint64_t flags) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_clzll(flags) / 8;
#else
    return __builtin_ctzll(flags) / 8;
#endif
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

// ---- Byte sources ---------------------------------------------------------------

enum class PieceResult { Piece, End, Error };

// A descriptor read piece by piece exactly as fgets reads a stream: at most
// size - 1 bytes, up to and including a line feed; bytes of 0 are kept, so
// that the C-string rules stop at them afterwards. A piece is handed out
// where it lies, in the read buffer, with its length and no terminator;
// only one that a refill would cut is gathered into the line buffer.
class DescriptorPieces {
public:
    // Reads through buffer, of size bytes; a piece that spans two reads is
    // gathered in line, of kLineBufferSize bytes. Both outlive the source.
    DescriptorPieces(const StoreFileOps& ops, int fd, char* buffer, size_t size, char* line)
        : ops_(ops), fd_(fd), buffer_(buffer), size_(size), line_(line) {}
    DescriptorPieces(const DescriptorPieces&) = delete;
    DescriptorPieces& operator=(const DescriptorPieces&) = delete;

    // The next piece in *piece, *length bytes long, and in *stop its first
    // "[" or byte 0, or its end when it has neither.
    PieceResult read(int32_t size, char** piece, size_t* length, char** stop);
    // Reads the rest of the file, unparsed: End, or Error when a read fails.
    PieceResult drain();
    // Where the last piece began in the file.
    uint64_t offset() const { return delivered_ - last_; }
    // The bytes read and not yet handed out, in *length, which the reader
    // may take whole (consume) where it can tell the pieces they make.
    char* held(size_t* length) {
        *length = end_ - next_;
        return buffer_ + next_;
    }
    void consume(size_t length) {
        next_ += length;
        delivered_ += length;
        last_ = 0;
    }

private:
    bool fill();

    const StoreFileOps& ops_;
    int fd_;
    char* buffer_;
    size_t size_;
    char* line_;
    size_t next_ = 0;
    size_t end_ = 0;
    uint64_t delivered_ = 0;
    size_t last_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// The same rules over bytes in memory, which the reader may write into.
class MemoryPieces {
public:
    MemoryPieces(char* data, size_t size) : data_(data), size_(size) {}
    PieceResult read(int32_t size, char** piece, size_t* length, char** stop);
    PieceResult drain() {
        next_ = size_;
        return PieceResult::End;
    }
    uint64_t offset() const { return last_; }
    char* held(size_t* length) {
        *length = size_ - next_;
        return data_ + next_;
    }
    void consume(size_t length) {
        next_ += length;
        last_ = next_;
    }

private:
    char* data_;
    size_t size_;
    size_t next_ = 0;
    size_t last_ = 0;
};

inline PieceResult DescriptorPieces::read(int32_t size, char** piece, size_t* length, char** stop) {
    if (size <= 0) return PieceResult::End;
    size_t room = static_cast<size_t>(size) - 1;
    size_t n = 0;
    size_t stopAt = SIZE_MAX;
    bool gathered = false;
    while (n < room) {
        if (next_ == end_) {
            if (!gathered && n > 0) memcpy(line_, buffer_ + next_ - n, n);
            gathered = n > 0 || gathered;
            if (!fill()) break;
        }
        size_t take = end_ - next_ < room - n ? end_ - next_ : room - n;
        const char* chunkStop = nullptr;
        const char* feed = scanChunk(buffer_ + next_, take, &chunkStop);
        if (stopAt == SIZE_MAX && chunkStop != nullptr) {
            stopAt = n + static_cast<size_t>(chunkStop - (buffer_ + next_));
        }
        if (feed != nullptr) take = static_cast<size_t>(feed - (buffer_ + next_)) + 1;
        if (gathered) memcpy(line_ + n, buffer_ + next_, take);
        next_ += take;
        n += take;
        if (feed != nullptr) break;
    }
    if (failed_) return PieceResult::Error;
    // fgets with room for the terminator alone gives an empty line.
    if (n == 0 && room > 0) return PieceResult::End;
    *piece = gathered ? line_ : buffer_ + next_ - n;
    *length = n;
    *stop = *piece + (stopAt < n ? stopAt : n);
    delivered_ += n;
    last_ = n;
    return PieceResult::Piece;
}

inline PieceResult DescriptorPieces::drain() {
    next_ = end_;
    while (fill()) next_ = end_;
    return failed_ ? PieceResult::Error : PieceResult::End;
}

inline bool DescriptorPieces::fill() {
    if (ended_ || failed_) return false;
    for (;;) {
        ssize_t got = ops_.read(fd_, buffer_, size_);
        if (got > 0) {
            next_ = 0;
            end_ = static_cast<size_t>(got);
            return true;
        }
        if (got == 0) {
            ended_ = true;
            return false;
        }
        if (errno != EINTR) {
            failed_ = true;
            return false;
        }
    }
}

inline PieceResult MemoryPieces::read(int32_t size, char** piece, size_t* length, char** stop) {
    if (size <= 0) return PieceResult::End;
    size_t room = static_cast<size_t>(size) - 1;
    size_t take = size_ - next_ < room ? size_ - next_ : room;
    if (take == 0 && room > 0) return PieceResult::End;
    const char* chunkStop = nullptr;
    const char* feed = scanChunk(data_ + next_, take, &chunkStop);
    if (feed != nullptr) take = static_cast<size_t>(feed - (data_ + next_)) + 1;
    *piece = data_ + next_;
    *length = take;
    *stop = chunkStop != nullptr ? const_cast<char*>(chunkStop) : *piece + take;
    last_ = next_;
    next_ += take;
    return PieceResult::Piece;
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

// ---- The reader ---------------------------------------------------------------------

// Keys in the form a save writes them, taken straight from the bytes the
// source holds: "name[length]\n", length bytes of value and "\n". Read piece
// by piece, each is a key line, its value line read with the announced size,
// and the line feed left over, a blank piece; this takes them so only while
// every byte says the pieces would give exactly that. Anything else (a
// section line, a key the held bytes end within, a byte that the pieces
// would read another way) is left where it stands, for the pieces. Called
// only with a section current and no key pending. Whether the sink settled;
// *failed when a record failed in the sink.
template <typename Source, typename Sink>
bool readSavedKeys(Source& source, Sink& sink, bool* failed) {
    size_t heldLength = 0;
    char* begin = source.held(&heldLength);
    char* at = begin;
    const char* end = begin + heldLength;
    bool settled = false;
    for (;;) {
        // The key line, as one piece would take it.
        size_t left = static_cast<size_t>(end - at);
        const size_t room = static_cast<size_t>(kPieceSize) - 1;
        const char* open = nullptr;
        const char* feed = scanChunk(at, left < room ? left : room, &open);
        if (feed == nullptr || open == nullptr || open == at || *open != '[') break;
        size_t nameLength = static_cast<size_t>(open - at);
        if (!keyLineFitsAnyValue(nameLength)) break;
        // One to four plain digits, a length no longer than the longest
        // value, and the bracket that ends the line.
        const char* close = feed - 1;
        size_t digits = static_cast<size_t>(close - open) - 1;
        if (*close != ']' || digits - 1 >= 4) break;
        uint32_t length = 0;
        bool number = true;
        for (const char* digit = open + 1; digit < close; ++digit) {
            uint32_t d = static_cast<uint32_t>(static_cast<unsigned char>(*digit)) - '0';
            number = number && d <= 9;
            length = length * 10 + d;
        }
        if (!number || length > kLongestValue) break;
        // The value line: its length bytes and a line feed, held whole, with
        // no byte among them that would end or reclassify the piece.
        char* value = const_cast<char*>(feed) + 1;
        if (static_cast<size_t>(end - value) <= length || value[length] != '\n') break;
        if (length > 0 && isBlankByte(value[0])) break;
        if (!plainText(value, length)) break;
        char* next = value + length + 1;
        // A save writes the length without leading zeros, and the value
        // less its trailing blanks.
        bool saved = digits == decimalDigits(length) && (length == 0 || !isBlankByte(value[length - 1]));
        SavedForm form{saved ? at : nullptr, saved ? static_cast<size_t>(next - at) : 0};
        at[nameLength] = '\0';
        bool kept = sink.onKey(KeyRecord{at, nameLength, value, length, true, Place{}, Place{}, form});
        at[nameLength] = '[';
        if (!kept) {
            *failed = true;
            break;
        }
        at = next;
        if (sink.settled()) {
            settled = true;
            break;
        }
    }
    source.consume(static_cast<size_t>(at - begin));
    return settled;
}

// Reads the whole source into the sink. Every piece is classified on its own
// by the first rule that fits it; for a sink that wants no notes, the keys a
// save wrote are taken a record at a time (readSavedKeys), with the same
// records as a result. A read error fails the read: the rest of
// the file is not the end of it. Once the sink is settled the rest of the
// source is read unparsed, so that a read error fails it as well. pendingName
// holds kLineBufferSize bytes: the name of the key that waits for its value.
// STATUS_SUCCESS, STATUS_OUT_OF_MEMORY (a sink's record failed) or
// STATUS_FILE_OPEN_FAILED (a read failed).
template <typename Source, typename Sink>
int32_t readStore(Source& source, Sink& sink, char* pendingName) {
    constexpr bool kNotes = Sink::kWantsNotes;
    int32_t readSize = kPieceSize;
    bool haveSection = false;
    bool pending = false;
    size_t pendingLength = 0;
    Place pendingAt;
    Place here;  // where the present piece begins
    uint32_t nextLine = 1;
    uint64_t endOffset = 0;

    PieceResult result;
    char* piece;
    size_t size = 0;
    // The first "[" or byte 0: where a name ends, or a value's text.
    char* stop;
    bool valueSized = false;      // the present piece was read for a value line
    bool nextValueSized = false;
    auto note = [&](PieceFate fate, const char* name, size_t nameLength) {
        if constexpr (kNotes) sink.onPiece(PieceNote{fate, here, size, valueSized, name, nameLength});
    };
    auto lose = [&](KeyLoss loss, const char* name, size_t nameLength, Place key) {
        if constexpr (kNotes) sink.onKeyLost(KeyLossNote{loss, name, nameLength, key, here});
    };
    for (;;) {
        if constexpr (!kNotes) {
            if (haveSection && !pending) {
                bool failed = false;
                if (readSavedKeys(source, sink, &failed)) {
                    result = source.drain();
                    break;
                }
                if (failed) return STATUS_OUT_OF_MEMORY;
            }
        }
        if ((result = source.read(readSize, &piece, &size, &stop)) != PieceResult::Piece) break;
        valueSized = nextValueSized;
        nextValueSized = false;
        readSize = kPieceSize;
        if constexpr (kNotes) {
            // Pieces never span a line feed: a piece either begins a line or
            // goes on with the one the piece before it began.
            here.offset = source.offset();
            here.line = nextLine;
            endOffset = here.offset + size;
            if (size > 0 && piece[size - 1] == '\n') ++nextLine;
        }
        const char* end = piece + size;
        char* open = stop != end && *stop == '[' ? stop : nullptr;
        char* sectionEnd = open == piece ? findInPiece(piece, end, ']') : nullptr;
        if (sectionEnd != nullptr) {
            *sectionEnd = '\0';
            size_t nameLength = static_cast<size_t>(sectionEnd - piece) - 1;
            if (!sectionWritable(nameLength)) {
                haveSection = false;
                note(PieceFate::SectionTooLong, piece + 1, nameLength);
                continue;
            }
            note(PieceFate::Section, piece + 1, nameLength);
            bool saved = sectionEnd + 2 == end && sectionEnd[1] == '\n';
            SavedForm form{saved ? piece : nullptr, saved ? size : 0};
            bool kept = sink.onSection(SectionRecord{piece + 1, nameLength, here, form});
            *sectionEnd = ']';
            if (!kept) return STATUS_OUT_OF_MEMORY;
            haveSection = true;
        } else if (open != nullptr) {
            *open = '\0';
            size_t nameLength = static_cast<size_t>(open - piece);
            if (!haveSection) {
                // Ignored whole: a key that waits goes on waiting.
                note(PieceFate::KeyNoSection, piece, nameLength);
                continue;
            }
            int32_t length = -1;
            if (char* close = findInPiece(open + 1, end, ']'); close != nullptr) {
                *close = '\0';
                length = announcedLength(open + 1);
            }
            if (pending) lose(KeyLoss::NoValue, pendingName, pendingLength, pendingAt);
            if (length >= 0) {
                note(PieceFate::KeyPending, piece, nameLength);
                // No byte 0 comes before the "[" that was found.
                memcpy(pendingName, piece, nameLength);
                pendingName[nameLength] = '\0';
                pendingLength = nameLength;
                pendingAt = here;
                pending = true;
                readSize = length + 1;
                nextValueSized = true;
                continue;
            }
            pending = false;
            note(PieceFate::KeyEmpty, piece, nameLength);
            if (!keyLineFits(nameLength, 0)) {
                lose(KeyLoss::Unwritable, piece, nameLength, here);
            } else if (!sink.onKey(KeyRecord{piece, nameLength, "", 0, false, here, here, SavedForm{nullptr, 0}})) {
                return STATUS_OUT_OF_MEMORY;
            }
        } else if (size > 0 && isBlankByte(piece[0])) {
            // Blank lines, and the line feed left over by an exact-length value.
            note(PieceFate::Blank, nullptr, 0);
            continue;
        } else if (pending) {
            pending = false;
            note(PieceFate::Value, pendingName, pendingLength);
            size_t text = static_cast<size_t>(stop - piece);
            if (!haveSection) {
                lose(KeyLoss::NoSection, pendingName, pendingLength, pendingAt);
            } else if (!keyLineFitsAnyValue(pendingLength) && !keyLineFits(pendingLength, trimmedLength(piece, text))) {
                lose(KeyLoss::Unwritable, pendingName, pendingLength, pendingAt);
            } else if (!sink.onKey(KeyRecord{pendingName, pendingLength, piece, text, true, pendingAt, here, SavedForm{nullptr, 0}})) {
                return STATUS_OUT_OF_MEMORY;
            }
        } else {
            note(PieceFate::PassedOver, nullptr, 0);
        }
        if (sink.settled()) {
            result = source.drain();
            break;
        }
    }
    if (result == PieceResult::Error) return STATUS_FILE_OPEN_FAILED;
    if (pending) {
        if constexpr (kNotes) here = Place{endOffset, nextLine};
        lose(KeyLoss::NoValue, pendingName, pendingLength, pendingAt);
    }
    return STATUS_SUCCESS;
}

}  // namespace zarn

#endif
