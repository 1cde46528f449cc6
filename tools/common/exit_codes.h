// The exit statuses the tools share: 0, 1 and 2 for what a tool found, as
// grep and diff use them, and the BSD sysexits numbering for what stopped it.
#ifndef ZARN_TOOLS_EXIT_CODES_H
#define ZARN_TOOLS_EXIT_CODES_H

namespace zarn::tools {

constexpr int kExitDone = 0;
constexpr int kExitNegative = 1;        // the answer is no: a unit failed, a key is absent, a check lost data
constexpr int kExitStatusError = 2;     // the library returned a failure status
constexpr int kExitUsage = 64;          // bad command line
constexpr int kExitDataError = 65;      // the input holds nothing to work on
constexpr int kExitNoInput = 66;        // an input cannot be read
constexpr int kExitUnavailable = 69;    // a needed library cannot be loaded
constexpr int kExitSoftware = 70;       // an interface broke its contract
constexpr int kExitCannotCreate = 73;   // an output cannot be created

}  // namespace zarn::tools

#endif
