// zarn-fpsim's command line: what one test or a lot is run with.
#ifndef ZARN_FPSIM_OPTIONS_H
#define ZARN_FPSIM_OPTIONS_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SnsrTest.h"
#include "exit_codes.h"

namespace zarn::fpsim {

constexpr int kExitPass = zarn::tools::kExitDone;
constexpr int kExitUnitFailed = zarn::tools::kExitNegative;
constexpr int kExitStatusError = zarn::tools::kExitStatusError;
constexpr int kExitUsage = zarn::tools::kExitUsage;
constexpr int kExitNoLibrary = zarn::tools::kExitUnavailable;
constexpr int kExitInterfaceFault = zarn::tools::kExitSoftware;
constexpr int kExitNoLogDirectory = zarn::tools::kExitCannotCreate;

constexpr const char* kProgram = "zarn-fpsim";
constexpr const char* kLibraryDefaultLogDirectory = "/data/";

struct StepAnswer {
    uint8_t bin = BIN_PASS;
    std::optional<std::string> text;  // none: a plausible line for the bin
};

// The library beside the tool in the build tree, or else the installed one.
std::string defaultLibrary();

struct Options {
    std::string library = defaultLibrary();
    uint32_t scriptId = SNSR_TEST_SCRIPT_4816_NO_STIM;
    uint32_t options = 0;
    uint32_t flags = SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_LOG_TEST_TIME;
    uint32_t unit = 1;
    std::string logDirectory = "./zarn-logs/";
    int32_t flexId = 4816;
    uint8_t calBin = BIN_PASS;
    std::vector<StepAnswer> steps;
    std::set<uint32_t> failRequests;  // 1-based numbers of requests that fail
    bool json = false;
    // A lot: set by --units.
    std::optional<uint32_t> units;
    std::vector<std::pair<uint8_t, uint64_t>> binMix;  // bin, weight
    uint64_t binMixTotal = 0;
    uint64_t seed = 0;
    bool retestFailed = false;
    // Time the engine takes for each script step: stepTimeMs, give or take
    // up to stepJitterMs, drawn from the seed.
    uint32_t stepTimeMs = 0;
    uint32_t stepJitterMs = 0;
    // A lot's step times are waited out, not put on the simulated clock.
    bool realTime = false;
};

enum class Parsed { Run, Help, Usage };

Parsed parseArguments(int argc, char** argv, Options& o);

// The seed of the step times' own draws, so that a seed gives the same bins
// with or without them.
uint64_t stepTimeSeed(const Options& o);

}  // namespace zarn::fpsim

#endif
