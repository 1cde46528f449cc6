// zarn-store's commands, as main hands them what the command line asked:
// each returns the exit status and has printed what it prints.
//
// The read commands (read_commands.cpp) read the store once, from a file or
// standard input ("-"), and take no lock and create nothing. The changing
// commands (change_commands.cpp) change the store through the library's
// setter or one transaction under the writers' lock (store_writer.h).
#ifndef ZARN_STORE_TOOL_COMMANDS_H
#define ZARN_STORE_TOOL_COMMANDS_H

#include <optional>
#include <string>

#include "formats.h"

namespace zarn::storetool {

// path: the store to read, or "-" for standard input.
int getValue(const std::string& path, const std::string& section, const std::string& key, bool exact, Format format);
int getSection(const std::string& path, const std::string& section, Format format);
int list(const std::string& path, const std::optional<std::string>& section, Format format);
int dump(const std::string& path, Format format);
int check(const std::string& path, bool json, bool strict);

int set(const std::string& section, const std::string& key, const std::string& value, bool existing);
int setBatch(const std::string& from, bool existing);
int merge(const std::string& from, bool existing);
int remove(const std::string& section, const std::string& key);
int removeSection(const std::string& section);

}  // namespace zarn::storetool

#endif
