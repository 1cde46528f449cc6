/*
 * Runs one test against the simulated engine and reports it as text or JSON. runOne hands testUnit
 * a Simulator that collects the requests, reads the log back, and settles the bin from the log's
 * END line or, failing that, from the engine's answers. Everything goes into one Result, which
 * either printer takes. The exit status is chosen after the report, so a failed run is still
 * reported in full.
 */
#include "single_run.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "json_text.h"
#include "log_file.h"
#include "simulator.h"
#include "status_names.h"

namespace zarn::fpsim {

namespace {

using zarn::tools::statusName;

struct Result {
    int32_t status = 0;
    int bin = 0;
    bool binFromLog = false;
    // The library opened the log and then could not write it whole (603).
    bool logLost = false;
    // Set before log is read, so the printers may dereference it whenever log has a value.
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
        // Counts from 1 in order of arrival, the same numbers that --fail-request takes.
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
                : res.logLost  ? "tracked from the engine's answers; the log could not be written"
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

// Keys are present in every object, with null for what the run did not yield, so a reader need not
// test for them.
void printJson(const Options& o, const Simulator& sim, const Result& res) {
    Json j;
    j["library"] = text(o.library);
    j["status"] = res.status;
    j["bin"] = res.bin;
    j["binSource"] = res.binFromLog ? "log" : "answers";
    j["logLost"] = res.logLost;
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
        // A failed request still holds the initial bin 0, which must not pass for an answer.
        q["bin"] = r.failed ? Json(nullptr) : Json(r.bin);
        q["text"] = r.failed ? Json(nullptr) : text(r.text);
        j["requests"].push_back(std::move(q));
    }
    // Prints on a single line, with characters beyond ASCII escaped.
    std::printf("%s\n", j.dump(-1, ' ', true).c_str());
}

}  // namespace

int runOne(const Options& o, const Library& lib) {
    Simulator sim;
    // sim.random stays null: drawBin is its only user and needs a bin mix, which parseArguments
    // refuses without --units.
    std::mt19937_64 stepTimes(stepTimeSeed(o));
    sim.stepTimes = &stepTimes;
    Result res;
    // An appended log holds earlier runs: only what follows them is this run's.
    const bool writesLog = (o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0;
    // Measured before the test, as the file grows during it; a missing log counts as 0 bytes.
    size_t earlier = 0;
    if (writesLog && (o.flags & SNSR_TEST_FLAG_APPEND_LOG) != 0) {
        struct stat st{};
        if (::stat(logPath(o).c_str(), &st) == 0 && S_ISREG(st.st_mode)) earlier = static_cast<size_t>(st.st_size);
    }
    res.status = testUnit(lib, o, o.unit, sim);

    // Only a run that opened the log wrote it, perhaps in part; without the
    // write bit an existing file is an earlier run's. A log the run could not
    // write whole gives no verdict: its last END line may be an earlier
    // unit's, or a line cut short.
    res.logLost = logLostAfterRun(sim, res.status);
    // Status 603 alone is ambiguous: without any request the log was never opened, and a file at
    // that path is not this run's.
    bool logOpened = res.status != STATUS_FILE_OPEN_FAILED || res.logLost;
    if (writesLog && logOpened) {
        res.logFile = logPath(o);
        res.log = readWholeFile(*res.logFile);
    }
    // With 500 bytes before and 800 after, only the last 300 are parsed. A log now shorter than
    // before was not simply appended to, so it is parsed whole. The report prints the full log
    // either way.
    if (res.log) res.facts = parseLog(res.log->size() >= earlier ? res.log->substr(earlier) : *res.log);
    // Drops only the bin, so the script id and name found in the log are still reported.
    if (res.logLost) res.facts.bin.reset();
    res.binFromLog = res.facts.bin.has_value();
    res.bin = res.binFromLog ? *res.facts.bin : trackedBin(sim, res.status);

    if (o.json) {
        printJson(o, sim, res);
    } else {
        printReport(o, sim, res);
    }
    // Checked ahead of the status, so a changed context decides the exit code even when the test
    // also returned an error.
    if (sim.contextFault) {
        std::fprintf(stderr, "%s: the host context came back changed\n", kProgram);
        return kExitInterfaceFault;
    }
    if (res.status != STATUS_SUCCESS) return kExitStatusError;
    return res.bin == BIN_PASS ? kExitPass : kExitUnitFailed;
}
}  // namespace zarn::fpsim
