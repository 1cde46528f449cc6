// What a load and a save make of every record of a store file, as the
// library's own reader sees it: check is a sink of that reader
// (persistent/store_grammar.h), so it cannot disagree with the loader. It
// only reads: nothing is written.
//
// The file is read twice: line by line as a person reads it (a section line,
// a key line and the value line after it, blank lines, other text), and by
// the store's reader, whose records carry the line and byte offset they came
// from. Every record of the first reading that the second keeps unchanged is
// kept; every other one is a finding.
#ifndef ZARN_STORE_TOOL_STORE_CHECK_H
#define ZARN_STORE_TOOL_STORE_CHECK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::storetool {

enum class Severity {
    Data,    // a key, a value or a section is lost, moved or changed
    Format,  // only bytes that carry nothing change
};

struct Finding {
    uint32_t line;       // 1-based line of the file
    uint64_t offset;     // byte offset of what the finding is about
    std::string kind;    // a short, stable identifier
    Severity severity;
    std::string section;  // the section concerned, when there is one
    std::string key;      // the key concerned, when there is one
    std::string text;     // what the load and the save make of it, for a reader
};

// A key as a load keeps it, in file order: what `dump` shows.
struct CheckedKey {
    uint32_t line;  // its key line
    std::string section;
    std::string key;
    std::string value;
    // kept: the file's own record, unchanged; changed: the file's record,
    // moved or with another value; made: made of part of a line.
    std::string fate;
};

struct CheckReport {
    std::vector<Finding> findings;  // in line order
    std::vector<CheckedKey> keys;
};

CheckReport checkStoreText(std::string_view file);

const char* severityName(Severity severity);

// Bytes quoted for a message: printable ASCII as it is, everything else
// escaped, cut with "..." beyond limit bytes.
std::string quoted(std::string_view bytes, size_t limit = 48);

}  // namespace zarn::storetool

#endif
