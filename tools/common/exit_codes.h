// The exit statuses the tools share, after the BSD sysexits numbering.
#ifndef ZARN_TOOLS_EXIT_CODES_H
#define ZARN_TOOLS_EXIT_CODES_H

namespace zarn::tools {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 64;          // bad command line
constexpr int kExitDataError = 65;      // the input holds nothing to work on
constexpr int kExitNoInput = 66;        // an input cannot be read
constexpr int kExitUnavailable = 69;    // a needed library cannot be loaded
constexpr int kExitSoftware = 70;       // an interface broke its contract
constexpr int kExitCannotCreate = 73;   // an output cannot be created

}  // namespace zarn::tools

#endif
