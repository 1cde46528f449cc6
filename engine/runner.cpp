// The script runner: prepares the log, probes the module, chooses and runs
// the script, combines the bins and writes the log.
#include <cstring>

#include "SnsrTest.h"
#include "internal_hooks.h"
#include "runner_internal.h"
#include "runner_log.h"
#include "unique_block.h"
#include "wire_format.h"

namespace zarn::engine {
namespace {

constexpr const char* kFixedLogDirectory = "/data/";
constexpr std::string_view kLogName = "ZarSnsrTest";
constexpr std::string_view kLogExtension = ".log";
constexpr uint32_t kLogPathSize = 260;
constexpr uint32_t kLogLineSize = 300;
constexpr uint32_t kTestTimeLineSize = 200;

uint32_t runnerTicks() {
    uint32_t (*clock)() = zarn::hooks::runnerClockOverride();
    return clock != nullptr ? clock() : palGetAccurateTickCount();
}

// Writes text to the log unchanged, bounded by its view: engine text is
// data, never a format. The log is always a file of its own, never a
// standard stream, so the bytes go out as they are.
void SnsrTestLogPrint(std::string_view text, WorkingCopy& work) {
    if (work.log != nullptr) work.log->write(text);
}

// An answer to one engine request.
struct Answer {
    bool sent;       // false when the buffers could not be allocated
    int32_t status;  // requestFunc's result when sent, else STATUS_OUT_OF_MEMORY
    uint8_t bin;
};

// Sends the code words (up to and including their zero) in one request and,
// when the request succeeded, hands the text to onText while the response
// buffer is alive.
template <typename OnText>
Answer sendEngineRequest(const WorkingCopy& work, const uint32_t* codes, uint32_t optionsWord,
                         uint32_t flagsWord, uint32_t capacity, OnText&& onText) {
    Answer answer{false, STATUS_OUT_OF_MEMORY, 0};
    UniqueBlock<uint8_t> response(capacity);
    if (response.get() == nullptr) return answer;
    palMemset(response.get(), 0, capacity);

    uint32_t count = 0;
    while (codes[count] != 0) ++count;
    uint32_t words = count + 1;
    uint32_t length = wire::messageLength(words);
    UniqueBlock<uint8_t> message(length);
    if (message.get() == nullptr) return answer;
    wire::storeLe32(message.get() + wire::kOptionsOffset, optionsWord);
    wire::storeLe32(message.get() + wire::kFlagsOffset, flagsWord);
    wire::storeLe32(message.get() + wire::kCountOffset, words);
    for (uint32_t i = 0; i < words; ++i) wire::storeLe32(message.get() + wire::codeOffset(i), codes[i]);

    wire::storeLe32(response.get() + wire::kCapacityOffset, wire::capacityWord(capacity));
    EngineBuffer request{length, message.get()};
    EngineBuffer reply{capacity, response.get()};
    answer.sent = true;
    answer.status = work.requestFunc(work.requestKind, work.hostContext, &request, &reply);
    if (answer.status == STATUS_SUCCESS) {
        // The engine's text ends at its first zero byte or at the buffer's end.
        const char* text = reinterpret_cast<const char*>(response.get() + wire::kTextOffset);
        answer.bin = response.get()[wire::kBinOffset];
        onText(std::string_view(text, strnlen(text, capacity - wire::kTextOffset)));
    }
    // The message goes first, then the response, as they were taken.
    message.reset();
    return answer;
}

constexpr uint32_t kFlexIdProbe[] = {SNSR_TEST_CODE_GET_FLEX_ID, 0};
constexpr uint32_t kCalDataProbe[] = {SNSR_TEST_CODE_GET_CAL_DATA, 0};

// A probe goes out with zero header words and the request kind 19, whatever
// the record carried, and its text is read while its response is alive.
ProbeAnswer sendProbe(WorkingCopy& work, const uint32_t* codes, bool readFlexId) {
    work.requestKind = SNSR_TEST_REQUEST_KIND;
    ProbeAnswer probe = kUnsentProbe;
    Answer answer = sendEngineRequest(work, codes, 0, 0, SNSR_TEST_PROBE_RESPONSE_SIZE,
                                      [&](std::string_view text) {
                                          if (readFlexId) probe.hasFlexId = parseFlexId(text, &probe.flexId);
                                      });
    probe.sent = answer.sent;
    probe.status = answer.status;
    probe.bin = answer.bin;
    return probe;
}

// A control step: 0 ends it, 1 waits, anything else is refused.
int32_t runControlStep(const uint32_t* step) {
    for (const uint32_t* word = step;; ++word) {
        if (*word == SNSR_TEST_CTRL_END) return STATUS_SUCCESS;
        if (*word != SNSR_TEST_CTRL_WAIT) return STATUS_NOT_SUPPORTED;
        palSleep(SNSR_TEST_WAIT_MS);
    }
}

// Prepares the log file as the flags say. Returns false when the log was
// asked for and cannot be opened, or is not a regular file.
bool prepareLog(const char* path, uint32_t flags, RunnerLog& log) {
    if ((flags & SNSR_TEST_FLAG_WRITE_LOG) != 0) {
        const bool append = (flags & SNSR_TEST_FLAG_APPEND_LOG) != 0;
        if (!log.locate(path)) return false;
        if (!append) log.remove();
        return log.open(append);
    }
    if ((flags & SNSR_TEST_FLAG_KEEP_LOG) == 0 && log.locate(path)) log.remove();
    return true;
}

// Adds bytes to a path, cut where its buffer ends, as "%s" in a bounded
// format would cut them.
struct PathBuilder {
    char* at;
    char* end;  // the last byte, kept for the terminator
    void add(std::string_view text) {
        const size_t n = text.size() < static_cast<size_t>(end - at) ? text.size() : static_cast<size_t>(end - at);
        memcpy(at, text.data(), n);
        at += n;
    }
};

// The log's path: the directory, "ZarSnsrTest", "_" and the requested
// script as "%d" would write it when the flags ask for it, and ".log". Put
// together by hand: a format would cost more than the rest of a test
// without a log.
void formatLogPath(char (&path)[kLogPathSize], std::string_view directory, const WorkingCopy& work) {
    PathBuilder out{path, path + kLogPathSize - 1};
    out.add(directory);
    out.add(kLogName);
    if ((work.flags & SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID) != 0) {
        const int32_t id = static_cast<int32_t>(work.scriptId);
        uint32_t magnitude = id < 0 ? 0u - static_cast<uint32_t>(id) : static_cast<uint32_t>(id);
        char digits[12];
        char* first = digits + sizeof digits;
        do {
            *--first = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (id < 0) *--first = '-';
        *--first = '_';
        out.add(std::string_view(first, static_cast<size_t>(digits + sizeof digits - first)));
    }
    out.add(kLogExtension);
    *out.at = '\0';
}

void writeHeader(const TestScriptEntry& script, WorkingCopy& work) {
    // Without a log no line is formatted: nothing would read it.
    if (work.log == nullptr) return;
    char line[kLogLineSize];
    palSprintf(line, sizeof line, "Script Type, %d , %s\n", static_cast<int>(script.id), script.name);
    SnsrTestLogPrint(line, work);
    palSprintf(line, sizeof line, "START PART TESTING, Unit, %lu\n",
               static_cast<unsigned long>(work.unitNumber));
    SnsrTestLogPrint(line, work);
}

void writeTrailer(uint8_t bin, WorkingCopy& work) {
    if (work.log == nullptr) return;
    char line[kLogLineSize];
    const unsigned long unit = static_cast<unsigned long>(work.unitNumber);
    if (bin == BIN_PASS) {
        palSprintf(line, sizeof line, "END PART TESTING, Unit %lu, Bin, %d ,  PASS  \n", unit, static_cast<int>(bin));
    } else {
        palSprintf(line, sizeof line, "END PART TESTING, Unit %lu, Bin, %d, **FAIL**\n", unit, static_cast<int>(bin));
    }
    SnsrTestLogPrint(line, work);
}

void writeTestTime(uint32_t elapsedMs, WorkingCopy& work) {
    if (work.log == nullptr) return;
    char line[kTestTimeLineSize];
    palSprintf(line, sizeof line, "Test Time, Unit, %lu, Time, %d.%03d, seconds\n",
               static_cast<unsigned long>(work.unitNumber), static_cast<int>(elapsedMs / 1000u),
               static_cast<int>(elapsedMs % 1000u));
    SnsrTestLogPrint(line, work);
}

}  // namespace

ProbeAnswer SnsrTestGetFlexId(WorkingCopy& work) { return sendProbe(work, kFlexIdProbe, true); }

ProbeAnswer SnsrTestCheckCalData(WorkingCopy& work) { return sendProbe(work, kCalDataProbe, false); }

uint8_t foldProbeBin(uint8_t bin, const ProbeAnswer& probe) {
    return probe.status == STATUS_SUCCESS ? probe.bin : bin;
}

uint32_t selectScript(uint32_t requested, const ProbeAnswer& flexId, const ProbeAnswer& calData) {
    if (requested == SNSR_TEST_SCRIPT_SHUT_DOWN) return requested;
    // A calibration probe that could not be sent has not failed; the bin the
    // flex-id probe left (BIN_ERROR without an answer) decides in its place.
    const bool requestFailed = calData.sent && calData.status != STATUS_SUCCESS;
    const uint8_t bin = foldProbeBin(foldProbeBin(BIN_ERROR, flexId), calData);
    const bool calibrated = !requestFailed && bin == BIN_PASS;
    if (!calibrated) return SNSR_TEST_SCRIPT_4816_NO_STIM;
    // Without a flex id the module is taken for one other than 537.
    return flexId.hasFlexId && flexId.flexId == SNSR_TEST_FLEX_ID_537 ? SNSR_TEST_SCRIPT_537_NO_STIM
                                                                      : SNSR_TEST_SCRIPT_FDETSCR_NO_STIM;
}

bool parseFlexId(std::string_view text, int32_t* flexId) {
    size_t i = 0;
    auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    // Digits beyond the 32-bit range saturate: such a module is not 537 either.
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    *flexId = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
    return true;
}

int32_t runSteps(const uint32_t* const* steps, WorkingCopy& work, uint8_t* bin) {
    for (; *steps != nullptr; ++steps) {
        const uint32_t* step = *steps;
        int32_t status;
        uint8_t stepBin;
        if (step[0] < SNSR_TEST_CONTROL_LIMIT) {
            status = runControlStep(step);
            stepBin = status == STATUS_SUCCESS ? BIN_PASS : BIN_ERROR;
        } else {
            Answer answer = sendEngineRequest(work, step, work.options, work.flags,
                                              SNSR_TEST_STEP_RESPONSE_SIZE,
                                              [&](std::string_view text) { SnsrTestLogPrint(text, work); });
            status = answer.status;
            stepBin = answer.bin;
        }
        if (status != STATUS_SUCCESS) {
            if (*bin == BIN_PASS) *bin = BIN_ERROR;
            return status;
        }
        // The first bin other than pass is the unit's.
        if (*bin == BIN_PASS) *bin = stepBin;
        if ((work.options & SNSR_TEST_OPTION_STOP_ON_FAIL) != 0 && *bin != BIN_PASS) break;
    }
    return STATUS_SUCCESS;
}

}  // namespace zarn::engine

extern "C" int32_t kdqSnsrTestRunScriptEngine(const SnsrTestRequest* request, uint8_t* bin) {
    using namespace zarn::engine;
    if (bin == nullptr) return STATUS_INVALID_PARAMETER;
    *bin = BIN_ERROR;
    if (request == nullptr || request->requestFunc == nullptr) return STATUS_INVALID_PARAMETER;

    WorkingCopy work{request->scriptId, request->options,     request->flags,
                     request->unitNumber, request->requestKind, request->requestFunc,
                     request->hostContext, nullptr};

    // The directory is read within its field, terminated or not.
    size_t directoryLength = strnlen(request->logDirectory, sizeof request->logDirectory);
    const char* directory = request->logDirectory;
    if (directoryLength == 0) {
        const char* redirected = zarn::hooks::defaultLogDirectoryOverride();
        directory = redirected != nullptr ? redirected : kFixedLogDirectory;
        directoryLength = strlen(directory);
    }
    char path[kLogPathSize];
    formatLogPath(path, std::string_view(directory, directoryLength), work);

    RunnerLog log(zarn::fileOps());
    if (!prepareLog(path, work.flags, log)) return STATUS_FILE_OPEN_FAILED;
    if ((work.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0) work.log = &log;

    // The clock is read only when the Test Time line can be written.
    const bool timed = (work.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0 && (work.flags & SNSR_TEST_FLAG_LOG_TEST_TIME) != 0;
    const uint32_t start = timed ? runnerTicks() : 0;
    // The bin the caller sees passes through each probe's answer, as the
    // selection reads it.
    const ProbeAnswer flexId = SnsrTestGetFlexId(work);
    *bin = foldProbeBin(*bin, flexId);
    ProbeAnswer calData = kUnsentProbe;
    if (work.scriptId != SNSR_TEST_SCRIPT_SHUT_DOWN) {
        calData = SnsrTestCheckCalData(work);
        *bin = foldProbeBin(*bin, calData);
    }
    work.scriptId = selectScript(work.scriptId, flexId, calData);
    *bin = BIN_PASS;

    const TestScriptEntry* script = nullptr;
    int32_t status = kdqSnsrTestGetScriptListFromId(work.scriptId, &script);
    if (status != STATUS_SUCCESS) {
        *bin = BIN_SCRIPT_NOT_FOUND;
    } else {
        writeHeader(*script, work);
        status = runSteps(script->steps, work, bin);
        writeTrailer(*bin, work);
        if (status == STATUS_SUCCESS && timed) {
            writeTestTime(runnerTicks() - start, work);
        }
    }
    work.log = nullptr;
    // The unit's verdict exists only in the log's END line: a run that was to
    // be logged and lost part of its log has not succeeded, whatever the
    // bin. A run that failed on its own keeps its status, the first failure.
    if (!log.close() && status == STATUS_SUCCESS) status = STATUS_FILE_OPEN_FAILED;
    return status;
}
