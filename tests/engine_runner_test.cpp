// The script runner: log preparation, probes and selection, the step loop,
// bins and statuses, and the log's lines, against the scripted engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SnsrTest.h"
#include "forked_child.h"
#include "internal_hooks.h"
#include "log_faults.h"
#include "runner_internal.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace {

using zarn::test::EngineReply;
using zarn::test::readFile;
using zarn::test::ScriptedEngine;
using zarn::test::TempDir;

constexpr uint32_t kLog = SNSR_TEST_FLAG_WRITE_LOG;

std::vector<uint32_t> wordsOf(const uint32_t* step) {
    std::vector<uint32_t> words;
    do words.push_back(*step); while (*step++ != 0);
    return words;
}

class RunnerTest : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        zarn::hooks::setDefaultLogDirectory(defaultPrefix.c_str());
    }
    void TearDown() override {
        pfnReq = nullptr;
        SeamsTest::TearDown();
    }

    // A record as the entry fills it, but sent straight to the engine.
    SnsrTestRequest record(uint32_t scriptId = 6011, uint32_t flags = kLog, uint32_t options = 0) {
        SnsrTestRequest r;
        memset(&r, 0, sizeof r);
        r.scriptId = scriptId;
        r.options = options;
        r.flags = flags;
        r.unitNumber = 7;
        r.requestKind = SNSR_TEST_REQUEST_KIND;
        r.requestFunc = ScriptedEngine::direct;
        r.hostContext = engine.context();
        return r;
    }

    int32_t run(const SnsrTestRequest& r) { return kdqSnsrTestRunScriptEngine(&r, &bin); }
    // A run in a child of its own, logged under directory, as the child's
    // report: its status, bin and the number of requests the engine saw.
    std::string runReport(uint32_t flags, const std::string& directory) {
        ScriptedEngine engineInChild;
        SnsrTestRequest req = record(6011, flags);
        req.hostContext = engineInChild.context();
        strcpy(req.logDirectory, directory.c_str());
        uint8_t unitBin = 0;
        int32_t status = kdqSnsrTestRunScriptEngine(&req, &unitBin);
        return "status=" + std::to_string(status) + "\nbin=" + std::to_string(unitBin) +
               "\nrequests=" + std::to_string(engineInChild.requests.size()) + "\n";
    }
    std::string log(const char* name = "ZarSnsrTest.log") { return readFile(dir.file(name)); }

    TempDir dir;
    std::string defaultPrefix = dir.dirPrefix();
    ScriptedEngine engine;
    uint8_t bin = 0xAA;
};

const char kPassingLog[] =
    "Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\n"
    "START PART TESTING, Unit, 7\n"
    "step passed\n"
    "END PART TESTING, Unit 7, Bin, 1 ,  PASS  \n";

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_PassingUnitWritesTheWholeLog) {
    ASSERT_EQ(run(record()), STATUS_SUCCESS);
    EXPECT_EQ(bin, BIN_PASS);
    EXPECT_EQ(log(), kPassingLog);

    // Probes first, with zero header words; then the chosen script's step.
    ASSERT_EQ(engine.requests.size(), 3u);
    EXPECT_EQ(engine.requests[0].words, (std::vector<uint32_t>{0, 0, 2, 0x40000001, 0}));
    EXPECT_EQ(engine.requests[1].words, (std::vector<uint32_t>{0, 0, 2, 0x40000000, 0}));
    EXPECT_EQ(engine.requests[2].codes(), wordsOf(pex7D4_4816_fdetscr_noStim_step1));
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_ResponseBuffersArriveZeroedWithTheirRoom) {
    ASSERT_EQ(run(record(6011, kLog, 0x10)), STATUS_SUCCESS);
    for (size_t i = 0; i < engine.requests.size(); ++i) {
        const auto& r = engine.requests[i];
        bool probe = i < 2;
        EXPECT_EQ(r.capacity, probe ? 1024u : 102400u);
        EXPECT_EQ(r.capacityWord, probe ? 1019u : 102395u);
        EXPECT_TRUE(r.restZero);
        EXPECT_EQ(r.length, 16 + 4 * (r.words[2] - 1));
    }
    // A script step carries the whole options and flags words.
    EXPECT_EQ(engine.requests[2].words[0], 0x10u);
    EXPECT_EQ(engine.requests[2].words[1], kLog);
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_SelectsTheScriptFromBothProbes) {
    struct Case {
        const char* flexText;
        int32_t flexResult;
        int32_t calResult;
        uint8_t calBin;
        uint32_t script;
    } cases[] = {
        {"537", 0, 0, 1, 8011},     {"537", 0, 0, 3, 6011},      {"4816", 0, 0, 1, 6015},
        {"4816", 0, 0, 3, 6011},    {"537", 0, 5, 1, 6011},      {"4816", 0, 5, 1, 6011},
        {" 537\n", 0, 0, 1, 8011},  {"537abc", 0, 0, 1, 8011},   {"+537", 0, 0, 1, 8011},
        {"abc", 0, 0, 1, 6015},     {"", 0, 0, 1, 6015},         {"-537", 0, 0, 1, 6015},
        {"5370", 0, 0, 1, 6015},    {"99999999999999999537", 0, 0, 1, 6015},
        {"537", 9, 0, 1, 6015},  // no flex id: another module
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("flex text '") + c.flexText + "'");
        ScriptedEngine fresh;
        fresh.flexId = EngineReply{c.flexResult, BIN_PASS, c.flexText};
        fresh.calData = EngineReply{c.calResult, c.calBin, ""};
        SnsrTestRequest r = record(6012);
        r.hostContext = fresh.context();
        ASSERT_EQ(run(r), STATUS_SUCCESS);
        const TestScriptEntry* row = nullptr;
        ASSERT_EQ(kdqSnsrTestGetScriptListFromId(c.script, &row), STATUS_SUCCESS);
        EXPECT_EQ(log().substr(0, log().find('\n')),
                  "Script Type, " + std::to_string(c.script) + " , " + row->name);
        ASSERT_EQ(fresh.requests.size(), 3u);
        EXPECT_EQ(fresh.requests[2].codes(), wordsOf(row->steps[0]));
    }
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_ShutDownSkipsTheCalibrationProbe) {
    ASSERT_EQ(run(record(6666, kLog, 0x21)), STATUS_SUCCESS);
    ASSERT_EQ(engine.requests.size(), 2u);
    EXPECT_EQ(engine.requests[0].words[3], SNSR_TEST_CODE_GET_FLEX_ID);
    EXPECT_EQ(engine.requests[1].length, 20u);
    EXPECT_EQ(engine.requests[1].words, (std::vector<uint32_t>{0x21, kLog, 2, 0xffffffff, 0}));
    EXPECT_EQ(log().substr(0, 31), "Script Type, 6666 , Test_Shut_D");
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_FailingStepBinFailsTheUnit) {
    engine.steps = {EngineReply{0, 9, "bad pixels\n"}};
    ASSERT_EQ(run(record()), STATUS_SUCCESS);
    EXPECT_EQ(bin, 9);
    EXPECT_EQ(log(),
              "Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\n"
              "START PART TESTING, Unit, 7\n"
              "bad pixels\n"
              "END PART TESTING, Unit 7, Bin, 9, **FAIL**\n");
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_FailedStepRequestEndsWithError) {
    // Through the relay, as the entry sends it: the host's 5 arrives as 119.
    engine.steps = {EngineReply{5, 1, "never read\n"}};
    SnsrTestRequest r = record(6011, kLog | SNSR_TEST_FLAG_LOG_TEST_TIME);
    r.requestFunc = _ExecEngineRequestFunc;
    pfnReq = ScriptedEngine::host;
    ASSERT_EQ(run(r), STATUS_REQUEST_FAILED);
    EXPECT_EQ(bin, BIN_ERROR);
    // Header and END line, no text and no Test Time.
    EXPECT_EQ(log(),
              "Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\n"
              "START PART TESTING, Unit, 7\n"
              "END PART TESTING, Unit 7, Bin, 2, **FAIL**\n");
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_WritesTestTimeAcrossTheClockWrap) {
    static uint32_t ticks[2];
    static int reads;
    struct Case {
        uint32_t start, elapsed;
        const char* line;
    } cases[] = {
        {1000, 12034, "Test Time, Unit, 7, Time, 12.034, seconds\n"},
        {0xfffffff0u, 12034, "Test Time, Unit, 7, Time, 12.034, seconds\n"},
        {5, 7, "Test Time, Unit, 7, Time, 0.007, seconds\n"},
    };
    for (const Case& c : cases) {
        ticks[0] = c.start;
        ticks[1] = c.start + c.elapsed;
        reads = 0;
        zarn::hooks::setRunnerClock([] { return ticks[reads++ < 1 ? 0 : 1]; });
        ASSERT_EQ(run(record(6011, kLog | SNSR_TEST_FLAG_LOG_TEST_TIME)), STATUS_SUCCESS);
        EXPECT_EQ(log(), std::string(kPassingLog) + c.line);
    }
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_TextFillingTheBufferStopsAtItsEnd) {
    EngineReply fill;
    fill.fillWithoutZero = true;
    engine.steps = {fill};
    ASSERT_EQ(run(record()), STATUS_SUCCESS);
    std::string text = log();
    std::string header = "Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\nSTART PART TESTING, Unit, 7\n";
    std::string trailer = "END PART TESTING, Unit 7, Bin, 1 ,  PASS  \n";
    ASSERT_EQ(text.size(), header.size() + 102395 + trailer.size());
    EXPECT_EQ(text.substr(header.size() + 102395), trailer);
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_EngineTextIsNeverAFormat) {
    engine.steps = {EngineReply{0, 1, "%s%n%d 100%\n"}};
    ASSERT_EQ(run(record()), STATUS_SUCCESS);
    EXPECT_NE(log().find("START PART TESTING, Unit, 7\n%s%n%d 100%\nEND"), std::string::npos);
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_RefusesMissingArguments) {
    zarn::test::writeFile(dir.file("ZarSnsrTest.log"), "old");
    SnsrTestRequest r = record();
    EXPECT_EQ(kdqSnsrTestRunScriptEngine(&r, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kdqSnsrTestRunScriptEngine(nullptr, &bin), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bin, BIN_ERROR);
    bin = 0;
    r.requestFunc = nullptr;
    EXPECT_EQ(run(r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bin, BIN_ERROR);
    EXPECT_TRUE(engine.requests.empty());
    EXPECT_EQ(log(), "old");
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LogThatCannotOpenSendsNothing) {
    SnsrTestRequest r = record();
    std::string missing = dir.file("missing") + "/";
    strcpy(r.logDirectory, missing.c_str());
    EXPECT_EQ(run(r), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(bin, BIN_ERROR);
    EXPECT_TRUE(engine.requests.empty());
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_FlagsDecideTheLogFile) {
    using zarn::test::fileExists;
    using zarn::test::writeFile;
    const std::string path = dir.file("ZarSnsrTest.log");

    writeFile(path, "old");
    ASSERT_EQ(run(record(6011, 0)), STATUS_SUCCESS);  // no log, and the old one goes
    EXPECT_EQ(bin, BIN_PASS);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(engine.requests.size(), 3u);

    writeFile(path, "old");
    ASSERT_EQ(run(record(6011, SNSR_TEST_FLAG_KEEP_LOG)), STATUS_SUCCESS);
    EXPECT_EQ(log(), "old");

    ASSERT_EQ(run(record(6011, kLog)), STATUS_SUCCESS);  // replaces
    ASSERT_EQ(run(record(6011, kLog)), STATUS_SUCCESS);
    EXPECT_EQ(log(), kPassingLog);
    ASSERT_EQ(run(record(6011, kLog | SNSR_TEST_FLAG_APPEND_LOG)), STATUS_SUCCESS);
    EXPECT_EQ(log(), std::string(kPassingLog) + kPassingLog);

    ASSERT_EQ(run(record(6012, kLog | SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID)), STATUS_SUCCESS);
    EXPECT_EQ(log("ZarSnsrTest_6012.log"), kPassingLog);  // named as asked, runs 6015
}

// A log appended to whose last line has no line feed (a run a power cut or a
// dead writer left open) gets one before the next run, so that the next
// run's header is a line of its own; a log that ends a line, or one this
// process may only write, is appended to as it is.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_AppendClosesALineLeftOpen) {
    using zarn::test::LogCall;
    using zarn::test::LogFaults;
    using zarn::test::writeFile;
    const std::string path = dir.file("ZarSnsrTest.log");
    const uint32_t append = kLog | SNSR_TEST_FLAG_APPEND_LOG;
    struct Case {
        const char* old;
        bool readDenied;
        const char* expectedBefore;
    } cases[] = {
        {"START PART TESTING, Unit, 1", false, "START PART TESTING, Unit, 1\n"},
        {"END PART TESTING, Unit 5, Bin, 1 ,  PASS  ", false, "END PART TESTING, Unit 5, Bin, 1 ,  PASS  \n"},
        {"whole line\n", false, "whole line\n"},
        {"", false, ""},
        // A log this process may only write (its open for reading refused,
        // as the file's mode would for a user other than root) is appended
        // to without the look.
        {"START PART TESTING, Unit, 1", true, "START PART TESTING, Unit, 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old);
        writeFile(path, c.old);
        LogFaults faults;
        if (c.readDenied) faults.failNth(LogCall::Open, 1, EACCES);
        ASSERT_EQ(run(record(6011, append)), STATUS_SUCCESS);
        EXPECT_EQ(faults.fired(), c.readDenied);
        EXPECT_EQ(log(), std::string(c.expectedBefore) + kPassingLog);
    }
}

// The requested identifier in the log's name is written as "%d" writes the
// 32-bit word taken as signed.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LogNameCarriesTheRequestedScript) {
    const std::pair<uint32_t, const char*> cases[] = {
        {6012, "ZarSnsrTest_6012.log"},
        {0, "ZarSnsrTest_0.log"},
        {0xffffffffu, "ZarSnsrTest_-1.log"},
        {0x80000000u, "ZarSnsrTest_-2147483648.log"},
        {2147483647u, "ZarSnsrTest_2147483647.log"},
    };
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(run(record(id, kLog | SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID)), STATUS_SUCCESS);
        EXPECT_EQ(log(name), kPassingLog);
    }
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_UnterminatedDirectoryIsReadWithinItsField) {
    SnsrTestRequest r = record();
    std::string prefix = dir.dirPrefix();
    std::string sub = prefix + std::string(sizeof r.logDirectory - prefix.size() - 1, 'x') + "/";
    ASSERT_EQ(sub.size(), sizeof r.logDirectory);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    memcpy(r.logDirectory, sub.data(), sizeof r.logDirectory);  // no terminator
    r.auxWord1 = 0x41414141;                                     // what follows the field
    ASSERT_EQ(run(r), STATUS_SUCCESS);
    EXPECT_EQ(readFile(sub + "ZarSnsrTest.log"), kPassingLog);
}

// A calibration probe that could not be sent leaves the selection to the bin
// the flex-id probe left: its answer's bin, or the error bin without one.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_UnsentCalibrationProbeKeepsTheFlexIdBin) {
    zarn::test::AllocationFailureGuard guard;
    struct Case {
        EngineReply flexId;
        uint32_t script;
    } cases[] = {
        {{0, BIN_PASS, "537"}, 8011},
        {{0, BIN_PASS, "4816"}, 6015},
        {{0, 3, "537"}, 6011},
        {{0, 3, "4816"}, 6011},
        {{9, BIN_PASS, "537"}, 6011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flex text '" + c.flexId.text + "', result " + std::to_string(c.flexId.result) +
                     ", bin " + std::to_string(c.flexId.bin));
        ScriptedEngine fresh;
        fresh.flexId = c.flexId;
        SnsrTestRequest r = record();
        r.hostContext = fresh.context();
        // Sent straight to the engine each request takes two blocks, the
        // response and the message: the third is the calibration probe's.
        zarn::hooks::failNthAllocation(3);
        ASSERT_EQ(run(r), STATUS_SUCCESS);
        EXPECT_TRUE(zarn::hooks::allocationFailureFired());
        ASSERT_EQ(fresh.requests.size(), 2u);  // no calibration probe reached the engine
        EXPECT_EQ(log().substr(0, 17), "Script Type, " + std::to_string(c.script));
        EXPECT_EQ(bin, BIN_PASS);
    }
}

// Every allocation of a run failed in turn, with the relay in the path.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_EveryAllocationFailureIsReported) {
    zarn::test::AllocationFailureGuard guard;
    SnsrTestRequest r = record();
    r.requestFunc = _ExecEngineRequestFunc;
    pfnReq = ScriptedEngine::host;
    int32_t status = 0;
    uint32_t made = zarn::test::sweepAllocationFailures(
        [&] {
            engine.requests.clear();
            status = run(r);
        },
        [&](uint32_t n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            // Allocations 1-3 belong to the flex-id probe (response, message,
            // relay copy), 4-6 to the calibration probe, 7-9 to the step.
            if (n <= 6) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(bin, BIN_PASS);
                // Without a flex id the module is another one; a calibration
                // probe that was never sent does not count as failed.
                uint32_t script = n == 6 ? 6011 : 6015;
                EXPECT_EQ(log().substr(0, 17), "Script Type, " + std::to_string(script));
            } else {
                EXPECT_EQ(status, STATUS_OUT_OF_MEMORY);
                EXPECT_EQ(bin, BIN_ERROR);
                EXPECT_NE(log().find("START PART TESTING, Unit, 7\nEND PART TESTING, Unit 7, Bin, 2, **FAIL**\n"),
                          std::string::npos);
            }
        });
    EXPECT_EQ(made, 9u);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

// ---- Probes and the choice of script ---------------------------------------

using zarn::engine::ProbeAnswer;

std::string describe(const ProbeAnswer& p) {
    return "sent " + std::to_string(p.sent) + ", status " + std::to_string(p.status) + ", bin " +
           std::to_string(p.bin) + (p.hasFlexId ? ", flex id " + std::to_string(p.flexId) : ", no flex id");
}

TEST_F(RunnerTest, SnsrTestProbes_ReturnTheAnswerTheyGot) {
    zarn::test::AllocationFailureGuard guard;
    const ProbeAnswer unsent = zarn::engine::kUnsentProbe;
    struct Case {
        bool calData;
        EngineReply reply;
        uint32_t failAllocation;
        ProbeAnswer expected;
    } cases[] = {
        {false, {0, 3, " 537\n"}, 0, {true, STATUS_SUCCESS, 3, true, 537}},
        {false, {0, 1, "abc"}, 0, {true, STATUS_SUCCESS, 1, false, 0}},
        {false, {STATUS_REQUEST_FAILED, 1, "537"}, 0, {true, STATUS_REQUEST_FAILED, 0, false, 0}},
        {false, {0, 1, "537"}, 1, unsent},  // no response buffer
        {false, {0, 1, "537"}, 2, unsent},  // no message
        {true, {0, 3, "537"}, 0, {true, STATUS_SUCCESS, 3, false, 0}},  // its text is not read
        {true, {STATUS_REQUEST_FAILED, 1, ""}, 0, {true, STATUS_REQUEST_FAILED, 0, false, 0}},
        {true, {0, 1, ""}, 2, unsent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.calData ? "calibration" : "flex id") + " probe answering '" +
                     c.reply.text + "' with " + std::to_string(c.reply.result));
        ScriptedEngine fresh;
        (c.calData ? fresh.calData : fresh.flexId) = c.reply;
        zarn::engine::WorkingCopy work{6011, 0x10, kLog, 7, 0, ScriptedEngine::direct, fresh.context(), nullptr};
        zarn::hooks::failNthAllocation(c.failAllocation);
        ProbeAnswer got = c.calData ? zarn::engine::SnsrTestCheckCalData(work) : zarn::engine::SnsrTestGetFlexId(work);
        zarn::hooks::failNthAllocation(0);
        EXPECT_EQ(describe(got), describe(c.expected));
        EXPECT_EQ(work.requestKind, SNSR_TEST_REQUEST_KIND);
        for (const auto& r : fresh.requests) EXPECT_EQ(r.kind, SNSR_TEST_REQUEST_KIND);
    }
}

TEST(ScriptSelection, SelectScript_FollowsBothProbeAnswers) {
    const ProbeAnswer unsent = zarn::engine::kUnsentProbe;
    const ProbeAnswer failed{true, STATUS_REQUEST_FAILED, 0, false, 0};
    auto flex = [](uint8_t bin, int32_t id) { return ProbeAnswer{true, STATUS_SUCCESS, bin, true, id}; };
    auto answered = [](uint8_t bin) { return ProbeAnswer{true, STATUS_SUCCESS, bin, false, 0}; };
    struct Case {
        const char* what;
        uint32_t requested;
        ProbeAnswer flexId;
        ProbeAnswer calData;
        uint8_t binAfterProbes;
        uint32_t script;
    } cases[] = {
        {"537, calibrated", 6012, flex(1, 537), answered(1), 1, 8011},
        {"537, not calibrated", 6012, flex(1, 537), answered(3), 3, 6011},
        {"other, calibrated", 6012, flex(1, 4816), answered(1), 1, 6015},
        {"other, not calibrated", 6012, flex(1, 4816), answered(3), 3, 6011},
        {"the calibration bin replaces the flex-id bin", 6012, flex(3, 537), answered(1), 1, 8011},
        {"calibration request failed, 537", 6012, flex(1, 537), failed, 1, 6011},
        {"calibration request failed, other", 6012, flex(1, 4816), failed, 1, 6011},
        {"no flex-id answer", 6012, failed, answered(1), 1, 6015},
        {"flex-id text without a number", 6012, answered(1), answered(1), 1, 6015},
        {"calibration unsent: 537 with a passing flex-id bin", 6012, flex(1, 537), unsent, 1, 8011},
        {"calibration unsent: other with a passing flex-id bin", 6012, flex(1, 4816), unsent, 1, 6015},
        {"calibration unsent: 537 with a failing flex-id bin", 6012, flex(3, 537), unsent, 3, 6011},
        {"calibration unsent, flex-id request failed", 6012, failed, unsent, BIN_ERROR, 6011},
        {"neither probe sent", 6012, unsent, unsent, BIN_ERROR, 6011},
        {"any requested script is replaced", 7001, flex(1, 537), answered(1), 1, 8011},
        {"shut-down stays", 6666, flex(3, 537), unsent, 3, 6666},
        {"shut-down stays without answers", 6666, failed, unsent, BIN_ERROR, 6666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t bin = zarn::engine::foldProbeBin(zarn::engine::foldProbeBin(BIN_ERROR, c.flexId), c.calData);
        EXPECT_EQ(bin, c.binAfterProbes);
        EXPECT_EQ(zarn::engine::selectScript(c.requested, c.flexId, c.calData), c.script);
    }
}

// The caller's bin as each request leaves: the probes' answers pass through
// it before the script's first step sees BIN_PASS.
uint8_t* gWatchedBin = nullptr;
std::vector<int> gBinsSeen;

int32_t watchBin(uint32_t kind, uintptr_t context, const EngineBuffer* request, EngineBuffer* response) {
    gBinsSeen.push_back(*gWatchedBin);
    return ScriptedEngine::direct(kind, context, request, response);
}

TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_BinPassesThroughTheProbeAnswers) {
    struct Case {
        uint32_t requested;
        EngineReply flexId;
        std::vector<int> seen;  // at the flex-id probe, the calibration probe, the step
    } cases[] = {
        {6011, {0, 3, "537"}, {BIN_ERROR, 3, BIN_PASS}},
        {6011, {0, 1, "537"}, {BIN_ERROR, 1, BIN_PASS}},
        {6011, {STATUS_REQUEST_FAILED, 3, "537"}, {BIN_ERROR, BIN_ERROR, BIN_PASS}},
        {6666, {0, 3, "537"}, {BIN_ERROR, BIN_PASS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + ", flex-id bin " + std::to_string(c.flexId.bin));
        ScriptedEngine fresh;
        fresh.flexId = c.flexId;
        fresh.calData = EngineReply{0, 5, ""};
        SnsrTestRequest r = record(c.requested);
        r.hostContext = fresh.context();
        r.requestFunc = watchBin;
        gWatchedBin = &bin;
        gBinsSeen.clear();
        ASSERT_EQ(run(r), STATUS_SUCCESS);
        EXPECT_EQ(gBinsSeen, c.seen);
    }
}

// ---- A log that is not a regular file --------------------------------------

// A log path that names a FIFO, a device or a directory is refused before
// anything is sent, in both ways of opening the log: the open never waits
// for a reader, and nothing is written to what the path names. A log to be
// replaced meets such a path when its removal fails, as it does for a user
// who cannot write the directory. Each run is in a child with a deadline,
// so that an open that blocks fails the test.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LogThatIsNotARegularFileIsRefused) {
    enum class Kind { FifoWithoutReader, FifoWithReader, Device, Directory };
    struct Case {
        const char* what;
        Kind kind;
        bool append;
    } cases[] = {
        {"appended to a FIFO without a reader", Kind::FifoWithoutReader, true},
        {"appended to a FIFO with a reader", Kind::FifoWithReader, true},
        {"appended to a link to a device", Kind::Device, true},
        {"appended to a directory", Kind::Directory, true},
        {"replacing a FIFO without a reader", Kind::FifoWithoutReader, false},
        {"replacing a FIFO with a reader", Kind::FifoWithReader, false},
        {"replacing a link to a device", Kind::Device, false},
        {"replacing a directory", Kind::Directory, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zarn::test::LogFaults faults;
        if (!c.append) faults.failNth(zarn::test::LogCall::Remove, 1, EACCES);
        TempDir at;
        const std::string logPath = at.file("ZarSnsrTest.log");
        int reader = -1;
        switch (c.kind) {
            case Kind::FifoWithoutReader:
                ASSERT_EQ(mkfifo(logPath.c_str(), 0600), 0);
                break;
            case Kind::FifoWithReader:
                ASSERT_EQ(mkfifo(logPath.c_str(), 0600), 0);
                reader = open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
                break;
            case Kind::Device:
                ASSERT_EQ(symlink("/dev/null", logPath.c_str()), 0);
                break;
            case Kind::Directory:
                ASSERT_EQ(mkdir(logPath.c_str(), 0700), 0);
                break;
        }
        zarn::test::ForkedChild child([] {}, [&] {
            return runReport(kLog | (c.append ? SNSR_TEST_FLAG_APPEND_LOG : 0), at.dirPrefix());
        });
        ASSERT_TRUE(child.started());
        zarn::test::Report report;
        EXPECT_TRUE(child.wait(&report, 5000)) << "the run hung or died";
        EXPECT_EQ(report["status"], std::to_string(STATUS_FILE_OPEN_FAILED));
        EXPECT_EQ(report["bin"], std::to_string(BIN_ERROR));
        EXPECT_EQ(report["requests"], "0");
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "the log reached the FIFO";
            close(reader);
        }
    }
}

// ---- Names in the log's directory ------------------------------------------

// A link of the caller's own, or of another user's (65534, when the test may
// give it away), to a file that only root may write.
struct PlantedLink {
    std::string why;  // why the link belongs to the caller after all, or ""
    explicit PlantedLink(const std::string& target, const std::string& at, uid_t owner) {
        if (symlink(target.c_str(), at.c_str()) != 0) why = "cannot make the link";
        else if (owner != geteuid() && lchown(at.c_str(), owner, owner) != 0) why = "the link stays the caller's";
    }
};

// A link at the log's name is never written through, in either mode and
// whoever owns it: an appended log that is a link, or a link planted between
// the removal of a replaced log and its creation, gives 603 before anything
// is sent, and the file the link names is left as it was. A replaced log
// that is a link loses the link, never its target.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LinkAtTheLogsNameIsNeverFollowed) {
    using zarn::test::LogCall;
    enum class Plant { Before, BetweenRemovalAndOpen, BeforeAndRemovalRefused };
    struct Case {
        const char* what;
        bool append;
        Plant plant;
        uid_t owner;
        int32_t status;
    } cases[] = {
        {"appended, the caller's link", true, Plant::Before, geteuid(), STATUS_FILE_OPEN_FAILED},
        {"appended, another user's link", true, Plant::Before, zarn::test::kUnprivilegedUser,
         STATUS_FILE_OPEN_FAILED},
        {"replaced, the link removed", false, Plant::Before, zarn::test::kUnprivilegedUser, STATUS_SUCCESS},
        {"replaced, a link planted after the removal", false, Plant::BetweenRemovalAndOpen,
         zarn::test::kUnprivilegedUser, STATUS_FILE_OPEN_FAILED},
        {"replaced, the removal refused", false, Plant::BeforeAndRemovalRefused, zarn::test::kUnprivilegedUser,
         STATUS_FILE_OPEN_FAILED},
    };
    static std::string plantAt, plantTarget;
    static uid_t plantOwner;
    // The runner's real calls, with a link planted just after the removal.
    static const zarn::FileOps plantingOps = [] {
        zarn::FileOps ops = zarn::realFileOps();
        ops.unlinkat = [](int directory, const char* name, int flags) {
            int rc = zarn::realFileOps().unlinkat(directory, name, flags);
            PlantedLink planted(plantTarget, plantAt, plantOwner);
            return rc;
        };
        return ops;
    }();
    const std::string target = dir.file("root-only");
    const std::string logPath = dir.file("ZarSnsrTest.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zarn::test::writeFile(target, "root's own\n");
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        unlink(logPath.c_str());
        engine.requests.clear();
        std::optional<zarn::test::LogFaults> faults;
        if (c.plant == Plant::BetweenRemovalAndOpen) {
            plantAt = logPath;
            plantTarget = target;
            plantOwner = c.owner;
            zarn::hooks::setFileOps(&plantingOps);
        } else {
            PlantedLink planted(target, logPath, c.owner);
            ASSERT_EQ(planted.why.rfind("cannot", 0), std::string::npos) << planted.why;
            if (c.plant == Plant::BeforeAndRemovalRefused) {
                faults.emplace();
                faults->failNth(LogCall::Remove, 1, EACCES);
            }
        }
        int fdsBefore = zarn::test::countOpenFds();
        EXPECT_EQ(run(record(6011, kLog | (c.append ? SNSR_TEST_FLAG_APPEND_LOG : 0))), c.status);
        zarn::hooks::setFileOps(nullptr);
        EXPECT_EQ(zarn::test::countOpenFds(), fdsBefore) << "descriptor leaked";
        EXPECT_EQ(readFile(target), "root's own\n") << "written through the link";
        struct stat st{};
        ASSERT_EQ(lstat(logPath.c_str(), &st), 0);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(log(), kPassingLog);
        } else {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(bin, BIN_ERROR);
            EXPECT_TRUE(engine.requests.empty());
        }
    }
}

// The log's directory reached through a link: followed when root or the
// caller owns the link, refused (603, nothing sent, nothing written where it
// points) when another user does, wherever on the path it lies. A directory
// that another user owns, reached without a link, is the host's choice and
// holds the log. As root the runs are made by user 65534 in a child, so that
// root, the caller and another user (65533) are three owners.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LinkOnTheWayIsFollowedOnlyForRootOrTheCaller) {
    const bool root = geteuid() == 0;
    const uid_t caller = root ? zarn::test::kUnprivilegedUser : geteuid();
    const uid_t other = zarn::test::kUnprivilegedUser - 1;
    struct Case {
        const char* what;
        std::string logDirectory;  // under the test's directory; its first name is the link
        uid_t linkOwner;
        bool followed;
        std::string reached;  // where the log lands when the link is followed
    } cases[] = {
        {"a link of the caller's as the directory", "mine/", caller, true, "real/"},
        {"a link of root's as the directory", "roots/", 0, true, "real/"},
        {"a link of another user's as the directory", "others/", other, false, "real/"},
        {"another user's link halfway", "others/inner/", other, false, "real/inner/"},
        {"another user's link behind one of the caller's", "chain/", caller, false, "real/"},
        {"a shared directory of another user's, no link", "plain/", 0, true, "plain/"},
    };
    TempDir at;
    const std::string base = at.path();
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((base + "/real/inner").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((base + "/plain").c_str(), 0777), 0);
    if (root) {
        ASSERT_EQ(zarn::test::handTreeToUnprivileged(base), "");
        // Shared as /tmp is: every user may make names in it.
        ASSERT_EQ(chown((base + "/plain").c_str(), other, other), 0);
        ASSERT_EQ(chmod((base + "/plain").c_str(), 01777), 0);
    }
    std::string refusedOwners;
    for (const Case& c : cases) {
        std::string link = base + "/" + c.logDirectory.substr(0, c.logDirectory.find('/'));
        if (c.logDirectory == "chain/") {
            PlantedLink inner("real", base + "/others-for-chain", other);
            PlantedLink outer("others-for-chain", link, c.linkOwner);
        } else if (c.logDirectory != "plain/") {
            PlantedLink planted("real", link, c.linkOwner);
            if (!planted.why.empty()) refusedOwners += std::string(c.what) + ": " + planted.why + "\n";
        }
    }
    if (!root) GTEST_SKIP() << "links of root's and of other users' need root:\n" << refusedOwners;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string logDirectory = base + "/" + c.logDirectory;
        zarn::test::ForkedChild child([] {}, [&] {
            std::string why = zarn::test::becomeUnprivileged();
            return why.empty() ? runReport(kLog, logDirectory) : "why=" + why + "\n";
        });
        ASSERT_TRUE(child.started());
        zarn::test::Report report;
        ASSERT_TRUE(child.wait(&report, 5000)) << "the run hung or died";
        ASSERT_EQ(report["why"], "");
        const std::string written = base + "/" + c.reached + "ZarSnsrTest.log";
        if (c.followed) {
            EXPECT_EQ(report["status"], std::to_string(STATUS_SUCCESS));
            EXPECT_EQ(readFile(written), kPassingLog);
        } else {
            EXPECT_EQ(report["status"], std::to_string(STATUS_FILE_OPEN_FAILED));
            EXPECT_EQ(report["bin"], std::to_string(BIN_ERROR));
            EXPECT_EQ(report["requests"], "0");
            EXPECT_FALSE(zarn::test::fileExists(written));
        }
        unlink(written.c_str());
    }
}

// ---- A log that cannot be written ------------------------------------------

// The messages a run sent, to compare one run's requests with another's.
std::string describeRequests(const ScriptedEngine& e) {
    std::string out;
    for (const auto& r : e.requests) out += zarn::test::hex(r.words.data(), r.words.size() * 4) + ",";
    return out;
}

// The unit's verdict is only in the log, so a log that was asked for and lost
// fails a run that would have succeeded. The run itself goes on as before:
// the engine sees the same requests and the bin is the one it earned. A run
// that failed on its own keeps its status. What reached the file before the
// loss stays there, after the old log when the run appended to it.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LostLogFailsTheRun) {
    using zarn::test::LogCall;
    EngineReply fill;
    fill.fillWithoutZero = true;  // larger than the log's buffer: written on its own
    struct Steps {
        const char* what;
        std::vector<EngineReply> steps;
        int32_t ownStatus;
    } stepCases[] = {
        {"passing unit", {}, STATUS_SUCCESS},
        {"failing unit", {EngineReply{0, 9, "bad pixels\n"}}, STATUS_SUCCESS},
        {"text larger than the log's buffer", {fill}, STATUS_SUCCESS},
        {"failed request", {EngineReply{STATUS_REQUEST_FAILED, 1, ""}}, STATUS_REQUEST_FAILED},
    };
    struct Fault {
        const char* what;
        LogCall call;
        uint32_t nth;
        int error;
        bool andAfter;
        size_t writeLimit;
        size_t kept;  // bytes of the run's lines that reach the file; npos: all
    } faults[] = {
        {"a full device", LogCall::Write, 1, ENOSPC, true, 0, 0},
        {"writes cut short, then refused", LogCall::Write, 3, ENOSPC, true, 16, 32},
        {"a close that reports a lost write", LogCall::Close, 1, EIO, false, 0, std::string::npos},
        {"an fsync that reports a lost write", LogCall::Fsync, 1, EIO, false, 0, std::string::npos},
    };
    const std::string old = "old log\n";
    // The Test Time line must come out the same in every run.
    zarn::hooks::setRunnerClock([] { return 1000u; });
    for (bool append : {false, true}) {
        for (const Steps& c : stepCases) {
            const uint32_t flags = kLog | SNSR_TEST_FLAG_LOG_TEST_TIME | (append ? SNSR_TEST_FLAG_APPEND_LOG : 0);
            zarn::test::writeFile(dir.file("ZarSnsrTest.log"), old);
            ScriptedEngine written;
            written.steps = c.steps;
            SnsrTestRequest r = record(6011, flags);
            r.hostContext = written.context();
            ASSERT_EQ(run(r), c.ownStatus) << c.what;
            const uint8_t writtenBin = bin;
            const std::string lines = log().substr(append ? old.size() : 0);
            ASSERT_NE(lines.find("END PART TESTING"), std::string::npos) << c.what;

            for (const Fault& f : faults) {
                SCOPED_TRACE(std::string(append ? "appended, " : "replaced, ") + c.what + ", " + f.what);
                zarn::test::writeFile(dir.file("ZarSnsrTest.log"), old);
                ScriptedEngine lost;
                lost.steps = c.steps;
                r.hostContext = lost.context();
                zarn::test::LogFaults logFaults;
                logFaults.limitWrites(f.writeLimit);
                logFaults.failNth(f.call, f.nth, f.error, f.andAfter);
                EXPECT_EQ(run(r), c.ownStatus == STATUS_SUCCESS ? STATUS_FILE_OPEN_FAILED : c.ownStatus);
                EXPECT_TRUE(logFaults.fired());
                EXPECT_EQ(bin, writtenBin);
                EXPECT_EQ(describeRequests(lost), describeRequests(written));
                EXPECT_EQ(log(), (append ? old : "") + lines.substr(0, f.kept));
            }
        }
    }
}

// A log that cannot be opened, whose kind cannot be told or that cannot be
// emptied sends nothing to the engine and keeps no descriptor.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LogThatCannotBePreparedSendsNothing) {
    using zarn::test::LogCall;
    struct Case {
        const char* what;
        LogCall call;
        bool append;
        const char* left;  // the log file afterwards; null when there is none
    } cases[] = {
        // A log to be replaced is removed before it is opened.
        {"open, replacing", LogCall::Open, false, nullptr},
        {"open, appending", LogCall::Open, true, "old"},
        {"fstat, replacing", LogCall::Fstat, false, ""},
        {"fstat, appending", LogCall::Fstat, true, "old"},
        {"emptying what the removal left", LogCall::Ftruncate, false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zarn::test::writeFile(dir.file("ZarSnsrTest.log"), "old");
        engine.requests.clear();
        zarn::test::LogFaults faults;
        // The removal of a log to be replaced fails too, so that the old
        // file is there to be emptied.
        if (c.call == LogCall::Ftruncate) faults.failNth(LogCall::Remove, 1, EACCES);
        faults.failNth(c.call, 1, c.call == LogCall::Ftruncate ? EPERM : EIO);
        zarn::test::DescriptorLeakCheck leaks;
        SnsrTestRequest r = record(6011, kLog | (c.append ? SNSR_TEST_FLAG_APPEND_LOG : 0));
        EXPECT_EQ(run(r), STATUS_FILE_OPEN_FAILED);
        EXPECT_TRUE(faults.fired());
        EXPECT_EQ(bin, BIN_ERROR);
        EXPECT_TRUE(engine.requests.empty());
        EXPECT_EQ(zarn::test::fileExists(dir.file("ZarSnsrTest.log")), c.left != nullptr);
        if (c.left != nullptr) {
            EXPECT_EQ(log(), c.left);
        }
    }
}

// The verdict is on the disk before it goes back: the log is synced, and its
// directory too when the run may have given the log its name. A directory
// that cannot be synced does not fail the run.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_LogSyncedBeforeTheVerdictReturns) {
    using zarn::test::LogCall;
    struct Case {
        const char* what;
        const char* before;  // the log before the run; null: none
        bool append;
        uint32_t fsyncs;     // the log's, then its directory's
        bool failDirectorySync;
    } cases[] = {
        {"replaced", "old\n", false, 2, false},
        {"appended to a new log", nullptr, true, 2, false},
        {"appended to an empty log", "", true, 2, false},
        {"appended to a log with lines", "old\n", true, 1, false},
        {"replaced, its directory not synced", "old\n", false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(dir.file("ZarSnsrTest.log").c_str());
        if (c.before != nullptr) zarn::test::writeFile(dir.file("ZarSnsrTest.log"), c.before);
        zarn::test::LogFaults faults;
        if (c.failDirectorySync) faults.failNth(LogCall::Fsync, 2, EINVAL);
        zarn::test::DescriptorLeakCheck leaks;
        ASSERT_EQ(run(record(6011, kLog | (c.append ? SNSR_TEST_FLAG_APPEND_LOG : 0))), STATUS_SUCCESS);
        EXPECT_EQ(faults.calls(LogCall::Fsync), c.fsyncs);
        EXPECT_EQ(faults.fired(), c.failDirectorySync);
        EXPECT_EQ(log(), std::string(c.append && c.before != nullptr ? c.before : "") + kPassingLog);
    }
}

// A log to be replaced whose removal failed is emptied before it is written.
TEST_F(RunnerTest, KdqSnsrTestRunScriptEngine_ReplacedLogThatStayedIsEmptied) {
    zarn::test::writeFile(dir.file("ZarSnsrTest.log"), std::string(5000, 'x'));
    zarn::test::LogFaults faults;
    faults.failNth(zarn::test::LogCall::Remove, 1, EACCES);
    ASSERT_EQ(run(record()), STATUS_SUCCESS);
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(log(), kPassingLog);
}

// The step loop with step lists of the test's own.
class StepLoopTest : public RunnerTest {
protected:
    int32_t runList(std::vector<std::vector<uint32_t>> steps, uint32_t options = 0) {
        std::vector<const uint32_t*> list;
        for (auto& s : steps) list.push_back(s.data());
        list.push_back(nullptr);
        zarn::engine::WorkingCopy work{6011, options, kLog, 7, SNSR_TEST_REQUEST_KIND,
                                       ScriptedEngine::direct, engine.context(), nullptr};
        bin = BIN_PASS;
        return zarn::engine::runSteps(list.data(), work, &bin);
    }
};

TEST_F(StepLoopTest, RunSteps_FirstNonPassBinIsTheUnits) {
    engine.steps = {{0, 1, ""}, {0, 5, ""}, {0, 1, ""}, {0, 6, ""}};
    std::vector<std::vector<uint32_t>> four(4, {0x00010000, 0});
    EXPECT_EQ(runList(four), STATUS_SUCCESS);
    EXPECT_EQ(bin, 5);
    EXPECT_EQ(engine.stepRequests(), 4u);

    engine.requests.clear();
    EXPECT_EQ(runList(four, SNSR_TEST_OPTION_STOP_ON_FAIL), STATUS_SUCCESS);
    EXPECT_EQ(bin, 5);
    EXPECT_EQ(engine.stepRequests(), 2u);
}

TEST_F(StepLoopTest, RunSteps_ControlSteps) {
    struct Case {
        std::vector<std::vector<uint32_t>> steps;
        int32_t status;
        uint8_t bin;
        size_t engineRequests;
    } cases[] = {
        {{{0}, {0x00010000, 0}}, STATUS_SUCCESS, BIN_PASS, 1},
        {{{7, 0}, {0x00010000, 0}}, STATUS_NOT_SUPPORTED, BIN_ERROR, 0},
        {{{0xffff, 0}}, STATUS_NOT_SUPPORTED, BIN_ERROR, 0},
        // Only the first word decides: a control value later is sent as is.
        {{{0x00010000, 7, 1, 0}}, STATUS_SUCCESS, BIN_PASS, 1},
    };
    for (const Case& c : cases) {
        engine.requests.clear();
        EXPECT_EQ(runList(c.steps), c.status);
        EXPECT_EQ(bin, c.bin);
        EXPECT_EQ(engine.stepRequests(), c.engineRequests);
    }
}

TEST_F(StepLoopTest, RunSteps_FailedRequestKeepsAnEarlierBin) {
    engine.steps = {{0, 5, ""}, {STATUS_REQUEST_FAILED, 1, ""}};
    EXPECT_EQ(runList({{0x00010000, 0}, {0x00010000, 0}}), STATUS_REQUEST_FAILED);
    EXPECT_EQ(bin, 5);
}

TEST_F(StepLoopTest, RunSteps_WaitWordsSleepTwoSecondsEach) {
    uint32_t start = palGetTickCount();
    EXPECT_EQ(runList({{1, 1, 0}}), STATUS_SUCCESS);
    EXPECT_GE(palGetTickCount() - start, 4000u);
    EXPECT_EQ(bin, BIN_PASS);
}

}  // namespace
