// The changes of a batch (set --batch) and of a merge, parsed and checked
// whole before the store's lock is taken, and their application to a loaded
// tree in one pass: each change by the setter's rule, found through an index
// of the tree rather than a walk of it, so a batch costs time linear in its
// lines and the store's keys.
#ifndef ZARN_STORE_TOOL_CHANGES_H
#define ZARN_STORE_TOOL_CHANGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "loaded_store.h"

namespace zarn::storetool {

struct Change {
    std::string section;
    std::string key;
    std::string value;
    uint32_t line = 0;
    // A merge's "[section]" line: the section is added when the store has
    // none of that name, and nothing else changes.
    bool sectionOnly = false;
};

// The lines of a batch: "section key value" (split at the first two
// blanks; the value is the rest of the line) or a JSON object of three
// strings, one byte a code point. Empty lines are skipped and a carriage
// return before the line feed dropped. False with why ("line N: ...") at
// the first line that is neither, holds a byte 0, or names what the store
// cannot carry.
bool parseBatch(std::string_view text, std::vector<Change>* changes, std::string* why);

// An INI text: "[section]" lines, "name = value" or "name=value" lines
// (blanks around the name and the value dropped), ";" and "#" comments,
// blank lines. Refused with the line: an indented line (a continued value),
// a key before any section, any other text, a byte 0, and what the store
// cannot carry.
bool parseMerge(std::string_view text, std::vector<Change>* changes, std::string* why);

// Applies the changes in order. With existingOnly every key change must
// find its key, or *missing is the first that does not and nothing is
// applied. STATUS_SUCCESS or STATUS_OUT_OF_MEMORY; *changed tells whether
// anything was.
int32_t applyChanges(LoadedStore& tree, const std::vector<Change>& changes, bool existingOnly,
                     const Change** missing, bool* changed);

}  // namespace zarn::storetool

#endif
