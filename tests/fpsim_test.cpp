// zarn-fpsim run as a process against the built library: a passing and a
// failing unit, failed requests, the script the simulated module leads to,
// the log it reads the verdict from, its JSON report and its usage errors,
// and lots: many units in one process, ready for zarn-yield.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SnsrTest.h"
#include "json_reader.h"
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

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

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
                               "--help"}) {
        EXPECT_TRUE(contains(r.out, std::string("\n  ") + option + " ")) << option;
    }
}

TEST_F(FpsimTest, Run_LibraryThatDoesNotLoad) {
    ProcessResult r = fpsim({"--lib", dir.file("missing.so")});
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot load")) << r.err;
}

}  // namespace
