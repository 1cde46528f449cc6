// A sensor engine played by the test: it answers the host requests the
// library sends, as a host would pass them to a real engine, and records
// every request. Used as the host context of zarnFpSensorTest, or as the
// request function of a record given to the runner. The wire is read and
// written by the tools' simulated engine, little-endian on any host.
#ifndef ZARN_TEST_SCRIPTED_ENGINE_H
#define ZARN_TEST_SCRIPTED_ENGINE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SnsrTest.h"
#include "simulated_engine.h"

namespace zarn::test {

struct EngineReply {
    int32_t result = 0;  // non-zero: the request fails
    uint8_t bin = BIN_PASS;
    std::string text;
    bool fillWithoutZero = false;  // text fills the buffer to its last byte
};

struct RecordedRequest {
    uintptr_t context;
    uint32_t kind;
    std::vector<uint32_t> words;  // the message as little-endian words
    uint32_t length;
    uint32_t capacity;       // the descriptor's size
    uint32_t capacityWord;   // bytes 0-3 of the response on the way in
    bool restZero;           // every byte past 3 was zero on the way in
    sim::RequestType type;
    std::vector<uint32_t> codes() const { return {words.begin() + 3, words.end()}; }
};

class ScriptedEngine {
public:
    EngineReply flexId{0, BIN_PASS, "4816\n"};
    EngineReply calData{0, BIN_PASS, ""};
    std::vector<EngineReply> steps;  // successive script steps; beyond: pass
    EngineReply defaultStep{0, BIN_PASS, "step passed\n"};
    std::vector<RecordedRequest> requests;
    bool scribbleOnMessage = false;  // the host writes into the message it got

    uintptr_t context() { return reinterpret_cast<uintptr_t>(this); }

    static int32_t host(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                        uint8_t* response, EngineBuffer* descriptor) {
        return reinterpret_cast<ScriptedEngine*>(context)->answer(context, kind, message, length,
                                                                  response, descriptor);
    }

    // An EngineRequestFunc that reaches the engine without the relay.
    static int32_t direct(uint32_t kind, uintptr_t context, const EngineBuffer* request,
                          EngineBuffer* response) {
        return host(context, kind, request->data, request->size, response->data, response);
    }

    size_t stepRequests() const {
        size_t n = 0;
        for (const auto& r : requests) n += isProbe(r) ? 0 : 1;
        return n;
    }

    static bool isProbe(const RecordedRequest& r) {
        return r.type == sim::RequestType::FlexIdProbe || r.type == sim::RequestType::CalDataProbe;
    }

private:
    int32_t answer(uintptr_t context, uint32_t kind, uint8_t* message, uint32_t length,
                   uint8_t* response, EngineBuffer* descriptor) {
        RecordedRequest r{context, kind, sim::messageWords(message, length), length, descriptor->size,
                          sim::capacityWordOf(response), true, sim::decodeRequest(message, length).type};
        for (uint32_t i = 4; i < descriptor->size; ++i) r.restZero = r.restZero && response[i] == 0;
        requests.push_back(r);
        if (scribbleOnMessage) memset(message, 0xEE, length);

        const EngineReply* reply;
        if (isProbe(r)) {
            reply = r.type == sim::RequestType::FlexIdProbe ? &flexId : &calData;
        } else {
            size_t index = stepRequests() - 1;
            reply = index < steps.size() ? &steps[index] : &defaultStep;
        }
        if (reply->result != 0) return reply->result;
        if (reply->fillWithoutZero) {
            sim::writeAnswerFillingBuffer(response, descriptor->size, reply->bin);
        } else {
            sim::writeAnswer(response, descriptor->size, reply->bin, reply->text);
        }
        return 0;
    }
};

}  // namespace zarn::test

#endif
