// The checker walks the file piece by piece with the loader's own rules
// (pal/persistent/store_file.cpp): pieces of at most 1023 bytes, the one read
// of length + 1 bytes after a key line, blanks and line ends taken off
// values, bytes of 0 ending the text of a piece, and the records the save
// could not write back passed over. Where the loader builds a record, the
// checker compares it with the bytes it came from; where the loader passes
// bytes over, the checker says so.
#include "store_check.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

namespace zarn::storetool {

namespace {

// The loader's bounds.
constexpr int32_t kPieceSize = 1024;
constexpr int32_t kLongestValue = 9215;
constexpr size_t kLengthTextLimit = 1023;
constexpr size_t kLongestSectionName = 1021;
constexpr size_t kLongestKeyLine = 1022;

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool allBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isBlankByte);
}

std::string_view cString(std::string_view piece) { return piece.substr(0, piece.find('\0')); }

std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && isBlankByte(text.back())) text.remove_suffix(1);
    return text;
}

size_t decimalDigits(size_t n) {
    size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// What the loader makes of the text between a key line's brackets: the
// number, and the bounded length it reads the value line with (-1: none).
struct Length {
    long long number;
    int32_t readLength;
};

Length announcedLength(std::string_view text) {
    std::string bounded(text.substr(0, kLengthTextLimit));
    long long number = std::strtoll(bounded.c_str(), nullptr, 10);
    if (number < 0) return {number, -1};
    return {number, number > kLongestValue ? kLongestValue : static_cast<int32_t>(number)};
}

struct Key {
    std::string name;
    uint32_t line;
    std::string lengthText;
    Length length;
    int section;                 // the current section when the key line came
    uint32_t expectedValueLine;  // the line after the key line, 0 if the key line was cut
};

struct Section {
    std::string name;
    uint32_t line;
};

class Checker {
public:
    // Where each line starts and where its last byte other than a blank
    // lies, so that no question about the rest of a line walks the line
    // again: a hostile file of one long line costs no more than any other.
    explicit Checker(std::string_view data) : data_(data) {
        lineStarts_.push_back(0);
        lastNonBlank_.push_back(kNone);
        for (size_t i = 0; i < data_.size(); ++i) {
            if (data_[i] == '\n') {
                lineStarts_.push_back(i + 1);
                lastNonBlank_.push_back(kNone);
            } else if (!isBlankByte(data_[i])) {
                lastNonBlank_.back() = i;
            }
        }
    }

    std::vector<Finding> run() {
        int32_t readSize = kPieceSize;
        size_t start = 0;
        std::string_view piece;
        while (read(readSize, start, piece)) {
            readSize = kPieceSize;
            uint32_t line = lineOf(start);
            bool continued = line == previousLine_;
            previousLine_ = line;
            if (!continued) checkBytesOfZero(line);
            readSize = classify(start, piece, line, continued);
        }
        if (pending_) {
            add(pending_->line, "missing-value",
                "key " + quoted(pending_->name) + " has no value line: the load drops it");
        }
        if (!data_.empty() && data_.back() != '\n') {
            uint32_t last = lineOf(data_.size() - 1);
            // A last line that the load changes anyway needs no word of its
            // line feed; one that it keeps, duplicates included, does.
            bool reported = std::any_of(findings_.begin(), findings_.end(), [&](const Finding& f) {
                return f.line == last && f.kind.rfind("duplicate-", 0) != 0;
            });
            if (!reported) add(last, "missing-line-feed", "the last line has no line feed: the rewrite ends it with one");
        }
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return a.line < b.line; });
        return std::move(findings_);
    }

private:
    // The loader's read: at most size - 1 bytes, up to and including a line
    // feed; nothing at the end, except that room for the terminator alone
    // always gives an empty piece.
    bool read(int32_t size, size_t& start, std::string_view& piece) {
        size_t room = static_cast<size_t>(size) - 1;
        start = position_;
        size_t take = std::min(room, data_.size() - position_);
        size_t feed = data_.substr(position_, take).find('\n');
        if (feed != std::string_view::npos) take = feed + 1;
        if (take == 0 && room > 0) return false;
        piece = data_.substr(position_, take);
        position_ += take;
        return true;
    }

    uint32_t lineOf(size_t offset) const {
        return static_cast<uint32_t>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset) -
                                     lineStarts_.begin());
    }
    size_t lineEnd(size_t offset) const {
        uint32_t line = lineOf(offset);
        return line < lineStarts_.size() ? lineStarts_[line] - 1 : data_.size();
    }
    // Whether the line holds nothing but blanks from offset on.
    bool blankFrom(size_t offset) const {
        size_t last = lastNonBlank_[lineOf(offset) - 1];
        return last == kNone || last < offset;
    }
    // From offset to the end of its line, the line feed left out.
    std::string_view restOfLine(size_t offset) const { return data_.substr(offset, lineEnd(offset) - offset); }
    size_t column(size_t offset) const { return offset - lineStarts_[lineOf(offset) - 1] + 1; }

    void add(uint32_t line, const char* kind, std::string text) {
        findings_.push_back({line, kind, std::move(text)});
    }

    void checkBytesOfZero(uint32_t line) {
        size_t begin = lineStarts_[line - 1];
        if (restOfLine(begin).find('\0') != std::string_view::npos) {
            add(line, "nul-byte", "the line holds a byte of 0: the load reads each piece of it only up to that byte");
        }
    }

    // Text after the "]" of a section or key line, which the load drops.
    void checkAfterBracket(size_t offset, uint32_t line) {
        std::string_view rest = restOfLine(offset);
        if (rest.empty()) return;
        if (blankFrom(offset)) {
            add(line, "trailing-blanks", "the load drops the blanks after \"]\": " + quoted(rest));
        } else {
            add(line, "trailing-text", "the load drops the text after \"]\": " + quoted(rest));
        }
    }

    // Whether the text from "]" on is the line end and nothing else.
    static bool endsAtBracket(std::string_view piece, size_t close) {
        std::string_view rest = piece.substr(close + 1);
        return rest.empty() || rest == "\n";
    }

    int32_t classify(size_t start, std::string_view piece, uint32_t line, bool continued) {
        std::string_view text = cString(piece);
        size_t open = text.find('[');
        if (!text.empty() && text[0] == '[' && text.find(']') != std::string_view::npos) {
            sectionLine(start, piece, text, line, continued);
            return kPieceSize;
        }
        if (open != std::string_view::npos) return keyLine(start, piece, text, open, line, continued);
        if (!text.empty() && isBlankByte(text[0])) {
            blankLine(text, line, continued);
            return kPieceSize;
        }
        if (pending_) {
            valueLine(start, piece, text, line, continued);
            return kPieceSize;
        }
        if (!continued && line != ignoredValueLine_) {
            add(line, "outside-grammar",
                quoted(text.substr(0, text.find('\n'))) + " is no section, key or value line: the load passes over it");
        }
        return kPieceSize;
    }

    // A piece in the place of a pending key's value line.
    bool inValuePlace(uint32_t line, bool continued) const {
        return pending_ && !continued && line == pending_->expectedValueLine;
    }

    void sectionLine(size_t start, std::string_view piece, std::string_view text, uint32_t line,
                     bool continued) {
        size_t close = text.find(']');
        std::string name(text.substr(1, close - 1));
        if (continued) {
            add(line, "split-line", "the load reads the bytes from column " + std::to_string(column(start)) +
                                        " as a section line of their own, section " + quoted(name));
        }
        if (inValuePlace(line, continued) && !endsAtBracket(piece, close)) {
            add(line, "refused-value", "the value line of key " + quoted(pending_->name) + " (line " +
                                           std::to_string(pending_->line) +
                                           ") begins with \"[\" and holds \"]\", which no value may: "
                                           "the load reads it as a section line and the key waits for a later value line");
        }
        checkAfterBracket(start + close + 1, line);
        if (name.size() > kLongestSectionName) {
            add(line, "unwritable-record",
                "section name of " + std::to_string(name.size()) +
                    " bytes is longer than a section line can carry: the load passes over the section and its keys");
            current_ = -1;
            passedOverSection_ = line;
            return;
        }
        if (auto [first, fresh] = firstSections_.try_emplace(name, line); !fresh) {
            add(line, "duplicate-section",
                "section " + quoted(name) + " is also at line " + std::to_string(first->second) +
                    ": both are kept; getters search that one first, setters add new keys to it");
        }
        sections_.push_back({name, line});
        current_ = static_cast<int>(sections_.size()) - 1;
        passedOverSection_ = 0;
    }

    int32_t keyLine(size_t start, std::string_view piece, std::string_view text, size_t open, uint32_t line,
                    bool continued) {
        std::string name(text.substr(0, open));
        if (continued) {
            add(line, "split-line", "the load reads the bytes from column " + std::to_string(column(start)) +
                                        " as a key line of their own, key " + quoted(name));
        }
        if (current_ < 0) {
            if (passedOverSection_ != 0) {
                add(line, "unwritable-record", "key " + quoted(name) + " is under the section passed over at line " +
                                                   std::to_string(passedOverSection_) + ": the load drops it");
            } else {
                add(line, "key-before-section",
                    "key " + quoted(name) + " comes before the first section: the load ignores it and its value line");
                ignoredValueLine_ = line + 1;
            }
            return kPieceSize;
        }
        size_t close = text.find(']', open + 1);
        if (pending_) {
            bool wellFormed = !name.empty() && close != std::string_view::npos && close > open + 1 &&
                              text.substr(open + 1, close - open - 1).find_first_not_of("0123456789") ==
                                  std::string_view::npos &&
                              endsAtBracket(piece, close);
            if (inValuePlace(line, continued) && !wellFormed) {
                add(line, "refused-value",
                    "the value line of key " + quoted(pending_->name) + " (line " + std::to_string(pending_->line) +
                        ") holds \"[\", which no value may: the load reads it as a key line and drops the key");
            } else {
                add(pending_->line, "missing-value",
                    "key " + quoted(pending_->name) + " has no value line before the key line at line " +
                        std::to_string(line) + ": the load drops it");
            }
            pending_.reset();
        }
        if (close == std::string_view::npos) {
            noLength(name, line, "has no \"]\" after its \"[\"");
            return kPieceSize;
        }
        checkAfterBracket(start + close + 1, line);
        std::string lengthText(text.substr(open + 1, close - open - 1));
        Length length = announcedLength(lengthText);
        if (length.readLength < 0) {
            noLength(name, line, "announces no length (" + quoted(lengthText) + ")");
            return kPieceSize;
        }
        bool endsLine = !piece.empty() && piece.back() == '\n';
        pending_ = Key{name, line, lengthText, length, current_, endsLine ? line + 1 : 0};
        return length.readLength + 1;
    }

    // A key line without a usable length: the key gets an empty value at once.
    void noLength(const std::string& name, uint32_t line, const std::string& why) {
        if (place(name, line, "")) {
            add(line, "length-mismatch",
                "key " + quoted(name) + " " + why +
                    ": the load gives it an empty value and reads the next line on its own");
        }
    }

    void blankLine(std::string_view text, uint32_t line, bool continued) {
        // The rest of a line whose earlier piece was reported, or the line
        // feed after a value of exactly its announced length.
        if (continued) return;
        if (inValuePlace(line, continued) && !allBlank(text)) {
            add(line, "refused-value",
                "the value line of key " + quoted(pending_->name) + " (line " + std::to_string(pending_->line) +
                    ") begins with a blank, which no value may: the load passes over it and the key waits "
                    "for a later value line");
            return;
        }
        if (allBlank(text)) {
            add(line, "blank-line", "the load passes over the blank line");
        } else {
            add(line, "outside-grammar",
                quoted(text.substr(0, text.find('\n'))) + " begins with a blank and is no section or key line: the load passes over it");
        }
    }

    void valueLine(size_t start, std::string_view piece, std::string_view text, uint32_t line, bool continued) {
        Key key = std::move(*pending_);
        pending_.reset();
        std::string value(withoutTrailingBlanks(text));
        if (!place(key.name, key.line, value, key.section)) return;

        if (start == data_.size()) {
            add(key.line, "missing-value",
                "key " + quoted(key.name) +
                    " has no value line: the load gives it an empty value, which the rewrite writes on a line of its own");
            return;
        }
        if (continued) {
            add(line, "split-line", "key " + quoted(key.name) + " (line " + std::to_string(key.line) +
                                        ") takes its value from column " + std::to_string(column(start)) +
                                        " of this line: " + quoted(value));
            return;
        }
        std::string_view whole = restOfLine(start);
        std::string_view read = piece.substr(0, piece.find('\n'));
        std::string canonical = std::to_string(value.size());
        if (read.size() >= whole.size()) {
            if (key.length.number != static_cast<long long>(whole.size())) {
                add(key.line, "length-mismatch",
                    "key " + quoted(key.name) + " announces " + quoted(key.lengthText) + " bytes, its value line " +
                        std::to_string(line) + " holds " + std::to_string(whole.size()) +
                        ": the rewrite writes " + canonical);
            } else if (key.lengthText != std::to_string(key.length.number)) {
                add(key.line, "length-mismatch", "the length " + quoted(key.lengthText) + " of key " +
                                                     quoted(key.name) + " is written back as " + canonical);
            }
            if (value.size() != text.substr(0, text.find('\n')).size()) {
                add(line, "trailing-blanks", "the load takes the blanks off the end of the value: " + quoted(value));
            }
            return;
        }
        if (blankFrom(start + read.size())) {
            if (key.lengthText != std::to_string(key.length.number)) {
                add(key.line, "length-mismatch", "the length " + quoted(key.lengthText) + " of key " +
                                                     quoted(key.name) + " is written back as " + canonical);
            }
            add(line, "trailing-blanks", "the load takes the blanks off the end of the value: " + quoted(value));
        } else if (key.length.number > kLongestValue) {
            add(line, "refused-value",
                "the value of key " + quoted(key.name) + " holds " + std::to_string(whole.size()) +
                    " bytes, more than the " + std::to_string(kLongestValue) +
                    " a value may: the load keeps the first of them and reads the rest on its own");
        } else if (read.size() < static_cast<size_t>(key.length.readLength)) {
            add(line, "split-line", "the load keeps the first " + std::to_string(read.size()) + " bytes of the value of key " +
                                        quoted(key.name) + " and reads the rest on its own");
        } else {
            add(key.line, "length-mismatch",
                "key " + quoted(key.name) + " announces " + quoted(key.lengthText) + " bytes, its value line " +
                    std::to_string(line) + " holds " + std::to_string(whole.size()) +
                    ": the load keeps " + quoted(value) + " and reads the rest of the line on its own");
        }
    }

    // The loader's placeKey: whether the key went into the tree. keySection
    // is the section that was current at the key line, for a key that waited
    // for its value line.
    bool place(const std::string& name, uint32_t line, const std::string& value,
               std::optional<int> keySection = std::nullopt) {
        if (current_ < 0) {
            add(line, "unwritable-record", "key " + quoted(name) + " gets its value under the section passed over at line " +
                                               std::to_string(passedOverSection_) + ": the load drops it");
            return false;
        }
        if (keySection && *keySection != current_) {
            add(line, "missing-value", "key " + quoted(name) + " has no value line before the section line at line " +
                                           std::to_string(sections_[current_].line) + ": the load files it under section " +
                                           quoted(sections_[current_].name) + " with the value " + quoted(value));
        }
        if (name.empty()) {
            add(line, "unwritable-record", "a key line with no name before its \"[\": the load passes over it");
            return false;
        }
        if (name.size() + 2 + decimalDigits(value.size()) > kLongestKeyLine) {
            add(line, "unwritable-record",
                "key name of " + std::to_string(name.size()) +
                    " bytes is longer than a key line can carry: the load passes over the key");
            return false;
        }
        auto id = std::make_pair(sections_[current_].name, name);
        auto [first, fresh] = firstKeys_.try_emplace(id, std::make_pair(line, value));
        if (!fresh) {
            add(line, "duplicate-key",
                "key " + quoted(name) + " of section " + quoted(id.first) + " is also at line " +
                    std::to_string(first->second.first) + ": getters and setters find that one, value " +
                    quoted(first->second.second));
        }
        return true;
    }

    std::string_view data_;
    static constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> lineStarts_;
    std::vector<size_t> lastNonBlank_;
    size_t position_ = 0;
    uint32_t previousLine_ = 0;
    std::vector<Section> sections_;
    std::map<std::string, uint32_t> firstSections_;
    int current_ = -1;
    uint32_t passedOverSection_ = 0;
    uint32_t ignoredValueLine_ = 0;
    std::optional<Key> pending_;
    std::map<std::pair<std::string, std::string>, std::pair<uint32_t, std::string>> firstKeys_;
    std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> checkStoreText(std::string_view file) { return Checker(file).run(); }

std::string quoted(std::string_view bytes, size_t limit) {
    std::string out = "\"";
    size_t shown = 0;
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
