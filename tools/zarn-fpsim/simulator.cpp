#include "simulator.h"

#include <time.h>

#include <cerrno>

#include "simulated_clock.h"

namespace zarn::fpsim {

uintptr_t gExpectedContext = 0;

namespace {

// The generator's raw output is the same on every platform; the library's
// distributions are not, so the draw is done here.
uint8_t drawBin(const Options& o, std::mt19937_64& random) {
    uint64_t pick = random() % o.binMixTotal;
    for (const auto& [bin, weight] : o.binMix) {
        if (pick < weight) return bin;
        pick -= weight;
    }
    return o.binMix.back().first;
}

// Takes the step's time, as an engine at work would: on the simulated clock
// when one runs, else by waiting.
void takeStepTime(const Options& o, std::mt19937_64* random) {
    int64_t ms = o.stepTimeMs;
    if (o.stepJitterMs != 0 && random != nullptr) {
        uint64_t span = 2 * uint64_t{o.stepJitterMs} + 1;
        ms += static_cast<int64_t>((*random)() % span) - static_cast<int64_t>(o.stepJitterMs);
    }
    if (ms <= 0) return;
    if (SimulatedClock::running()) {
        SimulatedClock::advance(static_cast<uint32_t>(ms));
        return;
    }
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void decode(const uint8_t* message, uint32_t length, Request& r) {
    zarn::sim::WireRequest w = zarn::sim::decodeRequest(message, length);
    r.type = w.type;
    r.optionsWord = w.optionsWord;
    r.flagsWord = w.flagsWord;
    r.codes = std::move(w.codes);
}

std::string stepText(uint32_t step, uint8_t bin) {
    return bin == BIN_PASS
               ? "step " + std::to_string(step) + ": all sensor checks passed\n"
               : "step " + std::to_string(step) + ": sensor check failed, bin " +
                     std::to_string(bin) + "\n";
}

// Plays the engine for one request. Answers follow the contract: byte 4 the
// bin, from byte 5 a zero-terminated text that stays within the buffer.
int32_t answer(Simulator& sim, uint32_t kind, const uint8_t* message, uint32_t length,
               uint8_t* response, EngineBuffer* descriptor) {
    Request r;
    r.kind = kind;
    r.length = length;
    r.capacity = descriptor != nullptr ? descriptor->size : 0;
    decode(message, length, r);
    if (r.type == RequestType::Step) r.stepNumber = ++sim.steps;
    uint32_t number = static_cast<uint32_t>(sim.requests.size()) + 1;

    // Room for the bin and a terminator at least, and the descriptor must
    // describe the buffer the answer goes to: the library reads it from there.
    bool canAnswer = response != nullptr && descriptor != nullptr && descriptor->data == response &&
                     r.capacity >= 6 && r.type != RequestType::Malformed;
    if (!canAnswer || sim.options->failRequests.count(number) != 0) {
        r.failed = true;
        sim.requests.push_back(std::move(r));
        return -1;
    }
    const Options& o = *sim.options;
    switch (r.type) {
        case RequestType::FlexIdProbe:
            r.bin = BIN_PASS;
            r.text = std::to_string(o.flexId) + "\n";
            break;
        case RequestType::CalDataProbe:
            r.bin = o.calBin;
            r.text = o.calBin == BIN_PASS ? "calibration data present\n"
                                          : "calibration data missing\n";
            break;
        default: {
            takeStepTime(o, sim.stepTimes);
            StepAnswer a = r.stepNumber <= o.steps.size() ? o.steps[r.stepNumber - 1] : StepAnswer{};
            if (r.stepNumber > o.steps.size() && !o.binMix.empty()) a.bin = drawBin(o, *sim.random);
            r.bin = a.bin;
            r.text = a.text ? *a.text : stepText(r.stepNumber, a.bin);
            break;
        }
    }
    r.text.resize(zarn::sim::writeAnswer(response, r.capacity, r.bin, r.text));
    sim.requests.push_back(std::move(r));
    return 0;
}

}  // namespace

const char* typeName(RequestType type) { return zarn::sim::requestTypeName(type); }

int32_t hostRequest(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                    uint8_t* response, EngineBuffer* descriptor) {
    if (context != gExpectedContext) {
        if (gExpectedContext != 0) reinterpret_cast<Simulator*>(gExpectedContext)->contextFault = true;
        return -1;
    }
    return answer(*reinterpret_cast<Simulator*>(context), kind, message, length, response,
                  descriptor);
}

// Whether the library returned 603 because the log it had opened could not
// be written, flushed or closed. That happens only after the probes went
// out; a log that cannot be opened is refused before any request.
bool logLostAfterRun(const Simulator& sim, int32_t status) {
    return status == STATUS_FILE_OPEN_FAILED && !sim.requests.empty();
}

// The unit's bin as the runner folds the step answers: the first bin other
// than the pass bin, or the error bin when a step fails first. A run whose
// log alone was lost still earned its bin.
int trackedBin(const Simulator& sim, int32_t status) {
    int bin = BIN_PASS;
    for (const Request& r : sim.requests) {
        if (r.type != RequestType::Step) continue;
        if (r.failed) {
            if (bin == BIN_PASS) bin = BIN_ERROR;
            break;
        }
        if (bin == BIN_PASS) bin = r.bin;
    }
    if (status != STATUS_SUCCESS && !logLostAfterRun(sim, status) && bin == BIN_PASS) bin = BIN_ERROR;
    return bin;
}

}  // namespace zarn::fpsim
