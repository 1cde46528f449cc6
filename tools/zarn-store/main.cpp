// zarn-store: the library's persistent store from the command line.
//
// Every read and change goes through the library's own store code, linked
// from its objects: the exported getter, setter and removal for get, set and
// rm; the store's lock and the tree (the model that a load builds) for list,
// dump, get --exact, rmsection and set --batch, so the tool matches names,
// refuses values and saves exactly as the library does. check is a sink of
// the store's own reader, under the same lock, and only reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_text.h"
#include "internal_hooks.h"
#include "pal.h"
#include "persistent/model/store_tree.h"
#include "persistent/store_grammar.h"
#include "persistent/store_lock.h"
#include "persistent/store_operation.h"
#include "store_check.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNotFound = 1;  // get found no key; check found data that a rewrite loses or changes
constexpr int kExitStatus = 2;    // the library returned a failure status
constexpr int kExitUsage = 64;

constexpr const char* kProgram = "zarn-store";

const char* statusName(int32_t status) {
    switch (status) {
        case STATUS_SUCCESS: return "STATUS_SUCCESS";
        case STATUS_NULL_ARGUMENT: return "STATUS_NULL_ARGUMENT";
        case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
        case STATUS_NOT_SUPPORTED: return "STATUS_NOT_SUPPORTED";
        case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
        case STATUS_OUT_OF_MEMORY: return "STATUS_OUT_OF_MEMORY";
        case STATUS_FILE_OPEN_FAILED: return "STATUS_FILE_OPEN_FAILED";
        default: return "unknown status";
    }
}

int failed(const char* command, int32_t status, const char* why = nullptr) {
    std::fprintf(stderr, "%s: %s: %s (%d)%s%s\n", kProgram, command, statusName(status),
                 static_cast<int>(status), why != nullptr ? ": " : "", why != nullptr ? why : "");
    return kExitStatus;
}

// A failure to open names the store's path and what the system said;
// error is errno as the failing call left it.
int openFailed(const char* command, int32_t status, int error) {
    if (status != STATUS_FILE_OPEN_FAILED) return failed(command, status);
    // EAGAIN: the writers' lock stayed taken for the whole wait.
    std::string why = std::string(zarn::persistentStorePath()) + ": " +
                      (error == EAGAIN ? zarn::kStoreLockBusyMessage
                                       : error != 0 ? std::strerror(error) : "the store cannot be opened");
    return failed(command, status, why.c_str());
}

// Read commands never create the store that the library's load would: a
// missing one is an error with its path and the reason.
bool storeMissing(const char* command, int* exitCode) {
    struct stat st{};
    if (::stat(zarn::persistentStorePath(), &st) == 0) return false;
    *exitCode = openFailed(command, STATUS_FILE_OPEN_FAILED, errno);
    return true;
}

// The file's 8-bit text as JSON strings.
std::string asCodePoints(std::string_view bytes) { return zarn::tools::bytesAsCodePoints(bytes); }

void printJson(const nlohmann::ordered_json& j) {
    std::string text = j.dump();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// ---- get, set, rm: the exported value operations ---------------------------

// One call of the library's string getter, with a default no stored value
// can be: a lone line feed, which the loader never leaves at the start of a
// value. The default coming back means that no key matched, and a stored
// empty value stays an empty value. A buffer too small for the value (the
// getter then hands out the default, with STATUS_BUFFER_TOO_SMALL) is grown
// and the call made again.
int get(const std::string& section, const std::string& key) {
    static constexpr char kNoValue[] = "\n";
    for (uint32_t capacity = 16 * 1024;; capacity *= 4) {
        std::vector<char> buffer(capacity);
        uint32_t size = capacity;
        int32_t status = palGetPersistentDataStringValue(section.c_str(), key.c_str(), kNoValue,
                                                         sizeof kNoValue, buffer.data(), &size);
        int error = errno;
        if (status == STATUS_BUFFER_TOO_SMALL && capacity < 64u * 1024 * 1024) continue;
        if (status != STATUS_SUCCESS) return openFailed("get", status, error);
        if (buffer[0] == '\n') {
            std::fprintf(stderr, "%s: get: no key %s in section %s\n", kProgram,
                         zarn::storetool::quoted(key).c_str(), zarn::storetool::quoted(section).c_str());
            return kExitNotFound;
        }
        std::string line(buffer.data());
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        return kExitDone;
    }
}

int set(const std::string& section, const std::string& key, const std::string& value) {
    int32_t status = palSetPersistentDataStringValue(section.c_str(), key.c_str(), value.c_str(),
                                                     static_cast<uint32_t>(value.size()));
    int error = errno;
    if (status == STATUS_INVALID_PARAMETER) {
        return failed("set", status, "the store's file cannot carry this section, key or value");
    }
    return status == STATUS_SUCCESS ? kExitDone : openFailed("set", status, error);
}

// ---- list, dump: the loaded tree under the store's shared lock -------------

// The lock and the tree of one look at the store, as the library's getters
// take them: the lock before the load, the tree freed before the lock goes.
class LoadedTree {
public:
    explicit LoadedTree(zarn::StoreOperation::Kind kind = zarn::StoreOperation::Kind::Read) : operation_(kind) {
        status_ = operation_.status() == STATUS_SUCCESS ? zarn::loadPersistentData(operation_, &root_)
                                                        : operation_.status();
        error_ = errno;
    }
    LoadedTree(const LoadedTree&) = delete;
    LoadedTree& operator=(const LoadedTree&) = delete;
    ~LoadedTree() { zarn::freePersistentData(&root_); }

    int32_t status() const { return status_; }
    // errno as the failing lock or load left it.
    int error() const { return error_; }
    zarn::PersistentStore* root() { return &root_; }
    int32_t save() {
        int32_t status = zarn::savePersistentData(operation_, &root_);
        error_ = errno;
        return status;
    }

    template <typename Visit>
    void forEachSection(Visit visit) {
        for (zarn::PersistentLink* s = root_.sections.next; s != &root_.sections; s = s->next) {
            visit(*zarn::sectionOf(s));
        }
    }

    template <typename Visit>
    static void forEachKey(zarn::PersistentSection& section, Visit visit) {
        for (zarn::PersistentLink* k = section.keys.next; k != &section.keys; k = k->next) {
            visit(*zarn::keyOf(k));
        }
    }

private:
    zarn::StoreOperation operation_;
    zarn::PersistentStore root_{};
    int32_t status_;
    int error_ = 0;
};

// The keys named exactly key in sections named exactly section, in file order.
std::vector<zarn::PersistentKey*> exactKeys(LoadedTree& tree, const std::string& section, const std::string& key) {
    std::vector<zarn::PersistentKey*> found;
    tree.forEachSection([&](zarn::PersistentSection& s) {
        if (section != s.name) return;
        LoadedTree::forEachKey(s, [&](zarn::PersistentKey& k) {
            if (key == k.name) found.push_back(&k);
        });
    });
    return found;
}

// get --exact: the first key named exactly so in a section named exactly so.
int getExact(const std::string& section, const std::string& key) {
    std::string line;
    {
        LoadedTree tree;
        if (tree.status() != STATUS_SUCCESS) return openFailed("get", tree.status(), tree.error());
        std::vector<zarn::PersistentKey*> found = exactKeys(tree, section, key);
        if (found.empty()) {
            std::fprintf(stderr, "%s: get: no key %s in section %s\n", kProgram, zarn::storetool::quoted(key).c_str(),
                         zarn::storetool::quoted(section).c_str());
            return kExitNotFound;
        }
        line = std::string(found.front()->value) + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    return kExitDone;
}

// rm by the library's removal; an older key of the same names that the
// removal uncovers is named on standard error.
int remove(const std::string& section, const std::string& key) {
    size_t exact = 0;
    {
        LoadedTree tree;
        if (tree.status() == STATUS_SUCCESS) exact = exactKeys(tree, section, key).size();
    }
    int32_t status = palRemovePersistentDataValue(section.c_str(), key.c_str());
    int error = errno;
    if (status != STATUS_SUCCESS) return openFailed("rm", status, error);
    if (exact > 1) {
        std::fprintf(stderr, "%s: rm: another key %s in section %s now answers in its place (%zu left)\n", kProgram,
                     zarn::storetool::quoted(key).c_str(), zarn::storetool::quoted(section).c_str(), exact - 1);
    }
    return kExitDone;
}

// rmsection: every section named exactly so, with its keys, in one rewrite.
int removeSection(const std::string& section) {
    LoadedTree tree(zarn::StoreOperation::Kind::Write);
    if (tree.status() != STATUS_SUCCESS) return openFailed("rmsection", tree.status(), tree.error());
    size_t removed = 0;
    zarn::PersistentLink* head = &tree.root()->sections;
    for (zarn::PersistentLink* s = head->next; s != head;) {
        zarn::PersistentLink* next = s->next;
        if (section == zarn::sectionOf(s)->name) {
            zarn::removePersistentSection(zarn::sectionOf(s));
            ++removed;
        }
        s = next;
    }
    if (removed == 0) {
        std::fprintf(stderr, "%s: rmsection: no section %s\n", kProgram, zarn::storetool::quoted(section).c_str());
        return kExitNotFound;
    }
    int32_t status = tree.save();
    return status == STATUS_SUCCESS ? kExitDone : openFailed("rmsection", status, tree.error());
}

// One line of a batch: "section key value" (the value is the rest of the
// line, which may be empty), or a JSON object with the three as strings.
struct BatchLine {
    std::string section;
    std::string key;
    std::string value;
};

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

std::optional<BatchLine> parseBatchLine(const std::string& text, std::string* why) {
    if (!text.empty() && text[0] == '{') {
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            *why = "not a JSON object";
            return std::nullopt;
        }
        for (const char* field : {"section", "key", "value"}) {
            if (!j.contains(field) || !j[field].is_string()) {
                *why = std::string("no string \"") + field + "\"";
                return std::nullopt;
            }
        }
        std::optional<std::string> fields[3];
        const char* names[3] = {"section", "key", "value"};
        for (int i = 0; i < 3; ++i) {
            fields[i] = codePointsAsBytes(j[names[i]].get<std::string>());
            if (!fields[i]) {
                *why = std::string("\"") + names[i] + "\" holds a code point above U+00FF";
                return std::nullopt;
            }
        }
        return BatchLine{*fields[0], *fields[1], *fields[2]};
    }
    size_t first = text.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
    if (second == std::string::npos) {
        *why = "not \"section key value\"";
        return std::nullopt;
    }
    return BatchLine{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

// set --batch: every line applied to one loaded tree under one exclusive
// lock and saved once; a line the store cannot carry refuses the whole batch.
int setBatch(const std::string& from) {
    std::ifstream file;
    if (from != "-") {
        file.open(from, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: set: %s: %s\n", kProgram, from.c_str(), std::strerror(errno));
            return kExitUsage;
        }
    }
    std::istream& in = from == "-" ? std::cin : file;
    std::vector<BatchLine> lines;
    std::string text;
    for (uint32_t number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        std::string why;
        std::optional<BatchLine> line = parseBatchLine(text, &why);
        if (!line || !zarn::grammarCarries(line->section.c_str(), line->key.c_str(), line->value.c_str())) {
            std::fprintf(stderr, "%s: set: %s line %u: %s\n", kProgram, from == "-" ? "standard input" : from.c_str(),
                         number, line ? "the store's file cannot carry this section, key or value" : why.c_str());
            return kExitUsage;
        }
        lines.push_back(std::move(*line));
    }
    LoadedTree tree(zarn::StoreOperation::Kind::Write);
    if (tree.status() != STATUS_SUCCESS) return openFailed("set", tree.status(), tree.error());
    for (const BatchLine& line : lines) {
        int32_t status = zarn::changePersistentTree(tree.root(), line.section.c_str(), line.key.c_str(), line.value.c_str());
        if (status != STATUS_SUCCESS) return failed("set", status);
    }
    int32_t status = tree.save();
    return status == STATUS_SUCCESS ? kExitDone : openFailed("set", status, tree.error());
}

void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Section names, or the keys of every section named exactly so, one a line:
// a loaded name never holds a line feed.
int list(const std::optional<std::string>& section) {
    std::string out;
    {
        LoadedTree tree;
        if (tree.status() != STATUS_SUCCESS) return openFailed("list", tree.status(), tree.error());
        tree.forEachSection([&](zarn::PersistentSection& s) {
            if (!section) {
                out += s.name;
                out += '\n';
            } else if (*section == s.name) {
                LoadedTree::forEachKey(s, [&](zarn::PersistentKey& k) {
                    out += k.name;
                    out += '\n';
                });
            }
        });
    }
    writeOut(out);
    return kExitDone;
}

// The tree in the file's own grammar, which is what the next rewrite writes:
// every record a load keeps is one that grammar carries unchanged.
// A std::string as the grammar's output, so that dump writes its lines.
struct TextOut {
    std::string& text;
    bool put(const char* data, size_t length) {
        text.append(data, length);
        return true;
    }
};

int dump(bool json) {
    std::string out;
    TextOut text{out};
    nlohmann::ordered_json sections = nlohmann::ordered_json::array();
    {
        LoadedTree tree;
        if (tree.status() != STATUS_SUCCESS) return openFailed("dump", tree.status(), tree.error());
        tree.forEachSection([&](zarn::PersistentSection& s) {
            zarn::putSection(text, s.name, s.nameSize - 1);
            nlohmann::ordered_json keys = nlohmann::ordered_json::array();
            LoadedTree::forEachKey(s, [&](zarn::PersistentKey& k) {
                zarn::putKey(text, k.name, k.nameSize - 1, k.value, std::strlen(k.value));
                keys.push_back({{"name", asCodePoints(k.name)}, {"value", asCodePoints(k.value)}});
            });
            sections.push_back({{"name", asCodePoints(s.name)}, {"keys", std::move(keys)}});
        });
    }
    if (json) {
        printJson({{"sections", std::move(sections)}});
    } else {
        writeOut(out);
    }
    return kExitDone;
}

// ---- check: the raw file, line by line -------------------------------------

// The store file's bytes as the getters read them, through a reader's
// operation: only a regular file, never created. nullopt with errno set
// (ENOENT for a store not made yet).
std::optional<std::string> readStoreFile(zarn::StoreOperation& operation) {
    const zarn::StoreFileOps& ops = operation.ops();
    zarn::UniqueFd fd;
    struct stat st{};
    if (operation.openStore(&fd, &st) != STATUS_SUCCESS) return std::nullopt;
    if (fd.get() < 0) {
        errno = ENOENT;
        return std::nullopt;
    }
    std::optional<std::string> content;
    {
        std::string bytes;
        char chunk[65536];
        for (;;) {
            ssize_t got = ops.read(fd.get(), chunk, sizeof chunk);
            if (got > 0) {
                bytes.append(chunk, static_cast<size_t>(got));
            } else if (got == 0) {
                content = std::move(bytes);
                break;
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    int saved = errno;
    fd.reset();
    errno = saved;
    return content;
}

int check(bool json, bool strict) {
    std::optional<std::string> content;
    int error = 0;
    {
        // A save replaces the file whole, so the bytes are those of one save.
        zarn::StoreOperation operation(zarn::StoreOperation::Kind::Read);
        if (operation.status() != STATUS_SUCCESS) return openFailed("check", operation.status(), errno);
        content = readStoreFile(operation);
        error = errno;
    }
    if (!content) return openFailed("check", STATUS_FILE_OPEN_FAILED, error);
    zarn::storetool::CheckReport report = zarn::storetool::checkStoreText(*content);
    bool data = false;
    for (const auto& f : report.findings) data = data || f.severity == zarn::storetool::Severity::Data;
    if (json) {
        nlohmann::ordered_json findings = nlohmann::ordered_json::array();
        for (const auto& f : report.findings) {
            findings.push_back({{"line", f.line},
                                {"offset", f.offset},
                                {"kind", f.kind},
                                {"severity", zarn::storetool::severityName(f.severity)},
                                {"section", asCodePoints(f.section)},
                                {"key", asCodePoints(f.key)},
                                {"text", asCodePoints(f.text)}});
        }
        nlohmann::ordered_json keys = nlohmann::ordered_json::array();
        for (const auto& k : report.keys) {
            keys.push_back({{"line", k.line},
                            {"section", asCodePoints(k.section)},
                            {"key", asCodePoints(k.key)},
                            {"value", asCodePoints(k.value)},
                            {"fate", k.fate}});
        }
        printJson({{"findings", std::move(findings)}, {"keys", std::move(keys)}});
    } else {
        std::string out;
        for (const auto& f : report.findings) {
            out += "line " + std::to_string(f.line) + ": " + zarn::storetool::severityName(f.severity) + ": " + f.kind +
                   ": " + f.text + "\n";
        }
        writeOut(out);
    }
    if (data) return kExitNotFound;
    return strict && !report.findings.empty() ? kExitNotFound : kExitDone;
}

// ---- command line ------------------------------------------------------------

constexpr const char* kDefaultStore = "/data/halvorin/HalvorinPersistentData";

constexpr const char* kFooter =
    "Without --file the tool works on the library's own store file, "
    "/data/halvorin/HalvorinPersistentData.\n"
    "Read commands (get, list, dump, check) never create a store that is not there.\n"
    "Exit status: 0 done; 1 get or rmsection found nothing, or check found data that a rewrite\n"
    "loses or changes (with --strict: any finding); 2 the library returned a failure status\n"
    "(printed by name, with the store's path and the reason); 64 bad usage.";


// The first word of the command line that is neither an option nor the
// value of --file: the command that was asked for.
std::string commandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--file") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        return std::string(word);
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The library's persistent store from the command line: read, change and check\n"
                 "the store file through the library's own store code.",
                 kProgram};
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(kFooter);
    app.set_version_flag("--version", std::string(kProgram) + " " + ZARN_VERSION);

    std::string file;
    app.add_option("--file", file, "the store file to work on, e.g. a copy pulled from a device (default: " +
                                       std::string(kDefaultStore) + ")");

    std::string section;
    std::string key;
    std::string value;
    std::optional<std::string> listSection;
    std::optional<std::string> batch;
    bool json = false;
    bool exact = false;
    bool strict = false;

    CLI::App* getCommand = app.add_subcommand("get", "print the value of KEY in SECTION, a line feed after it");
    getCommand->add_option("SECTION", section, "the section")->required();
    getCommand->add_option("KEY", key, "the key")->required();
    getCommand->add_flag("--exact", exact,
                         "match SECTION and KEY exactly (the library's getter also matches a longer section "
                         "name and a key in another case)");

    CLI::App* setCommand = app.add_subcommand("set", "set KEY in SECTION to VALUE (-- before a VALUE that begins with -)");
    setCommand->add_option("SECTION", section, "the section");
    setCommand->add_option("KEY", key, "the key");
    setCommand->add_option("VALUE", value, "the value");
    setCommand->add_option("--batch", batch,
                           "read \"section key value\" lines, or JSON lines {\"section\":..,\"key\":..,\"value\":..}, "
                           "from FILE or - (standard input) and apply them all in one rewrite");

    CLI::App* rmCommand = app.add_subcommand("rm", "remove KEY from SECTION (the file is rewritten either way)");
    rmCommand->add_option("SECTION", section, "the section")->required();
    rmCommand->add_option("KEY", key, "the key")->required();

    CLI::App* rmSectionCommand = app.add_subcommand("rmsection", "remove every section named SECTION, with its keys");
    rmSectionCommand->add_option("SECTION", section, "the section")->required();

    CLI::App* listCommand = app.add_subcommand("list", "print the section names, or the keys of SECTION, one a line");
    listCommand->add_option("SECTION", listSection, "the section whose keys to list");

    CLI::App* dumpCommand = app.add_subcommand("dump", "print every section, key and value in file order, "
                                                       "in the file's own grammar");
    dumpCommand->add_flag("--json", json, "print one JSON object instead");

    CLI::App* checkCommand = app.add_subcommand(
        "check", "report, for every line, what a load and a rewrite make of it: data findings (a key, value or "
                 "section lost, moved or changed) and format findings (bytes that carry nothing)");
    checkCommand->add_flag("--json", json, "print one JSON object instead, with the keys a load keeps");
    checkCommand->add_flag("--strict", strict, "exit 1 on format findings too");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string word = commandWord(argc, argv);
        bool known = false;
        for (const CLI::App* command : app.get_subcommands({})) known = known || command->get_name() == word;
        if (!word.empty() && !known) {
            std::fprintf(stderr, "%s: unknown command %s (try --help)\n", kProgram,
                         zarn::storetool::quoted(word).c_str());
        } else {
            std::fprintf(stderr, "%s: %s (try --help)\n", kProgram, e.what());
        }
        return kExitUsage;
    }
    if (setCommand->parsed()) {
        size_t given = setCommand->count("SECTION") + setCommand->count("KEY") + setCommand->count("VALUE");
        if (batch ? given != 0 : given != 3) {
            std::fprintf(stderr, "%s: set: give SECTION KEY VALUE, or --batch FILE alone (try --help)\n", kProgram);
            return kExitUsage;
        }
    }

    if (app.count("--file") != 0) {
        // An empty path would quietly mean the library's own store.
        if (file.empty()) {
            std::fprintf(stderr, "%s: --file: the path is empty (try --help)\n", kProgram);
            return kExitUsage;
        }
        zarn::hooks::setPersistentStorePath(file.c_str());
    }
    int missing = 0;
    if (getCommand->parsed()) {
        if (storeMissing("get", &missing)) return missing;
        return exact ? getExact(section, key) : get(section, key);
    }
    if (setCommand->parsed()) return batch ? setBatch(*batch) : set(section, key, value);
    if (rmCommand->parsed()) return remove(section, key);
    if (rmSectionCommand->parsed()) return removeSection(section);
    if (listCommand->parsed()) return storeMissing("list", &missing) ? missing : list(listSection);
    if (dumpCommand->parsed()) return storeMissing("dump", &missing) ? missing : dump(json);
    return check(json, strict);
}
