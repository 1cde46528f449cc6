// zarn-fpsim: a host program with a simulated sensor engine.
//
// It loads libzarnfpsensortest with dlopen, runs one test through
// zarnFpSensorTest and plays the sensor's engine behind the host request
// function: it answers the flex-id and calibration-data probes and every
// script step as the command line says, records what crossed the interface,
// and reports the status, the unit's bin and the test log. With --units it
// runs a lot of tests in one process, drawing the step bins from a mix, and
// reports what the lot did and whether the process got its descriptors and
// heap back.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "SnsrTest.h"
#include "byte_text.h"
#include "exit_codes.h"
#include "simulated_engine.h"
#include "status_names.h"

namespace {

using zarn::sim::RequestType;
using zarn::tools::statusName;

constexpr int kExitPass = zarn::tools::kExitDone;
constexpr int kExitUnitFailed = 1;
constexpr int kExitStatusError = 2;
constexpr int kExitUsage = zarn::tools::kExitUsage;
constexpr int kExitNoLibrary = zarn::tools::kExitUnavailable;
constexpr int kExitInterfaceFault = zarn::tools::kExitSoftware;
constexpr int kExitNoLogDirectory = zarn::tools::kExitCannotCreate;

constexpr const char* kProgram = "zarn-fpsim";
constexpr const char* kLibraryDefaultLogDirectory = "/data/";

using TestEntry = decltype(&zarnFpSensorTest);

struct StepAnswer {
    uint8_t bin = BIN_PASS;
    std::optional<std::string> text;  // none: a plausible line for the bin
};

// The library beside the tool in the build tree, or else the installed one
// in the library directory next to the tool's own, both found from the
// tool's own place, so either tree may move.
std::string defaultLibrary() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ZARN_LIBRARY_FROM_TOOL;
    std::string path(self, static_cast<size_t>(n));
    std::string directory = path.substr(0, path.rfind('/') + 1);
    std::string fallback;
    for (const char* relative : {ZARN_LIBRARY_FROM_TOOL, ZARN_INSTALLED_LIBRARY_FROM_TOOL}) {
        std::string library = directory + relative;
        char resolved[4096];
        if (realpath(library.c_str(), resolved) != nullptr) return resolved;
        if (fallback.empty()) fallback = library;
    }
    return fallback;
}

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
};

struct Request {
    RequestType type = RequestType::Malformed;
    uint32_t kind = 0;
    uint32_t length = 0;
    uint32_t optionsWord = 0;
    uint32_t flagsWord = 0;
    std::vector<uint32_t> codes;  // the count's words, the terminating zero included
    uint32_t capacity = 0;
    uint32_t stepNumber = 0;  // 1-based among the script steps
    bool failed = false;
    uint8_t bin = 0;
    std::string text;
};

struct Simulator {
    const Options* options = nullptr;
    std::mt19937_64* random = nullptr;  // draws the bins of a --bin-mix
    std::mt19937_64* stepTimes = nullptr;  // draws the step times' jitter
    std::vector<Request> requests;
    uint32_t steps = 0;
    bool contextFault = false;
};

// The generator's raw output is the same on every platform; the library's
// distributions are not, so the draw is done here.
uint8_t drawBin(const Options& o, std::mt19937_64& random) {
    uint64_t pick = random() % o.binMixTotal;
    for (const auto& [bin, weight] : o.binMix) {
        if (pick < weight) return bin;
        pick -= weight;
    }
    return o.binMix.back().first;
}

// Takes the step's time, as an engine at work would.
void takeStepTime(const Options& o, std::mt19937_64* random) {
    int64_t ms = o.stepTimeMs;
    if (o.stepJitterMs != 0 && random != nullptr) {
        uint64_t span = 2 * uint64_t{o.stepJitterMs} + 1;
        ms += static_cast<int64_t>((*random)() % span) - static_cast<int64_t>(o.stepJitterMs);
    }
    if (ms <= 0) return;
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// The context the host handed to the entry; an answer is only given when the
// same value comes back, so a corrupted context is never dereferenced.
uintptr_t gExpectedContext = 0;

const char* typeName(RequestType type) { return zarn::sim::requestTypeName(type); }

void decode(const uint8_t* message, uint32_t length, Request& r) {
    zarn::sim::WireRequest w = zarn::sim::decodeRequest(message, length);
    r.type = w.type;
    r.optionsWord = w.optionsWord;
    r.flagsWord = w.flagsWord;
    r.codes = std::move(w.codes);
}

std::string stepText(uint32_t step, uint8_t bin) {
    return bin == BIN_PASS
               ? "step " + std::to_string(step) + ": all sensor checks passed\n"
               : "step " + std::to_string(step) + ": sensor check failed, bin " +
                     std::to_string(bin) + "\n";
}

// Plays the engine for one request. Answers follow the contract: byte 4 the
// bin, from byte 5 a zero-terminated text that stays within the buffer.
int32_t answer(Simulator& sim, uint32_t kind, const uint8_t* message, uint32_t length,
               uint8_t* response, EngineBuffer* descriptor) {
    Request r;
    r.kind = kind;
    r.length = length;
    r.capacity = descriptor != nullptr ? descriptor->size : 0;
    decode(message, length, r);
    if (r.type == RequestType::Step) r.stepNumber = ++sim.steps;
    uint32_t number = static_cast<uint32_t>(sim.requests.size()) + 1;

    // Room for the bin and a terminator at least, and the descriptor must
    // describe the buffer the answer goes to: the library reads it from there.
    bool canAnswer = response != nullptr && descriptor != nullptr && descriptor->data == response &&
                     r.capacity >= 6 && r.type != RequestType::Malformed;
    if (!canAnswer || sim.options->failRequests.count(number) != 0) {
        r.failed = true;
        sim.requests.push_back(std::move(r));
        return -1;
    }
    const Options& o = *sim.options;
    switch (r.type) {
        case RequestType::FlexIdProbe:
            r.bin = BIN_PASS;
            r.text = std::to_string(o.flexId) + "\n";
            break;
        case RequestType::CalDataProbe:
            r.bin = o.calBin;
            r.text = o.calBin == BIN_PASS ? "calibration data present\n"
                                          : "calibration data missing\n";
            break;
        default: {
            takeStepTime(o, sim.stepTimes);
            StepAnswer a = r.stepNumber <= o.steps.size() ? o.steps[r.stepNumber - 1] : StepAnswer{};
            if (r.stepNumber > o.steps.size() && !o.binMix.empty()) a.bin = drawBin(o, *sim.random);
            r.bin = a.bin;
            r.text = a.text ? *a.text : stepText(r.stepNumber, a.bin);
            break;
        }
    }
    r.text.resize(zarn::sim::writeAnswer(response, r.capacity, r.bin, r.text));
    sim.requests.push_back(std::move(r));
    return 0;
}

int32_t hostRequest(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                    uint8_t* response, EngineBuffer* descriptor) {
    if (context != gExpectedContext) {
        if (gExpectedContext != 0) reinterpret_cast<Simulator*>(gExpectedContext)->contextFault = true;
        return -1;
    }
    return answer(*reinterpret_cast<Simulator*>(context), kind, message, length, response,
                  descriptor);
}

// ---- command line ----

// Decimal, or hexadecimal after "0x"; a leading zero does not mean octal.
bool parseNumber(std::string_view text, uint64_t max, uint64_t& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(copy.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value > max) return false;
    out = value;
    return true;
}

uint64_t number(const std::string& text) {
    uint64_t v = 0;
    parseNumber(text, UINT64_MAX, v);
    return v;
}

// Every number option goes through parseNumber, so that hexadecimal works
// and octal or a sign never sneaks in.
CLI::Validator numberUpTo(uint64_t max, uint64_t min = 0) {
    return CLI::Validator(
        [max, min](std::string& text) {
            uint64_t v = 0;
            if (parseNumber(text, max, v) && v >= min) return std::string();
            return "bad value '" + text + "' (" + std::to_string(min) + " to " + std::to_string(max) +
                   ", decimal or 0x hexadecimal)";
        },
        "", "number");
}

// "\n", "\t" and "\\" in a step text stand for a line feed, a tab and a backslash.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

std::optional<StepAnswer> parseStep(std::string_view value) {
    size_t colon = value.find(':');
    uint64_t bin = 0;
    if (!parseNumber(value.substr(0, colon), UINT8_MAX, bin)) return std::nullopt;
    StepAnswer a;
    a.bin = static_cast<uint8_t>(bin);
    if (colon != std::string_view::npos) a.text = unescape(value.substr(colon + 1));
    return a;
}

// BIN:WEIGHT,...: at least one entry, weights adding up to more than zero.
bool parseBinMix(std::string_view value, Options& o) {
    o.binMix.clear();
    o.binMixTotal = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view entry = value.substr(0, comma);
        size_t colon = entry.find(':');
        uint64_t bin = 0;
        uint64_t weight = 0;
        if (colon == std::string_view::npos || !parseNumber(entry.substr(0, colon), UINT8_MAX, bin) ||
            !parseNumber(entry.substr(colon + 1), UINT32_MAX, weight)) {
            return false;
        }
        o.binMix.emplace_back(static_cast<uint8_t>(bin), weight);
        o.binMixTotal += weight;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return o.binMixTotal > 0;
}

// MS or MS:JITTER, each at most ten minutes.
bool parseStepTime(std::string_view value, uint32_t& ms, uint32_t& jitter) {
    constexpr uint64_t kMaxMs = 600000;
    size_t colon = value.find(':');
    uint64_t m = 0, j = 0;
    if (!parseNumber(value.substr(0, colon), kMaxMs, m)) return false;
    if (colon != std::string_view::npos && !parseNumber(value.substr(colon + 1), kMaxMs, j)) return false;
    ms = static_cast<uint32_t>(m);
    jitter = static_cast<uint32_t>(j);
    return true;
}

enum class Parsed { Run, Help, Usage };

Parsed parseArguments(int argc, char** argv, Options& o) {
    CLI::App app{"Runs sensor tests of the library against a simulated sensor engine: one test,\n"
                 "or with --units a lot of them in one process.",
                 kProgram};
    app.set_help_flag("--help", "print this help and exit");
    app.get_formatter()->column_width(24);
    // A later occurrence of an option overrides an earlier one, so that a
    // wrapper's defaults can be overridden by appending.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // One line on standard error, in the same form from every tool.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string(kProgram) + ": " + e.what() + " (try --help)\n";
    });
    app.footer(
        "Exit status: 0 passed (a lot: every unit's last run passed), 1 a unit failed, 2 a test\n"
        "returned a non-zero status, 64 bad usage, 69 the library could not be loaded, 70 the\n"
        "host context came back changed, 73 the log directory could not be created.\n");

    std::string script = std::to_string(o.scriptId), options = "0", flags, unit = "1";
    std::string flexId = std::to_string(o.flexId), calBin = "1", units, binMix, seed, stepTime;
    bool append = false;
    std::vector<std::string> steps, failRequests;
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", o.flags);
        flags = text;
    }
    app.add_option("--lib", o.library, "library to load (default: " + o.library + ")")->type_name("PATH");
    app.add_option("--script", script, "requested script id (default " + script + ")")
        ->type_name("ID")->check(numberUpTo(UINT32_MAX));
    app.add_option("--options", options, "options word (default 0; 0x10 stops on the first failed step)")
        ->type_name("WORD")->check(numberUpTo(UINT32_MAX));
    app.add_option("--flags", flags, "flags word (default " + flags +
                   ": write the log, log the test time;\n0x20000000 appends to the log)")
        ->type_name("WORD")->check(numberUpTo(UINT32_MAX));
    app.add_option("--unit", unit, "unit number written into the log; a lot's first unit (default 1)")
        ->type_name("N")->check(numberUpTo(UINT32_MAX));
    app.add_option("--log-dir", o.logDirectory,
                   "log directory, created if missing, '/' appended (default\n./zarn-logs/; \"\" lets the "
                   "library use its default /data/)")
        ->type_name("DIR");
    app.add_option("--flex-id", flexId, "flex id the module answers (default 4816)")
        ->type_name("N")->check(numberUpTo(INT32_MAX));
    app.add_option("--cal-bin", calBin, "bin of the calibration-data answer (default 1)")
        ->type_name("BIN")->check(numberUpTo(UINT8_MAX));
    app.add_option("--step", steps,
                   "answer of the next script step (repeatable; default bin 1 and a\nshort line; \\n, \\t "
                   "and \\\\ in TEXT are a line feed, tab, backslash)")
        ->type_name("BIN[:TEXT]")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& v) {
                return parseStep(v) ? std::string() : "bad value '" + v + "' (BIN[:TEXT], BIN 0 to 255)";
            },
            "", "step"));
    app.add_option("--fail-request", failRequests, "the Nth request the host receives fails (repeatable;\na lot: "
                   "in every run)")
        ->type_name("N")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false)
        ->check(numberUpTo(UINT32_MAX, 1));
    app.add_flag("--json", o.json, "print one JSON object instead of the report");
    app.add_option("--units", units, "run a lot of N tests, unit numbers from --unit upward, and\nprint its "
                   "summary instead of the report")
        ->type_name("N")->check(numberUpTo(UINT32_MAX, 1));
    app.add_option("--bin-mix", binMix, "draw the bin of every step --step does not set, by weight\n"
                   "(e.g. 1:95,5:3,7:2)")
        ->type_name("BIN:WEIGHT,...")
        ->check(CLI::Validator(
            [](std::string& v) {
                Options scratch;
                return parseBinMix(v, scratch) ? std::string()
                                               : "bad value '" + v + "' (BIN:WEIGHT,..., weights not all 0)";
            },
            "", "mix"));
    app.add_option("--seed", seed, "seed of the bin draws (default: a fresh one, printed in\nthe summary)")
        ->type_name("S")->check(numberUpTo(UINT64_MAX));
    app.add_flag("--retest-failed", o.retestFailed, "in a lot, run each failed unit once more");
    app.add_flag("--append", append, "append to the log (the flags' 0x20000000); a lot without it\non an "
                 "existing log replaces it, with a warning");
    app.add_option("--step-time", stepTime, "the engine takes MS for each script step, give or take up\nto "
                   "JITTER, drawn from the seed (default 0)")
        ->type_name("MS[:JITTER]")
        ->check(CLI::Validator(
            [](std::string& v) {
                uint32_t ms = 0, jitter = 0;
                return parseStepTime(v, ms, jitter) ? std::string()
                                                    : "bad value '" + v + "' (MS[:JITTER], each 0 to 600000)";
            },
            "", "step time"));

    // "--log-dir=" means an empty value, as "--log-dir ''" does; the parser
    // would take the next argument instead. It wants the arguments last first.
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) {
        std::string_view a = argv[i];
        if (a.size() > 3 && a.substr(0, 2) == "--" && a.back() == '=' && a.find('=') == a.size() - 1) {
            args.emplace_back();
            args.emplace_back(a.substr(0, a.size() - 1));
        } else {
            args.emplace_back(a);
        }
    }
    try {
        app.parse(args);
        o.scriptId = static_cast<uint32_t>(number(script));
        o.options = static_cast<uint32_t>(number(options));
        o.flags = static_cast<uint32_t>(number(flags));
        o.unit = static_cast<uint32_t>(number(unit));
        o.flexId = static_cast<int32_t>(number(flexId));
        o.calBin = static_cast<uint8_t>(number(calBin));
        for (const std::string& step : steps) o.steps.push_back(*parseStep(step));
        for (const std::string& n : failRequests) o.failRequests.insert(static_cast<uint32_t>(number(n)));
        if (!binMix.empty()) parseBinMix(binMix, o);
        if (!stepTime.empty()) parseStepTime(stepTime, o.stepTimeMs, o.stepJitterMs);
        if (append) o.flags |= SNSR_TEST_FLAG_APPEND_LOG;
        o.seed = seed.empty() ? std::random_device{}() : number(seed);
        if (!units.empty()) {
            o.units = static_cast<uint32_t>(number(units));
            if (o.unit + uint64_t{*o.units} - 1 > UINT32_MAX) {
                throw CLI::ValidationError("--units", "the lot's unit numbers go beyond 4294967295");
            }
        } else if (!binMix.empty() || !seed.empty() || o.retestFailed) {
            throw CLI::ValidationError("--bin-mix, --seed and --retest-failed", "need --units");
        }
        if (!o.logDirectory.empty() && o.logDirectory.back() != '/') o.logDirectory += '/';
        // Longer directories do not fit the request record, and the library
        // would then quietly log under its default directory instead.
        if (o.logDirectory.size() >= SNSR_TEST_LOG_DIRECTORY_SIZE) {
            throw CLI::ValidationError("--log-dir", "log directory longer than " +
                                                    std::to_string(SNSR_TEST_LOG_DIRECTORY_SIZE - 1) +
                                                    " characters");
        }
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return Parsed::Help;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return Parsed::Usage;
    }
    return Parsed::Run;
}

// ---- the run's results ----

bool makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

// The path the library writes: directory (its default when empty), name,
// optionally the requested id as the library formats it, extension.
std::string logPath(const Options& o) {
    std::string path = o.logDirectory.empty() ? kLibraryDefaultLogDirectory : o.logDirectory;
    path += "ZarSnsrTest";
    if ((o.flags & SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID) != 0) {
        path += "_" + std::to_string(static_cast<int32_t>(o.scriptId));
    }
    return path + ".log";
}

// Only a regular file is read: a log path that leads to a device (a link to
// /dev/full, say) would never end.
std::optional<std::string> readWholeFile(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct LogFacts {
    std::optional<int> bin;  // from the last END line
    std::optional<long> scriptId;
    std::string scriptName;
};

// An appended log holds earlier runs too: the last lines are this run's.
LogFacts parseLog(const std::string& log) {
    LogFacts facts;
    std::istringstream lines(log);
    std::string line;
    constexpr std::string_view kEnd = "END PART TESTING, Unit ";
    constexpr std::string_view kBin = ", Bin, ";
    constexpr std::string_view kScript = "Script Type, ";
    constexpr std::string_view kScriptSep = " , ";
    while (std::getline(lines, line)) {
        std::string_view l = line;
        // A step text without a line feed glues onto the END line.
        size_t end = l.rfind(kEnd);
        if (end != std::string_view::npos) {
            size_t at = l.find(kBin, end);
            if (at != std::string_view::npos) {
                facts.bin = std::atoi(line.c_str() + at + kBin.size());
            }
        } else if (l.substr(0, kScript.size()) == kScript) {
            char* end = nullptr;
            long id = std::strtol(line.c_str() + kScript.size(), &end, 10);
            std::string_view rest = end;
            if (rest.substr(0, kScriptSep.size()) == kScriptSep) {
                facts.scriptId = id;
                facts.scriptName = rest.substr(kScriptSep.size());
            }
        }
    }
    return facts;
}

// Whether the library returned 603 because the log it had opened could not
// be written, flushed or closed. That happens only after the probes went
// out; a log that cannot be opened is refused before any request.
bool logLostAfterRun(const Simulator& sim, int32_t status) {
    return status == STATUS_FILE_OPEN_FAILED && !sim.requests.empty();
}

// The unit's bin as the runner folds the step answers: the first bin other
// than the pass bin, or the error bin when a step fails first. A run whose
// log alone was lost still earned its bin.
int trackedBin(const Simulator& sim, int32_t status) {
    int bin = BIN_PASS;
    for (const Request& r : sim.requests) {
        if (r.type != RequestType::Step) continue;
        if (r.failed) {
            if (bin == BIN_PASS) bin = BIN_ERROR;
            break;
        }
        if (bin == BIN_PASS) bin = r.bin;
    }
    if (status != STATUS_SUCCESS && !logLostAfterRun(sim, status) && bin == BIN_PASS) bin = BIN_ERROR;
    return bin;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

using Json = nlohmann::ordered_json;

// Engine texts are bytes, not necessarily UTF-8.
std::string bytesAsUtf8(std::string_view bytes) { return zarn::tools::bytesAsCodePoints(bytes); }

Json text(std::string_view bytes) { return Json(bytesAsUtf8(bytes)); }

// A text quoted and escaped as in the JSON report, all ASCII.
std::string quotedText(std::string_view bytes) { return text(bytes).dump(-1, ' ', true); }

struct Result {
    int32_t status = 0;
    int bin = 0;
    bool binFromLog = false;
    std::optional<std::string> logFile;
    std::optional<std::string> log;
    LogFacts facts;
};

void printReport(const Options& o, const Simulator& sim, const Result& res) {
    std::printf("library: %s\n", o.library.c_str());
    std::printf("test: script %u, options %s, flags %s, unit %u, log directory \"%s\"\n", o.scriptId,
                hex(o.options).c_str(), hex(o.flags).c_str(), o.unit, o.logDirectory.c_str());
    uint32_t number = 0;
    for (const Request& r : sim.requests) {
        std::printf("request %u: %s", ++number, typeName(r.type));
        if (r.type == RequestType::Step) std::printf(" %u", r.stepNumber);
        std::printf(", kind %u, %u bytes, options %s, flags %s, codes", r.kind, r.length,
                    hex(r.optionsWord).c_str(), hex(r.flagsWord).c_str());
        for (uint32_t c : r.codes) std::printf(" %s", hex(c).c_str());
        std::printf(", response capacity %u\n", r.capacity);
        if (r.failed) {
            std::printf("  answer: request failed\n");
        } else {
            std::printf("  answer: bin %u, text %s\n", r.bin, quotedText(r.text).c_str());
        }
    }
    std::printf("status: %d (%s)\n", res.status, statusName(res.status));
    std::printf("bin: %d (%s)\n", res.bin,
                res.binFromLog ? "from the END line of the log"
                               : "tracked from the engine's answers; no END line in a log");
    if (res.facts.scriptId) {
        std::printf("script run: %ld %s\n", *res.facts.scriptId, res.facts.scriptName.c_str());
    }
    if (res.log) {
        std::printf("log: %s\n", res.logFile->c_str());
        std::fputs(res.log->c_str(), stdout);
        if (!res.log->empty() && res.log->back() != '\n') std::fputs("\n", stdout);
    } else {
        std::printf("log: none written\n");
    }
}

void printJson(const Options& o, const Simulator& sim, const Result& res) {
    Json j;
    j["library"] = text(o.library);
    j["status"] = res.status;
    j["bin"] = res.bin;
    j["binSource"] = res.binFromLog ? "log" : "answers";
    j["requestedScript"] = o.scriptId;
    j["runScript"] = res.facts.scriptId ? Json(*res.facts.scriptId) : Json(nullptr);
    j["runScriptName"] = res.facts.scriptId ? text(res.facts.scriptName) : Json(nullptr);
    j["options"] = o.options;
    j["flags"] = o.flags;
    j["unit"] = o.unit;
    j["log"] = res.log ? text(*res.logFile) : Json(nullptr);
    j["logContent"] = res.log ? text(*res.log) : Json(nullptr);
    j["requests"] = Json::array();
    for (const Request& r : sim.requests) {
        Json q;
        q["type"] = typeName(r.type);
        q["kind"] = r.kind;
        q["length"] = r.length;
        q["options"] = r.optionsWord;
        q["flags"] = r.flagsWord;
        q["codes"] = r.codes;
        q["capacity"] = r.capacity;
        q["failed"] = r.failed;
        q["bin"] = r.failed ? Json(nullptr) : Json(r.bin);
        q["text"] = r.failed ? Json(nullptr) : text(r.text);
        j["requests"].push_back(std::move(q));
    }
    std::printf("%s\n", j.dump(-1, ' ', true).c_str());
}

// The library, loaded for the whole run or lot.
struct Library {
    void* handle = nullptr;
    TestEntry entry = nullptr;
};

int loadLibrary(const Options& o, Library& lib) {
    void* library = ::dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s: %s\n", kProgram, o.library.c_str(), ::dlerror());
        return kExitNoLibrary;
    }
    auto entry = reinterpret_cast<TestEntry>(::dlsym(library, "zarnFpSensorTest"));
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: %s has no zarnFpSensorTest\n", kProgram, o.library.c_str());
        ::dlclose(library);
        return kExitNoLibrary;
    }
    lib.handle = library;
    lib.entry = entry;
    return kExitPass;
}

// One test of one unit through the library's entry.
int32_t testUnit(const Library& lib, const Options& o, uint32_t unit, Simulator& sim) {
    sim.options = &o;
    gExpectedContext = reinterpret_cast<uintptr_t>(&sim);
    int32_t status = lib.entry(o.scriptId, o.options, o.flags, unit, hostRequest, gExpectedContext, 0, 0,
                               o.logDirectory.c_str());
    gExpectedContext = 0;
    return status;
}

// The step times draw from their own sequence, so that a seed gives the
// same bins with or without them.
uint64_t stepTimeSeed(const Options& o) { return o.seed ^ 0x5851f42d4c957f2dull; }

int runOne(const Options& o, const Library& lib) {
    Simulator sim;
    std::mt19937_64 stepTimes(stepTimeSeed(o));
    sim.stepTimes = &stepTimes;
    Result res;
    res.status = testUnit(lib, o, o.unit, sim);

    // Only a run that opened the log wrote it, perhaps in part; without the
    // write bit an existing file is an earlier run's.
    bool logOpened = res.status != STATUS_FILE_OPEN_FAILED || logLostAfterRun(sim, res.status);
    if ((o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0 && logOpened) {
        res.logFile = logPath(o);
        res.log = readWholeFile(*res.logFile);
    }
    if (res.log) res.facts = parseLog(*res.log);
    res.binFromLog = res.facts.bin.has_value();
    res.bin = res.binFromLog ? *res.facts.bin : trackedBin(sim, res.status);

    if (o.json) {
        printJson(o, sim, res);
    } else {
        printReport(o, sim, res);
    }
    if (sim.contextFault) {
        std::fprintf(stderr, "%s: the host context came back changed\n", kProgram);
        return kExitInterfaceFault;
    }
    if (res.status != STATUS_SUCCESS) return kExitStatusError;
    return res.bin == BIN_PASS ? kExitPass : kExitUnitFailed;
}

// ---- lots ----

int countOpenDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int count = 0;
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// Bytes the process's allocator has handed out and not had back.
uint64_t heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().uordblks;
#else
    return static_cast<uint64_t>(static_cast<unsigned>(mallinfo().uordblks));
#endif
}

long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

struct Lot {
    uint64_t runs = 0;
    uint64_t retests = 0;
    uint64_t passedRuns = 0;
    uint64_t unitsPassedFirst = 0;
    uint64_t unitsPassedFinally = 0;
    // Status counts in a fixed table, so that a status first seen late in a
    // lot allocates nothing and the heap measurement stays exact.
    static constexpr size_t kStatuses = 16;
    std::pair<int32_t, uint64_t> statuses[kStatuses] = {};
    size_t statusKinds = 0;
    uint64_t otherStatuses = 0;
    bool contextFault = false;
    int descriptorsBefore = 0, descriptorsAfter = 0;
    uint64_t heapBefore = 0, heapAfter = 0;

    void countStatus(int32_t status) {
        for (size_t i = 0; i < statusKinds; ++i) {
            if (statuses[i].first == status) {
                ++statuses[i].second;
                return;
            }
        }
        if (statusKinds == kStatuses) {
            ++otherStatuses;
            return;
        }
        statuses[statusKinds++] = {status, 1};
    }
    bool anyStatusError() const {
        for (size_t i = 0; i < statusKinds; ++i) {
            if (statuses[i].first != STATUS_SUCCESS) return true;
        }
        return otherStatuses != 0;
    }
};

void printLot(const Options& o, const Lot& lot) {
    uint32_t units = *o.units;
    uint32_t last = o.unit + units - 1;
    bool wroteLog = (o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0;
    if (o.json) {
        Json j;
        j["library"] = text(o.library);
        j["units"] = units;
        j["firstUnit"] = o.unit;
        j["lastUnit"] = last;
        j["seed"] = o.seed;
        j["runs"] = lot.runs;
        j["retests"] = lot.retests;
        j["passedRuns"] = lot.passedRuns;
        j["failedRuns"] = lot.runs - lot.passedRuns;
        j["unitsPassedFirst"] = lot.unitsPassedFirst;
        j["unitsPassedFinally"] = lot.unitsPassedFinally;
        j["statuses"] = Json::array();
        for (size_t i = 0; i < lot.statusKinds; ++i) {
            j["statuses"].push_back({{"status", lot.statuses[i].first},
                                     {"name", statusName(lot.statuses[i].first)},
                                     {"runs", lot.statuses[i].second}});
        }
        j["otherStatusRuns"] = lot.otherStatuses;
        j["log"] = wroteLog ? text(logPath(o)) : Json(nullptr);
        j["resources"] = {{"descriptorsBefore", lot.descriptorsBefore},
                          {"descriptorsAfter", lot.descriptorsAfter},
                          {"heapBefore", lot.heapBefore},
                          {"heapAfter", lot.heapAfter}};
        std::printf("%s\n", j.dump(-1, ' ', true).c_str());
        return;
    }
    std::printf("library: %s\n", o.library.c_str());
    std::printf("lot: %u units, %u to %u, requested script %u, flags %s, seed %llu\n", units, o.unit, last,
                o.scriptId, hex(o.flags).c_str(), static_cast<unsigned long long>(o.seed));
    std::printf("runs: %llu (%llu retests), passed %llu, failed %llu\n",
                static_cast<unsigned long long>(lot.runs), static_cast<unsigned long long>(lot.retests),
                static_cast<unsigned long long>(lot.passedRuns),
                static_cast<unsigned long long>(lot.runs - lot.passedRuns));
    std::printf("units: passed first time %llu, passed finally %llu\n",
                static_cast<unsigned long long>(lot.unitsPassedFirst),
                static_cast<unsigned long long>(lot.unitsPassedFinally));
    std::printf("statuses:");
    for (size_t i = 0; i < lot.statusKinds; ++i) {
        std::printf("%s %d (%s) %llu", i == 0 ? "" : ",", lot.statuses[i].first, statusName(lot.statuses[i].first),
                    static_cast<unsigned long long>(lot.statuses[i].second));
    }
    if (lot.otherStatuses != 0) std::printf(", others %llu", static_cast<unsigned long long>(lot.otherStatuses));
    std::printf("\n");
    std::printf("log: %s\n", wroteLog ? logPath(o).c_str() : "none written");
    std::printf("resources: open descriptors %d after the first run, %d after the last; heap bytes in use "
                "%llu and %llu\n",
                lot.descriptorsBefore, lot.descriptorsAfter, static_cast<unsigned long long>(lot.heapBefore),
                static_cast<unsigned long long>(lot.heapAfter));
}

int runLot(const Options& o, const Library& lib) {
    std::mt19937_64 random(o.seed);
    std::mt19937_64 stepTimes(stepTimeSeed(o));
    // Without the append bit every run removes the log and writes it anew.
    struct stat st {};
    if ((o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0 && (o.flags & SNSR_TEST_FLAG_APPEND_LOG) == 0 &&
        ::stat(logPath(o).c_str(), &st) == 0) {
        std::fprintf(stderr,
                     "%s: warning: %s exists and the lot replaces it: each run writes the log anew, and only "
                     "the last run stays (--append keeps every run)\n",
                     kProgram, logPath(o).c_str());
    }
    bool terminal = ::isatty(2) == 1;
    long nextProgress = 0;
    Lot lot;
    uint32_t units = *o.units;
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t unit = o.unit + i;
        bool retested = false;
        for (;;) {
            Simulator sim;
            sim.random = &random;
            sim.stepTimes = &stepTimes;
            int32_t status = testUnit(lib, o, unit, sim);
            bool passed = status == STATUS_SUCCESS && trackedBin(sim, status) == BIN_PASS;
            lot.contextFault = lot.contextFault || sim.contextFault;
            ++lot.runs;
            if (passed) ++lot.passedRuns;
            lot.countStatus(status);
            if (!retested && passed) ++lot.unitsPassedFirst;
            if (passed || retested || !o.retestFailed) {
                if (passed) ++lot.unitsPassedFinally;
                break;
            }
            retested = true;
            ++lot.retests;
        }
        // The first run settles what the process keeps for good (stdio,
        // the loader's own); every later run must give back all it took.
        if (i == 0) {
            lot.descriptorsBefore = countOpenDescriptors();
            lot.heapBefore = heapInUse();
        }
        if (terminal) {
            long now = monotonicMs();
            if (now >= nextProgress || i + 1 == units) {
                nextProgress = now + 200;
                std::fprintf(stderr, "\r%s: unit %u of %u, %llu runs, %llu failed", kProgram, i + 1, units,
                             static_cast<unsigned long long>(lot.runs),
                             static_cast<unsigned long long>(lot.runs - lot.passedRuns));
                if (i + 1 == units) std::fprintf(stderr, "\n");
            }
        }
    }
    lot.descriptorsAfter = countOpenDescriptors();
    lot.heapAfter = heapInUse();
    printLot(o, lot);
    if (lot.contextFault) {
        std::fprintf(stderr, "%s: the host context came back changed\n", kProgram);
        return kExitInterfaceFault;
    }
    if (lot.anyStatusError()) return kExitStatusError;
    return lot.unitsPassedFinally == units ? kExitPass : kExitUnitFailed;
}

int run(const Options& o) {
    if (!o.logDirectory.empty() && !makeDirectories(o.logDirectory)) {
        std::fprintf(stderr, "%s: cannot create log directory %s: %s\n", kProgram,
                     o.logDirectory.c_str(), std::strerror(errno));
        return kExitNoLogDirectory;
    }
    Library lib;
    if (int status = loadLibrary(o, lib); status != kExitPass) return status;
    int status = o.units ? runLot(o, lib) : runOne(o, lib);
    ::dlclose(lib.handle);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parseArguments(argc, argv, options)) {
        case Parsed::Help: return kExitPass;
        case Parsed::Usage: return kExitUsage;
        case Parsed::Run: break;
    }
    return run(options);
}
