// zarn-yield: the yield of a lot, from the test logs the library writes.
//
// It streams every input through the run splitter (split.h, which also says
// how engine text that imitates the library's own lines is kept from
// breaking the split) into the lot's figures, and prints them as a table,
// one JSON object or one CSV row per run, and optionally an HTML page.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "figures.h"
#include "report.h"
#include "split.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitCannotCreate = 73;

constexpr const char* kProgram = "zarn-yield";
// Warnings printed per input; the rest are counted.
constexpr uint64_t kWarningsShown = 20;

constexpr const char* kDescription =
    "Reports the yield of a lot from the library's test logs.\n"
    "Each input is a log file, a directory (every *.log under it, in name order) or - for\n"
    "standard input. Runs are split as follows: a run opens at a \"Script Type\" line directly\n"
    "followed by a \"START PART TESTING\" line; the engine's text inside it is opaque; its END\n"
    "is the last line ending in the END text for the run's own unit (engine text without a line\n"
    "feed may precede it on that line) before the next run opens, and a \"Test Time\" line\n"
    "counts directly after it. A header inside a run that has no END yet opens a nested run:\n"
    "a later END for the outer unit makes it the outer run's text. A run without an END is\n"
    "incomplete.";

constexpr const char* kFooter =
    "Figures, overall and per script id: runs (complete), passedRuns, testReportYield,\n"
    "units, firstPassYield, finalYield, retests, incompleteRuns, bins (most first) and\n"
    "testTime (min, median, p95, max in seconds, nearest rank). First and last follow the\n"
    "input order. Exit status: 0 report made, 64 bad usage, 66 an input cannot be read,\n"
    "73 the HTML page cannot be written.\n";

struct Options {
    bool json = false;
    bool csv = false;
    std::string htmlFile;
    bool perFile = false;
    std::vector<std::string> inputs;
};

struct Input {
    std::string name;  // as reported; "-" for standard input
    std::string path;
};

// A directory stands for every *.log under it, sorted by path.
bool expand(const std::string& argument, std::vector<Input>& inputs) {
    namespace fs = std::filesystem;
    if (argument == "-") {
        inputs.push_back({"-", ""});
        return true;
    }
    std::error_code error;
    if (!fs::is_directory(argument, error)) {
        inputs.push_back({argument, argument});
        return true;
    }
    std::vector<std::string> found;
    fs::recursive_directory_iterator it(argument, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        if (entry.path().extension() == ".log" && entry.is_regular_file(typeError)) {
            found.push_back(entry.path().string());
        }
    }
    if (error) {
        std::fprintf(stderr, "%s: cannot read directory %s: %s\n", kProgram, argument.c_str(),
                     error.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    for (std::string& f : found) inputs.push_back({f, f});
    return true;
}

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void csvRow(const std::string& file, const zarn::yield::Run& run) {
    std::string time;
    if (run.testTimeMs) {
        char text[32];
        std::snprintf(text, sizeof text, "%llu.%03llu",
                      static_cast<unsigned long long>(*run.testTimeMs / 1000),
                      static_cast<unsigned long long>(*run.testTimeMs % 1000));
        time = text;
    }
    std::printf("%s,%llu,%lld,%llu,%s,%s,%s\n", csvField(file).c_str(),
                static_cast<unsigned long long>(run.line), static_cast<long long>(run.scriptId),
                static_cast<unsigned long long>(run.unit),
                run.complete ? std::to_string(run.bin).c_str() : "",
                !run.complete ? "INCOMPLETE" : run.passed ? "PASS" : "FAIL", time.c_str());
}

int report(const Options& o) {
    std::vector<Input> inputs;
    bool unreadable = false;
    for (const std::string& argument : o.inputs) {
        if (!expand(argument, inputs)) unreadable = true;
    }

    zarn::yield::Report rep;
    uint64_t warningsThisFile = 0;
    const std::string* currentName = nullptr;
    zarn::yield::RunSplitter splitter(
        [&](const zarn::yield::Run& run) {
            rep.add(run, o.perFile);
            if (o.csv) csvRow(*currentName, run);
        },
        [&](uint32_t, uint64_t line, const std::string& message) {
            ++rep.warnings;
            if (++warningsThisFile <= kWarningsShown) {
                std::fprintf(stderr, "%s: %s:%llu: warning: %s\n", kProgram, currentName->c_str(),
                             static_cast<unsigned long long>(line), message.c_str());
            }
        });

    if (o.csv) std::printf("file,line,script,unit,bin,verdict,testTime\n");
    uint32_t index = 0;
    for (const Input& input : inputs) {
        std::FILE* in = input.path.empty() ? stdin : std::fopen(input.path.c_str(), "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, input.name.c_str(),
                         std::strerror(errno));
            unreadable = true;
            continue;
        }
        currentName = &input.name;
        warningsThisFile = 0;
        rep.inputs.push_back(input.name);
        if (!zarn::yield::splitStream(in, index++, splitter)) {
            std::fprintf(stderr, "%s: read error in %s\n", kProgram, input.name.c_str());
            unreadable = true;
        }
        if (warningsThisFile > kWarningsShown) {
            std::fprintf(stderr, "%s: %s: %llu more warnings\n", kProgram, input.name.c_str(),
                         static_cast<unsigned long long>(warningsThisFile - kWarningsShown));
        }
        if (in != stdin) std::fclose(in);
    }

    if (o.json) {
        std::printf("%s\n", zarn::yield::jsonReport(rep).c_str());
    } else if (!o.csv) {
        zarn::yield::writeText(stdout, rep);
    }
    int status = unreadable ? kExitNoInput : kExitDone;
    if (!o.htmlFile.empty()) {
        std::string page = zarn::yield::htmlReport(rep);
        std::FILE* out = std::fopen(o.htmlFile.c_str(), "wb");
        bool written = out != nullptr && std::fwrite(page.data(), 1, page.size(), out) == page.size();
        if (out != nullptr && std::fclose(out) != 0) written = false;
        if (!written) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, o.htmlFile.c_str(),
                         std::strerror(errno));
            if (status == kExitDone) status = kExitCannotCreate;
        }
    }
    if (std::fflush(stdout) != 0 && status == kExitDone) status = kExitCannotCreate;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, kProgram};
    app.set_help_flag("--help", "print this help and exit");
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
    app.add_option("--html", o.htmlFile, "also write a self-contained HTML page to FILE")
        ->type_name("FILE");
    app.add_flag("--per-file", o.perFile, "count a unit number within one file as its own unit");
    app.add_option("LOG_OR_DIRECTORY", o.inputs, "log files, directories, or - for standard input")
        ->required()
        ->type_name("");

    try {
        app.parse(argc, argv);
        if (o.json && o.csv) throw CLI::ExcludesError("--json", "--csv");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    return report(o);
}
