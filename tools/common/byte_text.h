// The tools' one rule for putting 8-bit file and engine text into JSON: each
// byte becomes the code point of the same number, so any byte sequence is
// valid UTF-8 and a reader that takes each code point as one byte gets every
// byte back.
#ifndef ZARN_TOOLS_BYTE_TEXT_H
#define ZARN_TOOLS_BYTE_TEXT_H

#include <string>
#include <string_view>

namespace zarn::tools {

inline std::string bytesAsCodePoints(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

}  // namespace zarn::tools

#endif
