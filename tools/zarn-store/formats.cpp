#include "formats.h"

#include <nlohmann/json.hpp>

#include <set>

#include "byte_text.h"
#include "store_check.h"

namespace zarn::storetool {

namespace {

bool isShellName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

bool isIniBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// What an INI reader (merge's) would not give back as the same name: a key
// holding "=" or a byte 0, beginning like a comment or a section, or with
// blanks at either end; a section holding a byte 0.
bool iniCarriesKey(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
           name[0] != ';' && name[0] != '#' && name[0] != '[' && !isIniBlank(name.front()) &&
           !isIniBlank(name.back());
}

bool iniCarriesSection(const std::string& name) { return name.find('\0') == std::string::npos; }

std::string refusedName(const char* format, const char* what, const std::string& name, const char* rule) {
    return std::string("--format ") + format + ": " + what + " " + zarn::storetool::quoted(name) + " " + rule;
}

}  // namespace

std::optional<Format> formatNamed(const std::string& name) {
    if (name == "ini") return Format::Ini;
    if (name == "sh") return Format::Sh;
    if (name == "lines") return Format::Lines;
    if (name == "json") return Format::Json;
    return std::nullopt;
}

std::string shellQuoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string jsonText(const std::string& bytes) { return zarn::tools::bytesAsCodePoints(bytes); }

bool formatKeys(const View& view, Format format, ShellNames shellNames, std::string* out, std::string* why) {
    std::string text;
    switch (format) {
        case Format::Json: {
            nlohmann::ordered_json sections = nlohmann::ordered_json::array();
            for (const ViewSection& s : view) {
                nlohmann::ordered_json keys = nlohmann::ordered_json::array();
                for (const ViewKey& k : s.keys) keys.push_back({{"name", jsonText(k.name)}, {"value", jsonText(k.value)}});
                sections.push_back({{"name", jsonText(s.name)}, {"keys", std::move(keys)}});
            }
            text = nlohmann::ordered_json{{"sections", std::move(sections)}}.dump() + "\n";
            break;
        }
        case Format::Sh: {
            // The first key of a name is the one that answers; a later one
            // would win the shell's assignment.
            std::set<std::string> assigned;
            for (const ViewSection& s : view) {
                for (const ViewKey& k : s.keys) {
                    std::string name = shellNames == ShellNames::Key ? k.name : s.name + "_" + k.name;
                    if (!isShellName(name)) {
                        *why = refusedName("sh", "variable", name, "is not a shell name (letters, digits and _, "
                                                                   "not beginning with a digit)");
                        return false;
                    }
                    if (!assigned.insert(name).second) continue;
                    text += name + "=" + shellQuoted(k.value) + "\n";
                }
            }
            break;
        }
        case Format::Lines:
            for (const ViewSection& s : view) {
                for (const ViewKey& k : s.keys) text += "[ " + s.name + " ] " + k.name + " = " + k.value + "\n";
            }
            break;
        case Format::Ini:
        case Format::Default:
            for (const ViewSection& s : view) {
                if (!iniCarriesSection(s.name)) {
                    *why = refusedName("ini", "section", s.name, "holds a byte 0");
                    return false;
                }
                if (!text.empty()) text += '\n';
                text += "[" + s.name + "]\n";
                for (const ViewKey& k : s.keys) {
                    if (!iniCarriesKey(k.name)) {
                        *why = refusedName("ini", "key", k.name,
                                           "would not read back from an INI text (it holds \"=\", begins with \";\", "
                                           "\"#\" or \"[\", or begins or ends with a blank)");
                        return false;
                    }
                    text += k.name + " = " + k.value + "\n";
                }
            }
            break;
    }
    *out = std::move(text);
    return true;
}

bool formatNames(const std::vector<std::string>& names, const std::string* section, Format format, std::string* out,
                 std::string* why) {
    std::string text;
    switch (format) {
        case Format::Json: {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const std::string& n : names) list.push_back(jsonText(n));
            text = list.dump() + "\n";
            break;
        }
        case Format::Sh:
            // One line of words, for eval "set -- $(zarn-store list --format sh)".
            for (const std::string& n : names) {
                if (!text.empty()) text += ' ';
                text += shellQuoted(n);
            }
            if (!text.empty()) text += '\n';
            break;
        case Format::Lines:
            for (const std::string& n : names) text += section ? "[ " + *section + " ] " + n + "\n" : "[ " + n + " ]\n";
            break;
        case Format::Ini:
            if (section != nullptr) {
                if (!iniCarriesSection(*section)) {
                    *why = refusedName("ini", "section", *section, "holds a byte 0");
                    return false;
                }
                text = "[" + *section + "]\n";
            }
            for (const std::string& n : names) {
                if (section == nullptr ? !iniCarriesSection(n) : !iniCarriesKey(n)) {
                    *why = refusedName("ini", section ? "key" : "section", n, "would not read back from an INI text");
                    return false;
                }
                text += section ? n + "\n" : "[" + n + "]\n";
            }
            break;
        case Format::Default:
            for (const std::string& n : names) text += n + "\n";
            break;
    }
    *out = std::move(text);
    return true;
}

}  // namespace zarn::storetool
