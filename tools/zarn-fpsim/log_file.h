// The test log as zarn-fpsim finds it after a run: where the library wrote
// it, and the verdict and script its last lines hold.
#ifndef ZARN_FPSIM_LOG_FILE_H
#define ZARN_FPSIM_LOG_FILE_H

#include <optional>
#include <string>

#include "options.h"

namespace zarn::fpsim {

// Creates the directory and its parents.
bool makeDirectories(const std::string& path);
// The path the library writes: directory (its default when empty), name,
// optionally the requested id as the library formats it, extension.
std::string logPath(const Options& o);
// Only a regular file is read: a log path that leads to a device (a link to
// /dev/full, say) would never end.
std::optional<std::string> readWholeFile(const std::string& path);

struct LogFacts {
    std::optional<int> bin;  // from the last END line
    std::optional<long> scriptId;
    std::string scriptName;
};

// An appended log holds earlier runs too: the last lines are this run's.
LogFacts parseLog(const std::string& log);

}  // namespace zarn::fpsim

#endif
