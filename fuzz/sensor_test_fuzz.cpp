// Whole sensor tests against a host whose every answer comes from the input:
// its result, the bin and the response bytes of each request (any length up
// to the buffer's capacity, with or without a terminator, format directives,
// control bytes), the script, options, flags, unit, context and log
// directory of the test, and which allocation of the run fails, if any. The
// test goes through zarnFpSensorTest, or straight to
// kdqSnsrTestRunScriptEngine with a record the input fills.
//
// The host checks every request against the messages it must see, in order;
// after the call the status, the bin, the log file (byte for byte), the
// other possible log paths, the live allocations and the open descriptors
// are checked against what the answers given imply.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SnsrTest.h"
#include "fuzz_input.h"
#include "internal_hooks.h"
#include "pal.h"

namespace {

void removeAll();

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "sensor_test_fuzz: %s\n", what);
    removeAll();
    abort();
}

void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

using zarn::fuzz::Input;

// The four scripts a run can reach, as the catalogue holds them.
struct Script {
    uint32_t id;
    const char* name;
    std::vector<uint32_t> codes;  // without the terminating zero
};

const Script kScripts[] = {
    {6011, "Pex7D4_4816_noStim",
     {0x00010000, 0x00400000, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
      0x04040000, 0x08000000, 0x00200000, 0x02c00000, 0x02800000, 0x20000000, 0x10000000,
      0x00c00000, 0x01000000, 0x01800000, 0x01c00000}},
    {6015, "Pex7D4_4816_fdetscr_noStim",
     {0x00010000, 0x00400000, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
      0x04040000, 0x08000000, 0x00200000, 0x02c10000, 0x02800000, 0x20000000, 0x10000000,
      0x30000000, 0x01000000, 0x01800000, 0x01c00000}},
    {8011, "Pex7D4_537_noStim",
     {0x00010000, 0x00400001, 0x00300000, 0x04000000, 0x04010000, 0x04020000, 0x04030000,
      0x04040000, 0x08000000, 0x00200000, 0x02c10000, 0x02800000, 0x20000000, 0x10000000,
      0x30000000, 0x01000000, 0x01800000, 0x01c00000}},
    {6666, "Test_Shut_Down", {0xffffffff}},
};

const Script& scriptById(uint32_t id) {
    for (const Script& s : kScripts) {
        if (s.id == id) return s;
    }
    fail("no such script");
}

// Where the runs log. Every directory lies inside one fresh directory of the
// process, memory-backed where the machine has it.
std::string gBase;       // "<base>/"
std::string gDir127;     // a directory of exactly 127 characters, slash included
std::string gDir128;     // one of 128: too long for the entry, whole for a record
std::string gNoSlash;    // "<base>/d": the log name is appended to it unchanged
std::string gMissing;    // "<base>/missing/", never created

// Empties a directory of its files: a failing run leaves its log behind.
void removeFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
        if (entry->d_type != DT_DIR) unlink((dir + entry->d_name).c_str());
    }
    closedir(d);
}

void removeAll() {
    if (gBase.empty()) return;
    for (const std::string& dir : {gDir127, gDir128, gNoSlash + "/"}) {
        removeFiles(dir);
        rmdir(dir.c_str());
    }
    removeFiles(gBase);
    rmdir(gBase.c_str());
    gBase.clear();
}

// One request the host is prepared for.
struct Expected {
    bool probe;
    uint32_t optionsWord;
    uint32_t flagsWord;
    const std::vector<uint32_t>* codes;
    uint32_t capacity;
};

const std::vector<uint32_t> kFlexIdCodes{SNSR_TEST_CODE_GET_FLEX_ID};
const std::vector<uint32_t> kCalDataCodes{SNSR_TEST_CODE_GET_CAL_DATA};

// One request of the run, as the runner saw it.
struct Answer {
    bool sent;       // false when the runner could not allocate its buffers
    int32_t result;  // what the request function gave the runner
    uint8_t bin;
    std::string text;  // as the library must read it: to the first zero or the end
};

struct Host {
    Input* input;
    bool direct;  // requests come straight from the runner, not through the relay
    uintptr_t context;
    std::vector<Answer> answers;
    // Filled as the requests arrive, since each one decides the next.
    uint32_t requestedId;
    uint32_t options;
    uint32_t flags;
    // The request whose allocation fails (none when beyond the run), and
    // whether it is the relay's copy that fails rather than the runner's
    // buffers.
    size_t failingRequest;
    bool relayCopyFails;
};

// A request that failed for want of memory never reaches the host: it takes
// its place in the sequence when the next request, or the end, comes.
void passFailedRequest(Host& host) {
    if (host.answers.size() != host.failingRequest) return;
    host.answers.push_back({host.relayCopyFails, STATUS_OUT_OF_MEMORY, 0, {}});
}

Host* gHost;

uint32_t loadLe32(const uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Whether the flex-id text makes the module 537, read as "%d" reads it.
bool flexIs537(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    else if (i < text.size() && text[i] == '-') return false;
    while (i < text.size() && text[i] == '0') ++i;
    size_t digits = i;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return text.compare(i, digits - i, "537") == 0 && digits - i == 3;
}

uint32_t chosenScript(const Host& host) {
    if (host.requestedId == SNSR_TEST_SCRIPT_SHUT_DOWN) return SNSR_TEST_SCRIPT_SHUT_DOWN;
    // The probes' bins pass through the caller's bin; a probe without an
    // answer leaves it, and a failed flex-id probe a module other than 537.
    const Answer& flex = host.answers.at(0);
    bool flexAnswered = flex.sent && flex.result == 0;
    uint8_t bin = flexAnswered ? flex.bin : BIN_ERROR;
    const Answer& cal = host.answers.at(1);
    if (cal.sent && cal.result != 0) return SNSR_TEST_SCRIPT_4816_NO_STIM;
    if (cal.sent) bin = cal.bin;
    if (bin != BIN_PASS) return SNSR_TEST_SCRIPT_4816_NO_STIM;
    bool is537 = flexAnswered && flexIs537(flex.text);
    return is537 ? SNSR_TEST_SCRIPT_537_NO_STIM : SNSR_TEST_SCRIPT_FDETSCR_NO_STIM;
}

// The request that must come next, given the answers so far; false when none may.
bool nextExpected(const Host& host, Expected* e) {
    size_t n = host.answers.size();
    bool shutDown = host.requestedId == SNSR_TEST_SCRIPT_SHUT_DOWN;
    if (n == 0) {
        *e = {true, 0, 0, &kFlexIdCodes, SNSR_TEST_PROBE_RESPONSE_SIZE};
        return true;
    }
    if (n == 1 && !shutDown) {
        *e = {true, 0, 0, &kCalDataCodes, SNSR_TEST_PROBE_RESPONSE_SIZE};
        return true;
    }
    if (n == (shutDown ? 1u : 2u)) {
        *e = {false, host.options, host.flags, &scriptById(chosenScript(host)).codes,
              SNSR_TEST_STEP_RESPONSE_SIZE};
        return true;
    }
    return false;
}

int32_t pickResult(Input& in, bool direct) {
    uint8_t choice = in.u8();
    switch (choice % 8) {
        case 4: return STATUS_REQUEST_FAILED;
        case 5: return STATUS_OUT_OF_MEMORY;
        case 6:
            // Straight to the runner a result is the run's status, so only
            // codes a request function may give; through the relay any value.
            if (direct) return STATUS_NOT_SUPPORTED;
            return static_cast<int32_t>(in.u32() | 1u);
        case 7: return direct ? STATUS_REQUEST_FAILED : -1;
        default: return STATUS_SUCCESS;
    }
}

int32_t answer(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
               uint8_t* response, EngineBuffer* descriptor) {
    Host& host = *gHost;
    passFailedRequest(host);
    check(context == host.context, "the host context came back changed");
    check(kind == SNSR_TEST_REQUEST_KIND, "a request kind other than 19");
    check(host.direct || pfnReq != nullptr, "pfnReq is null while the host runs");
    Expected e;
    check(nextExpected(host, &e), "a request the run must not send");

    uint32_t words = static_cast<uint32_t>(e.codes->size()) + 1;
    check(length == 12 + 4 * words, "message length is not 16 + 4N");
    check(loadLe32(message) == e.optionsWord, "options word");
    check(loadLe32(message + 4) == e.flagsWord, "flags word");
    check(loadLe32(message + 8) == words, "word count");
    for (uint32_t i = 0; i + 1 < words; ++i) {
        check(loadLe32(message + 12 + 4 * i) == (*e.codes)[i], "code word");
    }
    check(loadLe32(message + 12 + 4 * (words - 1)) == 0, "terminating zero word");

    check(descriptor != nullptr && descriptor->data == response, "descriptor data is not the buffer");
    uint32_t capacity = descriptor->size;
    check(capacity == e.capacity, "response capacity");
    check(loadLe32(response) == capacity - 5, "capacity word");
    for (uint32_t i = 4; i < capacity; ++i) check(response[i] == 0, "response not zero on entry");

    Input& in = *host.input;
    Answer a{};
    a.result = pickResult(in, host.direct);
    a.bin = in.u8();
    uint8_t mode = in.u8();
    size_t wanted = in.u16();
    std::string text = in.bytes(wanted);
    uint32_t room = capacity - 5;

    // The host may scribble on its copy of the message, and on bytes 0-3.
    if (mode & 0x10) memset(message, 0xa5, length);
    if (mode & 0x20) memset(response, 0x5a, 4);
    response[4] = a.bin;
    switch (mode & 3) {
        case 0:  // the text as given, the buffer's zeros after it
            memcpy(response + 5, text.data(), std::min<size_t>(text.size(), room));
            break;
        case 1:  // the text repeated to the buffer's last byte, no terminator
        case 2:
            if (!text.empty()) {
                for (uint32_t i = 0; i < room; ++i) response[5 + i] = text[i % text.size()];
            } else {
                memset(response + 5, 'x', room);
            }
            break;
        case 3: {  // the text ending at the buffer's last byte
            size_t n = std::min<size_t>(text.size(), room);
            memset(response + 5, ' ', room - n);
            memcpy(response + 5 + room - n, text.data(), n);
            break;
        }
    }
    a.text.assign(reinterpret_cast<const char*>(response + 5),
                  strnlen(reinterpret_cast<const char*>(response + 5), room));
    int32_t result = a.result;
    // Through the relay the runner sees success or 119 alone.
    if (!host.direct && a.result != 0) a.result = STATUS_REQUEST_FAILED;
    a.sent = true;
    host.answers.push_back(a);
    return result;
}

int32_t hostRequest(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                    uint8_t* response, EngineBuffer* descriptor) {
    return answer(context, kind, message, length, response, descriptor);
}

int32_t directRequest(uint32_t kind, uintptr_t context, const EngineBuffer* request,
                      EngineBuffer* response) {
    check(request != nullptr && request->data != nullptr, "no request buffer");
    return answer(context, kind, request->data, request->size, response->data, response);
}

uint32_t gClockStart;
uint32_t gClockElapsed;
unsigned gClockCalls;

uint32_t fuzzClock() { return gClockStart + (gClockCalls++ % 2 == 0 ? 0 : gClockElapsed); }

bool readFile(const std::string& path, std::string* content) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    content->clear();
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) content->append(chunk, n);
    fclose(f);
    return true;
}

void writeFile(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the old log");
    check(fwrite(content.data(), 1, content.size(), f) == content.size(), "short write");
    check(fclose(f) == 0, "close of the old log");
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int openDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

std::string logName(const std::string& directory, bool withId, uint32_t requestedId) {
    std::string name = directory + "ZarSnsrTest";
    if (withId) name += "_" + std::to_string(static_cast<int32_t>(requestedId));
    return name + ".log";
}

std::string format(const char* fmt, unsigned long a, long b) {
    char line[300];
    snprintf(line, sizeof line, fmt, a, b);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/zarn-sensor-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    gBase = templ + "/";
    gNoSlash = gBase + "d";
    gMissing = gBase + "missing/";
    check(mkdir(gNoSlash.c_str(), 0700) == 0, "mkdir d");
    // Padded to the exact lengths around the log directory field's size.
    if (gBase.size() + 2 <= 127) {
        gDir127 = gBase + std::string(127 - gBase.size() - 1, 'a') + "/";
        gDir128 = gBase + std::string(128 - gBase.size() - 1, 'b') + "/";
        check(mkdir(gDir127.c_str(), 0700) == 0, "mkdir 127");
        check(mkdir(gDir128.c_str(), 0700) == 0, "mkdir 128");
    } else {
        gDir127 = gDir128 = gBase;
    }
    atexit(removeAll);
    zarn::hooks::setDefaultLogDirectory(gBase.c_str());
    zarn::hooks::setRunnerClock(fuzzClock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    uint8_t mode = in.u8();
    bool direct = mode & 1;
    unsigned directoryChoice = (mode >> 1) & 7;
    bool oldLog = mode & 0x10;
    bool nullBin = direct && (mode & 0xe0) == 0xe0;

    uint8_t idChoice = in.u8();
    uint32_t rawId = in.u32();
    uint32_t requestedId = idChoice % 4 == 0   ? SNSR_TEST_SCRIPT_SHUT_DOWN
                           : idChoice % 4 == 1 ? rawId
                           : idChoice % 4 == 2 ? 6012u
                                               : SNSR_TEST_SCRIPT_537_NO_STIM;
    uint32_t options = in.u32();
    uint32_t flags = in.u32();
    // The log bits from a byte of their own, so that every mix comes often.
    uint8_t logBits = in.u8();
    const uint32_t logMask = SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID | SNSR_TEST_FLAG_WRITE_LOG |
                             SNSR_TEST_FLAG_APPEND_LOG | SNSR_TEST_FLAG_KEEP_LOG |
                             SNSR_TEST_FLAG_LOG_TEST_TIME;
    flags &= ~logMask;
    if (logBits & 1) flags |= SNSR_TEST_FLAG_WRITE_LOG;
    if (logBits & 2) flags |= SNSR_TEST_FLAG_APPEND_LOG;
    if (logBits & 4) flags |= SNSR_TEST_FLAG_KEEP_LOG;
    if (logBits & 8) flags |= SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID;
    if (logBits & 16) flags |= SNSR_TEST_FLAG_LOG_TEST_TIME;
    uint32_t unit = in.u32();
    uintptr_t context = static_cast<uintptr_t>(in.u64());
    uint32_t aux1 = in.u32();
    uint32_t aux2 = in.u32();
    uint32_t recordKind = in.u32();
    gClockStart = in.u32();
    gClockElapsed = in.u32();
    gClockCalls = 0;
    // The nth allocation of the run fails, when the input asks for one. A
    // request takes the runner's response buffer and message, then the
    // relay's copy of the message; nothing else in a run allocates.
    uint8_t failAt = in.u8();
    uint32_t nthAllocation = failAt % 16 < 10 ? failAt % 16 : 0;

    // The directory handed over, and the one the log must land in.
    const char* argument = nullptr;
    std::string effective;
    bool unterminated = false;
    if (!direct) {
        switch (directoryChoice) {
            case 0: argument = nullptr; effective = gBase; break;
            case 1: argument = gBase.c_str(); effective = gBase; break;
            case 2: argument = gDir127.c_str(); effective = gDir127.size() == 127 ? gDir127 : gBase; break;
            case 3: argument = gDir128.c_str(); effective = gDir128.size() <= 127 ? gDir128 : gBase; break;
            case 4: argument = gNoSlash.c_str(); effective = gNoSlash; break;
            case 5: argument = gMissing.c_str(); effective = gMissing; break;
            default: argument = ""; effective = gBase; break;
        }
    } else {
        switch (directoryChoice % 4) {
            case 0: effective = gBase; break;  // the empty field
            case 1: argument = gBase.c_str(); effective = gBase; break;
            case 2:
                argument = gDir128.c_str();
                effective = gDir128;
                unterminated = gDir128.size() == 128;
                break;
            default: argument = gMissing.c_str(); effective = gMissing; break;
        }
    }
    bool withId = flags & SNSR_TEST_FLAG_LOG_WITH_SCRIPT_ID;
    std::string path = logName(effective, withId, requestedId);
    std::vector<std::string> elsewhere;
    for (const std::string* dir : {&gBase, &gDir127, &gDir128, &gNoSlash}) {
        for (bool id : {false, true}) {
            std::string other = logName(*dir, id, requestedId);
            if (other != path) elsewhere.push_back(other);
        }
    }
    std::string old = "log of an earlier run\n";
    oldLog = oldLog && effective != gMissing;
    if (oldLog) writeFile(path, old);

    size_t requests = requestedId == SNSR_TEST_SCRIPT_SHUT_DOWN ? 2 : 3;
    uint32_t perRequest = direct ? 2 : 3;
    size_t failingRequest = nthAllocation == 0 ? SIZE_MAX : (nthAllocation - 1) / perRequest;
    if (failingRequest >= requests) failingRequest = SIZE_MAX;  // a failure the run never reaches
    bool relayCopyFails = nthAllocation != 0 && (nthAllocation - 1) % perRequest == 2;
    Host host{&in, direct, context, {}, requestedId, options, flags, failingRequest,
              relayCopyFails};
    gHost = &host;
    int fdsBefore = openDescriptors();
    int64_t allocationsBefore = zarn::hooks::liveAllocations();
    zarn::hooks::failNthAllocation(nthAllocation);

    int32_t status;
    uint8_t bin = 0xee;
    if (!direct) {
        status = zarnFpSensorTest(requestedId, options, flags, unit, hostRequest, context, aux1,
                                  aux2, argument);
        check(pfnReq == nullptr, "pfnReq is not null after the test");
    } else {
        SnsrTestRequest record;
        memset(&record, 0, sizeof record);
        record.scriptId = requestedId;
        record.options = options;
        record.flags = flags;
        record.unitNumber = unit;
        record.requestKind = recordKind;
        record.requestFunc = directRequest;
        record.hostContext = context;
        record.auxWord1 = aux1;
        record.auxWord2 = aux2;
        if (argument != nullptr) {
            size_t n = strlen(argument);
            check(n <= sizeof record.logDirectory, "directory longer than the field");
            memcpy(record.logDirectory, argument, n);
        }
        check(!unterminated || record.logDirectory[127] != '\0', "the field is terminated");
        SnsrTestRequest copy = record;
        status = kdqSnsrTestRunScriptEngine(&record, nullBin ? nullptr : &bin);
        check(memcmp(&copy, &record, sizeof record) == 0, "the runner wrote its record");
        check(pfnReq == nullptr, "the runner set pfnReq");
    }
    gHost = nullptr;
    bool failureFired = zarn::hooks::allocationFailureFired();
    zarn::hooks::failNthAllocation(0);

    check(zarn::hooks::liveAllocations() == allocationsBefore, "a block is still allocated");
    check(openDescriptors() == fdsBefore, "a descriptor was left open");

    // What the answers given imply.
    bool writeLog = flags & SNSR_TEST_FLAG_WRITE_LOG;
    int32_t wantStatus;
    uint8_t wantBin = BIN_ERROR;
    std::string lines;
    if (nullBin) {
        wantStatus = STATUS_INVALID_PARAMETER;
        check(host.answers.empty() && !failureFired, "a request without a bin to store");
    } else if (writeLog && effective == gMissing) {
        wantStatus = STATUS_FILE_OPEN_FAILED;
        check(host.answers.empty() && !failureFired, "a request after the log failed to open");
    } else {
        passFailedRequest(host);
        check(host.answers.size() == requests, "the run sent too few requests");
        check(failureFired == (failingRequest != SIZE_MAX), "the allocation failure fired or not");
        const Script& script = scriptById(chosenScript(host));
        const Answer& step = host.answers.back();
        wantStatus = step.result;
        wantBin = step.result == 0 ? step.bin : BIN_ERROR;
        lines = "Script Type, " + std::to_string(script.id) + " , " + script.name + "\n";
        lines += format("START PART TESTING, Unit, %lu\n", unit, 0);
        if (step.result == 0) lines += step.text;
        lines += format(wantBin == BIN_PASS ? "END PART TESTING, Unit %lu, Bin, %ld ,  PASS  \n"
                                            : "END PART TESTING, Unit %lu, Bin, %ld, **FAIL**\n",
                        unit, wantBin);
        if (wantStatus == STATUS_SUCCESS && (flags & SNSR_TEST_FLAG_LOG_TEST_TIME)) {
            char line[200];
            snprintf(line, sizeof line, "Test Time, Unit, %lu, Time, %d.%03d, seconds\n",
                     static_cast<unsigned long>(unit), static_cast<int>(gClockElapsed / 1000),
                     static_cast<int>(gClockElapsed % 1000));
            lines += line;
        }
    }
    switch (status) {
        case STATUS_SUCCESS: case STATUS_SCRIPT_NOT_FOUND: case STATUS_INVALID_PARAMETER:
        case STATUS_NOT_SUPPORTED: case STATUS_REQUEST_FAILED: case STATUS_OUT_OF_MEMORY:
        case STATUS_FILE_OPEN_FAILED:
            break;
        default: fail("a status outside the documented codes");
    }
    check(status == wantStatus, "the status does not follow from the answers");
    if (direct && !nullBin) check(bin == wantBin, "the bin does not follow from the answers");
    if (nullBin) check(bin == 0xee, "a bin stored through a null pointer");

    std::string content;
    bool present = readFile(path, &content);
    if (nullBin) {
        check(present == oldLog && (!present || content == old), "a null bin touched the log");
    } else if (writeLog) {
        if (effective == gMissing) {
            check(!present, "a log in a missing directory");
        } else {
            std::string want = (flags & SNSR_TEST_FLAG_APPEND_LOG) && oldLog ? old + lines : lines;
            check(present, "no log written");
            check(content == want, "the log is not what the answers imply");
        }
    } else if (flags & SNSR_TEST_FLAG_KEEP_LOG) {
        check(present == oldLog, "a kept log appeared or vanished");
        check(!present || content == old, "a kept log changed");
    } else {
        check(!present, "the log was not removed");
    }
    for (const std::string& other : elsewhere) check(!exists(other), "a log at another path");
    unlink(path.c_str());
    return 0;
}
