// zarn-store: the library's persistent store from the command line.
//
// Every read and change goes through the library's own store code, linked
// from its objects: the store's reader and tree for what the tool reads and
// prints (read_commands.cpp), the exported setter for set, and one
// transaction under the writers' lock (store_writer.h) for every other
// change (change_commands.cpp), so the tool matches names, refuses values
// and saves exactly as the library does. check is a sink of the store's
// own reader and only reports (store_check.h). This file reads the command
// line and hands it to the commands (commands.h).
#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "formats.h"
#include "input.h"
#include "messages.h"
#include "store_check.h"
#include "store_writer.h"

namespace {

using namespace zarn::storetool;

constexpr const char* kDefaultStore = "/data/halvorin/HalvorinPersistentData";

constexpr const char* kFooter =
    "Without --file the tool works on the library's own store file,\n"
    "/data/halvorin/HalvorinPersistentData; --file - reads a store from standard input (get, list,\n"
    "dump and check only).\n"
    "get, list, dump and check take no lock and create nothing. Only set, merge and a batch with\n"
    "changes create a store that is not there; every other command needs it.\n"
    "--format ini|sh|lines|json (get, list, dump): an INI text, name='value' lines for a shell's\n"
    "eval (names that are not shell names are refused), \"[ section ] name = value\" lines, JSON.\n"
    "Exit status: 0 done; 1 get, rmsection or set --existing found nothing, a format cannot carry\n"
    "a name, or check found data that a rewrite loses or changes (with --strict: any finding);\n"
    "2 the library's store code returned a failure status (printed by name, with the reason);\n"
    "64 bad usage, or a batch or merge line that the store cannot carry (with its number);\n"
    "66 a batch or merge input cannot be read.";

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

int usage(const std::string& text) {
    std::fprintf(stderr, "%s: %s (try --help)\n", kProgram, text.c_str());
    return kExitUsage;
}

CLI::Option* addFormat(CLI::App* command, std::string& format) {
    return command->add_option("--format", format, "print as ini, sh, lines or json")
        ->check(CLI::IsMember({"ini", "sh", "lines", "json"}));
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
    app.add_option("--file", file, "the store file to work on, e.g. a copy pulled from a device, or - to read one "
                                   "from standard input (default: " + std::string(kDefaultStore) + ")");

    std::string section;
    std::string key;
    std::string value;
    std::optional<std::string> listSection;
    std::optional<std::string> batch;
    std::string mergeFrom;
    std::string formatName;
    bool json = false;
    bool exact = false;
    bool strict = false;
    bool existing = false;

    CLI::App* getCommand = app.add_subcommand(
        "get", "print the value of KEY in SECTION, a line feed after it; without KEY every key of SECTION "
               "(as an INI text unless --format says otherwise)");
    getCommand->add_option("SECTION", section, "the section")->required();
    getCommand->add_option("KEY", key, "the key");
    getCommand->add_flag("--exact", exact,
                         "match SECTION and KEY exactly (the library's getter also matches a longer section "
                         "name and a key in another case)");
    addFormat(getCommand, formatName);

    CLI::App* setCommand = app.add_subcommand("set", "set KEY in SECTION to VALUE (-- before a VALUE that begins with -)");
    setCommand->add_option("SECTION", section, "the section");
    setCommand->add_option("KEY", key, "the key");
    setCommand->add_option("VALUE", value, "the value");
    setCommand->add_option("--batch", batch,
                           "read \"section key value\" lines, or JSON lines {\"section\":..,\"key\":..,\"value\":..}, "
                           "from FILE or - (standard input) and apply them all in one rewrite");
    setCommand->add_flag("--existing", existing,
                         "change only keys that are there: one that is not refuses the change (exit 1), "
                         "and nothing is changed");

    CLI::App* mergeCommand = app.add_subcommand(
        "merge", "apply an INI text ([section], name = value, ; and # comments) from FILE or - in one rewrite");
    mergeCommand->add_option("FILE", mergeFrom, "the INI text, or - for standard input")->required();
    mergeCommand->add_flag("--existing", existing, "change only keys that are there (see set --existing)");

    CLI::App* rmCommand = app.add_subcommand("rm", "remove KEY from SECTION (the file is rewritten either way)");
    rmCommand->add_option("SECTION", section, "the section")->required();
    rmCommand->add_option("KEY", key, "the key")->required();

    CLI::App* rmSectionCommand = app.add_subcommand("rmsection", "remove every section named SECTION, with its keys");
    rmSectionCommand->add_option("SECTION", section, "the section")->required();

    CLI::App* listCommand = app.add_subcommand("list", "print the section names, or the keys of SECTION, one a line");
    listCommand->add_option("SECTION", listSection, "the section whose keys to list");
    addFormat(listCommand, formatName);

    CLI::App* dumpCommand = app.add_subcommand("dump", "print every section, key and value in file order, "
                                                       "in the file's own grammar");
    dumpCommand->add_flag("--json", json, "print one JSON object instead (--format json)");
    addFormat(dumpCommand, formatName);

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
        if (!word.empty() && !known) return usage("unknown command " + zarn::storetool::quoted(word));
        return usage(e.what());
    }
    if (setCommand->parsed()) {
        size_t given = setCommand->count("SECTION") + setCommand->count("KEY") + setCommand->count("VALUE");
        if (batch ? given != 0 : given != 3) return usage("set: give SECTION KEY VALUE, or --batch FILE alone");
    }
    Format format = formatName.empty() ? Format::Default : *formatNamed(formatName);
    if (json && format != Format::Default && format != Format::Json) return usage("dump: --json and --format " + formatName);
    if (json) format = Format::Json;

    bool reading = getCommand->parsed() || listCommand->parsed() || dumpCommand->parsed() || checkCommand->parsed();
    if (app.count("--file") != 0) {
        // An empty path would quietly mean the library's own store.
        if (file.empty()) return usage("--file: the path is empty");
        if (file.size() >= PATH_MAX) return usage("--file: the path is longer than the system allows");
        if (file == kStandardInput && !reading) {
            return usage("--file -: a store read from standard input can only be read (get, list, dump, check)");
        }
        if (file != kStandardInput) useStorePath(file);
    }
    const std::string path = file == kStandardInput ? file : std::string(storePath());
    if (getCommand->parsed()) {
        if (getCommand->count("KEY") == 0) return getSection(path, section, format);
        return getValue(path, section, key, exact, format);
    }
    if (listCommand->parsed()) return list(path, listSection, format);
    if (dumpCommand->parsed()) return dump(path, format);
    if (checkCommand->parsed()) return check(path, json, strict);
    if (setCommand->parsed()) return batch ? setBatch(*batch, existing) : set(section, key, value, existing);
    if (mergeCommand->parsed()) return merge(mergeFrom, existing);
    if (rmCommand->parsed()) return remove(section, key);
    return removeSection(section);
}
