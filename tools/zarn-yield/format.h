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

}  // namespace zarn::yield

#endif
