// The report's three summary forms: a table for a person, one JSON object
// for a program, a self-contained HTML page for a browser.
#ifndef ZARN_YIELD_REPORT_H
#define ZARN_YIELD_REPORT_H

#include <cstdio>
#include <string>
#include <string_view>

#include "figures.h"

namespace zarn::yield {

void writeText(std::FILE* out, const Report& report);
// Without a line feed at its end.
std::string jsonReport(const Report& report);
std::string htmlReport(const Report& report);

// Log bytes are not necessarily UTF-8: each byte becomes the code point of
// the same number, so a JSON reader gets every byte back.
std::string bytesAsUtf8(std::string_view bytes);

}  // namespace zarn::yield

#endif
