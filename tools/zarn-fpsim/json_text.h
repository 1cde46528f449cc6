// How zarn-fpsim's reports show words and engine texts.
#ifndef ZARN_FPSIM_JSON_TEXT_H
#define ZARN_FPSIM_JSON_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "byte_text.h"

namespace zarn::fpsim {

inline std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

using Json = nlohmann::ordered_json;

// Engine texts are bytes, not necessarily UTF-8.
inline std::string bytesAsUtf8(std::string_view bytes) { return zarn::tools::bytesAsCodePoints(bytes); }

inline Json text(std::string_view bytes) { return Json(bytesAsUtf8(bytes)); }

// A text quoted and escaped as in the JSON report, all ASCII.
inline std::string quotedText(std::string_view bytes) { return text(bytes).dump(-1, ' ', true); }

}  // namespace zarn::fpsim

#endif
