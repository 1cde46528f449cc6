/*
 * Turns counts, times and raw log bytes into the strings a report prints, for a terminal table,
 * HTML and CSV. Text is read through firstCharacter, which yields one well-formed UTF-8 sequence
 * or none, so HTML and table agree on what a stray byte is. For the table, glyphs splits text into
 * pieces that carry their own width; the shown text, its width and the cut cell all come from that
 * split and so cannot disagree.
 */
#include "format.h"

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"

namespace zarn::yield {

// Starts at two decimals and adds more while rounding would hide that a share is not whole or not
// nothing: 99999 of 100000 would be "100.00" and becomes "99.999%"; 1 of 1000000 becomes
// "0.0001%". A whole of 0 gives "-".
std::string percentText(uint64_t part, uint64_t whole) {
    if (whole == 0) return "-";
    double value = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
    char text[64];
    for (int decimals = 2;; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        std::string_view t(text);
        bool roundedUp = part < whole && t.substr(0, 3) == "100";
        bool roundedDown = part > 0 && t.find_first_not_of("0.") == std::string_view::npos;
        // The limit ends the loop when the quotient itself has rounded to 1, as it can for very
        // large counts: more decimals would not help then.
        if ((!roundedUp && !roundedDown) || decimals >= 17) break;
    }
    return std::string(text) + "%";
}

std::string seconds(uint64_t ms) {
    char text[32];
    // The remainder is padded to three digits: 1005 ms is "1.005", not "1.5".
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
    // Stray bytes can be replaced after the escaping, since the escaped characters are ASCII and
    // never part of a longer sequence.
    return utf8Text(out);
}

namespace {

// The character bytes start with: its code point and its length, or a
// length of 0 when the first byte is not part of a UTF-8 sequence.
struct Character {
    char32_t code = 0;
    size_t length = 0;
};

// The text must not be empty, as its first byte is read unchecked. That byte alone sets the
// length; 0xc0, 0xc1 and anything above 0xf4 start no valid sequence.
Character firstCharacter(std::string_view bytes) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char c = b(0);
    size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    bool ok = n != 0 && n <= bytes.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (b(k) & 0xc0) == 0x80;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (ok && n == 3) ok = !(c == 0xe0 && b(1) < 0xa0) && !(c == 0xed && b(1) >= 0xa0);
    if (ok && n == 4) ok = !(c == 0xf0 && b(1) < 0x90) && !(c == 0xf4 && b(1) >= 0x90);
    if (!ok) return {};
    constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t code = c & kLeadBits[n];
    // Each continuation byte adds six bits: e2 82 ac starts as 2, becomes 0x82, then 0x20ac.
    for (size_t k = 1; k < n; ++k) code = code << 6 | (b(k) & 0x3f);
    return {code, n};
}

struct Range {
    char32_t first;
    char32_t last;
};

// Written out here rather than asked of wcwidth(), whose answer depends on
// the locale the tool happens to run in.
constexpr Range kZeroWidth[] = {{0x0300, 0x036f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},
                                {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}};
constexpr Range kWide[] = {{0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3040, 0xa4cf}, {0xac00, 0xd7a3},
                           {0xf900, 0xfaff},   {0xfe30, 0xfe4f},   {0xff00, 0xff60}, {0xffe0, 0xffe6},
                           {0x1f300, 0x1f64f}, {0x1f900, 0x1f9ff}, {0x20000, 0x3fffd}};

template <size_t N>
bool within(char32_t c, const Range (&ranges)[N]) {
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

size_t columns(char32_t c) { return within(c, kZeroWidth) ? 0 : within(c, kWide) ? 2 : 1; }

// What a cut keeps or drops whole: a character with the marks that follow
// it, or an escape.
struct Glyph {
    std::string text;
    size_t width = 0;
};

std::vector<Glyph> glyphs(std::string_view bytes) {
    std::vector<Glyph> out;
    while (!bytes.empty()) {
        Character c = firstCharacter(bytes);
        Glyph g;
        if (c.length == 0) {
            g = {"\xEF\xBF\xBD", 1};
            // One byte is used up though nothing was decoded, or the loop would not end; the bytes
            // after it are tried afresh.
            c.length = 1;
        } else if (c.code < 0x20 || (c.code >= 0x7f && c.code <= 0x9f)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, c.code < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c.code));
            g.text = escape;
            g.width = g.text.size();
        } else {
            g = {std::string(bytes.substr(0, c.length)), columns(c.code)};
        }
        // A zero-width character joins the glyph before it, so that a cut cannot part a mark from
        // its base; at the start of the text it stands alone.
        if (g.width == 0 && !out.empty()) {
            out.back().text += g.text;
        } else {
            out.push_back(std::move(g));
        }
        bytes.remove_prefix(c.length);
    }
    return out;
}

}  // namespace

// Control characters pass through unchanged, unlike in tableText. Each stray byte becomes a U+FFFD
// of three bytes, so the result can outgrow the reserved size.
std::string utf8Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Character c = firstCharacter(bytes);
        if (c.length == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, c.length));
        bytes.remove_prefix(c.length);
    }
    return out;
}

std::string tableText(std::string_view bytes) {
    std::string out;
    for (const Glyph& g : glyphs(bytes)) out += g.text;
    return out;
}

size_t displayWidth(std::string_view bytes) {
    size_t width = 0;
    for (const Glyph& g : glyphs(bytes)) width += g.width;
    return width;
}

// In 4 columns, "abcdef" becomes "abc~" with Head and "~def" with Tail.
std::string tableCell(std::string_view bytes, size_t width, Keep keep) {
    if (width == 0) return {};
    std::vector<Glyph> all = glyphs(bytes);
    size_t total = 0;
    for (const Glyph& g : all) total += g.width;
    std::string out;
    size_t used = 0;
    if (total <= width) {
        for (const Glyph& g : all) out += g.text;
        used = total;
    } else {
        // Whole glyphs up to one column short of the cell, for the "~".
        size_t room = width - 1;
        size_t kept = 0;
        while (kept < all.size()) {
            const Glyph& g = all[keep == Keep::Head ? kept : all.size() - 1 - kept];
            if (used + g.width > room) break;
            used += g.width;
            ++kept;
        }
        if (keep == Keep::Tail) out = "~";
        for (size_t k = 0; k < kept; ++k) out += all[keep == Keep::Head ? k : all.size() - kept + k].text;
        if (keep == Keep::Head) out += "~";
        ++used;
    }
    // A wide character can leave a gap: of three two-column characters in a cell of 4, one fits
    // the room of 3, the "~" makes 3 used, and one blank fills up.
    out.append(width - used, ' ');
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
