// Number and text formats shared by the report's forms.
#ifndef ZARN_YIELD_FORMAT_H
#define ZARN_YIELD_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "figures.h"

namespace zarn::yield {

// Milliseconds as seconds with three decimals.
std::string seconds(uint64_t ms);
// "5: 12, 7: 3", or "none".
std::string binList(const std::vector<std::pair<int, uint64_t>>& bins, size_t most = SIZE_MAX);
// "min 0.700, median 0.900, ..." or "no Test Time lines".
std::string timeLine(const Summary& s);
// Text for HTML, escaped, its bytes as code points.
std::string html(std::string_view text);
// A CSV field: quoted, with its quotes doubled, when it holds a comma, a
// quote or a line end.
std::string csvField(const std::string& text);

// The table is read on a terminal, whatever its locale: text from the logs
// and their paths is shown as utf8Text has it, with each control character
// escaped (\x1B, \u009B) so that none reaches the terminal, and aligned by
// the columns it takes there rather than by its bytes.
std::string tableText(std::string_view bytes);
// The columns tableText(bytes) takes: 0 for a combining mark or a
// zero-width character, 2 for an East Asian wide or fullwidth one, 1 for any
// other (U+FFFD for a stray byte included).
size_t displayWidth(std::string_view bytes);
// Which end of a text too wide for its cell is kept.
enum class Keep { Head, Tail };
// tableText(bytes) in exactly width columns (at least 1): padded with
// blanks, or, when wider, cut to its first or last whole characters, each
// with its marks, and a "~" where the rest was.
std::string tableCell(std::string_view bytes, size_t width, Keep keep);

}  // namespace zarn::yield

#endif
