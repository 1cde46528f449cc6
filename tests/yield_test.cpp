// zarn-yield run as a process over logs written here: the figures of a lot,
// the split of runs around hostile engine texts, inputs, warnings, the CSV
// rows, the table and its usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::Json;
using zarn::test::parseJson;
using zarn::test::ProcessResult;
using zarn::test::runProcess;
using zarn::test::TempDir;
using zarn::test::writeFile;

constexpr int kTimeoutSeconds = 60;

// The library's own lines.
std::string header(unsigned unit, int script = 6015, const std::string& name = "Pex7D4_4816_fdetscr_noStim") {
    return "Script Type, " + std::to_string(script) + " , " + name + "\nSTART PART TESTING, Unit, " +
           std::to_string(unit) + "\n";
}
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
    return header(unit, script) + text + endLine(unit, bin) + (ms ? testTime(unit, *ms) : "");
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class YieldTest : public ::testing::Test {
protected:
    TempDir dir;

    ProcessResult yield(std::vector<std::string> args) {
        args.insert(args.begin(), ZARN_YIELD_PATH);
        ProcessResult r = runProcess(args, kTimeoutSeconds);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    Json yieldJson(std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        ProcessResult r = yield(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::optional<Json> j = parseJson(r.out);
        EXPECT_TRUE(j.has_value()) << "not one JSON object: " << r.out;
        return j.value_or(Json{});
    }

    std::string logFile(const std::string& name, const std::string& content) {
        std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
};

std::vector<std::pair<long, long>> bins(const Json& j) {
    std::vector<std::pair<long, long>> out;
    for (const Json& b : j.at("bins")) out.emplace_back(b.at("bin").get<long>(), b.at("count").get<long>());
    return out;
}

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
    EXPECT_DOUBLE_EQ(j.at("testReportYield").get<double>(), 3.0 / 8);
    EXPECT_EQ(j.at("units").get<long>(), 5);
    EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), 2.0 / 5);  // units 1 and 4
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 2.0 / 5);      // units 1 and 2
    EXPECT_EQ(j.at("retests").get<long>(), 3);
    EXPECT_EQ(j.at("incompleteRuns").get<long>(), 1);
    EXPECT_EQ(bins(j), (std::vector<std::pair<long, long>>{{1, 3}, {5, 3}, {7, 1}, {9, 1}}));  // ties by bin
    const Json& t = j.at("testTime");
    EXPECT_EQ(t.at("runs").get<long>(), 7);
    EXPECT_DOUBLE_EQ(t.at("min").get<double>(), 0.7);
    EXPECT_DOUBLE_EQ(t.at("median").get<double>(), 0.9);  // 0.7 0.8 0.85 0.9 1.1 1.2 2.0
    EXPECT_DOUBLE_EQ(t.at("p95").get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(t.at("max").get<double>(), 2.0);

    ASSERT_EQ(j.at("scripts").size(), 2u);
    const Json& s6011 = j.at("scripts").at(0);
    EXPECT_EQ(s6011.at("scriptId").get<long>(), 6011);
    EXPECT_EQ(s6011.at("runs").get<long>(), 1);
    EXPECT_EQ(s6011.at("units").get<long>(), 1);
    EXPECT_DOUBLE_EQ(s6011.at("finalYield").get<double>(), 0.0);
    const Json& s6015 = j.at("scripts").at(1);
    EXPECT_EQ(s6015.at("scriptName"), "Pex7D4_4816_fdetscr_noStim");
    EXPECT_EQ(s6015.at("runs").get<long>(), 7);
    EXPECT_EQ(s6015.at("units").get<long>(), 4);
    EXPECT_DOUBLE_EQ(s6015.at("finalYield").get<double>(), 2.0 / 4);
    EXPECT_EQ(s6015.at("incompleteRuns").get<long>(), 1);
}

TEST_F(YieldTest, Figures_EmptyInputHasNoYields) {
    Json j = yieldJson({logFile("empty.log", "")});
    EXPECT_EQ(j.at("runs").get<long>(), 0);
    EXPECT_TRUE(j.at("testReportYield").is_null());
    EXPECT_TRUE(j.at("finalYield").is_null());
    EXPECT_TRUE(j.at("testTime").is_null());
    EXPECT_TRUE(j.at("bins").empty());
}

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
        {"forged header deeper than the nesting limit",
         [] {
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
        Json j = yieldJson({logFile("case" + std::to_string(index++) + ".log", log)});
        EXPECT_EQ(j.at("runs").get<long>(), c.runs + 2);
        EXPECT_EQ(j.at("passedRuns").get<long>(), c.passedRuns + 2);
        EXPECT_EQ(j.at("incompleteRuns").get<long>(), c.incomplete);
        std::vector<std::pair<long, long>> expected = c.bins;
        bool hadPass = false;
        for (auto& [bin, count] : expected) {
            if (bin == 1) {
                count += 2;
                hadPass = true;
            }
        }
        if (!hadPass) expected.insert(expected.begin(), {1, 2});
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        EXPECT_EQ(bins(j), expected);
        EXPECT_EQ(j.at("testTime").at("runs").get<long>(), c.timedRuns + 2);
    }
}

TEST_F(YieldTest, Split_LongLinesAcrossReadBlocks) {
    // A text of several read blocks without a line feed, the END glued on.
    std::string text((1 << 20) + (1 << 19) + 17, 'x');
    std::string log = run(1, 1) + header(2) + text + endLine(2, 8) + run(3, 1) + header(4) + text;
    Json j = yieldJson({logFile("long.log", log)});
    EXPECT_EQ(j.at("runs").get<long>(), 3);
    EXPECT_EQ(bins(j), (std::vector<std::pair<long, long>>{{1, 2}, {8, 1}}));
    EXPECT_EQ(j.at("incompleteRuns").get<long>(), 1);
}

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
    logFile("lot/notes.txt", run(3, 5));
    Json j = yieldJson({dir.file("lot")});
    EXPECT_EQ(j.at("inputs"), (Json{dir.file("lot/a.log"), dir.file("lot/b.log"), dir.file("lot/sub/c.log")}));
    EXPECT_EQ(j.at("runs").get<long>(), 3);
    EXPECT_EQ(j.at("units").get<long>(), 2);
    EXPECT_DOUBLE_EQ(j.at("firstPassYield").get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j.at("finalYield").get<double>(), 1.0);

    // In the order given: now unit 1 passes first and fails last.
    Json reversed = yieldJson({dir.file("lot/b.log"), dir.file("lot/a.log")});
    EXPECT_DOUBLE_EQ(reversed.at("firstPassYield").get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(reversed.at("finalYield").get<double>(), 0.0);

    // Per file, unit 1 of each file is a unit of its own.
    Json perFile = yieldJson({"--per-file", dir.file("lot")});
    EXPECT_EQ(perFile.at("units").get<long>(), 3);
    EXPECT_EQ(perFile.at("retests").get<long>(), 0);
    EXPECT_DOUBLE_EQ(perFile.at("finalYield").get<double>(), 2.0 / 3);

    ProcessResult in = runProcess({"/bin/sh", "-c", std::string("exec \"$0\" --json - < \"$1\""), ZARN_YIELD_PATH,
                                   dir.file("lot/a.log")},
                                  kTimeoutSeconds);
    ASSERT_EQ(in.exitCode, 0) << in.err;
    std::optional<Json> s = parseJson(in.out);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->at("inputs"), (Json{"-"}));
    EXPECT_EQ(s->at("runs").get<long>(), 1);
}

TEST_F(YieldTest, Inputs_UnreadableExit66AfterReportingTheRest) {
    std::string good = logFile("good.log", run(1, 1));
    ProcessResult r = yield({"--json", dir.file("missing.log"), good});
    EXPECT_EQ(r.exitCode, 66);
    EXPECT_TRUE(contains(r.err, "zarn-yield: cannot read " + dir.file("missing.log") + ": ")) << r.err;
    std::optional<Json> j = parseJson(r.out);
    ASSERT_TRUE(j.has_value()) << r.out;
    EXPECT_EQ(j->at("runs").get<long>(), 1);

    // A file that opens but cannot be read.
    ProcessResult e = yield({"/proc/self/mem"});
    EXPECT_EQ(e.exitCode, 66);
    EXPECT_TRUE(contains(e.err, "zarn-yield: read error in /proc/self/mem\n")) << e.err;
}

TEST_F(YieldTest, Html_UnwritablePageExit73AfterTheReport) {
    ProcessResult r = yield({"--json", "--html", dir.file("no/such/page.html"), logFile("a.log", run(1, 1))});
    EXPECT_EQ(r.exitCode, 73);
    EXPECT_TRUE(contains(r.err, "zarn-yield: cannot write " + dir.file("no/such/page.html") + ": ")) << r.err;
    EXPECT_TRUE(parseJson(r.out).has_value()) << r.out;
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
    ProcessResult r = yield({logFile("lot.log", run(1, 1, 1000) + run(2, 5, 3000) + run(2, 1, 2000))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "inputs: 1, warnings: 0\n")) << r.out;
    // runs, passed, yield, units, first-pass, final, retests, incomplete
    EXPECT_TRUE(contains(r.out, "\nall                                      3         2    66.7%         2      50.0%"
                                "   100.0%        1          0\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n6015 Pex7D4_4816_fdetscr_noStim          3 ")) << r.out;
    EXPECT_TRUE(contains(r.out, "bins (runs, most first): 1: 2, 5: 1\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "test time (s): min 1.000, median 2.000, p95 3.000, max 3.000 over 3 runs\n"))
        << r.out;
}

TEST_F(YieldTest, Usage_BadArgumentsExit64WithOneLine) {
    std::string log = logFile("a.log", run(1, 1));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", log},
        {"--json", "--csv", log},
        {"--html"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        ProcessResult r = yield(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zarn-yield: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    ProcessResult help = yield({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--json", "--csv", "--html", "--per-file", "--help"}) {
        EXPECT_TRUE(contains(help.out, std::string("\n  ") + option + " ")) << option;
    }
    EXPECT_TRUE(contains(help.out, "START PART TESTING")) << "the split rule is explained";
}

}  // namespace
