// The persistent store's file and its in-memory tree: the loader that turns
// the sectioned text file into linked records, the save that writes them back
// in the same grammar, the release of a tree, and the few edits that the
// value operations make to it. Every call to the file system goes through
// the store's table of file operations (store_io.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "errno_restorer.h"
#include "pal.h"
#include "persistent/store_io.h"
#include "persistent/store_path.h"
#include "persistent/store_tree.h"
#include "unique_block.h"

namespace {

using zarn::PersistentKey;
using zarn::PersistentLink;
using zarn::PersistentSection;
using zarn::PersistentStore;
using zarn::StoreFileOps;

constexpr char kFixedStorePath[] = "/data/halvorin/HalvorinPersistentData";

// A value line is read whole into the line buffer, so no value can be longer
// than the buffer less its terminator; every other line is read in pieces.
constexpr uint32_t kLineBufferSize = 9216;
constexpr int32_t kLongestValue = static_cast<int32_t>(kLineBufferSize) - 1;
constexpr int32_t kPieceSize = 1024;
constexpr uint32_t kLengthBufferSize = 1024;

constexpr size_t kPathBufferSize = zarn::kStorePathBufferSize;

// What a save writes back so that the next load reads it as the same record.
// A section line "[name]" must come whole within one 1023-byte piece; a key
// line "name[length]" with its line feed too, or the value after it would be
// read in pieces. A key with an empty name would be written "[length]",
// which reads as a section.
constexpr size_t kLongestSectionName = kPieceSize - 3;
constexpr size_t kLongestKeyLine = kPieceSize - 2;

// Buffers for the load's reads and the save's writes.
constexpr size_t kReadBufferSize = 4096;
constexpr uint32_t kLookupReadSize = 64 * 1024;
constexpr size_t kWriteBufferSize = 4096;

// A temporary is "<store>.tmp.<pid>.<6 characters>": the writer's process id
// lets a later save recognise the leftovers of a writer that was killed.
constexpr char kTemporaryInfix[] = ".tmp.";

// ---- Lists and records ------------------------------------------------------

void makeEmptyList(PersistentLink* head) {
    head->next = head;
    head->prev = head;
}

void appendToList(PersistentLink* head, PersistentLink* item) {
    item->next = head;
    item->prev = head->prev;
    head->prev->next = item;
    head->prev = item;
}

void unlinkFromList(PersistentLink* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = nullptr;
    item->prev = nullptr;
}

// A copy of text in a block of exactly its length plus one; size gets that.
char* copyOf(const char* text, uint32_t* size) {
    size_t length = strlen(text);
    if (length >= UINT32_MAX) return nullptr;
    char* copy = static_cast<char*>(palRealMalloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length + 1);
    *size = static_cast<uint32_t>(length + 1);
    return copy;
}

void releaseKey(PersistentKey* key) {
    palRealFree(key->name);
    palRealFree(key->value);
    palRealFree(key);
}

// A key that belongs to no list yet, released unless it is handed over.
using KeyOwner = zarn::UniqueBlock<PersistentKey, releaseKey>;

// A key with its name and no value, in no list.
PersistentKey* newKey(const char* name) {
    zarn::UniqueBlock<PersistentKey> key(static_cast<uint32_t>(sizeof(PersistentKey)));
    if (key.get() == nullptr) return nullptr;
    palMemset(key.get(), 0, sizeof(PersistentKey));
    key.get()->name = copyOf(name, &key.get()->nameSize);
    if (key.get()->name == nullptr) return nullptr;
    return key.release();
}

PersistentSection* newSection(const char* name) {
    zarn::UniqueBlock<PersistentSection> section(static_cast<uint32_t>(sizeof(PersistentSection)));
    if (section.get() == nullptr) return nullptr;
    palMemset(section.get(), 0, sizeof(PersistentSection));
    section.get()->name = copyOf(name, &section.get()->nameSize);
    if (section.get()->name == nullptr) return nullptr;
    makeEmptyList(&section.get()->keys);
    return section.release();
}

// ---- Loading ----------------------------------------------------------------

// The first c or byte 0 in [s, end), or end: strchr and strlen for the
// short lines of a store, a word at a time and without a call for each. The
// lowest flagged byte of a word is exact (a false flag only ever follows a
// true one). Reads nothing outside [s, end).
const char* scanLine(const char* s, const char* end, char c) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const uint64_t pattern = kOnes * static_cast<unsigned char>(c);
    for (; end - s >= 8; s += 8) {
        uint64_t word;
        memcpy(&word, s, sizeof word);
        uint64_t matched = word ^ pattern;
        uint64_t flags = (((word - kOnes) & ~word) | ((matched - kOnes) & ~matched)) & kHighs;
        if (flags != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return s + __builtin_clzll(flags) / 8;
#else
            return s + __builtin_ctzll(flags) / 8;
#endif
        }
    }
    for (; s < end; ++s) {
        if (*s == c || *s == '\0') return s;
    }
    return end;
}

// strchr(s, c) for a piece that ends at end, as if a terminator stood there.
char* findInPiece(char* s, const char* end, char c) {
    char* at = const_cast<char*>(scanLine(s, end, c));
    return at != end && *at == c ? at : nullptr;
}

// In [p, p + size): the first line feed, or null; and in *stop the first
// "[" or byte 0 before it (before p + size when there is none), or null.
// One pass a word at a time, for the reader, which needs both of every piece.
const char* scanChunk(const char* p, size_t size, const char** stop) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    const char* s = p;
    const char* end = p + size;
    *stop = nullptr;
    for (; end - s >= 8; s += 8) {
        uint64_t word;
        memcpy(&word, s, sizeof word);
        uint64_t bracket = word ^ (kOnes * '[');
        uint64_t feed = word ^ (kOnes * '\n');
        uint64_t stops = (((word - kOnes) & ~word) | ((bracket - kOnes) & ~bracket)) & kHighs;
        uint64_t feeds = ((feed - kOnes) & ~feed) & kHighs;
        if ((stops | feeds) == 0) continue;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        int feedAt = feeds != 0 ? __builtin_clzll(feeds) / 8 : 8;
        int stopAt = stops != 0 ? __builtin_clzll(stops) / 8 : 8;
#else
        int feedAt = feeds != 0 ? __builtin_ctzll(feeds) / 8 : 8;
        int stopAt = stops != 0 ? __builtin_ctzll(stops) / 8 : 8;
#endif
        if (*stop == nullptr && stopAt < feedAt) *stop = s + stopAt;
        if (feeds != 0) return s + feedAt;
    }
    for (; s < end; ++s) {
        if (*stop == nullptr && (*s == '[' || *s == '\0')) *stop = s;
        if (*s == '\n') return s;
    }
    return nullptr;
}

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value length that a key line announces between its brackets, or -1
// when it announces none that can be used.
//
// The text is taken as far as the 1024-byte length buffer holds it, and read
// like atoi but without its undefined overflow. -1 means "no length" in the
// file; anything below it cannot be a length either, and is treated the same
// way: the key gets an empty value at once and the next line is classified on
// its own. A length above what the line buffer takes is bounded to it: the
// next read then takes the whole value line, as it does for any length longer
// than its line, so a value written with a length that is merely wrong is
// still read, and a value line of more than 9215 bytes keeps its first 9215.
int32_t announcedLength(const char* text) {
    // The length a save writes: a few plain digits, and nothing after them.
    int32_t digits = 0;
    int32_t number = 0;
    while (digits < 9 && text[digits] >= '0' && text[digits] <= '9') number = number * 10 + (text[digits++] - '0');
    if (digits > 0 && text[digits] == '\0') return number > kLongestValue ? kLongestValue : number;

    char lengthText[kLengthBufferSize];
    size_t n = strnlen(text, kLengthBufferSize - 1);
    memcpy(lengthText, text, n);
    lengthText[n] = '\0';
    long long parsed = strtoll(lengthText, nullptr, 10);
    if (parsed < 0) return -1;
    if (parsed > kLongestValue) return kLongestValue;
    return static_cast<int32_t>(parsed);
}

// A key with the empty value that a key line without a usable length gets.
bool giveEmptyValue(PersistentKey* key) {
    key->value = static_cast<char*>(palRealMalloc(1));
    if (key->value == nullptr) return false;
    key->value[0] = '\0';
    key->valueSize = 1;
    return true;
}

// The length of a value line's text, less its trailing blanks and line end;
// length is the text's, up to its first byte 0.
size_t valueLength(const char* piece, size_t length) {
    while (length > 0 && isBlankByte(piece[length - 1])) --length;
    return length;
}

// Gives the key the value line's text, less its trailing blanks and line end.
bool giveValue(PersistentKey* key, const char* piece, size_t textLength) {
    size_t length = valueLength(piece, textLength);
    // The block's size is kept as files of earlier versions of the store
    // were read: rounded down to 8, with 16 bytes to spare.
    uint32_t capacity = (static_cast<uint32_t>(length + 1) & ~7u) + 16;
    key->value = static_cast<char*>(palRealMalloc(capacity));
    if (key->value == nullptr) return false;
    palMemset(key->value, 0, capacity);
    memcpy(key->value, piece, length);
    key->valueSize = static_cast<uint32_t>(length + 1);
    return true;
}

uint32_t decimalDigits(uint32_t n) {
    uint32_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// The loader keeps only what the save can write back faithfully, so that the
// getters, the save and the next load all see the same records: a key or a
// section that the save would write as a line read back as something else
// is passed over, as any other line outside the grammar is. That happens
// only to names that a piece read for a long value line carried past what a
// line of their kind can hold, and to a key line with no name before its
// "[". The keys under a section passed over are passed over with it, as keys
// before the first section are, rather than moved into the section before.
bool sectionWritable(size_t nameLength) { return nameLength <= kLongestSectionName; }

// Whether a key line "name[length]" and its line feed fit in one piece.
bool keyLineFits(size_t nameLength, uint32_t valueLength) {
    return nameLength > 0 && nameLength + 2 + decimalDigits(valueLength) <= kLongestKeyLine;
}

bool keyWritable(const PersistentKey* key) { return keyLineFits(key->nameSize - 1, key->valueSize - 1); }

// Puts a key whose value has come into the current section, or releases it.
void placeKey(PersistentSection* current, KeyOwner key) {
    if (current != nullptr && keyWritable(key.get())) appendToList(&current->keys, &key.release()->link);
}

// Reads a descriptor piece by piece exactly as fgets reads a stream: at most
// size - 1 bytes, up to and including a line feed; bytes of 0 are kept, so
// that the C-string rules stop at them afterwards. A piece is handed out
// where it lies, in the read buffer, with its length and no terminator;
// only one that a refill would cut is gathered into the line buffer.
class LineReader {
public:
    enum class Result { Line, End, Error };

    // Reads through buffer, of size bytes; a piece that spans two reads is
    // gathered in line, of kLineBufferSize bytes. Both outlive the reader.
    LineReader(const StoreFileOps& ops, int fd, char* buffer, size_t size, char* line)
        : ops_(ops), fd_(fd), buffer_(buffer), size_(size), line_(line) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next piece in *piece, *length bytes long, and in *stop its first
    // "[" or byte 0, or its end when it has neither.
    Result read(int32_t size, char** piece, size_t* length, char** stop) {
        if (size <= 0) return Result::End;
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
        if (failed_) return Result::Error;
        // fgets with room for the terminator alone gives an empty line.
        if (n == 0 && room > 0) return Result::End;
        *piece = gathered ? line_ : buffer_ + next_ - n;
        *length = n;
        *stop = *piece + (stopAt < n ? stopAt : n);
        return Result::Line;
    }

    // Reads the rest of the file, unparsed: End, or Error when a read fails.
    Result drain() {
        next_ = end_;
        while (fill()) next_ = end_;
        return failed_ ? Result::Error : Result::End;
    }

private:
    bool fill() {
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

    const StoreFileOps& ops_;
    int fd_;
    char* buffer_;
    size_t size_;
    char* line_;
    size_t next_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

// What the loader does with the records it reads. Every line is classified
// by one loop (readRecords) whatever becomes of its records, so that a
// lookup straight from the file sees exactly the keys a loaded tree holds.
//
// TreeRecords builds the tree: sections and keys in file order.
class TreeRecords {
public:
    explicit TreeRecords(PersistentStore* root) : root_(root) {}

    bool settled() const { return false; }
    // A section line the save could not write back: its keys go with it.
    void passOverSection() { current_ = nullptr; }
    bool section(const char* name, size_t) {
        PersistentSection* section = newSection(name);
        if (section == nullptr) return false;
        appendToList(&root_->sections, &section->link);
        current_ = section;
        return true;
    }
    bool inSection() const { return current_ != nullptr; }
    // A key line with a usable length: the key waits for its value line. A
    // key that was still waiting is dropped.
    bool holdKey(const char* name, size_t) {
        KeyOwner key(newKey(name));
        if (key.get() == nullptr) return false;
        pending_ = std::move(key);
        return true;
    }
    // A key line without one: the key gets an empty value at once, and a
    // key that was still waiting is dropped.
    bool emptyKey(const char* name, size_t) {
        KeyOwner key(newKey(name));
        if (key.get() == nullptr) return false;
        pending_.reset();
        if (!giveEmptyValue(key.get())) return false;
        placeKey(current_, std::move(key));
        return true;
    }
    bool holdsKey() const { return pending_.get() != nullptr; }
    // length: the text's, up to its first byte 0.
    bool value(const char* piece, size_t length) {
        if (!giveValue(pending_.get(), piece, length)) return false;
        placeKey(current_, std::move(pending_));
        return true;
    }

private:
    PersistentStore* root_;
    PersistentSection* current_ = nullptr;
    KeyOwner pending_;
};

// LookupRecords keeps nothing but the getters' answer: the value of the
// first key, in file order, named exactly `key` in a section named exactly
// `section`, and failing that of the first key named `key` ignoring case in
// a section whose name begins with `section`. An exact match settles it.
// Names are compared only where the section could hold the answer.
class LookupRecords {
public:
    // name and value hold kLineBufferSize bytes each. Names are kept
    // terminated, for the comparison that ignores case.
    LookupRecords(const char* section, const char* key, char* name, char* value)
        : section_(section), key_(key), keyLength_(strlen(key)), name_(name), value_(value) {}

    bool settled() const { return found_ == Found::Exact; }
    void passOverSection() { inSection_ = false; }
    bool section(const char* name, size_t) {
        inSection_ = true;
        exactSection_ = palStrcmp(name, section_) == 0;
        looseSection_ = palStringsMatch(name, section_) != 0;
        return true;
    }
    bool inSection() const { return inSection_; }
    // The name is kept: a section line may still come before the value,
    // and the key then belongs to that section.
    bool holdKey(const char* name, size_t length) {
        nameLength_ = length;
        memcpy(name_, name, length);
        name_[length] = '\0';
        holding_ = true;
        return true;
    }
    bool emptyKey(const char* name, size_t length) {
        holding_ = false;
        nameLength_ = length;
        place(name, nullptr, 0);
        return true;
    }
    bool holdsKey() const { return holding_; }
    bool value(const char* piece, size_t size) {
        holding_ = false;
        place(name_, piece, size);
        return true;
    }

    bool found() const { return found_ != Found::None; }
    // strlen(value) + 1 of the answer.
    uint32_t valueSize() const { return valueSize_; }

private:
    enum class Found { None, Loose, Exact };

    // A key the tree would hold, in the section it would be in, with the
    // value line's piece (null for an empty value); names of another length
    // never match, in any case.
    void place(const char* name, const char* piece, size_t size) {
        bool couldBeExact = exactSection_ && found_ != Found::Exact;
        bool couldBeLoose = looseSection_ && found_ == Found::None;
        if (!inSection_ || (!couldBeExact && !couldBeLoose) || nameLength_ != keyLength_) return;
        bool exact = couldBeExact && memcmp(name, key_, keyLength_) == 0;
        if (!exact && !(couldBeLoose && palStricmp(name, key_) == 0)) return;
        size_t length = piece != nullptr ? valueLength(piece, size) : 0;
        if (!keyLineFits(nameLength_, static_cast<uint32_t>(length))) return;
        if (length > 0) memcpy(value_, piece, length);
        value_[length] = '\0';
        valueSize_ = static_cast<uint32_t>(length + 1);
        found_ = exact ? Found::Exact : Found::Loose;
    }

    const char* section_;
    const char* key_;
    size_t keyLength_;
    char* name_;
    char* value_;
    size_t nameLength_ = 0;
    uint32_t valueSize_ = 0;
    Found found_ = Found::None;
    bool inSection_ = false;
    bool exactSection_ = false;
    bool looseSection_ = false;
    bool holding_ = false;
};

// Reads the whole file into records. Every piece is classified on its own by
// the first rule that fits it. A read error fails the load: the rest of the
// file is not the end of it. Records that are settled early still have the
// rest of the file read, unparsed, so that a read error fails them as well.
template <typename Records>
int32_t readRecords(LineReader& reader, Records& records) {
    int32_t readSize = kPieceSize;
    LineReader::Result result;
    char* piece;
    size_t size;
    // The first "[" or byte 0: where a name ends, or a value's text.
    char* stop;
    while ((result = reader.read(readSize, &piece, &size, &stop)) == LineReader::Result::Line) {
        readSize = kPieceSize;
        const char* end = piece + size;
        char* open = stop != end && *stop == '[' ? stop : nullptr;
        char* sectionEnd = open == piece ? findInPiece(piece, end, ']') : nullptr;
        if (sectionEnd != nullptr) {
            *sectionEnd = '\0';
            if (!sectionWritable(static_cast<size_t>(sectionEnd - piece) - 1)) {
                records.passOverSection();
                continue;
            }
            if (!records.section(piece + 1, static_cast<size_t>(sectionEnd - piece) - 1)) return STATUS_OUT_OF_MEMORY;
        } else if (open != nullptr) {
            *open = '\0';
            if (!records.inSection()) continue;
            int32_t length = -1;
            if (char* close = findInPiece(open + 1, end, ']'); close != nullptr) {
                *close = '\0';
                length = announcedLength(open + 1);
            }
            // No byte 0 comes before the "[" that was found.
            size_t nameLength = static_cast<size_t>(open - piece);
            if (length >= 0) {
                if (!records.holdKey(piece, nameLength)) return STATUS_OUT_OF_MEMORY;
                readSize = length + 1;
                continue;
            }
            if (!records.emptyKey(piece, nameLength)) return STATUS_OUT_OF_MEMORY;
        } else if (size > 0 && isBlankByte(piece[0])) {
            // Blank lines, and the line feed left over by an exact-length value.
            continue;
        } else if (records.holdsKey()) {
            if (!records.value(piece, static_cast<size_t>(stop - piece))) return STATUS_OUT_OF_MEMORY;
        }
        if (records.settled()) {
            result = reader.drain();
            break;
        }
    }
    return result == LineReader::Result::End ? STATUS_SUCCESS : STATUS_FILE_OPEN_FAILED;
}

// ---- Saving -----------------------------------------------------------------

// Closes a descriptor through the store's table on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) zarn::storeFileOps().close(fd_);
    }
    int get() const { return fd_; }
    // Closes now: whether the close reported no error.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return zarn::storeFileOps().close(fd) == 0;
    }

private:
    int fd_;
};

// Removes the temporary file on every path that did not rename it into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const char* path) : path_(path) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (created_ && !renamed_) unlink(path_);
    }

    void created() { created_ = true; }
    void renamed() { renamed_ = true; }

private:
    const char* path_;
    bool created_ = false;
    bool renamed_ = false;
};

// Creates "<path>.tmp.<pid>.XXXXXX" next to the store with a name no other file has,
// with the bits a fresh fopen(path, "w") would give the store: 0666 less the
// umask. name receives the path made.
int createTemporary(const StoreFileOps& ops, const char* path, char* name, size_t nameSize) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^
                        (static_cast<uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
        char suffix[7];
        for (char& c : suffix) {
            c = kAlphabet[seed % (sizeof kAlphabet - 1)];
            seed /= (sizeof kAlphabet - 1);
        }
        suffix[6] = '\0';
        if (palSprintf(name, static_cast<uint32_t>(nameSize), "%s%s%ld.%s", path, kTemporaryInfix,
                       static_cast<long>(getpid()), suffix) < 0) {
            return -1;
        }
        int fd = ops.open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Removes the temporaries that writers killed before their rename left
// beside the store. A temporary of a live process, another thread's of this
// one included, is left alone: its writer still renames or removes it.
void removeStaleTemporaries(const char* directory, const char* path) {
    // A sweep that fails is no failure of the save.
    zarn::ErrnoRestorer keepErrno;
    const char* slash = strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    size_t baseLength = strlen(base);
    DIR* dir = opendir(directory);
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strncmp(name, base, baseLength) != 0) continue;
        const char* rest = name + baseLength;
        if (strncmp(rest, kTemporaryInfix, sizeof kTemporaryInfix - 1) != 0) continue;
        rest += sizeof kTemporaryInfix - 1;
        char* end = nullptr;
        long pid = strtol(rest, &end, 10);
        if (end == rest || *end != '.' || strlen(end + 1) != 6 || pid <= 0 || pid > INT_MAX) continue;
        if (pid == static_cast<long>(getpid())) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

// Gathers the file's text and hands it to the table's write a buffer at a
// time; a short write goes on from where it stopped.
class BufferedWriter {
public:
    BufferedWriter(const StoreFileOps& ops, int fd) : ops_(ops), fd_(fd) {}
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    bool put(const char* text) { return put(text, strlen(text)); }

    bool put(const char* text, size_t length) {
        while (length > 0) {
            if (used_ == sizeof buffer_ && !flush()) return false;
            size_t take = sizeof buffer_ - used_ < length ? sizeof buffer_ - used_ : length;
            memcpy(buffer_ + used_, text, take);
            used_ += take;
            text += take;
            length -= take;
        }
        return true;
    }

    // What is gathered, then data as it is, in as few writes as the table
    // takes: for text that is already whole in memory.
    bool putWhole(const char* data, size_t length) { return flush() && writeAll(data, length); }

    bool flush() {
        if (!writeAll(buffer_, used_)) return false;
        used_ = 0;
        return true;
    }

private:
    bool writeAll(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            ssize_t wrote = ops_.write(fd_, data + done, size - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            done += static_cast<size_t>(wrote);
        }
        return true;
    }

public:

private:
    const StoreFileOps& ops_;
    int fd_;
    char buffer_[kWriteBufferSize];
    size_t used_ = 0;
};

// "[length]\n" for a value of that length, as "[%d]\n" writes it.
size_t formatLengthLine(uint32_t length, char* text) {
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

// One key's two lines in the grammar the loader reads, to a BufferedWriter
// or a StoreText.
template <typename Out>
bool putKey(Out& out, const char* name, size_t nameLength, const char* value, size_t valueLength) {
    char length[16];
    size_t lengthSize = formatLengthLine(static_cast<uint32_t>(valueLength), length);
    return out.put(name, nameLength) && out.put(length, lengthSize) && out.put(value, valueLength) &&
           out.put("\n", 1);
}

template <typename Out>
bool putSection(Out& out, const char* name, size_t nameLength) {
    return out.put("[", 1) && out.put(name, nameLength) && out.put("]\n", 2);
}

bool writeTree(BufferedWriter& out, PersistentStore* root) {
    PersistentLink* sections = &root->sections;
    for (PersistentLink* s = sections->next; s != sections; s = s->next) {
        PersistentSection* section = zarn::sectionOf(s);
        if (!putSection(out, section->name, section->nameSize - 1)) return false;
        for (PersistentLink* k = section->keys.next; k != &section->keys; k = k->next) {
            PersistentKey* key = zarn::keyOf(k);
            if (!putKey(out, key->name, key->nameSize - 1, key->value, palStrlen(key->value))) return false;
        }
    }
    return true;
}

// The text of a whole store, gathered in memory before it is written.
class StoreText {
public:
    explicit StoreText(uint64_t capacity) { grow(capacity); }
    StoreText(const StoreText&) = delete;
    StoreText& operator=(const StoreText&) = delete;

    bool ok() const { return block_.get() != nullptr; }
    const char* data() const { return block_.get(); }
    size_t size() const { return size_; }

    bool put(const char* data, size_t length) {
        char* at = extend(length);
        if (at == nullptr) return false;
        memcpy(at, data, length);
        return true;
    }

    // Room for length more bytes at the end, now counted in the text; null
    // when it cannot be had.
    char* extend(size_t length) {
        if (length > capacity_ - size_ && !grow(uint64_t{size_} + length)) return nullptr;
        char* at = block_.get() + size_;
        size_ += length;
        return at;
    }

private:
    // Doubles, or takes what is needed; false, with the text as it was,
    // when that cannot be had.
    bool grow(uint64_t needed) {
        uint64_t capacity = needed > 2 * uint64_t{capacity_} ? needed : 2 * uint64_t{capacity_};
        if (capacity > UINT32_MAX / 2) capacity = needed;
        if (capacity > UINT32_MAX / 2) return false;
        zarn::UniqueBlock<char> larger(static_cast<uint32_t>(capacity));
        if (larger.get() == nullptr) return false;
        if (size_ > 0) memcpy(larger.get(), block_.get(), size_);
        block_ = std::move(larger);
        capacity_ = static_cast<size_t>(capacity);
        return true;
    }

    zarn::UniqueBlock<char> block_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// The same into memory, with one check for room: the setters' path.
bool putKey(StoreText& out, const char* name, size_t nameLength, const char* value, size_t valueLength) {
    char length[16];
    size_t lengthSize = formatLengthLine(static_cast<uint32_t>(valueLength), length);
    char* at = out.extend(nameLength + lengthSize + valueLength + 1);
    if (at == nullptr) return false;
    memcpy(at, name, nameLength);
    memcpy(at + nameLength, length, lengthSize);
    memcpy(at + nameLength + lengthSize, value, valueLength);
    at[nameLength + lengthSize + valueLength] = '\n';
    return true;
}

// EmitRecords writes what a save of the loaded tree would write, with the
// one change of a setter or the removal made on the way, so that neither
// needs a tree: the first key named exactly `key` in a section named exactly
// `section` gets the new value, or is left out by the removal. A setter that
// finds no such key adds it at the end of the first section of that name, or
// in a new section at the end of the store.
class EmitRecords {
public:
    // value is null for the removal. name holds kLineBufferSize bytes.
    EmitRecords(StoreText& text, const char* section, const char* key, const char* value, char* name)
        : text_(text),
          section_(section),
          key_(key),
          keyLength_(strlen(key)),
          value_(value),
          valueLength_(value != nullptr ? strlen(value) : 0),
          name_(name) {}

    bool settled() const { return false; }
    void passOverSection() {
        leaveSection();
        inSection_ = false;
    }
    bool section(const char* name, size_t length) {
        leaveSection();
        inSection_ = true;
        exactSection_ = palStrcmp(name, section_) == 0;
        if (exactSection_ && !sawExactSection_) {
            sawExactSection_ = true;
            inFirstExactSection_ = true;
        }
        return putSection(text_, name, length);
    }
    bool inSection() const { return inSection_; }
    bool holdKey(const char* name, size_t length) {
        memcpy(name_, name, length);
        nameLength_ = length;
        holding_ = true;
        return true;
    }
    bool emptyKey(const char* name, size_t length) {
        holding_ = false;
        return place(name, length, "", 0);
    }
    bool holdsKey() const { return holding_; }
    bool value(const char* piece, size_t size) {
        holding_ = false;
        return place(name_, nameLength_, piece, valueLength(piece, size));
    }

    // After the last record: the key a setter did not find.
    bool finish() {
        leaveSection();
        if (value_ == nullptr || changed_) return true;
        if (!sawExactSection_) {
            return putSection(text_, section_, strlen(section_)) && putKey(text_, key_, keyLength_, value_, valueLength_);
        }
        insertAt_ = firstExactEnd_;
        insertFrom_ = text_.size();
        return putKey(text_, key_, keyLength_, value_, valueLength_);
    }

    // The text in file order: a key added to a section goes before what
    // followed that section.
    bool write(BufferedWriter& out) const {
        if (insertFrom_ == 0) return out.putWhole(text_.data(), text_.size());
        return out.putWhole(text_.data(), insertAt_) &&
               out.putWhole(text_.data() + insertFrom_, text_.size() - insertFrom_) &&
               out.putWhole(text_.data() + insertAt_, insertFrom_ - insertAt_);
    }

private:
    // A key the loaded tree would hold, as the save writes it.
    bool place(const char* name, size_t nameLength, const char* text, size_t length) {
        if (!inSection_ || !keyLineFits(nameLength, static_cast<uint32_t>(length))) return true;
        if (!changed_ && exactSection_ && nameLength == keyLength_ && memcmp(name, key_, nameLength) == 0) {
            changed_ = true;
            if (value_ == nullptr) return true;
            text = value_;
            length = valueLength_;
        }
        return putKey(text_, name, nameLength, text, length);
    }

    void leaveSection() {
        if (!inFirstExactSection_) return;
        firstExactEnd_ = text_.size();
        inFirstExactSection_ = false;
    }

    StoreText& text_;
    const char* section_;
    const char* key_;
    size_t keyLength_;
    const char* value_;
    size_t valueLength_;
    char* name_;
    size_t nameLength_ = 0;
    bool inSection_ = false;
    bool exactSection_ = false;
    bool sawExactSection_ = false;
    bool inFirstExactSection_ = false;
    bool holding_ = false;
    bool changed_ = false;
    size_t firstExactEnd_ = 0;
    size_t insertAt_ = 0;
    size_t insertFrom_ = 0;
};

// Replaces the store file atomically with what write puts out.
template <typename Write>
int32_t replaceStoreFile(Write&& write) {
    const StoreFileOps& ops = zarn::storeFileOps();
    zarn::StoreTarget target;
    const char* path = target.path();
    char directory[kPathBufferSize];
    char temporaryPath[kPathBufferSize];
    if (!zarn::directoryOfStore(path, directory, sizeof directory)) return STATUS_FILE_OPEN_FAILED;

    struct stat existing{};
    bool replacing = stat(path, &existing) == 0 && S_ISREG(existing.st_mode);
    removeStaleTemporaries(directory, path);
    TemporaryFile temporary(temporaryPath);
    Descriptor fd(createTemporary(ops, path, temporaryPath, sizeof temporaryPath));
    if (fd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    temporary.created();
    if (replacing) {
        // The store keeps its owner where this process may keep it, and its
        // permission bits always.
        if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
            if (fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
                // Not allowed to this process: the new file is its own.
            }
        }
        if (fchmod(fd.get(), existing.st_mode & 07777) != 0) return STATUS_FILE_OPEN_FAILED;
    }

    {
        BufferedWriter out(ops, fd.get());
        if (!write(out) || !out.flush()) return STATUS_FILE_OPEN_FAILED;
    }
    if (ops.fsync(fd.get()) != 0) return STATUS_FILE_OPEN_FAILED;
    // Some file systems report a failed write-back only at the close.
    if (!fd.close()) return STATUS_FILE_OPEN_FAILED;

    // Opened before the rename, so that a directory that cannot be synced
    // fails the save while the old file is still in place.
    Descriptor directoryFd(ops.openDirectory(directory));
    if (directoryFd.get() < 0) return STATUS_FILE_OPEN_FAILED;
    if (ops.rename(temporaryPath, path) != 0) return STATUS_FILE_OPEN_FAILED;
    temporary.renamed();
    if (ops.syncDirectory(directoryFd.get()) != 0) {
        // The new file is what every reader sees; a power cut may still bring
        // back the old one, whole.
    }
    return STATUS_SUCCESS;
}

// Opens the store for the load, creating it empty when it is missing. Never
// blocks (a FIFO), never creates through a symbolic link, never cuts an
// existing file: O_CREAT comes only with O_EXCL.
int openStore(const StoreFileOps& ops, const char* path) {
    constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ops.open(path, kRead, 0);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ops.open(path, kRead | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Created by a reader beside this one in the meantime; or a link that
    // leads nowhere, which stays refused.
    return ops.open(path, kRead, 0);
}

}  // namespace

namespace zarn {

int32_t loadPersistentData(PersistentStore* root) {
    const StoreFileOps& ops = storeFileOps();
    // The store file comes into being here, at the first operation of any
    // kind; its directory is never created. Only a regular file is read: a
    // device or a FIFO would never end, a directory is no store.
    StoreTarget target;
    Descriptor file(openStore(ops, target.path()));
    if (file.get() < 0) return STATUS_FILE_OPEN_FAILED;
    struct stat st{};
    if (ops.fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_FILE_OPEN_FAILED;
    UniqueBlock<char> line(kLineBufferSize);
    if (line.get() == nullptr) return STATUS_OUT_OF_MEMORY;

    PersistentLink asFilled = root->sections;
    makeEmptyList(&root->sections);
    int32_t status;
    {
        char readBuffer[kReadBufferSize];
        LineReader reader(ops, file.get(), readBuffer, sizeof readBuffer, line.get());
        TreeRecords records(root);
        status = readRecords(reader, records);
    }
    file.close();
    line.reset();
    if (status != STATUS_SUCCESS) {
        freePersistentData(root);
        root->sections = asFilled;
    }
    return status;
}

int32_t findPersistentValue(const char* section, const char* key, PersistentValue* result) {
    const StoreFileOps& ops = storeFileOps();
    StoreTarget target;
    Descriptor file(openStore(ops, target.path()));
    if (file.get() < 0) return STATUS_FILE_OPEN_FAILED;
    struct stat st{};
    if (ops.fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_FILE_OPEN_FAILED;
    // One block: the line, the held key's name, the answer and the reads,
    // in large steps so that a big store is read in few calls.
    UniqueBlock<char> block(3 * kLineBufferSize + kLookupReadSize);
    if (block.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    char* line = block.get();
    char* name = line + kLineBufferSize;
    char* value = name + kLineBufferSize;
    LookupRecords records(section, key, name, value);
    LineReader reader(ops, file.get(), value + kLineBufferSize, kLookupReadSize, line);
    int32_t status = readRecords(reader, records);
    file.close();
    if (status != STATUS_SUCCESS) return status;
    result->block = std::move(block);
    result->value = records.found() ? value : nullptr;
    result->valueSize = records.valueSize();
    return STATUS_SUCCESS;
}

int32_t rewritePersistentValue(const char* section, const char* key, const char* value) {
    const StoreFileOps& ops = storeFileOps();
    StoreTarget target;
    Descriptor file(openStore(ops, target.path()));
    if (file.get() < 0) return STATUS_FILE_OPEN_FAILED;
    struct stat st{};
    if (ops.fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_FILE_OPEN_FAILED;
    UniqueBlock<char> block(2 * kLineBufferSize + kLookupReadSize);
    if (block.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    // Room for the file as it is and a record more: what a save of a store
    // this library wrote comes to.
    StoreText text(static_cast<uint64_t>(st.st_size) + 2 * kLineBufferSize);
    if (!text.ok()) return STATUS_OUT_OF_MEMORY;
    char* line = block.get();
    char* name = line + kLineBufferSize;
    EmitRecords records(text, section, key, value, name);
    int32_t status;
    {
        LineReader reader(ops, file.get(), name + kLineBufferSize, kLookupReadSize, line);
        status = readRecords(reader, records);
    }
    file.close();
    block.reset();
    if (status != STATUS_SUCCESS) return status;
    if (!records.finish()) return STATUS_OUT_OF_MEMORY;
    return replaceStoreFile([&records](BufferedWriter& out) { return records.write(out); });
}

// The tree goes to a temporary file beside the store, which is renamed over
// it only when every byte is known to be on disk: a reader, or the next load
// after a power cut, sees the old file or the new one, never a part of one.
// Once the rename has happened every reader sees the new file, so a
// directory sync that fails after it no longer fails the save: at worst a
// power cut brings back the old file whole.
int32_t savePersistentData(PersistentStore* root) {
    // A tree that was never loaded would wipe the store.
    if (root->sections.next == nullptr || root->sections.prev == nullptr) {
        return STATUS_FILE_OPEN_FAILED;
    }
    return replaceStoreFile([root](BufferedWriter& out) { return writeTree(out, root); });
}

int32_t freePersistentData(PersistentStore* root) {
    PersistentLink* sections = &root->sections;
    if (sections->next == nullptr || sections->prev == nullptr) return STATUS_SUCCESS;
    while (sections->next != sections) {
        PersistentSection* section = sectionOf(sections->next);
        while (section->keys.next != &section->keys) {
            PersistentKey* key = keyOf(section->keys.next);
            unlinkFromList(&key->link);
            releaseKey(key);
        }
        unlinkFromList(&section->link);
        palRealFree(section->name);
        palRealFree(section);
    }
    return STATUS_SUCCESS;
}

PersistentSection* appendPersistentSection(PersistentStore* root, const char* name) {
    PersistentSection* section = newSection(name);
    if (section != nullptr) appendToList(&root->sections, &section->link);
    return section;
}

PersistentKey* appendPersistentKey(PersistentSection* section, const char* name, const char* value) {
    KeyOwner key(newKey(name));
    if (key.get() == nullptr) return nullptr;
    key.get()->value = copyOf(value, &key.get()->valueSize);
    if (key.get()->value == nullptr) return nullptr;
    appendToList(&section->keys, &key.get()->link);
    return key.release();
}

int32_t replacePersistentValue(PersistentKey* key, const char* value) {
    uint32_t size = 0;
    char* copy = copyOf(value, &size);
    if (copy == nullptr) return STATUS_OUT_OF_MEMORY;
    palRealFree(key->value);
    key->value = copy;
    key->valueSize = size;
    return STATUS_SUCCESS;
}

void removePersistentKey(PersistentKey* key) {
    unlinkFromList(&key->link);
    releaseKey(key);
}

const char* persistentStorePath() {
    const char* redirected = hooks::persistentStorePathOverride();
    return redirected != nullptr ? redirected : kFixedStorePath;
}

}  // namespace zarn
