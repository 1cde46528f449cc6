// check as a sink of the store's reader (store_check.h).
#include "store_check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "persistent/store_grammar.h"

namespace zarn::storetool {

namespace {

// ---- The store's reader, heard in full ----------------------------------------

struct ReadSection {
    std::string name;
    Place at;
};

// Name and value are copied by pointer and length into owned strings, so Comparison does not
// depend on the reader's buffers.
struct ReadKey {
    std::string name;
    std::string value;
    Place keyAt;
    Place valueAt;
    bool fromValueLine;
    // Comparison uses this index without a check, so a key must be reported after at least one
    // section.
    int section;  // index into the sections
};

struct ReadPiece {
    PieceFate fate;
    Place at;
    // True for a piece read as a value line; name then holds the key that was waiting for it, not
    // text from the piece itself.
    bool valueSized;
    std::string name;
};

struct ReadLoss {
    KeyLoss loss;
    std::string name;
    Place keyAt;
    // An offset at or past the end of the file means the input ran out before the value line;
    // whyKeyLost tests for this.
    Place causeAt;
};

class CheckSink {
public:
    static constexpr bool kWantsNotes = true;

    // Never settled: the comparison needs the records of the whole file, not just those up to a
    // first match.
    bool settled() const { return false; }
    bool onSection(const SectionRecord& s) {
        sections.push_back({std::string(s.name, s.nameLength), s.at});
        return true;
    }
    bool onKey(const KeyRecord& k) {
        // The key is filed under the section reported last, so the order of calls carries the
        // link: with three sections stored, the index is 2.
        keys.push_back({std::string(k.name, k.nameLength), std::string(k.value, k.valueLength()), k.keyAt, k.valueAt,
                        k.fromValueLine, static_cast<int>(sections.size()) - 1});
        return true;
    }
    void onPiece(const PieceNote& p) {
        // A piece may come without a name; building a string from a null pointer must be avoided.
        std::string name = p.name != nullptr ? std::string(p.name, p.nameLength) : "";
        // A piece read for a value line belongs to the key that announced it.
        pieces.push_back({p.fate, p.at, p.valueSized, p.valueSized ? announced_ : name});
        // Set only after the piece is stored, so a piece that was read as a value and itself
        // announces a key is still recorded under the earlier key.
        if (p.fate == PieceFate::KeyPending) announced_ = name;
    }
    void onKeyLost(const KeyLossNote& l) {
        losses.push_back({l.loss, std::string(l.name, l.nameLength), l.key, l.cause});
    }

    std::vector<ReadSection> sections;
    std::vector<ReadKey> keys;
    std::vector<ReadPiece> pieces;
    std::vector<ReadLoss> losses;

private:
    std::string announced_;
};

// ---- The file as a person reads it ----------------------------------------------

enum class LineKind { Section, Key, Value, Blank, Text };

// One line cut at line feeds alone, whatever its length, while the load reads in pieces of limited
// size. The differences between the two readings come from setting these against the sink's
// records.
struct RawLine {
    LineKind kind;
    uint32_t line;
    // The start of the line in the file; this is what pairs a raw line with a record of the load.
    uint64_t offset;
    std::string content;  // without the line feed and a carriage return before it
    bool carriageReturn;
    std::string name;       // a section's or a key's
    bool hasLength = false;  // a key line with "]" after its "["
    // Kept as text, not as a number, so that "007" can be told from "7".
    std::string lengthText;
    std::string rest;       // after the "]" of a section or key line
    // Counts in the list of raw lines, not in the sink's sections; -1 when no section line stands
    // above.
    int section = -1;       // a key's: index of the section line above it
    int valueLine = -1;     // a key's: index of its value line
};

// Empty text counts as blank too.
bool allBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Sorts each line by its brackets, with one line of memory for a pending value. For
// "[a]\nk[1]\nv\n" it gives a section at offset 0, a key at offset 4 with lengthText "1", section
// 0 and valueLine 2, and a value at offset 9.
std::vector<RawLine> readAsWritten(std::string_view file) {
    std::vector<RawLine> lines;
    int lastSection = -1;
    int awaiting = -1;  // a key line whose value line comes next
    // The loop ends when the offset reaches the size, so a final line feed adds no empty line
    // after it and an empty file gives no lines.
    for (size_t at = 0, number = 1; at < file.size(); ++number) {
        size_t feed = file.find('\n', at);
        size_t end = feed == std::string_view::npos ? file.size() : feed;
        RawLine r{};
        r.line = static_cast<uint32_t>(number);
        r.offset = at;
        r.content = std::string(file.substr(at, end - at));
        // Just one carriage return is taken off; a second one before it stays in the content.
        r.carriageReturn = !r.content.empty() && r.content.back() == '\r';
        if (r.carriageReturn) r.content.pop_back();
        at = feed == std::string_view::npos ? file.size() : feed + 1;
        const std::string& c = r.content;
        size_t open = c.find('[');
        int index = static_cast<int>(lines.size());
        // This test comes first, so a section line is never taken as the value of a waiting key. A
        // line such as "[abc" without "]" falls through to the key case with an empty name.
        if (!c.empty() && c[0] == '[' && c.find(']') != std::string::npos) {
            size_t close = c.find(']');
            r.kind = LineKind::Section;
            r.name = c.substr(1, close - 1);
            r.rest = c.substr(close + 1);
            lastSection = index;
            // A key still waiting here keeps valueLine at -1.
            awaiting = -1;
        } else if (open != std::string::npos) {
            r.kind = LineKind::Key;
            r.name = c.substr(0, open);
            // The search starts after the "[", so a "]" inside the name does no harm: "a]b[3]"
            // gives the name "a]b" and the length "3".
            size_t close = c.find(']', open + 1);
            r.hasLength = close != std::string::npos;
            if (r.hasLength) {
                r.lengthText = c.substr(open + 1, close - open - 1);
                r.rest = c.substr(close + 1);
            }
            r.section = lastSection;
            // A key line without "]" waits for nothing, so the next line without a "[" is judged
            // as blank or text.
            awaiting = r.hasLength ? index : -1;
        } else if (awaiting >= 0) {
            r.kind = LineKind::Value;
            // Tested before blankness, so an empty line right below a key line is its empty value
            // and not a blank line to be dropped.
            lines[awaiting].valueLine = index;
            awaiting = -1;
        } else {
            r.kind = allBlank(c) ? LineKind::Blank : LineKind::Text;
        }
        lines.push_back(std::move(r));
    }
    return lines;
}

// ---- The two readings compared ----------------------------------------------------

class Comparison {
public:
    // Indexes the load's records by file offset. The view, the reference and the piece pointers
    // all point into the caller's data, so file and sink must outlive this object and the sink
    // must not change.
    Comparison(std::string_view file, const CheckSink& read) : file_(file), read_(read) {
        for (size_t i = 0; i < read.sections.size(); ++i) sectionAt_[read.sections[i].at.offset] = static_cast<int>(i);
        for (size_t i = 0; i < read.keys.size(); ++i) keyAt_[read.keys[i].keyAt.offset] = static_cast<int>(i);
        for (const ReadKey& k : read.keys) {
            if (k.fromValueLine) valueAt_.insert(k.valueAt.offset);
        }
        for (const ReadPiece& p : read.pieces) pieceAt_.emplace(p.at.offset, &p);
    }

    // The order of passes matters: comparing lines fills fates_, which madeRecords reads, and
    // finalLineFeed needs every data finding already noted. The report is moved out at the end, so
    // an object serves one run.
    CheckReport run() {
        lines_ = readAsWritten(file_);
        for (size_t i = 0; i < lines_.size(); ++i) compareLine(static_cast<int>(i));
        // For each loaded key, the raw key line that starts at the same offset; what stays at -1
        // has no such line and is reported as made.
        std::vector<int> rawKeyOf(read_.keys.size(), -1);
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].kind != LineKind::Key) continue;
            auto k = keyAt_.find(lines_[i].offset);
            if (k != keyAt_.end()) rawKeyOf[k->second] = static_cast<int>(i);
        }
        madeRecords(rawKeyOf);
        duplicates();
        finalLineFeed();
        // The passes append out of line order, and a changed value is filed at its own line. The
        // stable sort keeps findings of one line in the order they were added.
        std::stable_sort(report_.findings.begin(), report_.findings.end(),
                         [](const Finding& a, const Finding& b) { return a.line < b.line; });
        return std::move(report_);
    }

private:
    void add(const RawLine& at, const char* kind, Severity severity, std::string section, std::string key,
             std::string text) {
        add(at.line, at.offset, kind, severity, std::move(section), std::move(key), std::move(text));
    }
    void add(uint32_t line, uint64_t offset, const char* kind, Severity severity, std::string section,
             std::string key, std::string text) {
        // Remembered so that finalLineFeed can stay silent on a line that already loses data.
        if (severity == Severity::Data) dataLines_.insert(line);
        report_.findings.push_back({line, offset, kind, severity, std::move(section), std::move(key), std::move(text)});
    }

    // Matches only a piece that starts exactly at the offset. The pointer goes into the sink's
    // pieces.
    const ReadPiece* pieceAt(uint64_t offset) const {
        auto p = pieceAt_.find(offset);
        return p == pieceAt_.end() ? nullptr : p->second;
    }
    // The key a piece read for a value belonged to, as words.
    std::string readAsValueOf(const ReadPiece& p) const {
        return "the load reads the start of the line as the value line of key " + quoted(p.name);
    }

    // Text after a line's "]", which the save does not write back.
    void afterBracket(const RawLine& r, const std::string& section, const std::string& key) {
        if (r.rest.empty()) return;
        // "k[3]" followed by two spaces is a matter of format, while "k[3]x" loses the "x" and is
        // reported as data.
        if (allBlank(r.rest)) {
            add(r, "trailing-blanks", Severity::Format, section, key,
                "the rewrite drops the blanks after \"]\": " + quoted(r.rest));
        } else {
            add(r, "text-dropped", Severity::Data, section, key, "the rewrite drops the text after \"]\": " + quoted(r.rest));
        }
    }

    void carriageReturn(const RawLine& r, const std::string& section, const std::string& key) {
        if (r.carriageReturn) {
            add(r, "carriage-return", Severity::Format, section, key, "the rewrite ends the line with a line feed alone");
        }
    }

    void compareLine(int index) {
        const RawLine& r = lines_[index];
        switch (r.kind) {
            case LineKind::Section: return compareSection(r);
            case LineKind::Key: return compareKey(r);
            // compareKey looks at the value through valueLine; when the key is lost, its one
            // finding stands for both lines.
            case LineKind::Value: return;  // with its key
            case LineKind::Blank:
                if (valueAt_.count(r.offset) != 0) return;  // the value of a key that waited for one
                add(r, "blank-line", Severity::Format, "", "", "the rewrite leaves the blank line out");
                return;
            case LineKind::Text:
                // The load may give a key a line that the raw reading assigned to none; the
                // finding for that key covers it, and calling the text dropped would be wrong.
                if (valueAt_.count(r.offset) != 0) return;
                add(r, "text-dropped", Severity::Data, "", "",
                    quoted(r.content) + " is no section, key or value line: the load passes over it");
                return;
        }
    }

    // A section is matched by where it starts. If it is lost, the reader's own notes are asked for
    // the reason first, and the line length only when they give none.
    void compareSection(const RawLine& r) {
        auto found = sectionAt_.find(r.offset);
        if (found != sectionAt_.end()) {
            afterBracket(r, r.name, "");
            carriageReturn(r, r.name, "");
            return;
        }
        std::string why;
        const ReadPiece* p = pieceAt(r.offset);
        if (p != nullptr && p->fate == PieceFate::SectionTooLong) {
            why = "its name of " + std::to_string(r.name.size()) + " bytes is longer than a section line carries (" +
                  std::to_string(kLongestSectionName) + "): the load passes over it and its keys";
        } else if (p != nullptr && p->valueSized) {
            // The line began inside a piece meant for a value, so its "[" was not seen at the
            // start of a piece.
            why = readAsValueOf(*p) + ", and the rest of it on its own";
        } else if (r.content.size() + 1 > static_cast<size_t>(kPieceSize) - 1) {
            why = "the line is longer than the " + std::to_string(kPieceSize - 1) +
                  " bytes the load reads at a time, and its first part holds no \"]\"";
        } else {
            why = "the load does not read it as a section line";
        }
        add(r, "section-dropped", Severity::Data, r.name, "", "section " + quoted(r.name) + " is lost: " + why);
    }

    std::string sectionName(int rawSection) const {
        return rawSection >= 0 ? lines_[rawSection].name : std::string();
    }

    // Looks for the loaded key at the same offset, then compares section, name and value in turn.
    // One key can get several data findings, but its format findings come only if all three agree.
    void compareKey(const RawLine& r) {
        const std::string section = sectionName(r.section);
        // A key without a value line counts as having an empty value, so a load that gives it an
        // empty one has not changed it.
        std::string rawValue = r.valueLine >= 0 ? lines_[r.valueLine].content : std::string();
        auto found = keyAt_.find(r.offset);
        if (found == keyAt_.end()) {
            add(r, "key-dropped", Severity::Data, section, r.name,
                "key " + quoted(r.name) + " is lost: " + whyKeyLost(r));
            return;
        }
        const ReadKey& k = read_.keys[found->second];
        const std::string& loadedSection = read_.sections[k.section].name;
        // Compares section records, not names, so a key that slips from one section "a" into
        // another section "a" has still moved. A key with no section line above, or one whose
        // section line was not loaded, has moved as well.
        bool moved = r.section < 0 || sectionAt_.count(lines_[r.section].offset) == 0 ||
                     sectionAt_.at(lines_[r.section].offset) != k.section;
        bool changed = false;
        if (moved) {
            changed = true;
            add(r, "key-moved", Severity::Data, loadedSection, k.name,
                "key " + quoted(k.name) + " moves from section " +
                    (r.section >= 0 ? quoted(section) : std::string("(none)")) + " to section " +
                    quoted(loadedSection) + " (line " + std::to_string(read_.sections[k.section].at.line) + ")");
        }
        if (k.name != r.name) {
            changed = true;
            add(r, "name-cut", Severity::Data, loadedSection, k.name,
                "key " + quoted(r.name) + " comes back named " + quoted(k.name));
        }
        if (k.value != rawValue) {
            changed = true;
            // The finding goes to the line the loaded value came from, or to the key line when it
            // came from no value line.
            uint32_t line = k.fromValueLine ? k.valueAt.line : r.line;
            add(line, k.fromValueLine ? k.valueAt.offset : r.offset, "value-changed", Severity::Data, loadedSection,
                k.name,
                "the value of key " + quoted(k.name) + " (line " + std::to_string(r.line) + ") " +
                    (r.valueLine >= 0 ? "on its line is " + quoted(rawValue) : std::string("has no line of its own")) +
                    "; the load gives it " + quoted(k.value));
        }
        // Stored under the loaded key's index; madeRecords turns it into the key's entry in the
        // report.
        fates_[found->second] = changed ? "changed" : "kept";
        // The remaining checks concern only how an intact key is written, so they are skipped once
        // data has changed.
        if (changed) return;
        afterBracket(r, section, r.name);
        carriageReturn(r, section, r.name);
        if (r.valueLine >= 0) carriageReturn(lines_[r.valueLine], section, r.name);
        // The length as decimal text, from the bytes of the loaded value: for a value of 12 bytes
        // "k[12]" passes, while "k[012]" is reported as rewritten.
        std::string canonical = std::to_string(k.value.size());
        if (!r.hasLength || r.lengthText != canonical || r.valueLine < 0) {
            add(r, "length-rewritten", Severity::Format, section, r.name,
                "the rewrite writes the key line of " + quoted(r.name) + " as " + quoted(r.name + "[" + canonical + "]") +
                    (r.valueLine < 0 ? ", with a value line of its own" : ""));
        }
    }

    // A recorded loss for this very key line gives the most exact reason; the notes on pieces are
    // the fallback for lines that never became a pending key.
    std::string whyKeyLost(const RawLine& r) const {
        for (const ReadLoss& l : read_.losses) {
            if (l.keyAt.offset != r.offset) continue;
            switch (l.loss) {
                case KeyLoss::NoValue:
                    // In a file of 20 bytes, a cause at offset 20 is the end of the file; a
                    // smaller one is the line that interrupted the wait.
                    return l.causeAt.offset >= file_.size()
                               ? "the file ends before its value line"
                               : "the load reads line " + std::to_string(l.causeAt.line) +
                                     " as a key line before any value line for it";
                case KeyLoss::NoSection:
                    return "its value comes after a section line the load passes over";
                case KeyLoss::Unwritable:
                    return l.name.empty() ? "a key line with no name before its \"[\" is passed over"
                                          : "its key line of more than " + std::to_string(kLongestKeyLine) +
                                                " bytes is longer than one the save can write back";
            }
        }
        const ReadPiece* p = pieceAt(r.offset);
        if (p != nullptr && p->valueSized) return readAsValueOf(*p);
        if (p != nullptr && p->fate == PieceFate::KeyNoSection) {
            return r.section < 0 ? "it comes before the first section line"
                                 : "it is under a section line the load passes over";
        }
        return "the load does not read it as a key";
    }

    // Records the reader made of part of a line: the file holds no such line.
    void madeRecords(const std::vector<int>& rawKeyOf) {
        // A loaded section that starts at none of these offsets was not taken from the start of a
        // raw section line.
        std::set<uint64_t> rawSections;
        for (const RawLine& r : lines_) {
            if (r.kind == LineKind::Section) rawSections.insert(r.offset);
        }
        for (const ReadSection& s : read_.sections) {
            if (rawSections.count(s.at.offset) != 0) continue;
            add(s.at.line, s.at.offset, "section-made", Severity::Data, s.name, "",
                "the load makes section " + quoted(s.name) + " of the bytes from column " + column(s.at) + " of the line");
        }
        for (size_t i = 0; i < read_.keys.size(); ++i) {
            const ReadKey& k = read_.keys[i];
            const std::string& section = read_.sections[k.section].name;
            if (rawKeyOf[i] < 0) {
                fates_[i] = "made";
                add(k.keyAt.line, k.keyAt.offset, "key-made", Severity::Data, section, k.name,
                    "the load makes key " + quoted(k.name) + " of the bytes from column " + column(k.keyAt) +
                        " of the line, with the value " + quoted(k.value));
            }
            // Each loaded key gets one entry, in the order of the load. A key with no fate noted
            // counts as kept; changed and made keys show what the load holds.
            CheckedKey out{k.keyAt.line, section, k.name, k.value, fates_.count(i) ? fates_[i] : "kept"};
            if (out.fate == "kept") {
                // What the file itself says, which the load was found to keep.
                const RawLine& r = lines_[rawKeyOf[i]];
                // The index is valid here, since a key without a raw line has just been marked as
                // made and cannot be kept.
                out.key = r.name;
                out.value = r.valueLine >= 0 ? lines_[r.valueLine].content : std::string();
                out.section = sectionName(r.section);
            }
            report_.keys.push_back(std::move(out));
        }
    }

    std::string column(const Place& at) const {
        // Searching from the byte before the offset finds the previous line's end even if the
        // offset is itself a line feed. In "ab\ncd", offset 4 finds the feed at 2, so the line
        // starts at 3 and the column is 2. Columns count bytes from 1.
        size_t start = at.offset == 0 ? 0 : file_.rfind('\n', at.offset - 1);
        start = start == std::string_view::npos || at.offset == 0 ? 0 : start + 1;
        return std::to_string(at.offset - start + 1);
    }

    void duplicates() {
        // Keyed by names as loaded, so sections with the same name share one set of keys.
        std::map<std::pair<std::string, std::string>, uint32_t> first;
        for (const ReadKey& k : read_.keys) {
            const std::string& section = read_.sections[k.section].name;
            auto [at, fresh] = first.try_emplace({section, k.name}, k.keyAt.line);
            if (fresh) continue;
            add(k.keyAt.line, k.keyAt.offset, "duplicate-key", Severity::Data, section, k.name,
                "key " + quoted(k.name) + " of section " + quoted(section) + " is shadowed by the one at line " +
                    std::to_string(at->second) + ": no getter or setter reaches it; the rewrite keeps both");
        }
    }

    void finalLineFeed() {
        if (file_.empty() || file_.back() == '\n' || lines_.empty()) return;
        const RawLine& last = lines_.back();
        // A data finding on the last line matters more than its missing line feed, so the format
        // finding is left out.
        if (dataLines_.count(last.line) != 0) return;
        add(last, "missing-line-feed", Severity::Format, "", "", "the last line has no line feed: the rewrite ends it with one");
    }

    std::string_view file_;
    const CheckSink& read_;
    std::vector<RawLine> lines_;
    // From the offset of a loaded section to its index in the sink; keyAt_ does the same for keys.
    std::map<uint64_t, int> sectionAt_;
    std::map<uint64_t, int> keyAt_;
    // Start offsets of the lines the load used as values.
    std::set<uint64_t> valueAt_;
    std::multimap<uint64_t, const ReadPiece*> pieceAt_;
    std::map<size_t, std::string> fates_;
    std::set<uint32_t> dataLines_;
    CheckReport report_;
};

}  // namespace

CheckReport checkStoreText(std::string_view file) {
    // The reader writes terminators into the pieces it classifies.
    std::string bytes(file);
    // Working space for the reader, handed over by the caller and kept alive for the whole read.
    std::vector<char> pendingName(kLineBufferSize);
    MemoryPieces source(bytes.data(), bytes.size());
    CheckSink sink;
    readStore(source, sink, pendingName.data());
    // Takes the original text, not the copy, because the raw reading needs the bytes as they were
    // before the reader wrote into them. The sink is complete by now, so pointers into its pieces
    // stay valid.
    return Comparison(file, sink).run();
}

const char* severityName(Severity severity) { return severity == Severity::Data ? "data" : "format"; }

// The limit counts bytes of the input, not characters written: "abcd" with a limit of 3 gives
// "abc..." in quotes, while "abc" is shown whole, without dots.
std::string quoted(std::string_view bytes, size_t limit) {
    std::string out = "\"";
    size_t shown = 0;
    // Unsigned, so that a byte such as 0xe9 is not negative and prints as two hex digits instead
    // of a sign-extended number.
    for (unsigned char c : bytes) {
        if (shown++ == limit) {
            out += "...";
            break;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Room for the backslash, the "x", two digits and the terminator, five bytes
                    // in all.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace zarn::storetool
