// The sensor engine's side of the wire, for every program here that plays
// the engine: zarn-fpsim, the tests' scripted engine and the benchmarks.
// It reads a request message and writes an answer into the response buffer
// exactly as the wire format says (engine/wire_format.h), little-endian on
// any host; what to answer is the caller's.
#ifndef ZARN_TOOLS_SIMULATED_ENGINE_H
#define ZARN_TOOLS_SIMULATED_ENGINE_H

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "SnsrTest.h"
#include "wire_format.h"

namespace zarn::sim {

enum class RequestType { FlexIdProbe, CalDataProbe, Step, Malformed };

inline const char* requestTypeName(RequestType type) {
    switch (type) {
        case RequestType::FlexIdProbe: return "flex-id probe";
        case RequestType::CalDataProbe: return "calibration-data probe";
        case RequestType::Step: return "step";
        case RequestType::Malformed: return "malformed";
    }
    return "?";
}

struct WireRequest {
    RequestType type = RequestType::Malformed;
    uint32_t optionsWord = 0;
    uint32_t flagsWord = 0;
    std::vector<uint32_t> codes;  // the count's words, the terminating zero included
};

// Every whole word of a message, the header's included.
inline std::vector<uint32_t> messageWords(const uint8_t* message, uint32_t length) {
    std::vector<uint32_t> words;
    if (message == nullptr) return words;
    for (uint32_t at = 0; at + wire::kWordBytes <= length; at += wire::kWordBytes) {
        words.push_back(wire::loadLe32(message + at));
    }
    return words;
}

// A request is well formed when its count matches its length and its last
// code is zero; a probe is a two-word request with zero header words.
inline WireRequest decodeRequest(const uint8_t* message, uint32_t length) {
    WireRequest r;
    if (message == nullptr || length < wire::messageLength(1) || length % wire::kWordBytes != 0) return r;
    r.optionsWord = wire::loadLe32(message + wire::kOptionsOffset);
    r.flagsWord = wire::loadLe32(message + wire::kFlagsOffset);
    uint32_t count = wire::loadLe32(message + wire::kCountOffset);
    if (wire::messageLength(count) != length) return r;
    for (uint32_t i = 0; i < count; ++i) r.codes.push_back(wire::loadLe32(message + wire::codeOffset(i)));
    if (r.codes.back() != 0) return r;
    bool probe = count == 2 && r.optionsWord == 0 && r.flagsWord == 0;
    if (probe && r.codes[0] == SNSR_TEST_CODE_GET_FLEX_ID) {
        r.type = RequestType::FlexIdProbe;
    } else if (probe && r.codes[0] == SNSR_TEST_CODE_GET_CAL_DATA) {
        r.type = RequestType::CalDataProbe;
    } else {
        r.type = RequestType::Step;
    }
    return r;
}

// Bytes 0-3 of a response buffer as the library left them.
inline uint32_t capacityWordOf(const uint8_t* response) {
    return wire::loadLe32(response + wire::kCapacityOffset);
}

// The longest text an answer in a buffer of this capacity can hold with its
// zero byte; 0 when the buffer has no room for a text at all.
constexpr uint32_t textRoom(uint32_t capacity) {
    return capacity > wire::kTextOffset ? capacity - wire::kTextOffset - 1 : 0;
}

// The bin, and the text cut to fit and ended by a zero byte. Returns how
// many bytes of the text went in. The buffer holds at least kTextOffset + 1
// bytes.
inline size_t writeAnswer(uint8_t* response, uint32_t capacity, uint8_t bin, std::string_view text) {
    response[wire::kBinOffset] = bin;
    size_t n = text.size() < textRoom(capacity) ? text.size() : textRoom(capacity);
    std::memcpy(response + wire::kTextOffset, text.data(), n);
    response[wire::kTextOffset + n] = 0;
    return n;
}

// The bin, and a text that fills the buffer to its last byte with no zero.
inline void writeAnswerFillingBuffer(uint8_t* response, uint32_t capacity, uint8_t bin) {
    response[wire::kBinOffset] = bin;
    for (uint32_t i = wire::kTextOffset; i < capacity; ++i) {
        response[i] = static_cast<uint8_t>('a' + (i - wire::kTextOffset) % 26);
    }
}

}  // namespace zarn::sim

#endif
