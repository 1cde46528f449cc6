/*
 * Turns one Report into a terminal table, a JSON object, or CSV, and words the alerts and notes
 * that go with the figures. The three writers take their counts from the same Summary objects,
 * which the Report hands out for the whole, for a script and for a station, so the forms agree on
 * the numbers and differ only in layout. The table shows ratios as percentages, while JSON and CSV
 * carry the plain fraction. Nothing here changes the Report. The alerts and notes reach the text
 * form only; JSON gives the counts behind them as separate keys.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include "format.h"

namespace zarn::yield {

namespace {

using Json = nlohmann::ordered_json;

// The three bins that failed most runs.
constexpr size_t kWorstBins = 3;

// The first column of the table, in its columns on a terminal.
constexpr size_t kLabelWidth = 32;

// Station paths differ at their end, script names at their start.
std::string stationLabel(const std::string& name) { return tableCell(name, kLabelWidth, Keep::Tail); }
// The id goes in front of the name so that it survives when a long name is cut, since the head is
// what is kept.
std::string scriptLabel(int64_t id, const std::string& name) {
    return tableCell(std::to_string(id) + " " + name, kLabelWidth, Keep::Head);
}

// The label must already be padded to kLabelWidth, because it is printed with a bare %s. The
// widths after it repeat those of the heading in writeText, so change both together. The yield
// column divides by verdictRuns(), not by runs: with 100 runs, 95 verdict runs and 90 passed it
// shows 94.74%, not 90.00%.
void tableRow(std::FILE* out, const std::string& label, const Summary& s) {
    std::fprintf(out, "%s %9llu %9llu %9s %9llu %8llu %10s %9s %8llu %9s %7llu %10llu\n", label.c_str(),
                 static_cast<unsigned long long>(s.runs), static_cast<unsigned long long>(s.passedRuns),
                 percentText(s.passedRuns, s.verdictRuns()).c_str(), static_cast<unsigned long long>(s.units),
                 static_cast<unsigned long long>(s.untestedUnits),
                 percentText(s.firstPassUnits, s.testedUnits()).c_str(),
                 percentText(s.finalPassUnits, s.testedUnits()).c_str(),
                 static_cast<unsigned long long>(s.retests),
                 percentText(s.recoveredUnits, s.firstFailedUnits).c_str(),
                 static_cast<unsigned long long>(s.testerErrors),
                 static_cast<unsigned long long>(s.incompleteRuns));
}

// Shares its column widths with the station heading in writeText. countErrors has to be the
// report's own rule, as it decides which bins failingBins() treats as failures. A summary without
// test times prints "-" in both time columns; the optional is tested before each use because
// reading an empty one is undefined.
void stationRow(std::FILE* out, const std::string& label, const Summary& s, bool countErrors) {
    std::string median = s.testTime ? seconds(s.testTime->medianMs) : "-";
    std::string p95 = s.testTime ? seconds(s.testTime->p95Ms) : "-";
    std::fprintf(out, "%s %9llu %9llu %10s %9s %8llu %9s %7llu %8s %8s  %s\n", label.c_str(),
                 static_cast<unsigned long long>(s.runs), static_cast<unsigned long long>(s.units),
                 percentText(s.firstPassUnits, s.testedUnits()).c_str(),
                 percentText(s.finalPassUnits, s.testedUnits()).c_str(),
                 static_cast<unsigned long long>(s.retests),
                 percentText(s.recoveredUnits, s.firstFailedUnits).c_str(),
                 static_cast<unsigned long long>(s.testerErrors), median.c_str(), p95.c_str(),
                 binList(s.failingBins(countErrors), kWorstBins).c_str());
}

// An absent yield becomes null rather than 0, so a program reading the JSON can tell "nothing to
// divide by" from "everything failed".
Json yieldValue(std::optional<double> f) { return f ? Json(*f) : Json(nullptr); }

// Keeps the order of the pairs it is given. The second key is the caller's choice because the
// number counts different things: with "units", the pair (5, 12) becomes {"bin": 5, "units": 12}.
// An empty list gives [], not null.
Json binArray(const std::vector<std::pair<int, uint64_t>>& bins, const char* what) {
    Json a = Json::array();
    for (const auto& [bin, count] : bins) a.push_back({{"bin", bin}, {what, count}});
    return a;
}

// Adds its keys straight into j, beside whatever is there already. jsonReport calls it on the root
// object as well as on the script and station objects, so a new key here must not share a name
// with a root key such as "warnings" or "scripts", or one would overwrite the other.
void addFigures(Json& j, const Summary& s, bool countErrors) {
    j["runs"] = s.runs;
    j["passedRuns"] = s.passedRuns;
    j["testerErrors"] = s.testerErrors;
    j["testReportYield"] = yieldValue(s.testReportYield());
    j["units"] = s.units;
    j["testedUnits"] = s.testedUnits();
    j["untestedUnits"] = s.untestedUnits;
    j["firstPassUnits"] = s.firstPassUnits;
    j["finalPassUnits"] = s.finalPassUnits;
    j["firstPassYield"] = yieldValue(s.firstPassYield());
    j["finalYield"] = yieldValue(s.finalYield());
    j["defectsPerMillion"] = yieldValue(s.defectsPerMillion());
    j["retests"] = s.retests;
    j["firstFailedUnits"] = s.firstFailedUnits;
    j["recoveredUnits"] = s.recoveredUnits;
    j["retestSuccess"] = yieldValue(s.retestSuccess());
    j["incompleteRuns"] = s.incompleteRuns;
    j["bins"] = binArray(s.bins, "count");
    std::vector<std::pair<int, uint64_t>> worst = s.failingBins(countErrors);
    // The size test matters: resize() alone would pad a shorter list with made-up {0, 0} bins.
    if (worst.size() > kWorstBins) worst.resize(kWorstBins);
    j["worstBins"] = binArray(worst, "count");
    j["firstFailingBins"] = binArray(s.firstFailBins, "units");
    if (s.testTime) {
        const TestTimes& t = *s.testTime;
        // Times are held in milliseconds and written in seconds. The double division keeps the
        // fraction, so 1500 becomes 1.5 where integer division would give 1.
        j["testTime"] = {{"runs", t.count},
                         {"min", static_cast<double>(t.minMs) / 1000.0},
                         {"median", static_cast<double>(t.medianMs) / 1000.0},
                         {"p95", static_cast<double>(t.p95Ms) / 1000.0},
                         {"max", static_cast<double>(t.maxMs) / 1000.0}};
    } else {
        // The key is written even without times, so the objects for the whole, the scripts and the
        // stations all have the same set of keys.
        j["testTime"] = nullptr;
    }
}

const char* scopeName(UnitScope s) {
    switch (s) {
        case UnitScope::Script: return "script";
        case UnitScope::Directory: return "dir";
        case UnitScope::File: return "file";
        case UnitScope::Number: return "number";
    }
    // Reached only by a value outside the four enumerators. With no default in the switch, a
    // compiler that checks enum switches can point out a newly added scope.
    return "script";
}

const char* groupingName(Grouping g) {
    switch (g) {
        case Grouping::None: return "none";
        case Grouping::Input: return "input";
        case Grouping::Directory: return "dir";
        case Grouping::Script: return "script";
    }
    return "none";
}

}  // namespace

std::vector<std::string> reportAlerts(const Report& report) {
    std::vector<std::string> alerts;
    // The values are indexes into report.inputs(), not names.
    for (uint32_t i : report.mostlyIncompleteInputs()) {
        alerts.push_back("most runs of " + report.inputs()[i].name +
                         " are incomplete (no END line): a cut log or a dead process; its figures are partial");
    }
    return alerts;
}

// A note is added only when its count is not zero, so an empty result means that none applies. The
// order matters to the reader, as one note refers back to the one before it.
std::vector<std::string> reportNotes(const Report& report, const ReportContext& context) {
    std::vector<std::string> notes;
    Summary all = report.overall();
    if (uint64_t n = report.orderDependentUnits(); n != 0) {
        // Names the order that was not used: with context.order "mtime" the note says the verdicts
        // would change with --order args, and with any other value it says mtime.
        notes.push_back(std::to_string(n) + " unit(s) would get another first-pass or final verdict with --order " +
                        (context.order == "mtime" ? "args" : "mtime") +
                        ": the logs record no time of day, so --order " + context.order + " decides them");
    }
    if (uint64_t n = report.unitsAcrossInputs(); n != 0) {
        notes.push_back(std::to_string(n) +
                        " unit(s) have runs in more than one input: their first and last run follow the order "
                        "of the inputs (see --order)");
    }
    if (uint64_t n = report.unitNumbersInSeveralDirectories(); n != 0) {
        // The ending follows the unit scope in force. Under Directory or File the same number in
        // two directories makes two units; the other scopes get the second wording.
        notes.push_back(std::to_string(n) + " unit number(s) appear in more than one directory" +
                        (report.rules().scope == UnitScope::Directory || report.rules().scope == UnitScope::File
                             ? ", counted as different units (see --unit-scope)"
                             : ", each counted as one unit of its script (see --unit-scope)"));
    }
    if (all.testerErrors != 0) {
        notes.push_back(std::to_string(all.testerErrors) +
                        " run(s) with bin 2 and no Test Time line were not carried out: counted as tester errors, "
                        "not as unit failures (see --count-errors)");
    }
    // "of them" points back to the tester errors of the previous note, so this one has to stay
    // directly after it.
    if (uint64_t n = report.undecidedErrors(); n != 0) {
        notes.push_back(std::to_string(n) +
                        " of them lie in inputs where no run has a Test Time line: whether bin 2 was the engine's "
                        "verdict cannot be told there");
    }
    if (all.untestedUnits != 0) {
        notes.push_back(std::to_string(all.untestedUnits) +
                        " unit(s) untested: only incomplete runs or tester errors, left out of the yields");
    }
    return notes;
}

// Prints the alerts first, then the totals and scripts, then the stations if there are any, and
// the notes last. Alerts pass through tableText because they contain input names; the notes are
// built from counts, fixed words and context.order.
void writeText(std::FILE* out, const Report& report, const ReportContext& context) {
    Summary all = report.overall();
    bool countErrors = report.rules().countErrors;
    for (const std::string& alert : reportAlerts(report)) std::fprintf(out, "WARNING: %s\n", tableText(alert).c_str());
    std::fprintf(out, "inputs: %zu, products: %zu, warnings: %llu\n", report.inputs().size(), report.products(),
                 static_cast<unsigned long long>(report.warningCount()));
    // The * width in printf takes an int, hence the cast from size_t. These widths must match the
    // ones in tableRow.
    std::fprintf(out, "%-*s %9s %9s %9s %9s %8s %10s %9s %8s %9s %7s %10s\n", static_cast<int>(kLabelWidth), "script",
                 "runs", "passed", "yield", "units", "untested", "first-pass", "final", "retests", "retest-ok", "errors", "incomplete");
    tableRow(out, tableCell("all", kLabelWidth, Keep::Head), all);
    for (const Report::Script* script : report.scripts()) {
        tableRow(out, scriptLabel(script->id, script->name), report.scriptSummary(*script));
    }
    std::fprintf(out, "bins (runs, most first): %s\n", binList(all.bins).c_str());
    std::fprintf(out, "test time (s): %s\n", timeLine(all).c_str());
    // With a single script the two lines above already describe it, so the breakdown is printed
    // only from two scripts on.
    if (report.scripts().size() > 1) {
        for (const Report::Script* script : report.scripts()) {
            Summary s = report.scriptSummary(*script);
            std::fprintf(out, "script %lld: bins %s; test time %s\n", static_cast<long long>(script->id),
                         binList(s.bins).c_str(), timeLine(s).c_str());
        }
    }
    // Any grouping other than Input or Script is headed "directory". The column widths must match
    // those in stationRow.
    if (!report.stations().empty()) {
        std::fprintf(out, "%-*s %9s %9s %10s %9s %8s %9s %7s %8s %8s  %s\n", static_cast<int>(kLabelWidth),
                     report.grouping() == Grouping::Input    ? "input"
                     : report.grouping() == Grouping::Script ? "script"
                                                             : "directory",
                     "runs", "units", "first-pass",
                     "final", "retests", "retest-ok", "errors", "median", "p95", "worst bins");
        for (const Report::Station& station : report.stations()) {
            stationRow(out, stationLabel(station.name), report.stationSummary(station), countErrors);
        }
    }
    // Printed even when the count is 0, which tells the reader that the other order was tried and
    // changed nothing; the note on the same subject appears only for a count above 0.
    if (context.orderChecked) {
        std::fprintf(out, "order-dependent units: %llu (inputs by %s, see --order)\n",
                     static_cast<unsigned long long>(report.orderDependentUnits()),
                     context.order == "mtime" ? "modification time" : "argument order");
    }
    for (const std::string& note : reportNotes(report, context)) std::fprintf(out, "note: %s\n", note.c_str());
}

// Names of inputs, scripts and stations go through utf8Text first, because dump() throws on a
// string that is not valid UTF-8. Keys come out in the order they are assigned here, since Json is
// the ordered variant.
std::string jsonReport(const Report& report, const ReportContext& context) {
    bool countErrors = report.rules().countErrors;
    Json j;
    j["inputs"] = Json::array();
    for (const Report::Input& input : report.inputs()) j["inputs"].push_back(utf8Text(input.name));
    j["made"] = context.made;
    j["options"] = {{"unitScope", scopeName(report.rules().scope)},
                    {"order", context.order},
                    {"by", groupingName(report.grouping())},
                    {"countErrors", countErrors}};
    j["warnings"] = report.warningCount();
    // Set to an empty array before the loop so that a report without such inputs still has the
    // key, as [].
    j["mostlyIncompleteInputs"] = Json::array();
    for (uint32_t i : report.mostlyIncompleteInputs()) {
        j["mostlyIncompleteInputs"].push_back(utf8Text(report.inputs()[i].name));
    }
    j["products"] = report.products();
    addFigures(j, report.overall(), countErrors);
    j["unitsAcrossInputs"] = report.unitsAcrossInputs();
    j["orderDependentUnits"] = report.orderDependentUnits();
    j["orderDecidedBy"] = "--order=" + context.order;
    j["undecidedTesterErrors"] = report.undecidedErrors();
    j["unitNumbersInSeveralDirectories"] = report.unitNumbersInSeveralDirectories();
    j["scripts"] = Json::array();
    for (const Report::Script* script : report.scripts()) {
        Json s;
        s["scriptId"] = script->id;
        s["scriptName"] = utf8Text(script->name);
        addFigures(s, report.scriptSummary(*script), countErrors);
        j["scripts"].push_back(std::move(s));
    }
    j["stations"] = Json::array();
    for (const Report::Station& station : report.stations()) {
        Json s;
        s["station"] = utf8Text(station.name);
        addFigures(s, report.stationSummary(station), countErrors);
        j["stations"].push_back(std::move(s));
    }
    // Indent -1 puts the whole object on one line, and the last argument escapes non-ASCII
    // characters, so the output is pure ASCII.
    return j.dump(-1, ' ', true);
}

// Gives the heading, one row per station and a closing "all" row; without stations only the
// heading and "all" remain.
std::string stationsCsv(const Report& report) {
    // Writes the fraction with up to ten significant digits, so two thirds becomes 0.6666666667
    // and one half 0.5. An absent value leaves the field empty, which keeps it apart from 0.
    auto ratio = [](std::optional<double> f) {
        if (!f) return std::string();
        char text[40];
        std::snprintf(text, sizeof text, "%.10g", *f);
        return std::string(text);
    };
    std::string csv =
        "station,runs,units,firstPassYield,finalYield,retests,retestSuccess,testerErrors,worstBins,"
        "medianTestTime,p95TestTime\n";
    // The fields must follow the order of the heading above. Absent times leave empty fields, so
    // the number of columns stays the same.
    auto row = [&](const std::string& name, const Summary& s) {
        std::string worst;
        std::vector<std::pair<int, uint64_t>> bins = s.failingBins(report.rules().countErrors);
        // Joins at most kWorstBins bins as bin:count with spaces between, for example "5:12 7:3".
        // There is no comma or quote in it, so the list stays one field without csvField.
        for (size_t i = 0; i < bins.size() && i < kWorstBins; ++i) {
            if (!worst.empty()) worst += ' ';
            worst += std::to_string(bins[i].first);
            worst += ':';
            worst += std::to_string(bins[i].second);
        }
        csv += csvField(name) + "," + std::to_string(s.runs) + "," + std::to_string(s.units) + "," +
               ratio(s.firstPassYield()) + "," + ratio(s.finalYield()) + "," + std::to_string(s.retests) + "," +
               ratio(s.retestSuccess()) + "," + std::to_string(s.testerErrors) + "," + worst + "," +
               (s.testTime ? seconds(s.testTime->medianMs) : "") + "," +
               (s.testTime ? seconds(s.testTime->p95Ms) : "") + "\n";
    };
    for (const Report::Station& station : report.stations()) row(station.name, report.stationSummary(station));
    row("all", report.overall());
    return csv;
}

}  // namespace zarn::yield
