#include "changes.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <unordered_map>

#include "pal.h"
#include "persistent/store_grammar.h"
#include "store_check.h"

namespace zarn::storetool {

namespace {

constexpr const char* kCannotCarry = "the store's file cannot carry this section, key or value";

std::string atLine(uint32_t line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// The inverse of the tools' JSON rule for 8-bit text: each code point, which
// must be below 256, is one byte.
std::optional<std::string> codePointsAsBytes(const std::string& utf8) {
    std::string bytes;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size() && c <= 0xC3) {
            bytes += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

// Each line of text, its number and its bytes less the line feed and a
// carriage return before it.
template <typename Visit>
bool forEachLine(std::string_view text, Visit visit) {
    uint32_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t feed = text.find('\n', at);
        size_t end = feed == std::string_view::npos ? text.size() : feed;
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!visit(++number, line)) return false;
        at = end + 1;
    }
    return true;
}

// Whole fields checked: a byte 0 would cut the C strings the store works on.
bool checked(Change change, std::vector<Change>* changes, std::string* why) {
    for (const std::string* field : {&change.section, &change.key, &change.value}) {
        if (field->find('\0') != std::string::npos) {
            *why = atLine(change.line, "a byte 0, which the store's file cannot carry");
            return false;
        }
    }
    // A section alone is checked with a key the grammar always carries.
    const char* key = change.sectionOnly ? "k" : change.key.c_str();
    if (!zarn::grammarCarries(change.section.c_str(), key, change.value.c_str())) {
        *why = atLine(change.line, std::string(kCannotCarry) + " (section " + zarn::storetool::quoted(change.section) +
                                       (change.sectionOnly ? "" : ", key " + zarn::storetool::quoted(change.key)) + ")");
        return false;
    }
    changes->push_back(std::move(change));
    return true;
}

bool isIniBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isIniBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isIniBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool parseBatch(std::string_view text, std::vector<Change>* changes, std::string* why) {
    return forEachLine(text, [&](uint32_t number, std::string_view line) {
        if (line.empty()) return true;
        Change change;
        change.line = number;
        if (line[0] == '{') {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
                *why = atLine(number, "not a JSON object");
                return false;
            }
            std::string* fields[3] = {&change.section, &change.key, &change.value};
            const char* names[3] = {"section", "key", "value"};
            for (int i = 0; i < 3; ++i) {
                if (!j.contains(names[i]) || !j[names[i]].is_string()) {
                    *why = atLine(number, std::string("no string \"") + names[i] + "\"");
                    return false;
                }
                std::optional<std::string> bytes = codePointsAsBytes(j[names[i]].get<std::string>());
                if (!bytes) {
                    *why = atLine(number, std::string("\"") + names[i] + "\" holds a code point above U+00FF");
                    return false;
                }
                *fields[i] = std::move(*bytes);
            }
        } else {
            size_t first = line.find(' ');
            size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second == std::string_view::npos) {
                *why = atLine(number, "not \"section key value\"");
                return false;
            }
            change.section = line.substr(0, first);
            change.key = line.substr(first + 1, second - first - 1);
            change.value = line.substr(second + 1);
        }
        return checked(std::move(change), changes, why);
    });
}

bool parseMerge(std::string_view text, std::vector<Change>* changes, std::string* why) {
    bool inSection = false;
    std::string section;
    return forEachLine(text, [&](uint32_t number, std::string_view line) {
        if (line.find('\0') != std::string_view::npos) {
            *why = atLine(number, "a byte 0, which the store's file cannot carry");
            return false;
        }
        if (trimmed(line).empty() || line[0] == ';' || line[0] == '#') return true;
        if (isIniBlank(line[0])) {
            *why = atLine(number, "an indented line (a value continued from the line before), which the store "
                                  "cannot hold");
            return false;
        }
        Change change;
        change.line = number;
        if (line[0] == '[') {
            size_t close = line.find(']');
            std::string_view after = close == std::string_view::npos ? "" : trimmed(line.substr(close + 1));
            if (close == std::string_view::npos || (!after.empty() && after[0] != ';' && after[0] != '#')) {
                *why = atLine(number, close == std::string_view::npos ? "a section line without \"]\""
                                                                      : "text after the \"]\" of a section line");
                return false;
            }
            section = line.substr(1, close - 1);
            inSection = true;
            change.section = section;
            change.sectionOnly = true;
            return checked(std::move(change), changes, why);
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            *why = atLine(number, "neither \"[section]\", \"name = value\" nor a comment");
            return false;
        }
        if (!inSection) {
            *why = atLine(number, "a key before any section");
            return false;
        }
        change.section = section;
        change.key = trimmed(line.substr(0, equals));
        change.value = trimmed(line.substr(equals + 1));
        return checked(std::move(change), changes, why);
    });
}

int32_t applyChanges(LoadedStore& tree, const std::vector<Change>& changes, bool existingOnly,
                     const Change** missing, bool* changed) {
    *changed = false;
    // The setter's names compare as C strings. A section's entry is the
    // first of its name; a key's, the first of its name in the first
    // section of that name that has one: the setter's own order.
    std::unordered_map<std::string, zarn::PersistentSection*> sections;
    std::unordered_map<std::string, zarn::PersistentKey*> keys;
    auto keyIndex = [](const std::string& section, const char* key) {
        std::string joined = section;
        joined += '\0';
        joined += key;
        return joined;
    };
    size_t stored = 0;
    tree.forEachSection([&](zarn::PersistentSection& s) {
        LoadedStore::forEachKey(s, [&](zarn::PersistentKey&) { ++stored; });
    });
    keys.reserve(stored + changes.size());
    tree.forEachSection([&](zarn::PersistentSection& s) {
        std::string name = s.name;
        sections.emplace(name, &s);
        LoadedStore::forEachKey(s, [&](zarn::PersistentKey& k) { keys.emplace(keyIndex(name, k.name), &k); });
    });
    if (existingOnly) {
        for (const Change& c : changes) {
            if (!c.sectionOnly && keys.count(keyIndex(c.section, c.key.c_str())) == 0) {
                *missing = &c;
                return STATUS_SUCCESS;
            }
        }
    }
    for (const Change& c : changes) {
        auto section = sections.find(c.section);
        if (c.sectionOnly) {
            if (section != sections.end() || existingOnly) continue;
            zarn::PersistentSection* added = zarn::appendPersistentSection(tree.root(), c.section.c_str());
            if (added == nullptr) return STATUS_OUT_OF_MEMORY;
            sections.emplace(c.section, added);
            *changed = true;
            continue;
        }
        std::string index = keyIndex(c.section, c.key.c_str());
        auto key = keys.find(index);
        if (key != keys.end()) {
            if (zarn::replacePersistentValue(key->second, c.value.c_str()) != STATUS_SUCCESS) return STATUS_OUT_OF_MEMORY;
            *changed = true;
            continue;
        }
        zarn::PersistentSection* into = section != sections.end() ? section->second : nullptr;
        if (into == nullptr) {
            into = zarn::appendPersistentSection(tree.root(), c.section.c_str());
            if (into == nullptr) return STATUS_OUT_OF_MEMORY;
            sections.emplace(c.section, into);
        }
        zarn::PersistentKey* added = zarn::appendPersistentKey(into, c.key.c_str(), c.value.c_str());
        if (added == nullptr) return STATUS_OUT_OF_MEMORY;
        keys.emplace(std::move(index), added);
        *changed = true;
    }
    return STATUS_SUCCESS;
}

}  // namespace zarn::storetool
