// zarn-yield: the yield of a lot, from the test logs the library writes.
//
// It takes the inputs in a documented order (inputs.h), streams each
// through the run splitter (split.h, which also says how engine text that
// imitates the library's own lines is kept from breaking the split) into
// the lot's figures (figures.h, which gives the counting rules), and prints
// them as a table, one JSON object, one CSV row per run or per station, and
// optionally an HTML page.

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "exit_codes.h"
#include "figures.h"
#include "format.h"
#include "inputs.h"
#include "report.h"
#include "split.h"

namespace {

using namespace zarn::tools;

constexpr const char* kProgram = "zarn-yield";
// Warnings printed per input; the rest are counted.
constexpr uint64_t kWarningsShown = 20;

constexpr const char* kDescription =
    "Reports the yield of a lot from the library's test logs.\n"
    "Each input is a log file, a directory (every *.log under it, in natural order: st2 before\n"
    "st10; links inside it are not followed) or - for standard input. By default every input\n"
    "is taken by modification time, oldest first (a log's last write), or with --order args in\n"
    "the order given; a file reached twice is read once. Since the logs record no time of day,\n"
    "the report counts the units whose verdicts the other order would change\n"
    "(orderDependentUnits). Anything that is not a regular file is refused at once; a file or\n"
    "directory that cannot be read is named, and the rest is reported (exit 66).\n"
    "Runs are split as follows: a run opens at a \"Script Type\" line directly followed by a\n"
    "\"START PART TESTING\" line; the engine's text inside it is opaque; its END is the last\n"
    "line ending in the END text for the run's own unit (engine text without a line feed may\n"
    "precede it on that line) before the next run opens, and a \"Test Time\" line counts\n"
    "directly after it. A header inside a run that has no END yet opens a nested run: a later\n"
    "END for the outer unit makes it the outer run's text. A run without an END is\n"
    "incomplete. Lines may end in LF or CR LF.";

constexpr const char* kFooter =
    "Counting: a unit is a product's unit, its script id with its unit number (--unit-scope).\n"
    "The runner writes no log when the script is not found, so bin 4 is the engine's verdict, a\n"
    "failure; bin 2 followed by a Test Time line is a failure too (the run ended with success).\n"
    "Bin 2 without one is a tester error (the test was not carried out), counted apart and no\n"
    "verdict on the unit (--count-errors counts it as a failure); in an input where no run has\n"
    "a Test Time line the two cannot be told apart, bin 2 stays a tester error and the report\n"
    "says so. An END line whose trailing blanks were trimmed still counts, with a warning.\n"
    "A unit's first and last run with a verdict give its first-pass and final result;\n"
    "a unit with only incomplete runs or tester errors is untested and left out of the yields.\n"
    "Retests are the runs with a verdict beyond each unit's first; retest success is the share\n"
    "of the units that failed first whose last run passed. Yields show two decimals, more\n"
    "where two would round up to 100.00%. The report says how many units have runs in more\n"
    "than one input (their first and last run follow the input order) and how many unit\n"
    "numbers appear in more than one directory.\n"
    "Figures, overall, per script id and per station: runs, passedRuns, testerErrors,\n"
    "testReportYield, units, untestedUnits, firstPassYield, finalYield, defectsPerMillion,\n"
    "retests, retestSuccess, incompleteRuns, bins (most first), firstFailingBins and testTime\n"
    "(min, median, p95, max in seconds, nearest rank).\n"
    "Exit status: 0 report made, 64 bad usage, 65 no input or no run in any input (or a\n"
    "directory without logs), 66 an input cannot be read, 73 the HTML page cannot be written.\n";

// The scope, order and station choices are kept as the very words the command line accepts, and
// report() and grouping() compare them as strings. A new choice therefore has to be added both to
// the check in main() and to those comparisons.
struct Options {
    bool json = false;
    bool csv = false;
    bool csvStations = false;
    std::string htmlFile;
    bool perFile = false;
    std::string unitScope = "script";
    std::string order = "mtime";
    // Empty means the option was not given, and grouping() then decides from the inputs'
    // directories.
    std::string by;
    bool countErrors = false;
    unsigned jobs = 0;  // 0: the processors available
    std::vector<std::string> inputs;
};

// Messages name inputs found in directories nobody here made: they are
// shown as the table shows text, so that no name steers the terminal.
std::string shown(const std::string& name) { return zarn::yield::tableText(name); }

unsigned processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the processors this process may run on: pinned to 2 of 64, it
    // gets 2 threads. The call fails where the kernel's mask is larger than cpu_set_t, and the
    // count of the whole machine is used instead. That count may be 0 when unknown, so it is
    // raised to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A file big enough to be worth reading in pieces side by side.
bool bigFile(std::FILE* in) {
    struct stat st {};
    // The limit is 8 MiB, 8388608 bytes. A pipe or a terminal has no meaningful size and cannot be
    // read at several offsets, so only a regular file qualifies.
    return fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (8 << 20);
}

// Writes one row in the column order of the header that report() prints first, so the two must
// change together. A run without an END leaves the bin empty, and a run without a test time leaves
// the last column empty.
void csvRow(const std::string& file, const zarn::yield::Run& run) {
    std::string time;
    if (run.testTimeMs) {
        char text[32];
        // Whole-number division keeps the milliseconds exact: 12034 becomes 12.034, and 5 becomes
        // 0.005 because the remainder is padded to three digits.
        std::snprintf(text, sizeof text, "%llu.%03llu",
                      static_cast<unsigned long long>(*run.testTimeMs / 1000),
                      static_cast<unsigned long long>(*run.testTimeMs % 1000));
        time = text;
    }
    // The strings made inside the call live until the whole statement ends, so the pointers taken
    // from them stay valid while printf reads them.
    std::printf("%s,%llu,%lld,%llu,%s,%s,%s\n", zarn::yield::csvField(file).c_str(),
                static_cast<unsigned long long>(run.line), static_cast<long long>(run.scriptId),
                static_cast<unsigned long long>(run.unit),
                run.complete ? std::to_string(run.bin).c_str() : "",
                !run.complete ? "INCOMPLETE" : run.passed ? "PASS" : "FAIL", time.c_str());
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    struct tm t {};
    char text[32] = "";
    // If the time cannot be broken down into a date, the text stays empty and an empty string is
    // returned.
    if (gmtime_r(&now, &t) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// An explicit choice wins. Without one, a single directory gives no station rows, and a second
// directory turns on grouping by directory.
zarn::yield::Grouping grouping(const Options& o, const std::vector<zarn::yield::Input>& inputs) {
    using zarn::yield::Grouping;
    if (o.by == "input") return Grouping::Input;
    if (o.by == "dir") return Grouping::Directory;
    if (o.by == "none") return Grouping::None;
    if (o.by == "script") return Grouping::Script;
    // By directory when the inputs lie in more than one.
    for (const zarn::yield::Input& in : inputs) {
        // Comparing with the first input is enough, since the inputs share one directory exactly
        // when they all match the first. With an empty list the loop body never runs, so front()
        // is not called on it.
        if (in.directory != inputs.front().directory) return Grouping::Directory;
    }
    return Grouping::None;
}

// Reads the inputs once for the figures, perhaps a second time in the other order, then prints.
// Failures on single inputs are only noted in flags, so that the remaining inputs are still
// reported, and the flags settle the exit status at the end.
int report(const Options& o) {
    zarn::yield::CountingRules rules;
    // --per-file is tested first and so overrides whatever --unit-scope says.
    rules.scope = o.perFile || o.unitScope == "file" ? zarn::yield::UnitScope::File
                  : o.unitScope == "dir"             ? zarn::yield::UnitScope::Directory
                  : o.unitScope == "number"          ? zarn::yield::UnitScope::Number
                                                     : zarn::yield::UnitScope::Script;
    rules.countErrors = o.countErrors;

    zarn::yield::InputProblems problems;
    // Both orders come from the same call. This one is used only by the second reading further
    // down.
    std::vector<zarn::yield::Input> otherOrder;
    std::vector<zarn::yield::Input> inputs = zarn::yield::collectInputs(
        o.inputs, o.order == "mtime" ? zarn::yield::InputOrder::ModificationTime : zarn::yield::InputOrder::Arguments,
        problems, &otherOrder);
    // The grouping is settled from the collected list before anything is opened, so an input that
    // later fails to open still counts as lying in its directory.
    zarn::yield::Grouping by = grouping(o, inputs);
    bool unreadable = !problems.unreadable.empty();
    bool noData = !problems.empty.empty();
    for (const std::string& m : problems.unreadable) std::fprintf(stderr, "%s: %s\n", kProgram, shown(m).c_str());
    for (const std::string& m : problems.empty) std::fprintf(stderr, "%s: %s\n", kProgram, shown(m).c_str());

    zarn::yield::Report rep(rules, by);
    rep.setJobs(o.jobs != 0 ? o.jobs : processorsAvailable());
    for (const std::string& m : problems.duplicates) {
        std::fprintf(stderr, "%s: warning: %s\n", kProgram, shown(m).c_str());
        // UINT32_MAX is no input's index. The page compares the index with the number of inputs
        // and prints such a warning without a file and line in front.
        rep.warn(UINT32_MAX, 0, m);
    }
    // The splitter's callbacks capture these two by reference, so both must be set for each input
    // before it is split. The name pointer refers into inputs, which must not grow or be reordered
    // while reading goes on.
    uint64_t warningsThisFile = 0;
    const std::string* currentName = nullptr;
    zarn::yield::RunSplitter splitter(
        [&](const zarn::yield::Run& run) {
            rep.add(run);
            if (o.csv) csvRow(*currentName, run);
        },
        [&](uint32_t file, uint64_t line, const std::string& message) {
            rep.warn(file, line, message);
            // The count goes on past the limit although printing stops, because the difference is
            // reported once the input has been read. The report itself receives every warning.
            if (++warningsThisFile <= kWarningsShown) {
                std::fprintf(stderr, "%s: %s:%llu: warning: %s\n", kProgram, shown(*currentName).c_str(),
                             static_cast<unsigned long long>(line), message.c_str());
            }
        });

    // Rows are printed while the inputs are read, so the header has to come before the first of
    // them. It appears even when no run follows.
    if (o.csv) std::printf("file,line,script,unit,bin,verdict,testTime\n");
    // Which inputs were read, and their index among the inputs read.
    std::vector<bool> readable;
    // Both lists get one entry per collected input, readable or not. If the second of three cannot
    // be opened, readIndex holds 0, 1, 1 and readable holds true, false, true. The entry of an
    // unreadable input is just a placeholder and is skipped in the second reading.
    std::vector<uint32_t> readIndex;
    for (const zarn::yield::Input& input : inputs) {
        readIndex.push_back(static_cast<uint32_t>(rep.inputs().size()));
        std::string message;
        std::FILE* in = zarn::yield::openInput(input, message);
        if (in == nullptr) {
            std::fprintf(stderr, "%s: %s\n", kProgram, shown(message).c_str());
            unreadable = true;
            readable.push_back(false);
            continue;
        }
        readable.push_back(true);
        currentName = &input.name;
        warningsThisFile = 0;
        // The index must be taken before beginInput() adds the input, since the current size is
        // the index the new one will get.
        uint32_t index = static_cast<uint32_t>(rep.inputs().size());
        rep.beginInput(input.name, input.directory);
        struct stat st {};
        if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) rep.expectBytes(static_cast<uint64_t>(st.st_size));
        unsigned jobs = o.jobs != 0 ? o.jobs : processorsAvailable();
        // Rows of runs need every run: then no piece is taken whole.
        bool read = jobs > 1 && bigFile(in) ? zarn::yield::splitParallel(in, index, splitter, jobs, o.csv ? nullptr : &rep)
                                            : zarn::yield::splitStream(in, index, splitter);
        // Runs handed over before the error are not taken back. The figures keep them, and the
        // exit status tells that the input was not read in full.
        if (!read) {
            std::fprintf(stderr, "%s: read error in %s\n", kProgram, shown(input.name).c_str());
            unreadable = true;
        }
        if (warningsThisFile > kWarningsShown) {
            // With 25 warnings, 20 have been printed and this line says 5 more.
            std::fprintf(stderr, "%s: %s: %llu more warnings\n", kProgram, shown(input.name).c_str(),
                         static_cast<unsigned long long>(warningsThisFile - kWarningsShown));
        }
        // Standard input was not opened here, so it is left open.
        if (in != stdin) std::fclose(in);
    }

    rep.finish();

    // The other order, read again for the units whose verdicts it decides:
    // only where the order differs and some unit has runs in more than one
    // input.
    bool orderChecked = false;
    if (rep.unitsAcrossInputs() != 0) {
        // position[k] is the index in inputs of the k-th input of the other order. For inputs b,
        // a, c and the other order a, b, c it is 1, 0, 2. If the orders agree it counts up 0, 1,
        // 2.
        std::vector<size_t> position;
        for (const zarn::yield::Input& other : otherOrder) {
            for (size_t i = 0; i < inputs.size(); ++i) {
                if (inputs[i].path == other.path && inputs[i].name == other.name) {
                    position.push_back(i);
                    break;
                }
            }
        }
        bool same = true;
        for (size_t k = 0; k < position.size(); ++k) same = same && position[k] == k;
        bool rereadable = true;
        // Standard input has an empty path and cannot be read a second time. One such input rules
        // out the whole check, since a comparison without its runs would be wrong.
        for (const zarn::yield::Input& in : inputs) rereadable = rereadable && !in.path.empty();
        // The size test makes sure that every input was found again in the other order before the
        // check is done.
        if (!same && rereadable && position.size() == inputs.size()) {
            orderChecked = true;
            // A splitter of its own keeps this reading's state apart from the first. It gets no
            // warning callback because the first reading has already reported the warnings.
            zarn::yield::RunSplitter again([&](const zarn::yield::Run& run) { rep.addOtherOrder(run); }, nullptr);
            for (size_t i : position) {
                if (!readable[i] || inputs[i].path.empty()) continue;
                std::string message;
                std::FILE* in = zarn::yield::openInput(inputs[i], message);
                if (in == nullptr) continue;
                unsigned jobs = o.jobs != 0 ? o.jobs : processorsAvailable();
                if (jobs > 1 && bigFile(in)) {
                    // Runs carry the input index of the first reading, not their place in the
                    // other order, so both readings speak of the same input. Each run is needed
                    // singly here, so the report is not passed along.
                    zarn::yield::splitParallel(in, readIndex[i], again, jobs);
                } else {
                    zarn::yield::splitStream(in, readIndex[i], again);
                }
                std::fclose(in);
            }
            rep.setOtherOrderRead();
        }
    }

    if (rep.totalRuns() == 0) {
        // Nothing to report: say so rather than print a lot of zeros.
        if (!unreadable) {
            std::fprintf(stderr, "%s: %s\n", kProgram,
                         rep.inputs().empty() ? "no input to read" : "no run in any input");
        }
        return unreadable ? kExitNoInput : kExitDataError;
    }

    zarn::yield::ReportContext context;
    context.made = utcNow();
    context.order = o.order;
    context.orderChecked = orderChecked;
    // These are the settings in force, not the words typed: --per-file shows as --unit-scope=file,
    // and a station choice made by grouping() shows as what it settled on.
    context.options = {"--unit-scope=" + std::string(rules.scope == zarn::yield::UnitScope::Script      ? "script"
                                                     : rules.scope == zarn::yield::UnitScope::Directory ? "dir"
                                                     : rules.scope == zarn::yield::UnitScope::File      ? "file"
                                                                                                       : "number"),
                       "--order=" + o.order,
                       "--by=" + std::string(by == zarn::yield::Grouping::Input       ? "input"
                                             : by == zarn::yield::Grouping::Directory ? "dir"
                                             : by == zarn::yield::Grouping::Script    ? "script"
                                                                                      : "none"),
                       o.countErrors ? "--count-errors" : "--count-errors=false"};

    // With --csv nothing is printed here, because its rows went out during reading. A page sent to
    // standard output takes the place of the table.
    if (o.json) {
        std::printf("%s\n", zarn::yield::jsonReport(rep, context).c_str());
    } else if (o.csvStations) {
        std::fputs(zarn::yield::stationsCsv(rep).c_str(), stdout);
    } else if (!o.csv && o.htmlFile != "-") {
        zarn::yield::writeText(stdout, rep, context);
    }
    // An unreadable input outranks a directory without logs when both occurred.
    int status = unreadable ? kExitNoInput : noData ? kExitDataError : kExitDone;
    if (!o.htmlFile.empty()) {
        std::string page = zarn::yield::htmlReport(rep, context);
        bool toStdout = o.htmlFile == "-";
        std::FILE* out = toStdout ? stdout : std::fopen(o.htmlFile.c_str(), "wb");
        bool written = out != nullptr && std::fwrite(page.data(), 1, page.size(), out) == page.size();
        // Closing flushes what is still buffered, so a full disk may show only here, after every
        // fwrite succeeded.
        if (!toStdout && out != nullptr && std::fclose(out) != 0) written = false;
        if (!written) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, shown(o.htmlFile).c_str(),
                         std::strerror(errno));
            // A status already set by the inputs is kept; a failed page changes only an otherwise
            // good one. The message is printed either way.
            if (status == kExitDone) status = kExitCannotCreate;
        }
    }
    // Output to a full disk may fail only when the buffer is flushed, so this is tested before
    // success is returned.
    if (std::fflush(stdout) != 0 && status == kExitDone) status = kExitCannotCreate;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, kProgram};
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(kProgram) + " " + ZARN_VERSION, "print the version and exit");
    app.footer(kFooter);
    app.get_formatter()->column_width(26);
    // One line on standard error, in the same form from every tool.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string(kProgram) + ": " + e.what() + " (try --help)\n";
    });

    Options o;
    app.add_flag("--json", o.json, "print one JSON object with every figure");
    app.add_flag("--csv", o.csv,
                 "print one CSV row per run instead (file, line, script, unit,\nbin, verdict, test time)");
    app.add_flag("--csv-stations", o.csvStations, "print one CSV row per station (see --by) and\none for the lot");
    app.add_option("--html", o.htmlFile, "also write a self-contained HTML page to FILE\n(- : to standard output, in place of the table)")->type_name("FILE");
    app.add_option("--unit-scope", o.unitScope,
                   "which runs share a unit: script (a script id and a\nunit number, the default), dir (and "
                   "within a\ndirectory), file (and within a file), number (the\nunit number alone)")
        ->check(CLI::IsMember({"script", "dir", "file", "number"}))
        ->type_name("SCOPE");
    app.add_flag("--per-file", o.perFile, "the same as --unit-scope file");
    app.add_option("--order", o.order,
                   "mtime (every input by modification time, oldest\nfirst, the default) or args (the arguments "
                   "in order)")
        ->check(CLI::IsMember({"args", "mtime"}))
        ->type_name("ORDER");
    app.add_option("--by", o.by,
                   "one row per station: input, dir, script (one per\nproduct) or none; dir by default when the "
                   "inputs\nlie in more than one directory")
        ->check(CLI::IsMember({"input", "dir", "script", "none"}))
        ->type_name("STATION");
    // The range starts at 1, so a user cannot give 0, and 0 remains the mark for an option that
    // was not given.
    app.add_option("-j,--jobs", o.jobs,
                   "threads that read a big log in pieces side by side\n(default: the processors available; 1: one "
                   "thread);\nthe report is the same with any number")
        ->check(CLI::Range(1u, 1024u))
        ->type_name("N");
    app.add_flag("--count-errors", o.countErrors, "count tester errors (bin 2 without a Test Time\nline) as unit failures");
    app.add_option("LOG_OR_DIRECTORY", o.inputs, "log files, directories, or - for standard input")
        ->required()
        ->type_name("");

    try {
        app.parse(argc, argv);
        // Each flag counts as 0 or 1, so a sum above 1 means that two output forms were asked for.
        // The error is thrown inside the try block to end as a usage error like those of the
        // parser.
        if (static_cast<int>(o.json) + static_cast<int>(o.csv) + static_cast<int>(o.csvStations) > 1) {
            throw CLI::ExcludesError("--json", "--csv");
        }
        // Both would write to standard output, and the page would be mixed with the other format.
        if (o.htmlFile == "-" && (o.json || o.csv || o.csvStations)) {
            throw CLI::ExcludesError("--html -", "--json and --csv");
        }
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are kinds of ParseError in the library, so they must be caught
        // before it. Otherwise asking for help would return the usage status.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // This call prints the message. The library's own exit code is dropped in favour of the
        // one documented in the footer.
        app.exit(e);
        return kExitUsage;
    }
    return report(o);
}
