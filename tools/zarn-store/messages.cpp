#include "messages.h"

#include <cstdio>

#include "status_names.h"

namespace zarn::storetool {

int failed(const char* command, int32_t status, const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s (%d)%s%s\n", kProgram, command, zarn::tools::statusName(status),
                 static_cast<int>(status), why.empty() ? "" : ": ", why.c_str());
    return kExitStatus;
}

int say(const char* command, int code, const std::string& text) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, command, text.c_str());
    return code;
}

void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace zarn::storetool
