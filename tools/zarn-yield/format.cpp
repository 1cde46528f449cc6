#include "format.h"

#include <cstdio>

#include "report.h"

namespace zarn::yield {

std::string percentText(uint64_t part, uint64_t whole) {
    if (whole == 0) return "-";
    double value = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
    char text[64];
    for (int decimals = 2;; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        std::string_view t(text);
        bool roundedUp = part < whole && t.substr(0, 3) == "100";
        bool roundedDown = part > 0 && t.find_first_not_of("0.") == std::string_view::npos;
        if ((!roundedUp && !roundedDown) || decimals >= 17) break;
    }
    return std::string(text) + "%";
}

std::string seconds(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

std::string binList(const std::vector<std::pair<int, uint64_t>>& bins, size_t most) {
    std::string out;
    for (size_t i = 0; i < bins.size() && i < most; ++i) {
        if (!out.empty()) out += ", ";
        out += std::to_string(bins[i].first);
        out += ": ";
        out += std::to_string(bins[i].second);
    }
    return out.empty() ? "none" : out;
}

std::string timeLine(const Summary& s) {
    if (!s.testTime) return "no Test Time lines";
    const TestTimes& t = *s.testTime;
    return "min " + seconds(t.minMs) + ", median " + seconds(t.medianMs) + ", p95 " + seconds(t.p95Ms) +
           ", max " + seconds(t.maxMs) + " over " + std::to_string(t.count) + " runs";
}

std::string html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return utf8Text(out);
}

std::string utf8Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
        unsigned char c = b(i);
        size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        bool ok = n != 0 && i + n <= bytes.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (b(i + k) & 0xc0) == 0x80;
        // Overlong forms, surrogates and code points past U+10FFFF.
        if (ok && n == 3) ok = !(c == 0xe0 && b(i + 1) < 0xa0) && !(c == 0xed && b(i + 1) >= 0xa0);
        if (ok && n == 4) ok = !(c == 0xf0 && b(i + 1) < 0x90) && !(c == 0xf4 && b(i + 1) >= 0x90);
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace zarn::yield
