// Reads the tools' JSON output back.
#ifndef ZARN_TEST_JSON_READER_H
#define ZARN_TEST_JSON_READER_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zarn::test {

using Json = nlohmann::json;

// One JSON value and nothing else, or nothing; raw control characters in
// strings are malformed too.
inline std::optional<Json> parseJson(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The tools write each byte of a text as the code point of the same number;
// this gives the bytes back. A code point above U+00FF is not one of theirs.
inline std::string bytes(const Json& j) {
    std::string utf8 = j.get<std::string>();
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        } else {
            ADD_FAILURE() << "not a byte as a code point at " << i;
            return out;
        }
    }
    return out;
}

}  // namespace zarn::test

#endif
