// zarn-fpsim: a host program with a simulated sensor engine.
//
// It loads libzarnfpsensortest with dlopen, runs one test through
// zarnFpSensorTest and plays the sensor's engine behind the host request
// function: it answers the flex-id and calibration-data probes and every
// script step as the command line says, records what crossed the interface,
// and reports the status, the unit's bin and the test log.

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "SnsrTest.h"

namespace {

constexpr int kExitPass = 0;
constexpr int kExitUnitFailed = 1;
constexpr int kExitStatusError = 2;
constexpr int kExitUsage = 64;
constexpr int kExitNoLibrary = 69;
constexpr int kExitInterfaceFault = 70;
constexpr int kExitNoLogDirectory = 73;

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
};

enum class RequestType { FlexIdProbe, CalDataProbe, Step, Malformed };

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
    std::vector<Request> requests;
    uint32_t steps = 0;
    bool contextFault = false;
};

// The context the host handed to the entry; an answer is only given when the
// same value comes back, so a corrupted context is never dereferenced.
uintptr_t gExpectedContext = 0;

const char* typeName(RequestType type) {
    switch (type) {
        case RequestType::FlexIdProbe: return "flex-id probe";
        case RequestType::CalDataProbe: return "calibration-data probe";
        case RequestType::Step: return "step";
        case RequestType::Malformed: return "malformed";
    }
    return "?";
}

const char* statusName(int32_t status) {
    switch (status) {
        case STATUS_SUCCESS: return "STATUS_SUCCESS";
        case STATUS_SCRIPT_NOT_FOUND: return "STATUS_SCRIPT_NOT_FOUND";
        case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
        case STATUS_NOT_SUPPORTED: return "STATUS_NOT_SUPPORTED";
        case STATUS_REQUEST_FAILED: return "STATUS_REQUEST_FAILED";
        case STATUS_OUT_OF_MEMORY: return "STATUS_OUT_OF_MEMORY";
        case STATUS_FILE_OPEN_FAILED: return "STATUS_FILE_OPEN_FAILED";
        default: return "unknown status";
    }
}

uint32_t readWord(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void decode(const uint8_t* message, uint32_t length, Request& r) {
    if (message == nullptr || length < 16 || length % 4 != 0) return;
    r.optionsWord = readWord(message);
    r.flagsWord = readWord(message + 4);
    uint32_t count = readWord(message + 8);
    if (count != (length - 12) / 4) return;
    for (uint32_t i = 0; i < count; ++i) r.codes.push_back(readWord(message + 12 + 4 * i));
    if (r.codes.back() != 0) return;
    bool probe = count == 2 && r.optionsWord == 0 && r.flagsWord == 0;
    if (probe && r.codes[0] == SNSR_TEST_CODE_GET_FLEX_ID) {
        r.type = RequestType::FlexIdProbe;
    } else if (probe && r.codes[0] == SNSR_TEST_CODE_GET_CAL_DATA) {
        r.type = RequestType::CalDataProbe;
    } else {
        r.type = RequestType::Step;
    }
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
            StepAnswer a = r.stepNumber <= o.steps.size() ? o.steps[r.stepNumber - 1] : StepAnswer{};
            r.bin = a.bin;
            r.text = a.text ? *a.text : stepText(r.stepNumber, a.bin);
            break;
        }
    }
    uint32_t room = r.capacity - 6;  // bin byte, text, terminator
    if (r.text.size() > room) r.text.resize(room);
    response[4] = r.bin;
    std::memcpy(response + 5, r.text.data(), r.text.size());
    response[5 + r.text.size()] = 0;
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

struct UsageError {
    std::string message;
};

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

void printHelp() {
    std::printf(
        "usage: %s [option...]\n"
        "Runs one sensor test of the library against a simulated sensor engine.\n"
        "  --lib PATH            library to load (default: %s)\n"
        "  --script ID           requested script id (default %u)\n"
        "  --options WORD        options word (default 0; 0x10 stops on the first failed step)\n"
        "  --flags WORD          flags word (default 0x%08x: write the log, log the test time)\n"
        "  --unit N              unit number written into the log (default 1)\n"
        "  --log-dir DIR         log directory, created if missing, '/' appended (default ./zarn-logs/;\n"
        "                        \"\" lets the library use its default /data/)\n"
        "  --flex-id N           flex id the module answers (default 4816)\n"
        "  --cal-bin BIN         bin of the calibration-data answer (default 1)\n"
        "  --step BIN[:TEXT]     answer of the next script step (repeatable; default bin 1 and a\n"
        "                        short line; \\n, \\t and \\\\ in TEXT are a line feed, tab, backslash)\n"
        "  --fail-request N      the Nth request the host receives fails (repeatable)\n"
        "  --json                print one JSON object instead of the report\n"
        "  --help                print this help\n"
        "Exit status: 0 passed, 1 the unit failed, 2 the test returned a non-zero status,\n"
        "64 bad usage, 69 the library could not be loaded, 70 the host context came back changed,\n"
        "73 the log directory could not be created.\n",
        kProgram, defaultLibrary().c_str(), SNSR_TEST_SCRIPT_4816_NO_STIM,
        SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_LOG_TEST_TIME);
}

// Returns false after --help.
bool parseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name == "--help") {
            printHelp();
            return false;
        }
        if (name == "--json") {
            o.json = true;
            continue;
        }
        static const std::set<std::string_view> kWithValue = {
            "--lib",     "--script",  "--options", "--flags", "--unit",         "--log-dir",
            "--flex-id", "--cal-bin", "--step",    "--fail-request"};
        if (kWithValue.count(name) == 0) {
            throw UsageError{"unknown option '" + std::string(name) + "'"};
        }
        if (i + 1 == argc) throw UsageError{"option " + std::string(name) + " needs a value"};
        std::string_view value = argv[++i];
        auto number = [&](uint64_t max) {
            uint64_t v = 0;
            if (!parseNumber(value, max, v)) {
                throw UsageError{"bad value '" + std::string(value) + "' for " + std::string(name) +
                                 " (0 to " + std::to_string(max) + ")"};
            }
            return v;
        };
        if (name == "--lib") {
            o.library = value;
        } else if (name == "--script") {
            o.scriptId = static_cast<uint32_t>(number(UINT32_MAX));
        } else if (name == "--options") {
            o.options = static_cast<uint32_t>(number(UINT32_MAX));
        } else if (name == "--flags") {
            o.flags = static_cast<uint32_t>(number(UINT32_MAX));
        } else if (name == "--unit") {
            o.unit = static_cast<uint32_t>(number(UINT32_MAX));
        } else if (name == "--log-dir") {
            o.logDirectory = value;
        } else if (name == "--flex-id") {
            o.flexId = static_cast<int32_t>(number(INT32_MAX));
        } else if (name == "--cal-bin") {
            o.calBin = static_cast<uint8_t>(number(UINT8_MAX));
        } else if (name == "--step") {
            size_t colon = value.find(':');
            StepAnswer a;
            std::string_view binText = value.substr(0, colon);
            uint64_t bin = 0;
            if (!parseNumber(binText, UINT8_MAX, bin)) {
                throw UsageError{"bad value '" + std::string(value) + "' for --step (BIN[:TEXT], BIN 0 to 255)"};
            }
            a.bin = static_cast<uint8_t>(bin);
            if (colon != std::string_view::npos) a.text = unescape(value.substr(colon + 1));
            o.steps.push_back(std::move(a));
        } else if (name == "--fail-request") {
            uint64_t n = number(UINT32_MAX);
            if (n == 0) throw UsageError{"--fail-request counts requests from 1"};
            o.failRequests.insert(static_cast<uint32_t>(n));
        }
    }
    if (!o.logDirectory.empty() && o.logDirectory.back() != '/') o.logDirectory += '/';
    // Longer directories do not fit the request record, and the library
    // would then quietly log under its default directory instead.
    if (o.logDirectory.size() >= SNSR_TEST_LOG_DIRECTORY_SIZE) {
        throw UsageError{"log directory longer than " +
                         std::to_string(SNSR_TEST_LOG_DIRECTORY_SIZE - 1) + " characters"};
    }
    return true;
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

std::optional<std::string> readWholeFile(const std::string& path) {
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
        if (l.substr(0, kEnd.size()) == kEnd) {
            size_t at = l.find(kBin);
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

// The unit's bin as the runner folds the step answers: the first bin other
// than the pass bin, or the error bin when a step fails first.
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
    if (status != STATUS_SUCCESS && bin == BIN_PASS) bin = BIN_ERROR;
    return bin;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Engine texts are bytes, not necessarily UTF-8: each
                    // byte outside printable ASCII becomes its own code point.
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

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
            std::printf("  answer: bin %u, text %s\n", r.bin, jsonString(r.text).c_str());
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
    std::string j = "{";
    j += "\"library\":" + jsonString(o.library);
    j += ",\"status\":" + std::to_string(res.status);
    j += ",\"bin\":" + std::to_string(res.bin);
    j += ",\"binSource\":" + jsonString(res.binFromLog ? "log" : "answers");
    j += ",\"requestedScript\":" + std::to_string(o.scriptId);
    j += ",\"runScript\":" + (res.facts.scriptId ? std::to_string(*res.facts.scriptId) : "null");
    j += ",\"runScriptName\":" + (res.facts.scriptId ? jsonString(res.facts.scriptName) : "null");
    j += ",\"options\":" + std::to_string(o.options);
    j += ",\"flags\":" + std::to_string(o.flags);
    j += ",\"unit\":" + std::to_string(o.unit);
    j += ",\"log\":" + (res.log ? jsonString(*res.logFile) : "null");
    j += ",\"logContent\":" + (res.log ? jsonString(*res.log) : "null");
    j += ",\"requests\":[";
    for (size_t i = 0; i < sim.requests.size(); ++i) {
        const Request& r = sim.requests[i];
        if (i != 0) j += ",";
        j += "{\"type\":" + jsonString(typeName(r.type));
        j += ",\"kind\":" + std::to_string(r.kind);
        j += ",\"length\":" + std::to_string(r.length);
        j += ",\"options\":" + std::to_string(r.optionsWord);
        j += ",\"flags\":" + std::to_string(r.flagsWord);
        j += ",\"codes\":[";
        for (size_t k = 0; k < r.codes.size(); ++k) {
            j += (k != 0 ? "," : "") + std::to_string(r.codes[k]);
        }
        j += "],\"capacity\":" + std::to_string(r.capacity);
        j += std::string(",\"failed\":") + (r.failed ? "true" : "false");
        j += ",\"bin\":" + (r.failed ? std::string("null") : std::to_string(r.bin));
        j += ",\"text\":" + (r.failed ? std::string("null") : jsonString(r.text));
        j += "}";
    }
    j += "]}\n";
    std::fputs(j.c_str(), stdout);
}

int run(const Options& o) {
    if (!o.logDirectory.empty() && !makeDirectories(o.logDirectory)) {
        std::fprintf(stderr, "%s: cannot create log directory %s: %s\n", kProgram,
                     o.logDirectory.c_str(), std::strerror(errno));
        return kExitNoLogDirectory;
    }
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

    Simulator sim;
    sim.options = &o;
    gExpectedContext = reinterpret_cast<uintptr_t>(&sim);
    Result res;
    res.status = entry(o.scriptId, o.options, o.flags, o.unit, hostRequest, gExpectedContext, 0, 0,
                       o.logDirectory.c_str());
    gExpectedContext = 0;
    ::dlclose(library);

    // Only a run that opened the log wrote it; without the write bit an
    // existing file is an earlier run's.
    if ((o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0 && res.status != STATUS_FILE_OPEN_FAILED) {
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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!parseArguments(argc, argv, options)) return kExitPass;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s (try --help)\n", kProgram, e.message.c_str());
        return kExitUsage;
    }
    return run(options);
}
