// The test entry and the request relay, with the scripted engine as host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "SnsrTest.h"
#include "internal_hooks.h"
#include "log_faults.h"
#include "runner_internal.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace {

using zarn::test::ScriptedEngine;
using zarn::test::TempDir;

constexpr uint32_t kLog = SNSR_TEST_FLAG_WRITE_LOG;

class EntryTest : public zarn::test::SeamsTest {
protected:
    // Points the default log directory at a temporary one, so a run that falls back to it can be
    // observed. The prefix is a member, which keeps the pointer valid for the whole test.
    void SetUp() override {
        SeamsTest::SetUp();
        zarn::hooks::setDefaultLogDirectory(defaultPrefix.c_str());
    }

    int32_t run(const char* logDirectory, uint32_t flags = kLog) {
        return zarnFpSensorTest(6011, 0, flags, 7, ScriptedEngine::host, engine.context(), 0, 0,
                                logDirectory);
    }

    TempDir defaultDir;
    // Must be declared after defaultDir, since members are initialised in declaration order.
    std::string defaultPrefix = defaultDir.dirPrefix();
    TempDir dir;
    ScriptedEngine engine;
};

TEST_F(EntryTest, ZarnFpSensorTest_HostGetsContextFirstAndKind19) {
    ASSERT_EQ(run(dir.dirPrefix().c_str()), STATUS_SUCCESS);
    ASSERT_EQ(engine.requests.size(), 3u);  // flex id, calibration, one step
    // The host takes the context before the kind, while the relay takes the kind first. Swapped
    // arguments would show up here.
    for (const auto& r : engine.requests) {
        EXPECT_EQ(r.context, engine.context());
        EXPECT_EQ(r.kind, SNSR_TEST_REQUEST_KIND);
    }
    EXPECT_TRUE(zarn::test::fileExists(dir.file("ZarSnsrTest.log")));
}

TEST_F(EntryTest, ZarnFpSensorTest_PfnReqHoldsTheHostOnlyDuringTheTest) {
    // Static because a lambda that captures nothing is needed to convert to a HostRequestFunc, and
    // such a lambda can still use static variables.
    static HostRequestFunc seen;
    seen = nullptr;
    HostRequestFunc spy = [](uintptr_t c, uint32_t k, uint8_t* m, uint32_t l, uint8_t* r,
                             EngineBuffer* d) -> int32_t {
        // Reads pfnReq while a request is in progress, then forwards to the scripted engine so
        // that the run can succeed.
        seen = pfnReq;
        return ScriptedEngine::host(c, k, m, l, r, d);
    };
    EXPECT_EQ(zarnFpSensorTest(6011, 0, kLog, 7, spy, engine.context(), 0, 0, dir.dirPrefix().c_str()),
              STATUS_SUCCESS);
    EXPECT_EQ(seen, spy);
    EXPECT_EQ(pfnReq, nullptr);

    engine.defaultStep.result = 5;  // the run fails: pfnReq is cleared all the same
    EXPECT_EQ(run(dir.dirPrefix().c_str()), STATUS_REQUEST_FAILED);
    EXPECT_EQ(pfnReq, nullptr);
}

TEST_F(EntryTest, ZarnFpSensorTest_LogDirectoryFitsIn127Characters) {
    // A directory of exactly 127 characters, ending with the separator.
    std::string longDir = dir.path() + "/";
    // Pads to 126 characters, and the closing separator makes 127. A prefix of 20 characters, for
    // example, gets 106 letters.
    longDir += std::string(126 - longDir.size(), 'd');
    longDir += "/";
    ASSERT_EQ(longDir.size(), 127u);
    ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
    ASSERT_EQ(run(longDir.c_str()), STATUS_SUCCESS);
    EXPECT_TRUE(zarn::test::fileExists(longDir + "ZarSnsrTest.log"));

    // One more character does not fit: the default directory is used.
    std::string tooLong = longDir.substr(0, longDir.size() - 1) + "e/";
    // The 128-character directory really exists, so the log's absence from it comes from the
    // length and not from a failed open.
    ASSERT_EQ(mkdir(tooLong.c_str(), 0700), 0);
    ASSERT_EQ(run(tooLong.c_str()), STATUS_SUCCESS);
    EXPECT_FALSE(zarn::test::fileExists(tooLong + "ZarSnsrTest.log"));
    // Finding the log here shows that the whole default replaced the long name, which was not
    // merely cut short.
    EXPECT_TRUE(zarn::test::fileExists(defaultDir.file("ZarSnsrTest.log")));
}

TEST_F(EntryTest, ZarnFpSensorTest_NullDirectoryLogsUnderTheDefault) {
    ASSERT_EQ(run(nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(zarn::test::fileExists(defaultDir.file("ZarSnsrTest.log")));
}

// The verdict reaches the host only through the log: a run whose log
// could not be written does not report success.
TEST_F(EntryTest, ZarnFpSensorTest_LogThatCannotBeWrittenFailsTheTest) {
    zarn::test::LogFaults full;
    // The first write and all later ones fail with ENOSPC, while opening the log still works. The
    // status is nevertheless the one used for a log that cannot be opened.
    full.failNth(zarn::test::LogCall::Write, 1, ENOSPC, true);
    EXPECT_EQ(run(dir.dirPrefix().c_str(), kLog | SNSR_TEST_FLAG_APPEND_LOG), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(engine.requests.size(), 3u) << "the test ran all the same";
    EXPECT_EQ(pfnReq, nullptr);
}

// The relay called directly with a request of the test's own.
class RelayTest : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        // Each byte equals its index, so a changed or shifted byte is easy to recognise;
        // message[19] is 19.
        for (uint32_t i = 0; i < sizeof message; ++i) message[i] = static_cast<uint8_t>(i);
        memset(response, 0, sizeof response);
    }
    void TearDown() override {
        // These tests set pfnReq themselves, without the entry that would clear it, so it is reset
        // here to keep a host from reaching the next test.
        pfnReq = nullptr;
        SeamsTest::TearDown();
    }

    uint8_t message[20];
    uint8_t response[64];
    // The descriptors point into this fixture's own arrays, which lets the tests compare the
    // addresses the host receives.
    EngineBuffer request{sizeof message, message};
    EngineBuffer reply{sizeof response, response};

    // The host must be a plain function without a fixture pointer, so it records into statics.
    // They outlive each test, which is why tests that count calls first set calls to 0.
    static inline int calls;
    static inline uint8_t* seenMessage;
    static inline uint32_t seenLength;
    static inline uint8_t* seenResponse;
    static inline EngineBuffer* seenDescriptor;
    static inline uint8_t seenBytes[20];
    static int32_t host(uintptr_t, uint32_t, uint8_t* m, uint32_t l, uint8_t* r, EngineBuffer* d) {
        ++calls;
        seenMessage = m;
        seenLength = l;
        seenResponse = r;
        seenDescriptor = d;
        // Saved before the overwrite below, and with a fixed length of 20, so a host call needs a
        // message of at least that size.
        memcpy(seenBytes, m, sizeof seenBytes);
        memset(m, 0xEE, l);  // the host scribbles on its copy
        return 0;
    }
};

TEST_F(RelayTest, ExecEngineRequestFunc_HandsTheHostACopy) {
    calls = 0;
    pfnReq = host;
    EXPECT_EQ(_ExecEngineRequestFunc(19, 1, &request, &reply), STATUS_SUCCESS);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenLength, 20u);
    // The message must arrive at a different address with equal bytes. Had the relay passed the
    // caller's buffer, the host's overwrite would have turned message[19] from 19 into 0xEE.
    EXPECT_NE(seenMessage, message);
    EXPECT_EQ(memcmp(seenBytes, message, sizeof message), 0);
    EXPECT_EQ(message[19], 19) << "the host's changes reached the caller's message";
    // Unlike the message, the response is not copied: the host gets the caller's buffer and
    // descriptor, so its answer lands there directly.
    EXPECT_EQ(seenResponse, response);
    EXPECT_EQ(seenDescriptor, &reply);
}

// Any of the nonzero results tried, positive or negative, becomes the same status, so the host's
// own number does not reach the caller.
TEST_F(RelayTest, ExecEngineRequestFunc_MapsHostResults) {
    struct Case {
        HostRequestFunc host;
        int32_t expected;
    } cases[] = {
        {[](uintptr_t, uint32_t, uint8_t*, uint32_t, uint8_t*, EngineBuffer*) -> int32_t { return 5; },
         STATUS_REQUEST_FAILED},
        {[](uintptr_t, uint32_t, uint8_t*, uint32_t, uint8_t*, EngineBuffer*) -> int32_t { return -1; },
         STATUS_REQUEST_FAILED},
        {[](uintptr_t, uint32_t, uint8_t*, uint32_t, uint8_t*, EngineBuffer*) -> int32_t { return 0; },
         STATUS_SUCCESS},
        {nullptr, STATUS_REQUEST_FAILED},  // no host: nothing is called
    };
    for (const Case& c : cases) {
        pfnReq = c.host;
        EXPECT_EQ(_ExecEngineRequestFunc(19, 0, &request, &reply), c.expected);
    }
}

TEST_F(RelayTest, ExecEngineRequestFunc_OutOfMemoryDoesNotCallTheHost) {
    zarn::test::AllocationFailureGuard guard;
    calls = 0;
    pfnReq = host;
    // Taken before the failure is armed, so that the comparison at the end shows the failed call
    // left no block behind.
    int64_t live = zarn::hooks::liveAllocations();
    // The relay's first allocation fails, so it has no copy to hand over and must return before
    // calling the host.
    zarn::hooks::failNthAllocation(1);
    EXPECT_EQ(_ExecEngineRequestFunc(19, 0, &request, &reply), STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(zarn::hooks::liveAllocations(), live);
}

}  // namespace
