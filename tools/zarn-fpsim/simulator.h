// The sensor engine zarn-fpsim plays behind the host request function: it
// answers the probes and every script step as the command line says, and
// records what crossed the interface.
#ifndef ZARN_FPSIM_SIMULATOR_H
#define ZARN_FPSIM_SIMULATOR_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "SnsrTest.h"
#include "options.h"
#include "simulated_engine.h"

namespace zarn::fpsim {

using zarn::sim::RequestType;

struct Request {
    RequestType type = RequestType::Malformed;
    uint32_t kind = 0;
    uint32_t length = 0;
    uint32_t optionsWord = 0;
    uint32_t flagsWord = 0;
    std::vector<uint32_t> codes;  // the count's words, the terminating zero included
    uint32_t capacity = 0;
    uint32_t stepNumber = 0;  // 1-based among the script steps
    bool failed = false;
    uint8_t bin = 0;
    std::string text;
};

struct Simulator {
    const Options* options = nullptr;
    std::mt19937_64* random = nullptr;  // draws the bins of a --bin-mix
    std::mt19937_64* stepTimes = nullptr;  // draws the step times' jitter
    std::vector<Request> requests;
    uint32_t steps = 0;
    bool contextFault = false;
};

// The context the host handed to the entry; an answer is only given when the
// same value comes back, so a corrupted context is never dereferenced.
extern uintptr_t gExpectedContext;

const char* typeName(RequestType type);

// The host request function: gExpectedContext is the Simulator.
int32_t hostRequest(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length, uint8_t* response,
                    EngineBuffer* descriptor);

bool logLostAfterRun(const Simulator& sim, int32_t status);
int trackedBin(const Simulator& sim, int32_t status);

}  // namespace zarn::fpsim

#endif
