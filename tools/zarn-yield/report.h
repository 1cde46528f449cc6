// The report's summary forms: a table for a person, one JSON object for a
// program, one CSV row per station, a self-contained HTML page for a
// browser.
#ifndef ZARN_YIELD_REPORT_H
#define ZARN_YIELD_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "figures.h"

namespace zarn::yield {

// What shaped a report, for the page and the JSON.
struct ReportContext {
    std::string made;                  // when, UTC, ISO 8601
    std::vector<std::string> options;  // the options as given
};

void writeText(std::FILE* out, const Report& report);
// Without a line feed at its end.
std::string jsonReport(const Report& report, const ReportContext& context);
std::string htmlReport(const Report& report, const ReportContext& context);
std::string stationsCsv(const Report& report);
// What a reader must know to trust the figures: units whose first and last
// run depend on the order of the inputs, numbers met in several
// directories, tester errors, untested units.
std::vector<std::string> reportNotes(const Report& report);

// part/whole as a percentage with two decimals, or more where two would
// round a fraction that is not whole up to 100.00% (or one that is not
// zero down to 0.00%); "-" when whole is 0.
std::string percentText(uint64_t part, uint64_t whole);

// Log bytes are not necessarily UTF-8: each byte becomes the code point of
// the same number, so a JSON reader gets every byte back.
std::string bytesAsUtf8(std::string_view bytes);

}  // namespace zarn::yield

#endif
