// zarn-store: the library's persistent store from the command line.
//
// Every read and change goes through the library's own store code, linked
// from its objects: the exported getter, setter and removal for get, set and
// rm, and the store's lock, loader and tree for list and dump, so the tool
// matches names, refuses values and saves exactly as the library does.
// check reads the raw file under the same lock and only reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_text.h"
#include "internal_hooks.h"
#include "pal.h"
#include "persistent/store_lock.h"
#include "persistent/model/store_tree.h"
#include "store_check.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNotFound = 1;  // get found no key; check found something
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
        if (status == STATUS_BUFFER_TOO_SMALL && capacity < 64u * 1024 * 1024) continue;
        if (status != STATUS_SUCCESS) return failed("get", status);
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
    if (status == STATUS_INVALID_PARAMETER) {
        return failed("set", status, "the store's file cannot carry this section, key or value");
    }
    return status == STATUS_SUCCESS ? kExitDone : failed("set", status);
}

int remove(const std::string& section, const std::string& key) {
    int32_t status = palRemovePersistentDataValue(section.c_str(), key.c_str());
    return status == STATUS_SUCCESS ? kExitDone : failed("rm", status);
}

// ---- list, dump: the loaded tree under the store's shared lock -------------

// The lock and the tree of one look at the store, as the library's getters
// take them: the lock before the load, the tree freed before the lock goes.
class LoadedTree {
public:
    LoadedTree() : lock_(zarn::StoreLock::Mode::Shared) {
        status_ = lock_.status() == STATUS_SUCCESS ? zarn::loadPersistentData(&root_) : lock_.status();
    }
    LoadedTree(const LoadedTree&) = delete;
    LoadedTree& operator=(const LoadedTree&) = delete;
    ~LoadedTree() { zarn::freePersistentData(&root_); }

    int32_t status() const { return status_; }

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
    zarn::StoreLock lock_;
    zarn::PersistentStore root_{};
    int32_t status_;
};

void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Section names, or the keys of every section named exactly so, one a line:
// a loaded name never holds a line feed.
int list(const std::optional<std::string>& section) {
    std::string out;
    {
        LoadedTree tree;
        if (tree.status() != STATUS_SUCCESS) return failed("list", tree.status());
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
int dump(bool json) {
    std::string out;
    nlohmann::ordered_json sections = nlohmann::ordered_json::array();
    {
        LoadedTree tree;
        if (tree.status() != STATUS_SUCCESS) return failed("dump", tree.status());
        tree.forEachSection([&](zarn::PersistentSection& s) {
            out += "[" + std::string(s.name) + "]\n";
            nlohmann::ordered_json keys = nlohmann::ordered_json::array();
            LoadedTree::forEachKey(s, [&](zarn::PersistentKey& k) {
                out += std::string(k.name) + "[" + std::to_string(std::strlen(k.value)) + "]\n" + k.value + "\n";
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

// The store file's bytes as the loader would read them: only a regular file,
// opened without blocking on a FIFO, never created. nullopt with errno set.
std::optional<std::string> readStoreFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // errno as fstat left it
    } else if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        std::string bytes;
        char chunk[65536];
        for (;;) {
            ssize_t got = ::read(fd, chunk, sizeof chunk);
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
    ::close(fd);
    errno = saved;
    return content;
}

int check(bool json) {
    std::optional<std::string> content;
    {
        // Read under the shared lock, so the bytes are those of one save.
        zarn::StoreLock lock(zarn::StoreLock::Mode::Shared);
        if (lock.status() != STATUS_SUCCESS) return failed("check", lock.status(), "the store's lock");
        content = readStoreFile(zarn::persistentStorePath());
    }
    if (!content) {
        std::string why = std::string(zarn::persistentStorePath()) + ": " + std::strerror(errno);
        return failed("check", STATUS_FILE_OPEN_FAILED, why.c_str());
    }
    std::vector<zarn::storetool::Finding> findings = zarn::storetool::checkStoreText(*content);
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& f : findings) list.push_back({{"line", f.line}, {"kind", f.kind}, {"text", f.text}});
        printJson({{"findings", std::move(list)}});
    } else {
        std::string out;
        for (const auto& f : findings) out += "line " + std::to_string(f.line) + ": " + f.kind + ": " + f.text + "\n";
        writeOut(out);
    }
    return findings.empty() ? kExitDone : kExitNotFound;
}

// ---- command line ------------------------------------------------------------

constexpr const char* kDefaultStore = "/data/halvorin/HalvorinPersistentData";

constexpr const char* kFooter =
    "Without --file the tool works on the library's own store file, "
    "/data/halvorin/HalvorinPersistentData.\n"
    "Exit status: 0 done; 1 get found no key, or check found something; 2 the library returned\n"
    "a failure status (printed by name); 64 bad usage.";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The library's persistent store from the command line: read, change and check\n"
                 "the store file through the library's own store code.",
                 kProgram};
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(kFooter);

    std::string file;
    app.add_option("--file", file, "the store file to work on, e.g. a copy pulled from a device (default: " +
                                       std::string(kDefaultStore) + ")");

    std::string section;
    std::string key;
    std::string value;
    std::optional<std::string> listSection;
    bool json = false;

    CLI::App* getCommand = app.add_subcommand("get", "print the value of KEY in SECTION, a line feed after it");
    getCommand->add_option("SECTION", section, "the section")->required();
    getCommand->add_option("KEY", key, "the key")->required();

    CLI::App* setCommand = app.add_subcommand("set", "set KEY in SECTION to VALUE (-- before a VALUE that begins with -)");
    setCommand->add_option("SECTION", section, "the section")->required();
    setCommand->add_option("KEY", key, "the key")->required();
    setCommand->add_option("VALUE", value, "the value")->required();

    CLI::App* rmCommand = app.add_subcommand("rm", "remove KEY from SECTION (the file is rewritten either way)");
    rmCommand->add_option("SECTION", section, "the section")->required();
    rmCommand->add_option("KEY", key, "the key")->required();

    CLI::App* listCommand = app.add_subcommand("list", "print the section names, or the keys of SECTION, one a line");
    listCommand->add_option("SECTION", listSection, "the section whose keys to list");

    CLI::App* dumpCommand = app.add_subcommand("dump", "print every section, key and value in file order, "
                                                       "in the file's own grammar");
    dumpCommand->add_flag("--json", json, "print one JSON object instead");

    CLI::App* checkCommand = app.add_subcommand("check", "report, with line numbers, what a rewrite would change or drop");
    checkCommand->add_flag("--json", json, "print one JSON object instead");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (try --help)\n", kProgram, e.what());
        return kExitUsage;
    }

    if (app.count("--file") != 0) {
        // An empty path would quietly mean the library's own store.
        if (file.empty()) {
            std::fprintf(stderr, "%s: --file: the path is empty (try --help)\n", kProgram);
            return kExitUsage;
        }
        zarn::hooks::setPersistentStorePath(file.c_str());
    }
    if (getCommand->parsed()) return get(section, key);
    if (setCommand->parsed()) return set(section, key, value);
    if (rmCommand->parsed()) return remove(section, key);
    if (listCommand->parsed()) return list(listSection);
    if (dumpCommand->parsed()) return dump(json);
    return check(json);
}
