// The engine request message and the response buffer as they cross the
// host's request function. Everything is little-endian, whatever the host.
//
// Message: a 12-byte header of three words (the options word, the flags
// word, the number of code words that follow) and the code words, the last
// of them zero. Response: on the way in, bytes 0-3 hold the capacity less 5
// (the room for the text); the engine answers with the bin in byte 4 and a
// text from byte 5, ended by a zero byte or by the buffer's end.
//
// Internal to the library and its own tools; not part of the public ABI.
#ifndef ZARN_ENGINE_WIRE_FORMAT_H
#define ZARN_ENGINE_WIRE_FORMAT_H

#include <cstdint>

namespace zarn::wire {

constexpr uint32_t kOptionsOffset = 0;
constexpr uint32_t kFlagsOffset = 4;
constexpr uint32_t kCountOffset = 8;
constexpr uint32_t kMessageHeaderBytes = 12;
constexpr uint32_t kWordBytes = 4;

constexpr uint32_t kCapacityOffset = 0;
constexpr uint32_t kBinOffset = 4;
constexpr uint32_t kTextOffset = 5;

// The length of a message of this many code words, the zero included.
constexpr uint32_t messageLength(uint32_t words) { return kMessageHeaderBytes + kWordBytes * words; }
constexpr uint32_t codeOffset(uint32_t index) { return kMessageHeaderBytes + kWordBytes * index; }
// The value of bytes 0-3 of a response buffer of this capacity.
constexpr uint32_t capacityWord(uint32_t capacity) { return capacity - kTextOffset; }

inline void storeLe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t loadLe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace zarn::wire

#endif
