// zarn-yield run as a process over logs written here: the figures of a lot,
// the counting rules (tester errors, untested units, unit scope), the split
// of runs around hostile engine texts, the order and uniqueness of inputs,
// stations side by side, warnings, the CSV rows, the table (and the widths
// of its text, on the tool's own functions) and its usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "json_reader.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::Json;
using zarn::test::parseJson;
using zarn::test::ProcessResult;
using zarn::test::runProcess;
using zarn::test::TempDir;
using zarn::test::readFile;
using zarn::test::writeFile;

// Runs the ZARN_YIELD_PATH program as a child process over logs composed here, and compares its
// exit code, both output streams and its HTML page with figures worked out by hand. The helpers
// header, endLine and testTime build single pieces of a log, and run joins them into a whole run.
// Tests write such logs into the fixture's temporary directory and go through yieldJson when they
// expect success and a JSON report, or through yield when they check other forms or exit codes.
// Two groups of tests call the table's text functions directly. The timeout below bounds a child
// that hangs.
constexpr int kTimeoutSeconds = 60;

// The library's own lines.
std::string header(unsigned unit, int script = 6015, const std::string& name = "Pex7D4_4816_fdetscr_noStim") {
    // Both lines end in a line feed, so whatever a caller appends starts a line of its own. The
    // two lines count in the line numbers that warnings and CSV rows are checked for.
    return "Script Type, " + std::to_string(script) + " , " + name + "\nSTART PART TESTING, Unit, " +
           std::to_string(unit) + "\n";
}
// A pass ends in two blanks before the line feed and a failure in none. The tests about trimmed
// and cut END lines search for exactly this pass ending.
std::string endLine(unsigned unit, int bin) {
    return "END PART TESTING, Unit " + std::to_string(unit) + ", Bin, " + std::to_string(bin) +
           (bin == 1 ? " ,  PASS  \n" : ", **FAIL**\n");
}
std::string testTime(unsigned unit, unsigned ms) {
    char text[96];
    std::snprintf(text, sizeof text, "Test Time, Unit, %u, Time, %u.%03u, seconds\n", unit, ms / 1000, ms % 1000);
    return text;
}
// A whole run as the library writes it.
std::string run(unsigned unit, int bin, std::optional<unsigned> ms = std::nullopt, int script = 6015,
                const std::string& text = "step 1: done\n") {
    // The time line follows the END line, and leaving ms out drops it. That matters for bin 2,
    // which counts as a tester error when the line is missing. With the default text a run has
    // five lines with a time and four without.
    return header(unit, script) + text + endLine(unit, bin) + (ms ? testTime(unit, *ms) : "");
}

using zarn::test::contains;

// Gives each test a temporary directory of its own and the ways to run the program on files in it.
class YieldTest : public ::testing::Test {
protected:
    TempDir dir;

    ProcessResult yield(std::vector<std::string> args) {
        // The program's path goes in front of whatever the caller passed, so args holds the
        // options and inputs alone. The exit code is left to the caller, since many tests expect
        // one other than 0.
        args.insert(args.begin(), ZARN_YIELD_PATH);
        ProcessResult r = runProcess(args, kTimeoutSeconds);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    Json yieldJson(std::vector<std::string> args) {
        // The option goes in before yield puts the program's path ahead of it, which makes the
        // command line program, --json, arguments.
        args.insert(args.begin(), "--json");
        ProcessResult r = yield(args);
        // Exit 0 is part of the contract here, so a test that expects a report together with 65,
        // 66 or 73 calls yield and parses the output itself.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::optional<Json> j = parseJson(r.out);
        EXPECT_TRUE(j.has_value()) << "not one JSON object: " << r.out;
        return j.value_or(Json{});
    }

    // The name may include a subdirectory, which the tests create with mkdir first. The full path
    // is returned so that it can serve both as an argument and inside an expected message.
    std::string logFile(const std::string& name, const std::string& content) {
        std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
};

// The pairs keep the report's order, so a comparison checks the sorting by count as well as the
// counts.
std::vector<std::pair<long, long>> bins(const Json& j) {
    std::vector<std::pair<long, long>> out;
    for (const Json& b : j.at("bins")) out.emplace_back(b.at("bin").get<long>(), b.at("count").get<long>());
    return out;
}

// The first run of a unit decides its first-pass verdict and the last one its final verdict. Units
// 1 and 4 pass first, units 1 and 2 pass last, and both yields divide by the five tested units,
// since unit 6 has no finished run. The three retests are the second runs of units 2, 3 and 4.
TEST_F(YieldTest, Figures_LotOverallAndPerScript) {
    std::string lot = run(1, 1, 1200) +                   // passes first time
                      run(2, 5, 900) + run(2, 1, 1100) +  // retested, passes
                      run(3, 5, 800) + run(3, 7, 850) +   // fails twice
                      run(4, 1, 2000) + run(4, 9) +       // passes, then fails its retest
                      run(5, 5, 700, 6011) +              // another script
                      header(6) + "step 1: the process died here";
    Json j = yieldJson({logFile("lot.log", lot)});
    EXPECT_EQ(j.at("runs").get<long>(), 8);
    EXPECT_EQ(j.at("passedRuns").get<long>(), 3);
    // This yield counts runs and not units: 3 passing runs of 8.
    EXPECT_DOUBLE_EQ(j.at("testReportYield").get<double>(), 3.0 / 8);
    EXPECT_EQ(j.at("units").get<long>(), 6);  // unit 6 untested
    EXPECT_EQ(j.at("untestedUnits").get<long>(), 1);
    EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), 2.0 / 5);  // units 1 and 4
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 2.0 / 5);      // units 1 and 2
    EXPECT_EQ(j.at("retests").get<long>(), 3);
    EXPECT_EQ(j.at("incompleteRuns").get<long>(), 1);
    EXPECT_EQ(bins(j), (std::vector<std::pair<long, long>>{{1, 3}, {5, 3}, {7, 1}, {9, 1}}));  // ties by bin
    const Json& t = j.at("testTime");
    // The second run of unit 4 was written without a time, so 7 of the 8 runs are timed.
    EXPECT_EQ(t.at("runs").get<long>(), 7);
    EXPECT_DOUBLE_EQ(t.at("min").get<double>(), 0.7);
    EXPECT_DOUBLE_EQ(t.at("median").get<double>(), 0.9);  // 0.7 0.8 0.85 0.9 1.1 1.2 2.0
    // With seven values the 95th percentile falls on the seventh, because 0.95 * 7 = 6.65 is
    // rounded up to a rank.
    EXPECT_DOUBLE_EQ(t.at("p95").get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(t.at("max").get<double>(), 2.0);

    ASSERT_EQ(j.at("scripts").size(), 2u);
    // Script 6011 comes first although its run stands later in the log, so the list is not in
    // order of appearance.
    const Json& s6011 = j.at("scripts").at(0);
    EXPECT_EQ(s6011.at("scriptId").get<long>(), 6011);
    EXPECT_EQ(s6011.at("runs").get<long>(), 1);
    EXPECT_EQ(s6011.at("units").get<long>(), 1);
    EXPECT_DOUBLE_EQ(s6011.at("finalYield").get<double>(), 0.0);
    const Json& s6015 = j.at("scripts").at(1);
    EXPECT_EQ(s6015.at("scriptName"), "Pex7D4_4816_fdetscr_noStim");
    EXPECT_EQ(s6015.at("runs").get<long>(), 7);
    EXPECT_EQ(s6015.at("units").get<long>(), 5);
    // Unit 6 belongs to this script but is untested. Of the other four, units 1 and 2 end with a
    // pass.
    EXPECT_DOUBLE_EQ(s6015.at("finalYield").get<double>(), 2.0 / 4);
    EXPECT_EQ(s6015.at("incompleteRuns").get<long>(), 1);
}

// A run with bin 2 and no time line says nothing about its unit. Leaving those two out, units 1
// and 5 pass at their first real run, units 2 and 3 fail, and no unit has a second real run, hence
// no retests. The run of unit 5 also starts on the same line as the text "died", so the split must
// find a header glued onto text.
TEST_F(YieldTest, Figures_TesterErrorsAreNoVerdict) {
    std::string lot = run(1, 2) + run(1, 1, 100) +  // a tester error, then a real pass
                      run(2, 4) +                   // the engine's bin 4: a failure
                      run(3, 2) + run(3, 5) +       // a tester error, then a real failure
                      header(4) + "died" +          // only an incomplete run
                      run(5, 1, 300);
    Json j = yieldJson({logFile("lot.log", lot)});
    EXPECT_EQ(j.at("runs").get<long>(), 6);
    EXPECT_EQ(j.at("testerErrors").get<long>(), 2);
    EXPECT_EQ(j.at("units").get<long>(), 5);  // the incomplete unit is counted
    EXPECT_EQ(j.at("untestedUnits").get<long>(), 1);
    EXPECT_EQ(j.at("testedUnits").get<long>(), 4);
    EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), 2.0 / 4);
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 2.0 / 4);
    // Tester errors leave the divisor too: 2 passes out of 6 - 2 = 4 runs.
    EXPECT_DOUBLE_EQ(j.at("testReportYield").get<double>(), 2.0 / 4);
    EXPECT_EQ(j.at("retests").get<long>(), 0);
    // Neither the passing bin nor the bin of the tester errors is listed among the worst.
    EXPECT_EQ(j.at("worstBins"), (Json::parse(R"([{"bin":4,"count":1},{"bin":5,"count":1}])")));

    // Counted as failures, as before the rule.
    Json counted = yieldJson({"--count-errors", dir.file("lot.log")});
    EXPECT_EQ(counted.at("testerErrors").get<long>(), 0);
    EXPECT_EQ(counted.at("untestedUnits").get<long>(), 1);
    // With the errors counted as failures, units 1 and 3 fail their first run, so unit 5 alone
    // passes first. Their later runs become retests, while the last runs and so the final yield
    // stay as they were.
    EXPECT_DOUBLE_EQ(counted.at("firstPassYield").get<double>(), 1.0 / 4);
    EXPECT_DOUBLE_EQ(counted.at("finalYield").get<double>(), 2.0 / 4);
    EXPECT_EQ(counted.at("retests").get<long>(), 2);

    ProcessResult text = yield({dir.file("lot.log")});
    EXPECT_TRUE(contains(text.out, "note: 2 run(s) with bin 2 and no Test Time line were not carried out"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "note: 1 unit(s) untested")) << text.out;
}

// Units 1, 2 and 3 fail first and only unit 1 ends with a pass. The success of retesting is
// measured over all first failures, including unit 3 which was never retested, so it is 1/3. Units
// 2 and 3 fail in the end, which makes 2 of 5, or 400000 defects per million.
TEST_F(YieldTest, Figures_RetestSuccessAndDefectsPerMillion) {
    std::string lot = run(1, 5) + run(1, 1) +  // recovered
                      run(2, 5) + run(2, 5) +  // not recovered
                      run(3, 6) +              // never retested
                      run(4, 1) + run(5, 1);
    Json j = yieldJson({logFile("lot.log", lot)});
    EXPECT_EQ(j.at("firstFailedUnits").get<long>(), 3);
    EXPECT_EQ(j.at("recoveredUnits").get<long>(), 1);
    EXPECT_DOUBLE_EQ(j.at("retestSuccess").get<double>(), 1.0 / 3);
    EXPECT_DOUBLE_EQ(j.at("defectsPerMillion").get<double>(), 2.0 / 5 * 1e6);
    // Here units are counted and not runs: unit 2 failed twice with bin 5 but adds one, and unit 1
    // adds the other.
    EXPECT_EQ(j.at("firstFailingBins"), (Json::parse(R"([{"bin":5,"units":2},{"bin":6,"units":1}])")));
}

// One failure among many passes must never read as 100.00%.
TEST_F(YieldTest, Text_YieldsNeverRoundUpToWhole) {
    std::string lot;
    // 20000 of 20001 is 99.9950002%, which two decimals would round up to 100.00%. The text is
    // expected to show a third decimal, 99.995%.
    for (unsigned u = 1; u <= 20000; ++u) lot += run(u, 1);
    lot += run(20001, 5);
    ProcessResult r = yield({logFile("lot.log", lot)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "100.00%")) << r.out;
    EXPECT_TRUE(contains(r.out, " 99.995% ")) << r.out;
    Json j = yieldJson({dir.file("lot.log")});
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 20000.0 / 20001);
    EXPECT_EQ(j.at("finalPassUnits").get<long>(), 20000);
    EXPECT_NEAR(j.at("defectsPerMillion").get<double>(), 1e6 / 20001, 1e-6);
}

TEST_F(YieldTest, Inputs_NoInputOrNoRunIsExit65) {
    ASSERT_EQ(mkdir(dir.file("empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("rotated").c_str(), 0700), 0);
    // Neither name ends in .log, so the directory counts as having no log, but the message must
    // mention that two such files were passed over.
    logFile("rotated/ZarSnsrTest.log.1", run(1, 1));
    logFile("rotated/ZarSnsrTest.log.2.gz", "\x1f\x8b");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    // The entries call logFile while the table is built, so the files exist before the loop
    // starts.
    const Case cases[] = {
        {"empty file", {logFile("empty.log", "")}, "zarn-yield: no run in any input\n"},
        {"no runs, only text", {logFile("junk.log", "junk\n")}, "zarn-yield: no run in any input\n"},
        {"empty directory", {dir.file("empty")}, dir.file("empty") + ": no *.log file in it\n"},
        {"only rotated logs", {dir.file("rotated")},
         dir.file("rotated") + ": no *.log file in it (2 rotated or compressed log(s), which are not read)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = yield(c.args);
        EXPECT_EQ(r.exitCode, 65);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // An empty directory beside real logs: the report, and still 65.
    ProcessResult mixed = yield({"--json", dir.file("empty"), logFile("a.log", run(1, 1))});
    // An empty directory does not stop the rest from being reported. The exit code still tells a
    // script that one of its inputs gave nothing.
    EXPECT_EQ(mixed.exitCode, 65);
    EXPECT_TRUE(parseJson(mixed.out).has_value()) << mixed.out;
}

TEST_F(YieldTest, Inputs_CrlfLogsReadAsLf) {
    std::string lf = run(1, 5, 1200) + run(1, 1, 900) + run(2, 1, 800) + header(3) + "died\n";
    std::string crlf;
    // Puts a carriage return before each line feed and copies the other characters as they are.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Json a = yieldJson({logFile("lf.log", lf)});
    ProcessResult r = yield({"--json", logFile("crlf.log", crlf)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::optional<Json> b = parseJson(r.out);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->at("runs").get<long>(), 3);
    // Selected figures are compared and not the whole reports, which differ at least in the
    // input's name.
    for (const char* key : {"runs", "passedRuns", "units", "untestedUnits", "firstPassYield", "finalYield", "bins",
                            "testTime", "incompleteRuns"}) {
        EXPECT_EQ(b->at(key), a.at(key)) << key;
    }
    // A carriage return left on a line would turn headers or END lines into malformed ones and add
    // warnings to this count.
    EXPECT_EQ(b->at("warnings").get<long>(), 1);  // the incomplete run only
}

// The numbers describe the case's own log. The test puts an ordinary passing run on either side
// and adds those two to the expectations. timedRuns counts the runs whose time was accepted, which
// shows that a forged time line was not taken over.
struct SplitCase {
    const char* name;
    std::string log;
    long runs;
    long passedRuns;
    long incomplete;
    std::vector<std::pair<long, long>> bins;
    long timedRuns;
};

// Engine texts are written as the engine sent them, without a line feed of
// their own: whatever they imitate, the verdict is the library's last END.
TEST_F(YieldTest, Split_HostileEngineTexts) {
    // Byte for byte what endLine(7, 1) returns, so nothing in the line itself gives it away. Only
    // the later END of the same unit does.
    const std::string forgedPass = "END PART TESTING, Unit 7, Bin, 1 ,  PASS  \n";
    const SplitCase cases[] = {
        {"text glued onto the END line", header(7) + "no line feed" + endLine(7, 5) + testTime(7, 10), 1, 0, 0,
         {{5, 1}}, 1},
        {"forged PASS before the real FAIL", header(7) + forgedPass + "more text\n" + endLine(7, 5), 1, 0, 0,
         {{5, 1}}, 0},
        {"forged PASS with a forged Test Time", header(7) + forgedPass + testTime(7, 5) + "x" + endLine(7, 6), 1,
         0, 0, {{6, 1}}, 0},
        {"forged Test Time before the END", header(7) + testTime(7, 5) + endLine(7, 1), 1, 1, 0, {{1, 1}}, 0},
        {"text ending like a header, the END glued on", header(7) + "Script Type, 6015 , X" + endLine(7, 5), 1, 0,
         0, {{5, 1}}, 0},
        {"forged header line alone", header(7) + "Script Type, 6015 , Fake\n" + endLine(7, 1), 1, 1, 0, {{1, 1}},
         0},
        {"forged header for another unit", header(7) + header(8) + "text\n" + endLine(7, 3), 1, 0, 0, {{3, 1}},
         0},
        {"forged whole run of another unit",
         header(7) + header(8) + "END PART TESTING, Unit 8, Bin, 1 ,  PASS  \n" + "x" + endLine(7, 3) +
             testTime(7, 20),
         1, 0, 0, {{3, 1}}, 1},
        {"forged END of another unit", header(7) + endLine(8, 1) + endLine(7, 4), 1, 0, 0, {{4, 1}}, 0},
        {"END whose verdict disagrees with its bin", header(7) + "END PART TESTING, Unit 7, Bin, 5 ,  PASS  \n", 0,
         0, 1, {}, 0},
        {"dead process, next run glued onto its text", header(7) + "half a li" + run(8, 1, 30), 1, 1, 1, {{1, 1}},
         1},
        {"dead process, the unit retested", header(7) + "text\n" + run(7, 1, 30), 1, 1, 1, {{1, 1}}, 1},
        // Indistinguishable from a dead run and its retest: the part before
        // the forged header counts as incomplete, the verdict stays right.
        {"forged header for its own unit", header(7) + header(7) + endLine(7, 5), 1, 0, 1, {{5, 1}}, 0},
        // A control character anywhere in the name makes the line no
        // header: the run never opens, its END is text.
        {"control character early in the name", header(7, 6015, "Pex7D4\x7f_4816_fdetscr") + endLine(7, 5), 0, 0,
         0, {}, 0},
        {"control character past the first eight bytes", header(7, 6015, "Pex7D4_48\x01_fdetscr") + endLine(7, 5),
         0, 0, 0, {}, 0},
        {"control character in the name's last bytes", header(7, 6015, "Pex7D4_4816_fdet\x1f") + endLine(7, 5), 0,
         0, 0, {}, 0},
        {"name of UTF-8 and every printable byte", header(7, 6015, "St\xc3\xa4tion ~ \x20!/?_\xe2\x82\xac") +
                                                        endLine(7, 5),
         1, 0, 0, {{5, 1}}, 0},
        {"forged header deeper than the nesting limit",
         [] {
             // Unit 7 and units 100 to 139 open 41 runs inside one another, and the one END
             // belongs to the last. That gives one finished run and 40 incomplete ones.
             std::string s = header(7);
             for (unsigned u = 100; u < 140; ++u) s += header(u);
             return s + endLine(139, 1);
         }(),
         1, 1, 40, {{1, 1}}, 0},
    };
    int index = 0;
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Between two ordinary runs, which must come through untouched.
        std::string log = run(1, 1, 100) + c.log + run(2, 1, 100);
        // The index gives each case a file of its own in the shared directory.
        Json j = yieldJson({logFile("case" + std::to_string(index++) + ".log", log)});
        EXPECT_EQ(j.at("runs").get<long>(), c.runs + 2);
        EXPECT_EQ(j.at("passedRuns").get<long>(), c.passedRuns + 2);
        EXPECT_EQ(j.at("incompleteRuns").get<long>(), c.incomplete);
        // Builds the bins expected for the case together with the two passing runs around it. If
        // the case has a bin 1 its count grows by two, otherwise {1, 2} is added: {{5, 1}} becomes
        // {{1, 2}, {5, 1}}.
        std::vector<std::pair<long, long>> expected = c.bins;
        bool hadPass = false;
        for (auto& [bin, count] : expected) {
            if (bin == 1) {
                count += 2;
                hadPass = true;
            }
        }
        if (!hadPass) expected.insert(expected.begin(), {1, 2});
        // The report lists bins by falling count and ties by bin number. A stable sort keeps the
        // tied bins in the order they already have.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        EXPECT_EQ(bins(j), expected);
        EXPECT_EQ(j.at("testTime").at("runs").get<long>(), c.timedRuns + 2);
    }
}

TEST_F(YieldTest, Split_LongLinesAcrossReadBlocks) {
    // A text of several read blocks without a line feed, the END glued on.
    std::string text((1 << 20) + (1 << 19) + 17, 'x');
    // Each text is 1572881 bytes long. The first has the END line glued onto it and must still
    // close unit 2. The second runs to the end of the file with no END and no line feed, so unit 4
    // must come out as incomplete.
    std::string log = run(1, 1) + header(2) + text + endLine(2, 8) + run(3, 1) + header(4) + text;
    Json j = yieldJson({logFile("long.log", log)});
    EXPECT_EQ(j.at("runs").get<long>(), 3);
    EXPECT_EQ(bins(j), (std::vector<std::pair<long, long>>{{1, 2}, {8, 1}}));
    EXPECT_EQ(j.at("incompleteRuns").get<long>(), 1);
}

// The three loose lines are 1 to 3, the run of unit 1 takes 4 to 7 and the header of unit 2 starts
// at 8. The warning about a run without an END names the line where the run began, not the one
// where the file stops.
TEST_F(YieldTest, Warnings_MalformedLinesNameFileAndLine) {
    std::string path = logFile("bad.log", "garbage\nScript Type, 6015 , X\nnot a start\n" + run(1, 1) +
                                              header(2) + "died");
    ProcessResult r = yield({"--json", path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "zarn-yield: " + path + ":1: warning: line outside any run\n")) << r.err;
    EXPECT_TRUE(contains(r.err, path + ":2: warning: \"Script Type\" line not followed by")) << r.err;
    EXPECT_TRUE(contains(r.err, path + ":3: warning: line outside any run\n")) << r.err;
    EXPECT_TRUE(contains(r.err, path + ":8: warning: run of unit 2 has no END line")) << r.err;
    std::optional<Json> j = parseJson(r.out);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->at("warnings").get<long>(), 4);
    EXPECT_EQ(j->at("runs").get<long>(), 1);

    // Lines that start as the library's own but are not.
    std::string odd = logFile("odd.log", header(3) + "END PART TESTING, Unit 3, Bin, 5 ,  PASS  \n" + endLine(3, 5) +
                                             "Test Time, Unit, 3, Time, 1.5, seconds\n" + run(4, 1));
    ProcessResult o = yield({odd});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_TRUE(contains(o.err, odd + ":3: warning: malformed END line taken as engine text\n")) << o.err;
    EXPECT_TRUE(contains(o.err, odd + ":5: warning: malformed \"Test Time\" line\n")) << o.err;

    // A flood of warnings is cut short, and counted.
    std::string flood;
    for (int i = 0; i < 500; ++i) flood += "junk\n";
    ProcessResult f = yield({logFile("flood.log", flood + run(1, 1))});
    EXPECT_EQ(f.exitCode, 0);
    // Of 500 warnings, 480 are summed up in one line, which leaves 20 printed in full.
    EXPECT_TRUE(contains(f.err, "flood.log: 480 more warnings\n")) << f.err;
    EXPECT_LT(f.err.size(), 4000u);
}

TEST_F(YieldTest, Inputs_OrderDirectoriesAndStandardInput) {
    // Unit 1 fails in the first file and passes in the second.
    ASSERT_EQ(mkdir(dir.file("lot").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("lot/sub").c_str(), 0700), 0);
    logFile("lot/b.log", run(1, 1));
    logFile("lot/a.log", run(1, 5));
    logFile("lot/sub/c.log", run(2, 1));
    // This file must be passed over because of its name. If it were read, the lot would have three
    // units and not two.
    logFile("lot/notes.txt", run(3, 5));
    Json j = yieldJson({"--order", "args", dir.file("lot")});
    // b.log was written before a.log, so the expected order comes from the names. Unit 1 then
    // fails first and passes last, which gives a first-pass yield of 1/2 and a final yield of 2/2.
    EXPECT_EQ(j.at("inputs"), (Json{dir.file("lot/a.log"), dir.file("lot/b.log"), dir.file("lot/sub/c.log")}));
    EXPECT_EQ(j.at("runs").get<long>(), 3);
    EXPECT_EQ(j.at("units").get<long>(), 2);
    EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 1.0);

    // In the order given: now unit 1 passes first and fails last.
    Json reversed = yieldJson({"--order", "args", dir.file("lot/b.log"), dir.file("lot/a.log")});
    EXPECT_DOUBLE_EQ(reversed.at("firstPassYield").get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(reversed.at("finalYield").get<double>(), 0.0);

    // Per file, unit 1 of each file is a unit of its own.
    Json perFile = yieldJson({"--per-file", "--order", "args", dir.file("lot")});
    EXPECT_EQ(perFile.at("units").get<long>(), 3);
    EXPECT_EQ(perFile.at("retests").get<long>(), 0);
    // Unit 1 of a.log fails, unit 1 of b.log passes and unit 2 of c.log passes, three separate
    // units with one run apiece.
    EXPECT_DOUBLE_EQ(perFile.at("finalYield").get<double>(), 2.0 / 3);

    // The program and the log reach the shell as $0 and $1, so their paths need no quoting inside
    // the script. The exec replaces the shell, which makes the exit code the program's own.
    ProcessResult in = runProcess({"/bin/sh", "-c", std::string("exec \"$0\" --json - < \"$1\""), ZARN_YIELD_PATH,
                                   dir.file("lot/a.log")},
                                  kTimeoutSeconds);
    ASSERT_EQ(in.exitCode, 0) << in.err;
    std::optional<Json> s = parseJson(in.out);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->at("inputs"), (Json{"-"}));
    EXPECT_EQ(s->at("runs").get<long>(), 1);
}

// The function returns void because ASSERT_EQ leaves by a plain return. A failure here therefore
// ends this helper and marks the test as failed, but does not stop the caller.
void setMtime(const std::string& path, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Unit 1 fails at st2 and passes at st10: which run is first decides.
TEST_F(YieldTest, Inputs_NaturalOrderAndModificationTime) {
    ASSERT_EQ(mkdir(dir.file("lot").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("lot/st2").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("lot/st10").c_str(), 0700), 0);
    // Natural order compares the numbers, so st2 comes before st10. Plain byte order would put
    // st10 first, since 1 sorts before 2, and the yields below would change places.
    std::string st2 = logFile("lot/st2/ZarSnsrTest.log", run(1, 5) + run(2, 1));
    std::string st10 = logFile("lot/st10/ZarSnsrTest.log", run(1, 1) + run(3, 1));
    Json j = yieldJson({"--order", "args", dir.file("lot")});
    EXPECT_EQ(j.at("inputs"), (Json{st2, st10}));
    // Unit 1 fails in st2 and units 2 and 3 pass, so 2 of 3 pass first. Its later pass in st10
    // brings the final yield to 1.
    EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), 2.0 / 3);
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 1.0);
    EXPECT_EQ(j.at("unitsAcrossInputs").get<long>(), 1);

    // st10 written first: by modification time its run comes first.
    setMtime(st10, 1000000000);
    // 500 seconds later than st10, so ordering by time reverses the natural order. Unit 1 now
    // passes first and fails last.
    setMtime(st2, 1000000500);
    Json m = yieldJson({"--order", "mtime", dir.file("lot")});
    EXPECT_EQ(m.at("inputs"), (Json{st10, st2}));
    EXPECT_DOUBLE_EQ(m.at("firstPassYield").get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(m.at("finalYield").get<double>(), 2.0 / 3);
    // Unit 1's verdicts are the order's: the report counts it, and names
    // the option that decides it.
    EXPECT_EQ(m.at("orderDependentUnits").get<long>(), 1);
    EXPECT_EQ(m.at("options").at("order"), "mtime");
    // No --order is given, and the text below says that modification time decided, so this also
    // pins down the default.
    ProcessResult byTime = yield({dir.file("lot")});
    EXPECT_TRUE(contains(byTime.out, "order-dependent units: 1 (inputs by modification time, see --order)\n"))
        << byTime.out;
    EXPECT_TRUE(contains(byTime.out, "note: 1 unit(s) would get another first-pass or final verdict with --order "
                                     "args: the logs record no time of day, so --order mtime decides them\n"))
        << byTime.out;
    ASSERT_EQ(yield({"--html", dir.file("order.html"), dir.file("lot")}).exitCode, 0);
    EXPECT_TRUE(contains(readFile(dir.file("order.html")), "Order-dependent units: 1 (inputs by modification time"));

    ProcessResult text = yield({"--order", "args", dir.file("lot")});
    EXPECT_TRUE(contains(text.out, "note: 1 unit(s) have runs in more than one input: their first and last run "
                                   "follow the order of the inputs (see --order)\n"))
        << text.out;
}

TEST_F(YieldTest, Inputs_SameFileTwiceReadOnce) {
    ASSERT_EQ(mkdir(dir.file("st1").c_str(), 0700), 0);
    std::string log = logFile("st1/ZarSnsrTest.log", run(1, 1) + run(2, 5) + run(2, 1));
    ASSERT_EQ(link(log.c_str(), dir.file("hard.log").c_str()), 0);
    // Four spellings of one file: its directory, the file itself, the directory by way of "..",
    // and a hard link. A comparison of path strings would not catch the last two.
    ProcessResult r = yield({"--json", dir.file("st1"), log, dir.file("st1/../st1"), dir.file("hard.log")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::optional<Json> j = parseJson(r.out);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->at("inputs"), (Json{log}));
    EXPECT_EQ(j->at("runs").get<long>(), 3);
    EXPECT_EQ(j->at("retests").get<long>(), 1);
    // One warning for each of the three arguments that were not read again.
    EXPECT_EQ(j->at("warnings").get<long>(), 3);
    EXPECT_TRUE(contains(r.err, "zarn-yield: warning: " + log + " given more than once; read once\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "zarn-yield: warning: " + dir.file("hard.log") + " is the same file as " + log +
                                    "; read once\n"))
        << r.err;
}

// Two stations number their units from 1; a third retests station A's.
TEST_F(YieldTest, Inputs_UnitScope) {
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
    logFile("a/1.log", run(1, 5) + run(2, 1));
    logFile("a/2.log", run(1, 1));  // a retest at station A, in the next file
    logFile("b/1.log", run(1, 1) + run(2, 7));
    struct Case {
        const char* scope;
        long units;
        double firstPass;
        double final;
        long retests;
    };
    // By number, unit 1 has the runs 5, 1, 1 and unit 2 has 1, 7: three retests, one unit passing
    // first and the other passing last. By directory, station A has one retest and station B none,
    // so 2 of 4 pass first and 3 of 4 last. By file no run has a second, and 3 of 5 units pass.
    const Case cases[] = {
        {"number", 2, 1.0 / 2, 1.0 / 2, 3},  // numbers merge across stations
        {"script", 2, 1.0 / 2, 1.0 / 2, 3},  // one product: the same
        {"dir", 4, 2.0 / 4, 3.0 / 4, 1},  // A's retest is still a retest
        {"file", 5, 3.0 / 5, 3.0 / 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        Json j = yieldJson({"--unit-scope", c.scope, "--order", "args", dir.file("a"), dir.file("b")});
        EXPECT_EQ(j.at("units").get<long>(), c.units);
        EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), c.firstPass);
        EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), c.final);
        EXPECT_EQ(j.at("retests").get<long>(), c.retests);
        // Unit numbers 1 and 2 occur in both directories. The count describes the inputs, so it is
        // the same under each scope.
        EXPECT_EQ(j.at("unitNumbersInSeveralDirectories").get<long>(), 2);
    }
    ProcessResult text = yield({"--order", "args", dir.file("a"), dir.file("b")});
    EXPECT_TRUE(contains(text.out, "note: 2 unit number(s) appear in more than one directory, each counted as one "
                                   "unit of its script (see --unit-scope)\n"))
        << text.out;
}

TEST_F(YieldTest, Stations_SideBySideInEveryForm) {
    ASSERT_EQ(mkdir(dir.file("st1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("st2").c_str(), 0700), 0);
    logFile("st1/ZarSnsrTest.log", run(1, 1, 1000) + run(2, 5, 2000) + run(2, 1, 3000) + run(3, 2));
    logFile("st2/ZarSnsrTest.log", run(11, 7, 500) + run(12, 7, 700) + run(13, 6, 900) + run(14, 1, 600));
    // In st1, unit 3 has just a tester error, so the yields there divide by two units: unit 1
    // passes first, and unit 2 passes after its retest. In st2 one of four units passes and
    // nothing is retested.
    Json j = yieldJson({"--unit-scope", "dir", dir.file("st1"), dir.file("st2")});
    EXPECT_EQ(j.at("options").at("by"), "dir");
    ASSERT_EQ(j.at("stations").size(), 2u);
    const Json& a = j.at("stations").at(0);
    EXPECT_EQ(a.at("station"), dir.file("st1"));
    EXPECT_EQ(a.at("runs").get<long>(), 4);
    EXPECT_EQ(a.at("units").get<long>(), 3);
    EXPECT_DOUBLE_EQ(a.at("firstPassYield").get<double>(), 1.0 / 2);
    EXPECT_DOUBLE_EQ(a.at("finalYield").get<double>(), 1.0);
    EXPECT_EQ(a.at("retests").get<long>(), 1);
    EXPECT_DOUBLE_EQ(a.at("retestSuccess").get<double>(), 1.0);
    EXPECT_EQ(a.at("testerErrors").get<long>(), 1);
    EXPECT_DOUBLE_EQ(a.at("testTime").at("median").get<double>(), 2.0);
    const Json& b = j.at("stations").at(1);
    EXPECT_EQ(b.at("units").get<long>(), 4);
    EXPECT_DOUBLE_EQ(b.at("finalYield").get<double>(), 1.0 / 4);
    EXPECT_EQ(b.at("worstBins"), (Json::parse(R"([{"bin":7,"count":2},{"bin":6,"count":1}])")));
    EXPECT_DOUBLE_EQ(b.at("testTime").at("p95").get<double>(), 0.9);
    // The lot is still the lot.
    EXPECT_EQ(j.at("units").get<long>(), 7);

    // By input, one row per file.
    Json byInput = yieldJson({"--by", "input", dir.file("st1")});
    // The directory holds one log, so grouping by input gives one row with the same three units.
    ASSERT_EQ(byInput.at("stations").size(), 1u);
    EXPECT_EQ(byInput.at("stations").at(0).at("units").get<long>(), 3);

    ProcessResult text = yield({dir.file("st1"), dir.file("st2")});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "\ndirectory                             runs     units first-pass     final")) << text.out;
    // The check starts after the directory's column, because the temporary directory's path
    // differs from run to run.
    EXPECT_TRUE(contains(text.out, "         4         3     50.00%   100.00%        1   100.00%       1    2.000    "
                                   "3.000  5: 1\n"))
        << text.out;

    ProcessResult csv = yield({"--csv-stations", dir.file("st1"), dir.file("st2")});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    // The last row is worked out over the lot and is not a mean of the rows above it: 2 of 6
    // tested units pass first, 3 of 6 last, and 1 of 4 first failures recovers. Its median, 0.900,
    // is the fourth of the seven times of both stations.
    EXPECT_EQ(csv.out,
              "station,runs,units,firstPassYield,finalYield,retests,retestSuccess,testerErrors,worstBins,"
              "medianTestTime,p95TestTime\n" +
                  dir.file("st1") + ",4,3,0.5,1,1,1,1,5:1,2.000,3.000\n" + dir.file("st2") +
                  ",4,4,0.25,0.25,0,0,0,7:2 6:1,0.600,0.900\n"
                  "all,8,7,0.3333333333,0.5,1,0.25,1,7:2 5:1 6:1,0.900,3.000\n");
}

TEST_F(YieldTest, Inputs_UnreadableExit66AfterReportingTheRest) {
    std::string good = logFile("good.log", run(1, 1));
    ProcessResult r = yield({"--json", dir.file("missing.log"), good});
    // The missing file costs the exit code but not the report, which still covers the good log.
    EXPECT_EQ(r.exitCode, 66);
    EXPECT_TRUE(contains(r.err, "zarn-yield: cannot read " + dir.file("missing.log") + ": ")) << r.err;
    std::optional<Json> j = parseJson(r.out);
    ASSERT_TRUE(j.has_value()) << r.out;
    EXPECT_EQ(j->at("runs").get<long>(), 1);

    // A file that opens but cannot be read.
    ProcessResult e = yield({"/proc/self/mem"});
    // On Linux this file can be opened by its own process, but a read at offset 0 fails because
    // nothing is mapped at that address.
    EXPECT_EQ(e.exitCode, 66);
    EXPECT_TRUE(contains(e.err, "zarn-yield: read error in /proc/self/mem\n")) << e.err;
}

TEST_F(YieldTest, Html_UnwritablePageExit73AfterTheReport) {
    ProcessResult r = yield({"--json", "--html", dir.file("no/such/page.html"), logFile("a.log", run(1, 1))});
    EXPECT_EQ(r.exitCode, 73);
    EXPECT_TRUE(contains(r.err, "zarn-yield: cannot write " + dir.file("no/such/page.html") + ": ")) << r.err;
    // The report on standard output must be complete although the page could not be written.
    EXPECT_TRUE(parseJson(r.out).has_value()) << r.out;
}

// The contents of every <text class="CLASS"> element in order.
std::vector<std::string> svgTexts(const std::string& svg, const std::string& cls) {
    std::vector<std::string> out;
    std::string marker = "class=\"" + cls + "\">";
    // Each turn moves past the marker before it searches again, so the loop ends with the last
    // match. The text up to the next "<" is taken as it stands in the file, with entities such as
    // &gt; left undecoded.
    for (size_t at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at)) {
        at += marker.size();
        out.push_back(svg.substr(at, svg.find('<', at) - at));
    }
    return out;
}

std::string element(const std::string& page, const std::string& id) {
    // The piece runs from the id attribute to the end of the enclosing SVG. It starts in the
    // middle of a tag, which does no harm to a search for the texts after it. An unknown id gives
    // an empty string.
    size_t at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    return page.substr(at, page.find("</svg>", at) - at);
}

// Runs of 0 and 1 ms: two buckets a millisecond wide, one label per tick,
// and a count axis.
TEST_F(YieldTest, Html_HistogramAxesFitTheData) {
    std::string lot;
    // Three runs of 0 ms and four of 1 ms. Two buckets have three edges, hence the three labels
    // 0.000, 0.001 and 0.002 and the bar counts 3 and 4.
    for (unsigned u = 1; u <= 7; ++u) lot += run(u, 1, u <= 3 ? 0 : 1);
    ProcessResult r = yield({"--html", dir.file("page.html"), logFile("lot.log", lot)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string histogram = element(readFile(dir.file("page.html")), "histogram");
    ASSERT_FALSE(histogram.empty());
    EXPECT_EQ(svgTexts(histogram, "x-tick"), (std::vector<std::string>{"0.000", "0.001", "0.002"}));
    EXPECT_EQ(svgTexts(histogram, "count"), (std::vector<std::string>{"3", "4"}));
    std::vector<std::string> y = svgTexts(histogram, "y-tick");
    ASSERT_GE(y.size(), 3u);
    EXPECT_EQ(y.front(), "0");
    // The top label of the count axis must reach the highest bar, which stands for 4 runs.
    EXPECT_GE(std::stoi(y.back()), 4);
    EXPECT_EQ(svgTexts(histogram, "mark"), (std::vector<std::string>{"median 0.001 s", "p95 0.001 s"}));

    // Wider spans get round buckets and labels that fit them.
    std::string wide;
    // Times from 1.020 s to 2.000 s. The axis is expected to start at the round 1.0, below the
    // smallest value, and to go on in steps of 0.2.
    for (unsigned u = 1; u <= 50; ++u) wide += run(u, 1, 1000 + 20 * u);
    ASSERT_EQ(yield({"--html", dir.file("wide.html"), logFile("wide.log", wide)}).exitCode, 0);
    std::vector<std::string> x = svgTexts(element(readFile(dir.file("wide.html")), "histogram"), "x-tick");
    EXPECT_EQ(x, (std::vector<std::string>{"1.0", "1.2", "1.4", "1.6", "1.8", "2.0"}));

    // A few slow runs past p99.5 go into one overflow bar, and the buckets
    // span the rest; the marks sit at their values, on the tick of 1.0 s.
    std::string slow;
    // 250 runs of 1.000 s, 148 of 1.010 s and 2 of 60 s. Rank 398 of 400 is the 99.5th percentile,
    // 1.010 s, so the two slow runs lie beyond it. The median is rank 200 and p95 is rank 380,
    // which gives 1.000 and 1.010.
    for (unsigned u = 1; u <= 400; ++u) slow += run(u, 1, u <= 250 ? 1000 : u <= 398 ? 1010 : 60000);
    ASSERT_EQ(yield({"--html", dir.file("slow.html"), logFile("slow.log", slow)}).exitCode, 0);
    std::string h = element(readFile(dir.file("slow.html")), "histogram");
    EXPECT_EQ(svgTexts(h, "overflow-count"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(svgTexts(h, "overflow"), (std::vector<std::string>{"&gt; 1.010"}));
    std::vector<std::string> ticks = svgTexts(h, "x-tick");
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back(), "1.010");
    EXPECT_EQ(svgTexts(h, "mark"), (std::vector<std::string>{"median 1.000 s", "p95 1.010 s"}));
    // The median's line starts where the first tick stands.
    size_t tick = h.rfind("<text x=\"", h.find("class=\"x-tick\">1.000<"));
    // Finds the dash pattern and searches backwards for the start of its element, as is done for
    // the tick's label above.
    size_t median = h.rfind("<line x1=\"", h.find("stroke-dasharray=\"5,3\""));
    ASSERT_NE(tick, std::string::npos);
    ASSERT_NE(median, std::string::npos);
    // The 9 and 10 are the lengths of the opening strings up to the quote, so the two x values are
    // cut out as text. They must match character for character.
    EXPECT_EQ(h.substr(tick + 9, h.find('"', tick + 9) - tick - 9), h.substr(median + 10, h.find('"', median + 10) - median - 10));
}

TEST_F(YieldTest, Csv_OneRowPerRun) {
    std::string path = logFile("a,b.log", run(7, 1, 1234) + run(7, 5, std::nullopt, 6011) + header(8));
    ProcessResult r = yield({"--csv", path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "file,line,script,unit,bin,verdict,testTime\n"
                     "\"" + path + "\",1,6015,7,1,PASS,1.234\n"
                     "\"" + path + "\",6,6011,7,5,FAIL,\n"
                     "\"" + path + "\",10,6015,8,,INCOMPLETE,\n");
}

TEST_F(YieldTest, Text_TableOfFigures) {
    // Two of three runs pass, 66.67%. Unit 1 passes first and unit 2 after one retest, so the
    // yields by unit are 50% and 100%.
    ProcessResult r = yield({logFile("lot.log", run(1, 1, 1000) + run(2, 5, 3000) + run(2, 1, 2000))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "inputs: 1, products: 1, warnings: 0\n")) << r.out;
    // runs, passed, yield, units, untested, first-pass, final, retests,
    // retest-ok, errors, incomplete
    EXPECT_TRUE(contains(r.out, "\nall                                      3         2    66.67%         2        0"
                                "     50.00%   100.00%        1   100.00%       0          0\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n6015 Pex7D4_4816_fdetscr_noStim          3 ")) << r.out;
    EXPECT_TRUE(contains(r.out, "bins (runs, most first): 1: 2, 5: 1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "test time (s): min 1.000, median 2.000, p95 3.000, max 3.000 over 3 runs\n"))
        << r.out;
    // The log has no tester error, untested unit or other oddity, so no note may appear.
    EXPECT_FALSE(contains(r.out, "note:")) << r.out;
}

// The table is read on a terminal: text from the logs and their paths is
// shown with its control characters escaped and its stray bytes as U+FFFD,
// and takes the columns a terminal gives it, in every locale.
TEST(YieldTableText, ShownTextAndItsColumns) {
    // The width is counted in terminal columns of the text as shown, not in bytes of the input.
    struct Case {
        const char* what;
        std::string bytes;
        std::string shown;
        size_t width;
    };
    // An escape takes one column for each of its characters. In the row of C0 controls, a and b
    // take 2 columns, [31m takes 4 and the three escapes take 4 each, 18 in all. Combining marks
    // and zero-width characters add nothing, and wide characters add 2.
    const std::vector<Case> cases = {
        {"empty", "", "", 0},
        {"ASCII", "station-7", "station-7", 9},
        {"Latin-1 letters", "Stra\u00dfe-3 \u00e9t\u00e9", "Stra\u00dfe-3 \u00e9t\u00e9", 12},
        {"combining acute", "e\u0301te\u0301", "e\u0301te\u0301", 3},
        {"marks for symbols, variation selector",
         "a\u20d7\u2764\ufe0f", "a\u20d7\u2764\ufe0f", 2},
        {"zero-width space and joiner", "a\u200bb\u200dc", "a\u200bb\u200dc", 3},
        {"CJK", "\u7ad9\u70b9A", "\u7ad9\u70b9A", 5},
        {"Hangul syllables and leading jamo", "\ud55c\uad6d\u1100", "\ud55c\uad6d\u1100", 6},
        {"fullwidth forms", "\uff33\uff34\uffe5", "\uff33\uff34\uffe5", 6},
        {"ideographic half fill space is narrow", "\u303f\u3000", "\u303f\u3000", 3},
        {"emoji", "\U0001f600\U0001f916", "\U0001f600\U0001f916", 4},
        {"supplementary ideograph", "\U00020000x", "\U00020000x", 3},
        {"stray byte", "a\xff", "a\ufffd", 2},
        {"sequence cut short", "a\xe7\xab", "a\ufffd\ufffd", 3},
        {"overlong slash", "\xc0\xaf", "\ufffd\ufffd", 2},
        {"surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd", 3},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd", 4},
        {"C0 controls and DEL", "a\x1b[31m\tb\x7f", "a\\x1B[31m\\x09b\\x7F", 18},
        {"C1 control", "a\u009bb", "a\\u009Bb", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zarn::yield::tableText(c.bytes), c.shown) << c.what;
        // displayWidth is given the raw bytes and not the output of tableText, so it must allow
        // for the escapes and replacements itself.
        EXPECT_EQ(zarn::yield::displayWidth(c.bytes), c.width) << c.what;
    }
}

// A cell takes its columns exactly; a cut drops whole characters, a mark
// with its base and an escape whole, and marks where it was with "~".
TEST(YieldTableText, CellsCutWholeCharacters) {
    using zarn::yield::Keep;
    struct Case {
        const char* what;
        std::string bytes;
        size_t width;
        Keep keep;
        std::string cell;
    };
    // The "~" takes one column of the width. Of four wide characters in 6 columns, 5 columns
    // remain, two characters fill 4 of them, and a blank makes up the last one. In the escape row,
    // ab and the four-column escape need 6 of 5 columns, so the escape goes as a whole and two
    // blanks follow the "~".
    const std::vector<Case> cases = {
        {"fits, padded", "abc", 5, Keep::Head, "abc  "},
        {"fits exactly", "\u7ad9\u70b9A", 5, Keep::Tail, "\u7ad9\u70b9A"},
        {"wide characters, head", "\u7ad9\u70b9\u7ad9\u70b9", 6, Keep::Head, "\u7ad9\u70b9~ "},
        {"wide characters, tail", "A\u7ad9\u70b9\u7ad9", 6, Keep::Tail, "~\u70b9\u7ad9 "},
        {"mark kept with its base, head", "abcde\u0301fg", 6, Keep::Head, "abcde\u0301~"},
        {"mark kept with its base, tail", "abe\u0301cd", 4, Keep::Tail, "~e\u0301cd"},
        {"escape whole", "ab\x1b", 5, Keep::Head, "ab~  "},
        {"stray byte", "ab\xff", 2, Keep::Tail, "~\ufffd"},
        {"one column", "abc", 1, Keep::Head, "~"},
    };
    for (const Case& c : cases) {
        std::string cell = zarn::yield::tableCell(c.bytes, c.width, c.keep);
        EXPECT_EQ(cell, c.cell) << c.what;
        // However the text was cut, the cell must fill its width exactly, or the columns after it
        // would shift.
        EXPECT_EQ(zarn::yield::displayWidth(cell), c.width) << c.what;
    }
}

// Where each blank-separated field of a table line starts and ends, in
// display columns, for a line whose first labelBytes bytes take
// labelColumns columns and whose rest is ASCII.
std::vector<std::pair<size_t, size_t>> fieldColumns(const std::string& line, size_t labelBytes, size_t labelColumns) {
    std::vector<std::pair<size_t, size_t>> fields;
    for (size_t at = labelBytes; at < line.size();) {
        size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        // The last field of a line has no blank after it. find then returns npos, and the minimum
        // turns that into the end of the line.
        size_t end = std::min(line.find(' ', start), line.size());
        // Past the label one byte is one column, so the label's bytes are exchanged for its
        // columns. A label of 7 bytes that takes 5 columns moves a field at byte 17 to column 15.
        fields.emplace_back(start - labelBytes + labelColumns, end - labelBytes + labelColumns);
        at = end;
    }
    return fields;
}

// The line of text that starts with start, or "".
std::string lineStarting(const std::string& text, const std::string& start) {
    // The line feed in front ties the match to the start of a line. It also means that the first
    // line of the text is not found.
    size_t at = text.find("\n" + start);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST_F(YieldTest, Text_ColumnsLineUpByDisplayWidth) {
    // directory is the name as created on disk, with its raw bytes, while label is what the table
    // is to print. columns is the label's width on a terminal.
    struct Station {
        std::string directory;
        std::string label;  // as the table shows it
        size_t columns;
    };
    std::string wide;
    // Twenty wide characters, 60 bytes and 40 columns. The shown form has "~" and 15 of them, 1 +
    // 15 * 2 = 31 columns.
    for (int i = 0; i < 10; ++i) wide += "\u7ad9\u70b9";
    const std::vector<Station> stations = {
        {"st1", "st1", 3},
        {"Stra\u00dfe-3", "Stra\u00dfe-3", 8},
        {"\u7ad9\u70b9A", "\u7ad9\u70b9A", 5},
        {"e\u0301te\u0301-7", "e\u0301te\u0301-7", 5},
        {"\uff33\uff34\U0001f600", "\uff33\uff34\U0001f600", 6},
        {"bad\xff\x1b[31m", "bad\ufffd\\x1B[31m", 12},
        // Forty columns: the tail is kept, fifteen whole characters.
        {wide, "~\u70b9\u7ad9\u70b9\u7ad9\u70b9\u7ad9\u70b9\u7ad9\u70b9\u7ad9\u70b9\u7ad9\u70b9\u7ad9\u70b9", 31},
    };
    std::vector<std::string> args = {ZARN_YIELD_PATH};
    for (const Station& s : stations) {
        ASSERT_EQ(mkdir(dir.file(s.directory).c_str(), 0700), 0) << s.label;
        // Each station's own script, its name in UTF-8 too; and a stray line
        // for a warning that names the file.
        logFile(s.directory + "/ZarSnsrTest.log", "START PART TESTING, Unit, 9\n" +
                                                      header(1, 6011, "Pr\u00fcfung-\u7ad9") + "step 1: done\n" +
                                                      endLine(1, 1) + testTime(1, 1000) + run(2, 5, 2000));
        // The name is passed without the temporary directory in front, so that the table shows
        // just the label. It works because the program is started in that directory below.
        args.push_back(s.directory);
    }
    // And a cut log, for the warning above the table that names it.
    logFile(stations[5].directory + "/cut.log", run(1, 1) + header(2) + header(3));
    // Uses runProcess itself, since the fixture's yield takes no working directory.
    ProcessResult r = runProcess(args, kTimeoutSeconds, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The raw escape byte of the directory's name must reach neither stream. Its printable form is
    // what the next checks look for.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_TRUE(contains(r.err, "zarn-yield: bad\ufffd\\x1B[31m/ZarSnsrTest.log:1: warning: ")) << r.err;
    EXPECT_TRUE(contains(r.out, "WARNING: most runs of bad\ufffd\\x1B[31m/cut.log are incomplete")) << r.out;

    // Every field after the first ends where its heading ends; the worst
    // bins start where theirs does.
    std::string heading = lineStarting(r.out, "directory ");
    // 9 is the length of the word directory, in bytes and in columns alike.
    auto want = fieldColumns(heading, 9, 9);
    ASSERT_EQ(want.size(), 11u) << heading;
    for (const Station& s : stations) {
        std::string row = lineStarting(r.out, s.label + " ");
        auto got = fieldColumns(row, s.label.size(), s.columns);
        ASSERT_EQ(got.size(), 11u) << s.label << "\n" << r.out;
        // The nine figures are right-aligned, so their ends are compared. The worst bins are
        // left-aligned, so their start is. An entry such as "5: 1" splits at its blank, which is
        // why a row has 11 fields.
        for (size_t k = 0; k < 9; ++k) EXPECT_EQ(got[k].second, want[k].second) << s.label << " field " << k;
        EXPECT_EQ(got[9].first, want[9].first) << s.label;
    }
    std::string scriptHeading = lineStarting(r.out, "script ");
    auto scriptWant = fieldColumns(scriptHeading, 6, 6);
    ASSERT_EQ(scriptWant.size(), 11u) << scriptHeading;
    // The second label takes 5 columns for the number and its blank, 8 for the Latin part and 2
    // for the wide character, 15 in all. In bytes it is 17 long, so counting bytes would shift
    // that row by two.
    for (const auto& [label, columns] : {std::pair<std::string, size_t>{"all", 3}, {"6011 Pr\u00fcfung-\u7ad9", 15}}) {
        std::string row = lineStarting(r.out, label + " ");
        auto got = fieldColumns(row, label.size(), columns);
        ASSERT_EQ(got.size(), 11u) << label << "\n" << r.out;
        for (size_t k = 0; k < 11; ++k) EXPECT_EQ(got[k].second, scriptWant[k].second) << label << " field " << k;
    }
}

TEST_F(YieldTest, Usage_BadArgumentsExit64WithOneLine) {
    // The log exists and is good, so a case can fail only because of its options.
    std::string log = logFile("a.log", run(1, 1));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", log},
        {"--json", "--csv", log},
        {"--html"},
        {"--csv-stations", "--json", log},
        {"--unit-scope", "station", log},
        {"--order", "name", log},
        {"--by", "line", log},
        {"--jobs", "0", log},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        ProcessResult r = yield(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zarn-yield: ", 0), 0u) << r.err;
        // The first line feed must also be the last byte, which makes the message one whole line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    ProcessResult help = yield({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--json", "--csv", "--csv-stations", "--html", "--per-file", "--unit-scope",
                               "--order", "--by", "-j,--jobs", "--count-errors", "-h,--help", "--version"}) {
        // The line feed, the two blanks in front and the blank behind pin the option to the start
        // of its own help line. Without the last blank, --csv would be satisfied by
        // --csv-stations.
        EXPECT_TRUE(contains(help.out, std::string("\n  ") + option + " ")) << option;
    }
    EXPECT_EQ(yield({"-h"}).out, help.out);
    ProcessResult version = yield({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("zarn-yield ", 0), 0u) << version.out;
    EXPECT_TRUE(contains(help.out, "START PART TESTING")) << "the split rule is explained";
    EXPECT_TRUE(contains(help.out, "tester error")) << "the counting rule is explained";
    EXPECT_TRUE(contains(help.out, "natural order")) << "the order of inputs is explained";
    EXPECT_TRUE(contains(help.out, "65 no input")) << help.out;
}

// A line's own layouts, each read with the defaults: what the report must
// say of each, and what it must not hide.
struct Place {
    TempDir dir;
    std::string logFile(const std::string& name, const std::string& content) {
        writeFile(dir.file(name), content);
        return dir.file(name);
    }
};

TEST_F(YieldTest, Layouts_ReadRightByDefault) {
    // The END line as an editor that trims trailing blanks leaves it.
    auto trimmedRun = [](unsigned unit) {
        // The 11 characters replaced are the blank, the comma, two blanks, PASS, two blanks and
        // the line feed. Only the two trailing blanks are lost.
        std::string r = run(unit, 1, 900);
        r.replace(r.find(" ,  PASS  \n"), 11, " ,  PASS\n");
        return r;
    };
    // layout is a function and not a list, because the paths depend on a directory that is created
    // when the case runs.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(Place&)> layout;  // the arguments
        int exitCode;
        std::vector<std::pair<const char*, Json>> figures;           // top-level JSON figures
        std::vector<std::string> err;                                 // on standard error
        bool asNobody = false;
    };
    const std::vector<Case> cases = {
        {"two products share unit numbers",
         [](Place& t) {
             // Both scripts have units 1 and 2. By default a unit belongs to its script, so there
             // are four units with one run apiece and 3 of 4 pass. Counted by number alone there
             // would be two units and two retests.
             return std::vector<std::string>{t.logFile("a.log", run(1, 1, 900, 6015) + run(2, 5, 900, 6015) +
                                                                    run(1, 1, 800, 8011) + run(2, 1, 800, 8011))};
         },
         0,
         {{"products", 2}, {"units", 4}, {"retests", 0}, {"firstPassYield", 0.75}},
         {}},
        {"rework written last, named first",
         [](Place& t) {
             mkdir(t.dir.file("lot").c_str(), 0700);
             mkdir(t.dir.file("lot/st1").c_str(), 0700);
             mkdir(t.dir.file("lot/rework").c_str(), 0700);
             // The name rework sorts before st1, but its file is 600 seconds younger. By time unit
             // 1 fails first and passes last, so the yields are 1/2 and 2/2. By name it would be
             // the other way round for that unit.
             setMtime(t.logFile("lot/st1/a.log", run(1, 5) + run(2, 1)), 1000000000);
             setMtime(t.logFile("lot/rework/a.log", run(1, 1)), 1000000600);
             return std::vector<std::string>{t.dir.file("lot")};
         },
         0,
         {{"firstPassYield", 0.5}, {"finalYield", 1.0}, {"orderDependentUnits", 1}, {"orderDecidedBy", "--order=mtime"}},
         {}},
        {"engine bins among runs with Test Time lines",
         [](Place& t) {
             // Bin 2 appears twice: with a time it is a verdict of unit 2, without one it is a
             // tester error that leaves unit 3 untested. Units 1, 2 and 4 are tested and one
             // passes. Other runs here do have time lines, so the missing one is decisive.
             return std::vector<std::string>{
                 t.logFile("a.log", run(1, 4) + run(2, 2, 500) + run(3, 2) + run(4, 1, 600))};
         },
         0,
         {{"testerErrors", 1}, {"untestedUnits", 1}, {"finalYield", 1.0 / 3}, {"undecidedTesterErrors", 0}},
         {}},
        {"bin 2 where no run has a Test Time line",
         [](Place& t) { return std::vector<std::string>{t.logFile("a.log", run(1, 2) + run(2, 4) + run(3, 1))}; },
         0,
         {{"testerErrors", 1}, {"finalYield", 0.5}, {"undecidedTesterErrors", 1}},
         {}},
        {"a link beside the stations",
         [](Place& t) {
             mkdir(t.dir.file("lot").c_str(), 0700);
             mkdir(t.dir.file("lot/st1").c_str(), 0700);
             mkdir(t.dir.file("lot/st10").c_str(), 0700);
             t.logFile("lot/st1/a.log", run(1, 1));
             t.logFile("lot/st10/a.log", run(2, 1));
             // The target is relative to the link's own directory, so it points at lot/st10/a.log.
             // The run must count once and under st10, not under lot where the link stands.
             symlink("st10/a.log", t.dir.file("lot/latest.log").c_str());
             return std::vector<std::string>{t.dir.file("lot")};
         },
         0,
         {{"inputs", Json::array()}, {"warnings", 0}},
         {}},
        {"a locked subdirectory",
         [](Place& t) {
             // The program may run as another user in this case, who must be able to pass through
             // the temporary directory to reach the logs.
             chmod(t.dir.path().c_str(), 0755);
             mkdir(t.dir.file("lot").c_str(), 0755);
             mkdir(t.dir.file("lot/st1").c_str(), 0755);
             mkdir(t.dir.file("lot/locked").c_str(), 0755);
             t.logFile("lot/st1/a.log", run(1, 1));
             t.logFile("lot/locked/a.log", run(2, 1));
             chmod(t.dir.file("lot/st1/a.log").c_str(), 0644);
             // Comes after the log was written inside, because a user other than root could no
             // longer create a file there.
             chmod(t.dir.file("lot/locked").c_str(), 0);
             return std::vector<std::string>{t.dir.file("lot")};
         },
         66,
         {{"runs", 1}},
         {"cannot read directory "},
         true},
        {"a FIFO as an argument and inside a walk",
         [](Place& t) {
             mkdir(t.dir.file("lot").c_str(), 0700);
             // Opening a FIFO for reading blocks until somebody writes to it, and nobody does
             // here. A program that opened one would run into the timeout below.
             mkfifo(t.dir.file("lot/fifo.log").c_str(), 0600);
             mkfifo(t.dir.file("pipe.log").c_str(), 0600);
             t.logFile("lot/a.log", run(1, 1));
             return std::vector<std::string>{t.dir.file("pipe.log"), t.dir.file("lot")};
         },
         66,
         {{"runs", 1}},
         {"pipe.log is a FIFO; not read\n", "fifo.log is a FIFO; not read\n"}},
        {"END lines with trailing blanks trimmed",
         [&](Place& t) {
             return std::vector<std::string>{t.logFile("a.log", trimmedRun(1) + trimmedRun(2) + run(3, 5))};
         },
         0,
         {{"incompleteRuns", 0}, {"firstPassYield", 2.0 / 3}},
         {":4: warning: 2 END line(s) lack the runner's trailing blanks"}},
        {"a power cut before the END's blanks, the line closed by the next run",
         [](Place& t) {
             std::string cut = header(2) + "step 1: done\nEND PART TESTING, Unit 2, Bin, 1 ,  PASS\n";
             return std::vector<std::string>{t.logFile("a.log", run(1, 1, 900) + cut + run(3, 1, 900))};
         },
         0,
         {{"incompleteRuns", 1}, {"untestedUnits", 1}, {"firstPassYield", 1.0}},
         {":6: warning: run of unit 2 ends in an END line cut short"}},
        {"a cut log, most runs incomplete",
         [](Place& t) {
             // Three of four runs have no END. The empty array only names the figure, and the loop
             // below fills in the real path.
             return std::vector<std::string>{t.logFile("a.log", run(1, 1) + header(2) + header(3) + header(4))};
         },
         0,
         {{"incompleteRuns", 3}, {"mostlyIncompleteInputs", Json::array()}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place t;  // a directory of its own for each layout
        // The layout creates the files and returns the arguments, so it has to run before the
        // command line is put together.
        std::vector<std::string> args = c.layout(t);
        args.insert(args.begin(), "--json");
        if (c.asNobody) {
            // Root passes by the permission bits, so the locked directory would be readable. As
            // root the program is therefore started through setpriv with an unprivileged user and
            // group.
            if (geteuid() != 0) {
                // Not root: the lock holds for this user too.
                args.insert(args.begin(), ZARN_YIELD_PATH);
            } else {
                args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           ZARN_YIELD_PATH});
            }
        } else {
            args.insert(args.begin(), ZARN_YIELD_PATH);
        }
        ProcessResult r = runProcess(args, 20);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::optional<Json> j = parseJson(r.out);
        if (!j.has_value()) {
            // A case without a report is recorded, and the loop goes on, so one broken layout does
            // not hide the results of the others.
            ADD_FAILURE() << "no JSON report: " << r.out << r.err;
            continue;
        }
        for (const auto& [key, want] : c.figures) {
            if (!j->contains(key)) {
                ADD_FAILURE() << "no " << key;
                continue;
            }
            const Json& got = j->at(key);
            // The table cannot know the paths of a directory made later, so the two figures that
            // hold paths are compared with values built here. The key is a const char*, and the
            // std::string makes this a comparison of text and not of pointers.
            if (key == std::string("inputs")) {
                // The link's log is counted once, under st10.
                EXPECT_EQ(got, (Json{t.dir.file("lot/st1/a.log"), t.dir.file("lot/st10/a.log")}));
                ASSERT_EQ(j->at("stations").size(), 2u);
                EXPECT_EQ(j->at("stations").at(1).at("station"), t.dir.file("lot/st10"));
            } else if (key == std::string("mostlyIncompleteInputs")) {
                Json only = Json::array();
                only.push_back(j->at("inputs").at(0));
                EXPECT_EQ(got, only);
            } else if (want.is_number_float()) {
                // Fractions such as 1.0 / 3 may differ in the last bit after printing and parsing,
                // so they are compared with a tolerance and whole numbers exactly.
                EXPECT_DOUBLE_EQ(got.get<double>(), want.get<double>()) << key;
            } else {
                EXPECT_EQ(got, want) << key;
            }
        }
        for (const std::string& e : c.err) EXPECT_TRUE(contains(r.err, e)) << e << "\n" << r.err;
        // Opens the directory again, because a user other than root cannot delete what lies in one
        // they may not enter.
        if (c.asNobody) chmod(t.dir.file("lot/locked").c_str(), 0700);
    }

    // What the table says of them, above the figures and beside them.
    ProcessResult cut = yield({logFile("cut.log", run(1, 1) + header(2) + header(3))});
    // Position 0 means that the warning stands before the table, where a reader meets it first.
    EXPECT_EQ(cut.out.rfind("WARNING: most runs of " + dir.file("cut.log") + " are incomplete", 0), 0u) << cut.out;
    ProcessResult untimed = yield({logFile("untimed.log", run(1, 2) + run(2, 1))});
    EXPECT_TRUE(contains(untimed.out, "whether bin 2 was the engine's verdict cannot be told there")) << untimed.out;
    ProcessResult mixed = yield({"--by", "script", logFile("mixed.log", run(1, 1, 900, 6015) + run(1, 5, 900, 8011))});
    EXPECT_TRUE(contains(mixed.out, "inputs: 1, products: 2,")) << mixed.out;
    EXPECT_TRUE(contains(mixed.out, "\nscript                                runs")) << mixed.out;
    // The two products get a row each, and the one run with 8011 failed, hence one unit at 0.00%.
    EXPECT_TRUE(contains(mixed.out, "\n8011 Pex7D4_4816_fdetscr_noStim          1         1      0.00%")) << mixed.out;
}

// A log big enough to be read in pieces side by side, with every shape the
// split must carry across a piece's edge: nested headers, runs cut short,
// long engine texts, CR LF lines, stray lines, a trimmed END. Any number of
// threads gives the same report, byte for byte.
TEST_F(YieldTest, Jobs_SameReportWithAnyNumberOfThreads) {
    std::string log;
    uint64_t state = 12345;
    auto next = [&]() {
        // A linear congruential generator with a fixed start, so the log is the same at each run
        // and a failure can be repeated. The unsigned product wraps modulo 2^64, and the upper 31
        // bits are the ones used.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state >> 33);
    };
    while (log.size() < (12u << 20)) {
        unsigned unit = 1000 + next() % 40000;
        int script = next() % 3 == 0 ? 8011 : 6015;
        // About one run in eight gets a bin from 2 to 9, the rest pass.
        int bin = next() % 8 == 0 ? 2 + static_cast<int>(next() % 8) : 1;
        // Values 0 to 5 each bring in one oddity, on average once in 400 runs. Over 12 MiB that
        // spreads many of each kind through the log, so that some are likely to lie near an edge
        // between pieces.
        unsigned shape = next() % 400;
        std::string text = "step 1: done\n";
        if (shape == 0) text += header(unit + 1) + "an imitated header\n";
        if (shape == 1) text += std::string(9000, 'x') + "\n";
        if (shape == 2) text += "END PART TESTING, Unit oops\n";
        if (shape == 3) {
            // There is no END, so the next run in the log must close this one as incomplete.
            log += header(unit, script) + "the process died\n";
            continue;
        }
        std::string r = run(unit, bin, next() % 5 == 0 ? std::nullopt : std::optional<unsigned>(next() % 3000), script,
                            text);
        if (shape == 4) {
            // The insertion moves the line feed to at + 1, so the search goes on at at + 2.
            // Starting any earlier would find the same line feed again and never end.
            for (size_t at = r.find('\n'); at != std::string::npos; at = r.find('\n', at + 2)) r.insert(at, "\r");
        }
        if (shape == 5) log += "stray line\n";
        log += r;
    }
    std::string trimmed = run(7, 1, 100);
    trimmed.replace(trimmed.find(" ,  PASS  \n"), 11, " ,  PASS\n");
    // Goes in front of the first header found past a third of the log, so the insertion does not
    // tear a line apart.
    log.insert(log.find("Script Type", log.size() / 3), trimmed);
    std::string path = logFile("big.log", log + header(9) + "cut");
    auto report = [&](const char* jobs, const char* form) {
        ProcessResult r = yield({form, "--jobs", jobs, path});
        EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 500);
        std::string out = r.out;
        size_t made = out.find("\"made\":\"");
        // Removes the member that records when the report was made, from its name to the closing
        // quote of its value, since it may differ between two runs. The name, colon and quotes
        // searched for are 8 characters long. CSV output has no such member and stays whole.
        if (made != std::string::npos) out.erase(made, out.find('"', made + 8) + 1 - made);
        // Standard error is compared too, so the warnings must come out with the same text and in
        // the same order.
        return out + "\n--- standard error ---\n" + r.err;
    };
    for (const char* form : {"--json", "--csv"}) {
        SCOPED_TRACE(form);
        std::string one = report("1", form);
        // Two empty reports would also be equal, so the reference must have some content.
        EXPECT_GT(one.size(), 1000u);
        // The comparison stands inside EXPECT_TRUE, because EXPECT_EQ would print both of these
        // very large texts when they differ.
        for (const char* jobs : {"2", "5", "16"}) EXPECT_TRUE(report(jobs, form) == one) << jobs << " threads";
    }
}

}  // namespace
