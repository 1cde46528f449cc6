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
//
// The limits and the records are in store_limits.h, the scans in
// store_scan.h, the byte sources in store_sources.h and the lines a save
// writes in store_lines.h; this header includes them all.
#ifndef ZARN_PERSISTENT_STORE_GRAMMAR_H
#define ZARN_PERSISTENT_STORE_GRAMMAR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pal.h"
#include "persistent/store_limits.h"
#include "persistent/store_lines.h"
#include "persistent/store_scan.h"
#include "persistent/store_sources.h"

namespace zarn {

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
