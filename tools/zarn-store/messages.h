// What zarn-store says when something fails, and the exit statuses it says
// it with: the shared ones (exit_codes.h) and the two of its own.
#ifndef ZARN_STORE_TOOL_MESSAGES_H
#define ZARN_STORE_TOOL_MESSAGES_H

#include <cstdint>
#include <string>

#include "exit_codes.h"

namespace zarn::storetool {

using zarn::tools::kExitDone;
using zarn::tools::kExitNoInput;
using zarn::tools::kExitUsage;
// get, rmsection or set --existing found nothing; check found data that a
// rewrite loses or changes; a format cannot carry a name.
constexpr int kExitNotFound = 1;
// The library's store code returned a failure status.
constexpr int kExitStatus = 2;

constexpr const char* kProgram = "zarn-store";

// "zarn-store: COMMAND: STATUS_NAME (N): why" on standard error; kExitStatus.
int failed(const char* command, int32_t status, const std::string& why = "");

// "zarn-store: COMMAND: text" on standard error; returns code.
int say(const char* command, int code, const std::string& text);

void writeOut(const std::string& text);

}  // namespace zarn::storetool

#endif
