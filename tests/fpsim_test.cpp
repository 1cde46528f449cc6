// zarn-fpsim run as a process against the built library: a passing and a
// failing unit, failed requests, the script the simulated module leads to,
// the log it reads the verdict from, its JSON report and its usage errors,
// and lots: many units in one process, ready for zarn-yield.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "SnsrTest.h"
#include "simulated_clock.h"
#include "simulated_engine.h"
#include "json_reader.h"
#include "forked_child.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::bytes;
using zarn::test::fileExists;
using zarn::test::Json;
using zarn::test::parseJson;
using zarn::test::ProcessResult;
using zarn::test::readFile;
using zarn::test::runProcess;
using zarn::test::TempDir;

constexpr int kTimeoutSeconds = 60;

class FpsimTest : public ::testing::Test {
protected:
    TempDir dir;

    // The tool with the library under test and the log in the test's directory.
    ProcessResult fpsim(std::vector<std::string> args) {
        std::vector<std::string> argv = {ZARN_FPSIM_PATH, "--lib", ZARN_LIBRARY_PATH, "--log-dir",
                                         dir.dirPrefix()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, kTimeoutSeconds);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    Json fpsimJson(std::vector<std::string> args, int expectedExit) {
        args.push_back("--json");
        ProcessResult r = fpsim(args);
        EXPECT_EQ(r.exitCode, expectedExit) << r.out << r.err;
        std::optional<Json> json = parseJson(r.out);
        EXPECT_TRUE(json.has_value()) << "not one JSON object: " << r.out;
        return json.value_or(Json{});
    }

    std::string log() { return readFile(dir.file("ZarSnsrTest.log")); }
};

using zarn::test::contains;

TEST_F(FpsimTest, Run_PassingUnit) {
    ProcessResult r = fpsim({"--unit", "7"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "request 1: flex-id probe, kind 19, 20 bytes, options 0x00000000, "
                                "flags 0x00000000, codes 0x40000001 0x00000000, response capacity 1024\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "request 2: calibration-data probe, kind 19, 20 bytes")) << r.out;
    // The default module with a passing calibration answer runs 6015.
    EXPECT_TRUE(contains(r.out, "request 3: step 1, kind 19, 88 bytes, options 0x00000000, "
                                "flags 0x10040000, codes 0x00010000 0x00400000")) << r.out;
    EXPECT_FALSE(contains(r.out, "request 4"));
    EXPECT_TRUE(contains(r.out, "status: 0 (STATUS_SUCCESS)\nbin: 1 (from the END line of the log)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "script run: 6015 Pex7D4_4816_fdetscr_noStim\n")) << r.out;

    std::string content = log();
    EXPECT_TRUE(contains(content, "START PART TESTING, Unit, 7\nstep 1: all sensor checks passed\n"
                                  "END PART TESTING, Unit 7, Bin, 1 ,  PASS  \nTest Time, Unit, 7, Time, "))
        << content;
    // The report ends with the log as written.
    EXPECT_TRUE(contains(r.out, "log: " + dir.dirPrefix() + "ZarSnsrTest.log\n" + content)) << r.out;
}

TEST_F(FpsimTest, Run_FailingStepBin) {
    ProcessResult r = fpsim({"--step", "5:dead pixels 14\\n"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "answer: bin 5, text \"dead pixels 14\\n\"\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "bin: 5 (from the END line of the log)\n")) << r.out;
    EXPECT_TRUE(contains(log(), "dead pixels 14\nEND PART TESTING, Unit 1, Bin, 5, **FAIL**\n")) << log();
}

struct SelectionCase {
    std::vector<std::string> args;
    long runScript;
    size_t requests;  // the probes and the script's one step
};

TEST_F(FpsimTest, Run_ModuleAnswersChooseScript) {
    const SelectionCase cases[] = {
        {{"--flex-id", "4816", "--cal-bin", "1"}, 6015, 3},
        {{"--flex-id", "4816", "--cal-bin", "3"}, 6011, 3},
        {{"--flex-id", "537", "--cal-bin", "1"}, 8011, 3},
        {{"--flex-id", "537", "--cal-bin", "3"}, 6011, 3},
        {{"--script", "6666"}, 6666, 2},  // no calibration-data probe
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        Json j = fpsimJson(c.args, 0);
        EXPECT_EQ(j.at("runScript").get<long>(), c.runScript);
        ASSERT_EQ(j.at("requests").size(), c.requests);
        EXPECT_EQ(bytes(j.at("requests").at(0).at("type")), "flex-id probe");
        const Json& step = j.at("requests").at(c.requests - 1);
        EXPECT_EQ(bytes(step.at("type")), "step");
        if (c.runScript == 6666) {
            ASSERT_EQ(step.at("codes").size(), 2u);
            EXPECT_EQ(step.at("codes").at(0).get<double>(), static_cast<double>(SNSR_TEST_CODE_SHUT_DOWN));
            EXPECT_EQ(step.at("length").get<long>(), 20);
        }
    }
}

struct FailedRequestCase {
    const char* request;
    int exitCode;
    long status;
    long runScript;
};

TEST_F(FpsimTest, Run_FailedRequest) {
    const FailedRequestCase cases[] = {
        {"3", 2, STATUS_REQUEST_FAILED, 6015},  // the step
        {"2", 0, STATUS_SUCCESS, 6011},         // a failed calibration probe: not passed
        {"1", 0, STATUS_SUCCESS, 6015},         // a failed flex-id probe: not a 537 module
    };
    for (const FailedRequestCase& c : cases) {
        SCOPED_TRACE(c.request);
        Json j = fpsimJson({"--fail-request", c.request}, c.exitCode);
        EXPECT_EQ(j.at("status").get<long>(), c.status);
        EXPECT_EQ(j.at("runScript").get<long>(), c.runScript);
        size_t failed = std::strtoul(c.request, nullptr, 10) - 1;
        EXPECT_TRUE(j.at("requests").at(failed).at("failed").get<bool>());
        EXPECT_TRUE(j.at("requests").at(failed).at("bin").is_null());
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(j.at("bin").get<long>(), BIN_ERROR);
            EXPECT_TRUE(contains(bytes(j.at("logContent")), ", Bin, 2, **FAIL**\n"));
            EXPECT_FALSE(contains(bytes(j.at("logContent")), "Test Time"));
        }
    }
}

TEST_F(FpsimTest, Run_WithoutLogTracksBinFromAnswers) {
    ProcessResult r = fpsim({"--flags", "0", "--step", "7"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "answer: bin 7, text \"step 1: sensor check failed, bin 7\\n\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "bin: 7 (tracked from the engine's answers; no END line in a log)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "log: none written\n")) << r.out;
    EXPECT_FALSE(fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(FpsimTest, Run_AppendedLogGivesThisRunsBin) {
    std::string flags = std::to_string(SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG);
    ASSERT_EQ(fpsimJson({"--flags", flags, "--step", "9"}, 1).at("bin").get<long>(), 9);
    Json j = fpsimJson({"--flags", flags}, 0);
    EXPECT_EQ(j.at("bin").get<long>(), 1);
    EXPECT_EQ(bytes(j.at("binSource")), "log");
    EXPECT_TRUE(contains(bytes(j.at("logContent")), "Bin, 9, **FAIL**\n"));
    EXPECT_TRUE(contains(bytes(j.at("logContent")), "Bin, 1 ,  PASS  \n"));
}

// A log that opens but refuses every write: the library completes the run
// and returns 603; the tool reports the bin the unit earned, not an error bin.
// The tool runs with a file-size limit of 0, so that every write to a
// regular file fails (the signal that would end it is ignored).
TEST_F(FpsimTest, Run_LogThatCannotBeWrittenKeepsTheEarnedBin) {
    std::string flags = std::to_string(SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG);
    auto withoutRoom = [&](std::vector<std::string> args, int expectedExit) {
        std::vector<std::string> argv = {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                         ZARN_FPSIM_PATH, "--lib", ZARN_LIBRARY_PATH, "--log-dir",
                                         dir.dirPrefix(), "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, kTimeoutSeconds);
        EXPECT_EQ(r.exitCode, expectedExit) << r.out << r.err;
        return parseJson(r.out).value_or(Json{});
    };
    Json passed = withoutRoom({"--flags", flags}, 2);
    EXPECT_EQ(passed.at("status").get<long>(), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(passed.at("bin").get<long>(), BIN_PASS);
    Json failed = withoutRoom({"--flags", flags, "--step", "9"}, 2);
    EXPECT_EQ(failed.at("status").get<long>(), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(failed.at("bin").get<long>(), 9);
    EXPECT_TRUE(failed.at("logLost").get<bool>());
}

// The last END line of an appended log is this run's only when this run
// wrote it: after a failed append it is an earlier unit's, and the tool says
// that the log was lost and takes the bin from the answers.
TEST_F(FpsimTest, Run_FailedAppendReportsItsOwnBinNotTheLogsLast) {
    std::string flags = std::to_string(SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG);
    ASSERT_EQ(fpsimJson({"--flags", flags, "--step", "9", "--unit", "4"}, 1).at("bin").get<long>(), 9);
    std::vector<std::string> argv = {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                                     ZARN_FPSIM_PATH, "--lib", ZARN_LIBRARY_PATH, "--log-dir", dir.dirPrefix(),
                                     "--flags", flags, "--unit", "5"};
    ProcessResult r = runProcess(argv, kTimeoutSeconds);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "status: 603 (STATUS_FILE_OPEN_FAILED)\n"
                                "bin: 1 (tracked from the engine's answers; the log could not be written)\n"))
        << r.out;
    // A run that did write its lines reads its verdict from them, not from
    // an earlier run's.
    Json again = fpsimJson({"--flags", flags, "--unit", "6"}, 0);
    EXPECT_EQ(again.at("bin").get<long>(), 1);
    EXPECT_EQ(bytes(again.at("binSource")), "log");
    EXPECT_FALSE(again.at("logLost").get<bool>());
}

TEST_F(FpsimTest, Run_LogNamedWithRequestedScript) {
    Json j = fpsimJson({"--flags", "0x50000000", "--script", "6012"}, 0);
    EXPECT_EQ(bytes(j.at("log")), dir.dirPrefix() + "ZarSnsrTest_6012.log");
    EXPECT_EQ(j.at("requestedScript").get<long>(), 6012);
    EXPECT_EQ(j.at("runScript").get<long>(), 6015);
    EXPECT_TRUE(fileExists(dir.file("ZarSnsrTest_6012.log")));
}

TEST_F(FpsimTest, Run_DefaultsLogUnderWorkingDirectory) {
    // No --lib and no --log-dir: the library built beside the tool, ./zarn-logs/.
    ProcessResult r = runProcess({ZARN_FPSIM_PATH}, kTimeoutSeconds, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "library: " ZARN_LIBRARY_PATH "\n")) << r.out;
    EXPECT_TRUE(contains(readFile(dir.file("zarn-logs/ZarSnsrTest.log")), "  PASS  \n"));
}

TEST_F(FpsimTest, Run_MissingLogDirectoryIsCreated) {
    std::string nested = dir.file("a/b");  // no trailing separator
    ProcessResult r = fpsim({"--log-dir", nested});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(readFile(nested + "/ZarSnsrTest.log"), "  PASS  \n"));
    EXPECT_FALSE(fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(FpsimTest, Json_ReportsRequestsAndEscapesTexts) {
    std::string text = "quote \" backslash \\\\ tab \\t bell \x07 byte \xff end\\n";
    std::string written = "quote \" backslash \\ tab \t bell \x07 byte \xff end\n";
    Json j = fpsimJson({"--options", "0x10", "--unit", "42", "--step", "3:" + text}, 1);
    EXPECT_EQ(j.at("status").get<long>(), 0);
    EXPECT_EQ(j.at("bin").get<long>(), 3);
    EXPECT_EQ(j.at("unit").get<long>(), 42);
    EXPECT_EQ(bytes(j.at("runScriptName")), "Pex7D4_4816_fdetscr_noStim");
    EXPECT_EQ(bytes(j.at("log")), dir.dirPrefix() + "ZarSnsrTest.log");
    EXPECT_EQ(bytes(j.at("logContent")), log());

    const Json& step = j.at("requests").at(2);
    EXPECT_EQ(step.at("kind").get<long>(), SNSR_TEST_REQUEST_KIND);
    EXPECT_EQ(step.at("options").get<long>(), SNSR_TEST_OPTION_STOP_ON_FAIL);
    EXPECT_EQ(step.at("flags").get<long>(), SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_LOG_TEST_TIME);
    EXPECT_EQ(step.at("capacity").get<long>(), SNSR_TEST_STEP_RESPONSE_SIZE);
    EXPECT_EQ(step.at("length").get<long>(), 16 + 4 * 18);
    EXPECT_EQ(step.at("codes").size(), 19u);
    EXPECT_EQ(step.at("codes").at(18).get<long>(), 0);
    EXPECT_EQ(bytes(step.at("text")), written);
    EXPECT_TRUE(contains(bytes(j.at("logContent")), written + "END PART TESTING, Unit 42, Bin, 3"));
}

TEST_F(FpsimTest, Usage_BadArgumentsExit64WithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--script"},
        {"--script", "60x1"},
        {"--unit", "-1"},
        {"--flags", "0x100000000"},
        {"--cal-bin", "256"},
        {"--step", "abc"},
        {"--step", ":text"},
        {"--fail-request", "0"},
        {"--log-dir", std::string(128, 'd')},
        {"--units", "0"},
        {"--units", "2", "--unit", "4294967295"},
        {"--bin-mix", "1:1"},  // without --units
        {"--units", "2", "--bin-mix", "1:0,5:0"},
        {"--units", "2", "--bin-mix", "1"},
        {"--units", "2", "--bin-mix", "256:1"},
        {"--units", "2", "--seed", "x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ProcessResult r = fpsim(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("zarn-fpsim: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_FALSE(fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(FpsimTest, Help_ExplainsEveryOption) {
    ProcessResult r = runProcess({ZARN_FPSIM_PATH, "--help"}, kTimeoutSeconds);
    ASSERT_EQ(r.exitCode, 0);
    for (const char* option : {"--lib", "--script", "--options", "--flags", "--unit", "--log-dir",
                               "--flex-id", "--cal-bin", "--step", "--fail-request", "--json",
                               "--units", "--bin-mix", "--seed", "--retest-failed", "--append", "--step-time",
                               "-h,--help", "--version"}) {
        EXPECT_TRUE(contains(r.out, std::string("\n  ") + option + " ")) << option;
    }
    EXPECT_EQ(runProcess({ZARN_FPSIM_PATH, "-h"}, kTimeoutSeconds).out, r.out);
    ProcessResult version = runProcess({ZARN_FPSIM_PATH, "--version"}, kTimeoutSeconds);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("zarn-fpsim ", 0), 0u) << version.out;
}

TEST_F(FpsimTest, Run_LibraryThatDoesNotLoad) {
    ProcessResult r = fpsim({"--lib", dir.file("missing.so")});
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot load")) << r.err;
}

TEST_F(FpsimTest, Options_EqualsFormMatchesSeparateForm) {
    Json separate = fpsimJson({"--unit", "9", "--step", "6:x\\n", "--options", "0x10"}, 1);
    Json joined = fpsimJson({"--unit=9", "--step=6:x\\n", "--options=0x10"}, 1);
    for (const char* field : {"unit", "bin", "options"}) {
        EXPECT_EQ(separate.at(field), joined.at(field)) << field;
    }
    EXPECT_EQ(joined.at("unit").get<long>(), 9);
    EXPECT_EQ(joined.at("bin").get<long>(), 6);
    // A later --log-dir overrides the fixture's.
    std::string other = dir.file("other");
    EXPECT_EQ(bytes(fpsimJson({"--log-dir=" + other}, 0).at("log")), other + "/ZarSnsrTest.log");
    // An empty value after '=' is empty, not the next argument.
    ProcessResult empty = fpsim({"--log-dir=", "--flags", "0"});
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_TRUE(contains(empty.out, ", log directory \"\"\n")) << empty.out;
}

// ---- lots ----

const std::string kAppendFlags = std::to_string(SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG |
                                                SNSR_TEST_FLAG_LOG_TEST_TIME);

bool isTestTimeLine(const std::string& line) { return line.rfind("Test Time, ", 0) == 0; }

// The log without its Test Time lines, which depend on the clock.
std::string withoutTimes(const std::string& log) {
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(start, end - start);
        if (!isTestTimeLine(line)) out += line;
        start = end;
    }
    return out;
}

TEST_F(FpsimTest, Lot_AppendedLogIsTheLotZarnYieldReads) {
    Json lot = fpsimJson({"--units", "40", "--unit", "100", "--flags", kAppendFlags, "--bin-mix", "1:3,5:1,9:1",
                          "--seed", "7", "--retest-failed"},
                         1);
    long runs = lot.at("runs").get<long>();
    long retests = lot.at("retests").get<long>();
    EXPECT_EQ(runs, 40 + retests);
    EXPECT_GT(retests, 0);  // the seed's draws fail some units
    EXPECT_EQ(lot.at("firstUnit").get<long>(), 100);
    EXPECT_EQ(lot.at("lastUnit").get<long>(), 139);
    EXPECT_EQ(lot.at("seed").get<long>(), 7);
    ASSERT_EQ(lot.at("statuses").size(), 1u);
    EXPECT_EQ(lot.at("statuses").at(0).at("name"), "STATUS_SUCCESS");
    EXPECT_EQ(lot.at("statuses").at(0).at("runs").get<long>(), runs);

    std::string content = log();
    ProcessResult y = runProcess({ZARN_YIELD_PATH, "--json", dir.file("ZarSnsrTest.log")}, kTimeoutSeconds);
    ASSERT_EQ(y.exitCode, 0) << y.err;
    EXPECT_EQ(y.err, "");
    std::optional<Json> yield = parseJson(y.out);
    ASSERT_TRUE(yield.has_value()) << y.out;
    EXPECT_EQ(yield->at("runs").get<long>(), runs);
    EXPECT_EQ(yield->at("passedRuns"), lot.at("passedRuns"));
    EXPECT_EQ(yield->at("units").get<long>(), 40);
    EXPECT_EQ(yield->at("retests").get<long>(), retests);
    EXPECT_EQ(yield->at("incompleteRuns").get<long>(), 0);
    EXPECT_DOUBLE_EQ(yield->at("firstPassYield").get<double>(), lot.at("unitsPassedFirst").get<double>() / 40);
    EXPECT_DOUBLE_EQ(yield->at("finalYield").get<double>(), lot.at("unitsPassedFinally").get<double>() / 40);
    EXPECT_EQ(yield->at("testTime").at("runs").get<long>(), runs);

    // The same seed makes the same lot.
    std::string again = dir.file("again");
    Json repeat = fpsimJson({"--log-dir", again, "--units", "40", "--unit", "100", "--flags", kAppendFlags,
                             "--bin-mix", "1:3,5:1,9:1", "--seed", "7", "--retest-failed"},
                            1);
    EXPECT_EQ(repeat.at("runs"), lot.at("runs"));
    EXPECT_EQ(withoutTimes(readFile(again + "/ZarSnsrTest.log")), withoutTimes(content));
}

// The Test Time lines of the log, in milliseconds, in order.
std::vector<long> testTimesMs(const std::string& log) {
    std::vector<long> times;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(", Time, ");
        if (!isTestTimeLine(line) || at == std::string::npos) continue;
        long seconds = 0, ms = 0;
        if (std::sscanf(line.c_str() + at + 8, "%ld.%ld", &seconds, &ms) == 2) times.push_back(seconds * 1000 + ms);
    }
    return times;
}

// A lot's step times go to the simulated clock: each Test Time line is the
// drawn time of its run's one step exactly, drawn from the seed as the
// manual says (the step-time generator seeded with the seed xor
// 0x5851f42d4c957f2d, a draw modulo twice the jitter plus one), and the
// same seed draws the same bins with or without step times. 800 ms steps
// cost no time: a lot that would wait for minutes runs at once.
TEST_F(FpsimTest, Lot_StepTimesAreTheSeededDrawsOnTheSimulatedClock) {
    Json lot = fpsimJson({"--units", "30", "--step-time", "800:300", "--bin-mix", "1:1,5:1", "--seed", "9",
                          "--retest-failed"},
                         1);
    EXPECT_EQ(lot.at("logRuns"), lot.at("runs"));
    std::mt19937_64 draws(9 ^ 0x5851f42d4c957f2dull);
    std::vector<long> expected;
    for (long run = 0; run < lot.at("runs").get<long>(); ++run) {
        expected.push_back(800 + static_cast<long>(draws() % 601) - 300);
    }
    EXPECT_EQ(testTimesMs(log()), expected);

    Json plain = fpsimJson({"--log-dir", dir.file("plain"), "--units", "30", "--bin-mix", "1:1,5:1", "--seed", "9",
                            "--retest-failed"},
                           1);
    EXPECT_EQ(plain.at("runs"), lot.at("runs"));
    EXPECT_EQ(plain.at("unitsPassedFirst"), lot.at("unitsPassedFirst"));

    for (const char* bad : {"x", "10:", "600001", "5:600001", "-1"}) {
        ProcessResult r = fpsim({"--step-time", bad});
        EXPECT_EQ(r.exitCode, 64) << bad;
    }
    EXPECT_EQ(fpsim({"--real-time"}).exitCode, 64) << "--real-time without a lot";
}

// With --real-time the engine waits each step out: the Test Time lines are
// the real times, at least the step's and the probes and the log on top.
TEST_F(FpsimTest, Lot_RealTimeWaitsTheStepsOut) {
    fpsimJson({"--units", "6", "--step-time", "60:20", "--real-time", "--seed", "9"}, 0);
    std::vector<long> times = testTimesMs(log());
    ASSERT_EQ(times.size(), 6u);
    for (long ms : times) {
        EXPECT_GE(ms, 40);
        EXPECT_LT(ms, 80 + 500);
    }
}

// The name the shipped library imports from its host, defined here as the
// tool defines it (simulated_clock.cpp): a test run while the clock runs
// takes its step times on it, and once the clock is stopped the library's
// tick count and a later test in the same process are on the real clock
// again.
struct ClockedEngine {
    uint32_t stepMs = 0;
    static int32_t request(uintptr_t context, uint32_t, uint8_t* message, uint32_t length, uint8_t* response,
                           EngineBuffer* descriptor) {
        auto* self = reinterpret_cast<ClockedEngine*>(context);
        zarn::sim::WireRequest r = zarn::sim::decodeRequest(message, length);
        std::string text = r.type == zarn::sim::RequestType::FlexIdProbe ? "4816\n" : "ok\n";
        if (r.type == zarn::sim::RequestType::Step && zarn::fpsim::SimulatedClock::running()) {
            zarn::fpsim::SimulatedClock::advance(self->stepMs);
        }
        zarn::sim::writeAnswer(response, descriptor->size, BIN_PASS, text);
        return 0;
    }
};

TEST_F(FpsimTest, SimulatedClock_NeverReachesALaterSingleTest) {
    void* library = dlopen(ZARN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto entry = reinterpret_cast<decltype(&zarnFpSensorTest)>(dlsym(library, "zarnFpSensorTest"));
    auto ticks = reinterpret_cast<uint32_t (*)()>(dlsym(library, "palGetTickCount"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(ticks, nullptr);
    ClockedEngine engine{123456};
    const uint32_t flags = SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_APPEND_LOG | SNSR_TEST_FLAG_LOG_TEST_TIME;
    auto test = [&](uint32_t unit) {
        return entry(SNSR_TEST_SCRIPT_4816_NO_STIM, 0, flags, unit, ClockedEngine::request,
                     reinterpret_cast<uintptr_t>(&engine), 0, 0, dir.dirPrefix().c_str());
    };
    uint32_t simulatedStart = 0;
    {
        zarn::fpsim::SimulatedClock clock;
        zarn::fpsim::SimulatedClock::advance(1000u * 3600u);
        simulatedStart = ticks();
        ASSERT_EQ(test(1), STATUS_SUCCESS);
        EXPECT_EQ(ticks() - simulatedStart, 123456u);
        EXPECT_GT(zarn::fpsim::SimulatedClock::reads(), 0u);
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint32_t real = static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
    EXPECT_LT(ticks() - real, 1000u) << "the tick count stayed on the simulated clock";
    ASSERT_EQ(test(2), STATUS_SUCCESS);
    std::vector<long> times = testTimesMs(log());
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], 123456);
    EXPECT_LT(times[1], 1000) << "the later test took its time from the simulated clock";
    dlclose(library);
}

// A lot's first run prepares the log as the flags say and every later run
// appends: without --append an existing log is replaced, with a warning, and
// the log holds the whole lot; with it the lot follows the old runs. The
// summary says how many runs the log holds.
TEST_F(FpsimTest, Lot_FirstRunReplacesAnExistingLogLaterRunsAppend) {
    ProcessResult first = fpsim({"--units", "2"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");  // nothing to replace yet
    EXPECT_TRUE(contains(first.out, "log: " + dir.dirPrefix() + "ZarSnsrTest.log, holding 2 runs\n")) << first.out;
    ProcessResult again = fpsim({"--units", "3"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "zarn-fpsim: warning: " + dir.dirPrefix() +
                             "ZarSnsrTest.log exists and the lot's first run replaces it (--append keeps its runs)\n");
    EXPECT_TRUE(contains(again.out, "holding 3 runs\n")) << again.out;
    Json appended = fpsimJson({"--units", "2", "--append"}, 0);
    EXPECT_EQ(appended.at("logRuns").get<long>(), 5);
    size_t headers = 0;
    for (size_t at = log().find("Script Type"); at != std::string::npos; at = log().find("Script Type", at + 1)) {
        ++headers;
    }
    EXPECT_EQ(headers, 5u);
    // Without the write bit no log is written, and none is counted.
    Json unlogged = fpsimJson({"--units", "2", "--flags", "0"}, 0);
    EXPECT_TRUE(unlogged.at("logRuns").is_null());
}

// A first lot in a new directory, with the default flags, as the README
// shows it: zarn-yield reads every run and every retest back.
TEST_F(FpsimTest, Lot_InANewDirectoryReadsBackWithEveryRunAndRetest) {
    const std::string fresh = dir.file("line/station-1");
    Json lot = fpsimJson({"--log-dir", fresh, "--units", "100", "--bin-mix", "1:90,5:10", "--retest-failed",
                          "--seed", "11"},
                         1);
    long runs = lot.at("runs").get<long>();
    EXPECT_GT(lot.at("retests").get<long>(), 0);
    EXPECT_EQ(lot.at("logRuns").get<long>(), runs);
    ProcessResult y = runProcess({ZARN_YIELD_PATH, "--json", fresh}, kTimeoutSeconds);
    ASSERT_EQ(y.exitCode, 0) << y.err;
    std::optional<Json> yield = parseJson(y.out);
    ASSERT_TRUE(yield.has_value()) << y.out;
    EXPECT_EQ(yield->at("runs").get<long>(), runs);
    EXPECT_EQ(yield->at("units").get<long>(), 100);
    EXPECT_EQ(yield->at("retests"), lot.at("retests"));
    EXPECT_EQ(yield->at("passedRuns"), lot.at("passedRuns"));
}

// The wire as bytes, whatever the host's byte order.
TEST(SimulatedEngineTest, Wire_LittleEndianOnAnyHost) {
    const uint8_t probe[] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x01, 0, 0, 0x40, 0, 0, 0, 0};
    zarn::sim::WireRequest r = zarn::sim::decodeRequest(probe, sizeof probe);
    EXPECT_EQ(r.type, zarn::sim::RequestType::FlexIdProbe);
    EXPECT_EQ(r.codes, (std::vector<uint32_t>{SNSR_TEST_CODE_GET_FLEX_ID, 0}));
    const uint8_t step[] = {0x10, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
    r = zarn::sim::decodeRequest(step, sizeof step);
    EXPECT_EQ(r.type, zarn::sim::RequestType::Step);
    EXPECT_EQ(r.optionsWord, 0x10u);
    EXPECT_EQ(r.flagsWord, 0x01020304u);
    EXPECT_EQ(r.codes.front(), 0x12345678u);
    EXPECT_EQ(zarn::sim::messageWords(step, 10), (std::vector<uint32_t>{0x10, 0x01020304}));
    // A count that disagrees with the length, a last code that is not zero.
    uint8_t bad[sizeof step];
    std::memcpy(bad, step, sizeof step);
    bad[8] = 3;
    EXPECT_EQ(zarn::sim::decodeRequest(bad, sizeof bad).type, zarn::sim::RequestType::Malformed);
    std::memcpy(bad, step, sizeof step);
    bad[16] = 1;
    EXPECT_EQ(zarn::sim::decodeRequest(bad, sizeof bad).type, zarn::sim::RequestType::Malformed);

    uint8_t response[12] = {0xfb, 0x03, 0, 0};
    EXPECT_EQ(zarn::sim::capacityWordOf(response), 1019u);
    EXPECT_EQ(zarn::sim::writeAnswer(response, sizeof response, 5, "too long a text"), 6u);
    EXPECT_EQ(response[4], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(response + 5)), "too lo");
}

TEST_F(FpsimTest, Lot_ExitStatusAndSummary) {
    // Every unit passes.
    ProcessResult pass = fpsim({"--units", "3", "--flags", kAppendFlags});
    ASSERT_EQ(pass.exitCode, 0) << pass.out << pass.err;
    EXPECT_EQ(pass.err, "");  // no progress line off a terminal
    EXPECT_TRUE(contains(pass.out, "lot: 3 units, 1 to 3, requested script")) << pass.out;
    EXPECT_TRUE(contains(pass.out, "runs: 3 (0 retests), passed 3, failed 0\n")) << pass.out;
    EXPECT_TRUE(contains(pass.out, "statuses: 0 (STATUS_SUCCESS) 3\n")) << pass.out;
    // A step bin that always fails, retested: still failing.
    Json failing = fpsimJson({"--units", "3", "--bin-mix", "5:1", "--retest-failed"}, 1);
    EXPECT_EQ(failing.at("runs").get<long>(), 6);
    EXPECT_EQ(failing.at("unitsPassedFinally").get<long>(), 0);
    // A failed step request in every run.
    Json failed = fpsimJson({"--units", "2", "--fail-request", "3"}, 2);
    ASSERT_EQ(failed.at("statuses").size(), 1u);
    EXPECT_EQ(failed.at("statuses").at(0).at("status").get<long>(), STATUS_REQUEST_FAILED);
    EXPECT_EQ(failed.at("statuses").at(0).at("runs").get<long>(), 2);
}

// A soak of the library: a lot of thousands of units in one process must
// give back every descriptor and every byte of heap each run took.
TEST_F(FpsimTest, Lot_SoakKeepsDescriptorsAndHeap) {
    const char* scale = std::getenv("ZARN_SOAK_UNITS");
    std::string units = scale != nullptr && *scale != '\0' ? scale : "2000";
    Json lot = fpsimJson({"--units", units, "--flags", kAppendFlags, "--bin-mix", "1:20,5:1,7:1", "--seed", "3",
                          "--retest-failed", "--options", "0x10"},
                         1);
    const Json& resources = lot.at("resources");
    EXPECT_EQ(resources.at("descriptorsAfter"), resources.at("descriptorsBefore"));
    // The allocator counts blocks parked in its per-thread caches as in use,
    // so the heap may differ by a few of them between two moments (on 32-bit
    // ARM it does); a block kept by every run would add at least 16 bytes a
    // run, far beyond this slack.
    EXPECT_LE(resources.at("heapAfter").get<long>(), resources.at("heapBefore").get<long>() + 1024);
    EXPECT_GT(resources.at("descriptorsBefore").get<long>(), 0);
    EXPECT_EQ(lot.at("runs").get<long>(), std::stol(units) + lot.at("retests").get<long>());
}

// Runs zarn-fpsim with its standard error on a pseudo-terminal and returns
// what the terminal received.
std::string stderrOnTerminal(const std::vector<std::string>& argv, int* exitCode) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(slave, 2);
        close(master);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(slave);
    std::string out;
    long deadline = zarn::test::monotonicMs() + kTimeoutSeconds * 1000L;
    while (zarn::test::monotonicMs() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR) break;
        char chunk[512];
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno == EIO) {
            break;  // the child closed its end
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST_F(FpsimTest, Lot_ProgressLineOnTerminal) {
    int exitCode = -1;
    std::string err = stderrOnTerminal({ZARN_FPSIM_PATH, "--lib", ZARN_LIBRARY_PATH, "--log-dir", dir.dirPrefix(),
                                        "--units", "50", "--bin-mix", "1:1,5:1", "--seed", "1"},
                                       &exitCode);
    EXPECT_EQ(exitCode, 1);
    // The line is rewritten in place and ends with the last unit.
    EXPECT_EQ(err.rfind("\rzarn-fpsim: unit ", 0), 0u) << err;
    EXPECT_TRUE(contains(err, "\rzarn-fpsim: unit 50 of 50, 50 runs, ")) << err;
    // One line feed at the very end, which the terminal sends back as CR LF.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.substr(err.size() - 2), "\r\n");
}

}  // namespace
