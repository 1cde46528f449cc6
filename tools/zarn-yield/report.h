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
    std::vector<std::string> options;  // every option that shapes the figures
    std::string order = "mtime";       // the order the inputs were read in
    bool orderChecked = false;         // the other order was read too
};

void writeText(std::FILE* out, const Report& report, const ReportContext& context);
// Without a line feed at its end.
std::string jsonReport(const Report& report, const ReportContext& context);
std::string htmlReport(const Report& report, const ReportContext& context);
std::string stationsCsv(const Report& report);
// What a reader must know to trust the figures: units whose first and last
// run depend on the order of the inputs, numbers met in several
// directories, tester errors, untested units.
std::vector<std::string> reportNotes(const Report& report, const ReportContext& context);
// What must be read before the figures: inputs most of whose runs are
// incomplete.
std::vector<std::string> reportAlerts(const Report& report);

// part/whole as a percentage with two decimals, or more where two would
// round a fraction that is not whole up to 100.00% (or one that is not
// zero down to 0.00%); "-" when whole is 0.
std::string percentText(uint64_t part, uint64_t whole);

// Log bytes as text: UTF-8 as it was read, and each byte that is not part
// of a UTF-8 sequence as U+FFFD.
std::string utf8Text(std::string_view bytes);

}  // namespace zarn::yield

#endif
