// The store file read line by line the way the library's loader reads it,
// reporting everything the next rewrite would drop or change, and the
// duplicates a reader should know of. It only reads: nothing is written.
#ifndef ZARN_STORE_TOOL_STORE_CHECK_H
#define ZARN_STORE_TOOL_STORE_CHECK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::storetool {

struct Finding {
    uint32_t line;     // 1-based line of the file
    std::string kind;  // a short, stable identifier
    std::string text;  // what the load makes of the line, for a reader
};

// The findings of the file's bytes, in line order.
std::vector<Finding> checkStoreText(std::string_view file);

// Bytes quoted for a message: printable ASCII as it is, everything else
// escaped, cut with "..." beyond limit bytes.
std::string quoted(std::string_view bytes, size_t limit = 48);

}  // namespace zarn::storetool

#endif
