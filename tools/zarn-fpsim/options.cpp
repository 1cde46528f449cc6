/*
 * Turns the command line into an Options value. Number options arrive as text: a validator accepts
 * or refuses the text during the parse, and the same small parsers then run again to produce the
 * value, so checking and conversion agree. Rules that span several options are tested after the
 * parse and throw the parser's own error type, which gives them the same one-line message and
 * usage status as a bad value. The default library path is also worked out here, from the location
 * of the running executable.
 */
#include "options.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include <CLI/CLI.hpp>

namespace zarn::fpsim {

namespace {

// Decimal, or hexadecimal after "0x"; a leading zero does not mean octal.
bool parseNumber(std::string_view text, uint64_t max, uint64_t& out) {
    // Writes out only on success. "010" gives 10, "0x10" gives 16, and a bare "0x" is too short
    // for the prefix test, so it is read as decimal and refused at the 'x'.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value,
    // so the first character must be a digit. A letter gets past this test in decimal too, but
    // then strtoull stops on it and the end check refuses it.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    // The view may be a slice of a longer text, such as the "5" of "5:3", and strtoull needs a
    // terminator right after it.
    std::string copy(text);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    unsigned long long value = std::strtoull(copy.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value > max) return false;
    out = value;
    return true;
}

// For text that a validator has accepted or that is a built-in default; anything else would
// quietly become 0.
uint64_t number(const std::string& text) {
    uint64_t v = 0;
    parseNumber(text, UINT64_MAX, v);
    return v;
}

// Every number option goes through parseNumber, so that hexadecimal works
// and octal or a sign never sneaks in.
CLI::Validator numberUpTo(uint64_t max, uint64_t min = 0) {
    // An empty string tells the parser that the value is good, any other is the error message. The
    // limits are captured by value because the validator runs long after this call has returned.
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
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        // An unknown escape loses only its backslash: "\q" becomes "q".
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Only the first colon separates, so the text may hold more of them. "7:a:b" gives bin 7 and text
// "a:b"; "7" leaves the text unset, which selects the simulator's own line, while "7:" sets an
// empty text.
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
    // Starts from nothing, so a repeated call replaces the mix instead of adding to it. After a
    // false return the entries read so far are still in o.
    o.binMix.clear();
    o.binMixTotal = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view entry = value.substr(0, comma);
        size_t colon = entry.find(':');
        uint64_t bin = 0;
        uint64_t weight = 0;
        // A trailing comma leaves an empty last entry, which has no colon and is refused here.
        if (colon == std::string_view::npos || !parseNumber(entry.substr(0, colon), UINT8_MAX, bin) ||
            !parseNumber(entry.substr(colon + 1), UINT32_MAX, weight)) {
            return false;
        }
        // "1:95,5:3,7:2" gives three entries and a total of 100; drawBin then picks 0 to 99, where
        // 0 to 94 is bin 1, 95 to 97 bin 5 and the rest bin 7.
        o.binMix.emplace_back(static_cast<uint8_t>(bin), weight);
        o.binMixTotal += weight;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    // drawBin takes a remainder by this total, so zero would be a division by zero.
    return o.binMixTotal > 0;
}

// MS or MS:JITTER, each at most ten minutes.
bool parseStepTime(std::string_view value, uint32_t& ms, uint32_t& jitter) {
    constexpr uint64_t kMaxMs = 600000;
    size_t colon = value.find(':');
    // The results are stored only once both parts have parsed. "20:5" means 15 to 25 ms; a jitter
    // larger than the time is allowed, and takeStepTime treats a result of zero or less as no
    // wait.
    uint64_t m = 0, j = 0;
    if (!parseNumber(value.substr(0, colon), kMaxMs, m)) return false;
    if (colon != std::string_view::npos && !parseNumber(value.substr(colon + 1), kMaxMs, j)) return false;
    ms = static_cast<uint32_t>(m);
    jitter = static_cast<uint32_t>(j);
    return true;
}

}  // namespace

// The library beside the tool in the build tree, or else the installed one
// in the library directory next to the tool's own, both found from the
// tool's own place, so either tree may move.
std::string defaultLibrary() {
    char self[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ZARN_LIBRARY_FROM_TOOL;
    std::string path(self, static_cast<size_t>(n));
    // The slash stays on the directory, so the relative paths can be appended directly.
    std::string directory = path.substr(0, path.rfind('/') + 1);
    std::string fallback;
    for (const char* relative : {ZARN_LIBRARY_FROM_TOOL, ZARN_INSTALLED_LIBRARY_FROM_TOOL}) {
        std::string library = directory + relative;
        char resolved[4096];
        // realpath fails for a path that does not exist, so it serves as the existence test as
        // well as removing the ".." parts and links.
        if (realpath(library.c_str(), resolved) != nullptr) return resolved;
        // With neither library present, the caller gets the first candidate, unresolved.
        if (fallback.empty()) fallback = library;
    }
    return fallback;
}

// o comes in holding the defaults. Options bound straight to its fields are written during the
// parse, the rest go through local strings and are converted afterwards, so after Help or Usage o
// may be only partly filled.
Parsed parseArguments(int argc, char** argv, Options& o) {
    CLI::App app{"Runs sensor tests of the library against a simulated sensor engine: one test,\n"
                 "or with --units a lot of them in one process.",
                 kProgram};
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(kProgram) + " " + ZARN_VERSION, "print the version and exit");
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

    // These strings start as the default values, so they can be converted whether or not the
    // option was given. The ones left empty have no default, and empty later means "not given".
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
    // Keeps every occurrence, against the app-wide rule that the last one wins: the first --step
    // answers step 1, the second step 2. Without allow_extra_args(false) one --step could also
    // swallow the arguments after it.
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
    // Requests are counted from 1, so 0 would never match and is refused.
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
                // parseBinMix writes into its argument, so the check works on a throwaway Options.
                Options scratch;
                return parseBinMix(v, scratch) ? std::string()
                                               : "bad value '" + v + "' (BIN:WEIGHT,..., weights not all 0)";
            },
            "", "mix"));
    app.add_option("--seed", seed, "seed of the bin draws (default: a fresh one, printed in\nthe summary)")
        ->type_name("S")->check(numberUpTo(UINT64_MAX));
    app.add_flag("--retest-failed", o.retestFailed, "in a lot, run each failed unit once more");
    app.add_flag("--append", append, "append to the log (the flags' 0x20000000); a lot without it\n"
                 "replaces an existing log (with a warning) in its first run,\nand every later run appends");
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
    app.add_flag("--real-time", o.realTime, "in a lot, wait out each step time; without it the step\n"
                 "times go to a simulated clock that the library's tick\ncount reads, and the lot runs at full "
                 "speed");

    // "--log-dir=" means an empty value, as "--log-dir ''" does; the parser
    // would take the next argument instead. It wants the arguments last first.
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) {
        std::string_view a = argv[i];
        // Only an argument whose first '=' is its last character is split, so "--step=1:a=" passes
        // through whole.
        if (a.size() > 3 && a.substr(0, 2) == "--" && a.back() == '=' && a.find('=') == a.size() - 1) {
            // The value goes in before the name because the list is reversed: "--log-dir= --json"
            // becomes "--json", "", "--log-dir".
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
        // The dereference relies on the --step validator having accepted this same text.
        for (const std::string& step : steps) o.steps.push_back(*parseStep(step));
        for (const std::string& n : failRequests) o.failRequests.insert(static_cast<uint32_t>(number(n)));
        if (!binMix.empty()) parseBinMix(binMix, o);
        if (!stepTime.empty()) parseStepTime(stepTime, o.stepTimeMs, o.stepJitterMs);
        // Must follow the assignment of o.flags above, which would wipe the bit out; this way
        // --append works on either side of --flags.
        if (append) o.flags |= SNSR_TEST_FLAG_APPEND_LOG;
        o.seed = seed.empty() ? std::random_device{}() : number(seed);
        if (!units.empty()) {
            o.units = static_cast<uint32_t>(number(units));
            // Computed in 64 bits, since 32 would wrap: unit 4294967295 with one test is fine,
            // with two it reaches 4294967296 and is refused.
            if (o.unit + uint64_t{*o.units} - 1 > UINT32_MAX) {
                throw CLI::ValidationError("--units", "the lot's unit numbers go beyond 4294967295");
            }
        } else if (!binMix.empty() || !seed.empty() || o.retestFailed || o.realTime) {
            throw CLI::ValidationError("--bin-mix, --seed, --retest-failed and --real-time", "need --units");
        }
        // Added before the length test so that the slash counts towards the limit. An empty
        // directory stays empty, which selects the library's default.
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
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        return Parsed::Help;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return Parsed::Usage;
    }
    return Parsed::Run;
}

// The exclusive or with a constant keeps different seeds different, and as the constant is not
// zero the result never equals o.seed, which would make both generators produce the same sequence.
uint64_t stepTimeSeed(const Options& o) { return o.seed ^ 0x5851f42d4c957f2dull; }

}  // namespace zarn::fpsim
