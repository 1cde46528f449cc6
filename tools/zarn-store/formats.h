// The shapes that get, list and dump print with --format: an INI text, shell
// assignments to eval, "[ section ] name = value" lines, and JSON. The
// commands choose what to print (a view of the tree); these only print it.
#ifndef ZARN_STORE_TOOL_FORMATS_H
#define ZARN_STORE_TOOL_FORMATS_H

#include <optional>
#include <string>
#include <vector>

namespace zarn::storetool {

enum class Format { Default, Ini, Sh, Lines, Json };

std::optional<Format> formatNamed(const std::string& name);

struct ViewKey {
    std::string name;
    std::string value;
};

struct ViewSection {
    std::string name;
    std::vector<ViewKey> keys;
};

using View = std::vector<ViewSection>;

// How sh names a key's variable: by the key's name (one section), or by the
// section's name, an underscore and the key's (the whole store).
enum class ShellNames { Key, SectionAndKey };

// Every key of the view with its value. False, with why and nothing in out,
// when the format cannot carry a name: sh takes shell names only, and ini
// only names that read back as themselves.
bool formatKeys(const View& view, Format format, ShellNames shellNames, std::string* out, std::string* why);

// Section names (section null) or the key names of one section.
bool formatNames(const std::vector<std::string>& names, const std::string* section, Format format, std::string* out,
                 std::string* why);

// value in single quotes, a quote in it as '\'': the shell gives back
// every byte.
std::string shellQuoted(const std::string& value);

// The file's 8-bit text as JSON strings (byte_text.h).
std::string jsonText(const std::string& bytes);

}  // namespace zarn::storetool

#endif
