// get, list, dump and check: the store read once into memory, without the
// store's lock (a save replaces the file by a rename, so one read sees one
// whole file) and never created; a store that is not there is an error.
#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

#include "commands.h"
#include "input.h"
#include "loaded_store.h"
#include "messages.h"
#include "pal.h"
#include "persistent/store_grammar.h"
#include "store_check.h"
#include "store_writer.h"

namespace zarn::storetool {

namespace {

// A name as the tree holds it; a section's may hold a byte 0 that a save
// writes back.
std::string sectionName(const zarn::PersistentSection& s) { return std::string(s.name, s.nameSize - 1); }

// The store's bytes, or the exit status of a store that cannot be read.
int readStore(const char* command, const std::string& path, std::string* bytes) {
    int error = path == kStandardInput ? readStoreBytes(path, bytes) : readStoreFile(bytes);
    return error == 0 ? -1 : failed(command, STATUS_FILE_OPEN_FAILED, readFailure(path, error));
}

int loadStore(const char* command, const std::string& path, LoadedStore* tree) {
    std::string bytes;
    int code = readStore(command, path, &bytes);
    if (code >= 0) return code;
    int32_t status = tree->read(bytes);
    return status == STATUS_SUCCESS ? -1 : failed(command, status);
}

int printed(const char* command, bool done, const std::string& text, const std::string& why) {
    if (!done) return say(command, kExitNotFound, why);
    writeOut(text);
    return kExitDone;
}

int noKey(const std::string& section, const std::string& key) {
    return say("get", kExitNotFound, "no key " + zarn::storetool::quoted(key) + " in section " + zarn::storetool::quoted(section));
}

// The grammar's output into a string, for dump's own format.
struct TextOut {
    std::string& text;
    bool put(const char* data, size_t length) {
        text.append(data, length);
        return true;
    }
};

}  // namespace

int getValue(const std::string& path, const std::string& section, const std::string& key, bool exact, Format format) {
    LoadedStore tree;
    if (int code = loadStore("get", path, &tree); code >= 0) return code;
    // The library's getters answer by this lookup: an exact match first,
    // then the loose one.
    zarn::PersistentKey* found =
        exact ? tree.exactKey(section, key)
              : zarn::findPersistentKeyForReading(tree.root(), section.c_str(), key.c_str());
    if (found == nullptr) return noKey(section, key);
    if (format == Format::Default) {
        writeOut(std::string(found->value) + "\n");
        return kExitDone;
    }
    std::string text, why;
    bool done = formatKeys({{section, {{key, found->value}}}}, format, ShellNames::Key, &text, &why);
    return printed("get", done, text, why);
}

int getSection(const std::string& path, const std::string& section, Format format) {
    LoadedStore tree;
    if (int code = loadStore("get", path, &tree); code >= 0) return code;
    // Every key of every section of that exact name, each name once with
    // the value that answers for it: the first.
    ViewSection view{section, {}};
    std::set<std::string> seen;
    bool any = false;
    tree.forEachSection([&](zarn::PersistentSection& s) {
        if (section != s.name) return;
        any = true;
        LoadedStore::forEachKey(s, [&](zarn::PersistentKey& k) {
            if (seen.insert(k.name).second) view.keys.push_back({k.name, k.value});
        });
    });
    if (!any) return say("get", kExitNotFound, "no section " + zarn::storetool::quoted(section));
    std::string text, why;
    bool done = formatKeys({view}, format == Format::Default ? Format::Ini : format, ShellNames::Key, &text, &why);
    return printed("get", done, text, why);
}

int list(const std::string& path, const std::optional<std::string>& section, Format format) {
    std::vector<std::string> names;
    LoadedStore tree;
    if (int code = loadStore("list", path, &tree); code >= 0) return code;
    tree.forEachSection([&](zarn::PersistentSection& s) {
        if (!section) {
            names.push_back(sectionName(s));
        } else if (*section == s.name) {
            LoadedStore::forEachKey(s, [&](zarn::PersistentKey& k) { names.push_back(k.name); });
        }
    });
    std::string text, why;
    bool done = formatNames(names, section ? &*section : nullptr, format, &text, &why);
    return printed("list", done, text, why);
}

int dump(const std::string& path, Format format) {
    LoadedStore tree;
    if (int code = loadStore("dump", path, &tree); code >= 0) return code;
    std::string text, why;
    if (format == Format::Default) {
        // What the next rewrite writes: every record a load keeps is one the
        // grammar carries unchanged.
        TextOut out{text};
        tree.forEachSection([&](zarn::PersistentSection& s) {
            zarn::putSection(out, s.name, s.nameSize - 1);
            LoadedStore::forEachKey(
                s, [&](zarn::PersistentKey& k) { zarn::putKey(out, k.name, k.nameSize - 1, k.value, std::strlen(k.value)); });
        });
        writeOut(text);
        return kExitDone;
    }
    View view;
    tree.forEachSection([&](zarn::PersistentSection& s) {
        view.push_back({sectionName(s), {}});
        LoadedStore::forEachKey(s, [&](zarn::PersistentKey& k) { view.back().keys.push_back({k.name, k.value}); });
    });
    bool done = formatKeys(view, format, ShellNames::SectionAndKey, &text, &why);
    return printed("dump", done, text, why);
}

int check(const std::string& path, bool json, bool strict) {
    std::string content;
    if (int code = readStore("check", path, &content); code >= 0) return code;
    CheckReport report = checkStoreText(content);
    bool data = false;
    for (const auto& f : report.findings) data = data || f.severity == Severity::Data;
    std::string out;
    if (json) {
        nlohmann::ordered_json findings = nlohmann::ordered_json::array();
        for (const auto& f : report.findings) {
            findings.push_back({{"line", f.line},
                                {"offset", f.offset},
                                {"kind", f.kind},
                                {"severity", severityName(f.severity)},
                                {"section", jsonText(f.section)},
                                {"key", jsonText(f.key)},
                                {"text", jsonText(f.text)}});
        }
        nlohmann::ordered_json keys = nlohmann::ordered_json::array();
        for (const auto& k : report.keys) {
            keys.push_back({{"line", k.line},
                            {"section", jsonText(k.section)},
                            {"key", jsonText(k.key)},
                            {"value", jsonText(k.value)},
                            {"fate", k.fate}});
        }
        out = nlohmann::ordered_json{{"findings", std::move(findings)}, {"keys", std::move(keys)}}.dump() + "\n";
    } else {
        for (const auto& f : report.findings) {
            out += "line " + std::to_string(f.line) + ": " + severityName(f.severity) + ": " + f.kind + ": " + f.text +
                   "\n";
        }
    }
    writeOut(out);
    if (data) return kExitNotFound;
    return strict && !report.findings.empty() ? kExitNotFound : kExitDone;
}

}  // namespace zarn::storetool
