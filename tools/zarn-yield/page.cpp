// The report as one self-contained HTML page: tables, and SVG charts drawn
// here, with no script and nothing fetched.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format.h"
#include "report.h"

namespace zarn::yield {

namespace {

// A chart therefore has at most eleven bars.
constexpr size_t kParetoBars = 10;  // then "others"

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The content goes in as it stands, so a caller must escape any name first. The extra attributes
// follow a closing quote directly and must begin with a space.
std::string text(double x, double y, const std::string& content, const char* extra = "") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + extra + ">" + content + "</text>";
}

// Unlike the extra attributes of text(), the style needs no leading space, since one is written
// before it.
std::string line(double x1, double y1, double x2, double y2, const char* style) {
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) + "\" " +
           style + "/>";
}

// The title becomes the tooltip a browser shows over the bar. It is not escaped here, and callers
// build it from figures and fixed words.
std::string rect(double x, double y, double w, double h, const char* fill, const std::string& title = "") {
    std::string r = "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" +
                    num(h) + "\" fill=\"" + fill + "\"";
    return title.empty() ? r + "/>" : r + "><title>" + title + "</title></rect>";
}

// Scales with the page: as wide as the drawing at most, narrower on a small screen.
std::string svgOpen(const std::string& id, int width, int height, const char* label) {
    // The caller appends the closing tag. The id must be unique in the page, which is why each
    // script's chart gets one with the script id in it.
    return "<svg id=\"" + id + "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(width) +
           " " + std::to_string(height) + "\" style=\"width:100%;max-width:" + std::to_string(width) +
           "px;height:auto\" role=\"img\" aria-label=\"" + label + "\" font-size=\"12\">";
}

// The smallest of 1, 2, 5 times a power of ten that is at least v.
uint64_t niceStep(uint64_t v) {
    // Candidates are tried in rising order, 1, 2, 5, 10, 20, 50 and so on, so the first that fits
    // is the smallest. For 30 that is 50, and for 0 it is 1, so the result is never zero.
    uint64_t power = 1;
    for (;;) {
        for (uint64_t m : {1u, 2u, 5u}) {
            if (m * power >= v) return m * power;
        }
        power *= 10;
    }
}

// A count axis: a step and the top, about five ticks.
std::pair<uint64_t, uint64_t> countAxis(uint64_t top) {
    // The step is at least a fifth of the top, rounded up, and the top is then raised to a
    // multiple of it. For 23 the step is 5 and the top 25; for 27 they are 10 and 30. For 0 both
    // are 1, so callers can divide by the top.
    uint64_t step = niceStep(std::max<uint64_t>(1, (top + 4) / 5));
    return {step, std::max<uint64_t>(step, (top + step - 1) / step * step)};
}

std::string td(const std::string& v) { return "<td>" + v + "</td>"; }

// A station's name beside its bars: at most 28 bytes, the tail kept (paths
// differ at their end), cut where a character starts.
std::string stationLabel(const std::string& name) {
    if (name.size() <= 28) return name;
    // The mark in front takes one byte and leaves 27 for the tail. Bytes of the form 10xxxxxx
    // continue a UTF-8 character, so the start moves past them and the label may come out a little
    // shorter.
    size_t from = name.size() - 27;
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xc0) == 0x80) ++from;
    return "~" + name.substr(from);
}

// Gives eleven cells in the order of kSummaryHeader, whose twelfth column, the script, the caller
// writes first. Yields are shares of the tested units, while retest success is a share of the
// units that failed first.
std::string cells(const Summary& s) {
    return td(std::to_string(s.runs)) + td(std::to_string(s.passedRuns)) +
           td(percentText(s.passedRuns, s.verdictRuns())) + td(std::to_string(s.units)) +
           td(std::to_string(s.untestedUnits)) + td(percentText(s.firstPassUnits, s.testedUnits())) +
           td(percentText(s.finalPassUnits, s.testedUnits())) + td(std::to_string(s.retests)) +
           td(percentText(s.recoveredUnits, s.firstFailedUnits)) + td(std::to_string(s.testerErrors)) +
           td(std::to_string(s.incompleteRuns));
}

const char* kSummaryHeader =
    "<tr><th>script</th><th>runs</th><th>passed</th><th>test report yield</th><th>units</th><th>untested</th>"
    "<th>first-pass yield</th><th>final yield</th><th>retests</th><th>retest success</th><th>tester errors</th>"
    "<th>incomplete</th></tr>";

// One bar and one table row: the failing runs of a bin, and the units counted for it in
// firstFailBins.
struct ParetoItem {
    std::string label;
    uint64_t runs = 0;
    uint64_t firstFailUnits = 0;
};

// Keeps the order in which failingBins() lists the bins. Those beyond the limit are added up in a
// last item, which stays last whatever its size.
std::vector<ParetoItem> paretoItems(const Summary& s, bool countErrors) {
    std::vector<ParetoItem> items;
    auto unitsFirstFailing = [&](int bin) {
        for (const auto& [b, units] : s.firstFailBins) {
            if (b == bin) return units;
        }
        // A bin can have failing runs without being any unit's first failing bin; its count is
        // then zero.
        return uint64_t{0};
    };
    for (const auto& [bin, runs] : s.failingBins(countErrors)) {
        if (items.size() < kParetoBars) {
            items.push_back({"bin " + std::to_string(bin), runs, unitsFirstFailing(bin)});
            continue;
        }
        // Only the eleventh bin creates this item, since the size is 11 from then on. With 13 bins
        // it sums the last three, and with exactly ten it does not appear.
        if (items.size() == kParetoBars) items.push_back({"others", 0, 0});
        items.back().runs += runs;
        items.back().firstFailUnits += unitsFirstFailing(bin);
    }
    return items;
}

// Failing runs by bin, most first, with their share and the cumulative
// share as a line; the table beside it gives the same figures and the units
// whose first failing run had the bin.
std::string pareto(const std::string& id, const Summary& s, bool countErrors) {
    std::vector<ParetoItem> items = paretoItems(s, countErrors);
    if (items.empty()) return "<p id=\"" + id + "\">No failing runs.</p>";
    // The bins summed under "others" are part of the total, so the shares cover every failing run
    // and the cumulative line ends at 100%.
    uint64_t total = 0;
    for (const ParetoItem& i : items) total += i.runs;
    // Headroom above the tallest bar for its count.
    auto [step, top] = countAxis(items.front().runs + items.front().runs / 8 + 1);
    constexpr double x0 = 60, x1 = 580, y0 = 20, y1 = 220;
    // The width is shared evenly and a bar takes 70% of its slot, with 15% free on each side. Four
    // items get slots of 130 and bars of 91.
    double slot = (x1 - x0) / static_cast<double>(items.size());
    std::string svg = svgOpen(id, 640, 262, "failure Pareto");
    for (uint64_t v = 0; v <= top; v += step) {
        // SVG counts y downwards, so heights are subtracted from y1: zero lies at 220 and the top
        // of the axis at 20.
        double y = y1 - static_cast<double>(v) / static_cast<double>(top) * (y1 - y0);
        svg += line(x0 - 4, y, x1, y, "stroke=\"#ddd\"");
        svg += text(x0 - 8, y + 4, std::to_string(v), " text-anchor=\"end\" class=\"y-tick\"");
    }
    for (int p = 0; p <= 100; p += 25) {
        // The right-hand scale runs from 0 to 100% over the same height, independent of the count
        // axis. Its 25% mark is at y 170.
        double y = y1 - p / 100.0 * (y1 - y0);
        svg += text(x1 + 6, y + 4, std::to_string(p) + "%", " class=\"cumulative-tick\"");
    }
    svg += line(x0, y0, x0, y1, "stroke=\"#444\"") + line(x0, y1, x1, y1, "stroke=\"#444\"") +
           line(x1, y0, x1, y1, "stroke=\"#444\"");
    svg += text(12, 14, "failing runs", "") + text(x1 - 40, 14, "cumulative", "");
    std::string points;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const ParetoItem& item = items[i];
        double h = static_cast<double>(item.runs) / static_cast<double>(top) * (y1 - y0);
        double x = x0 + slot * static_cast<double>(i) + slot * 0.15;
        double w = slot * 0.7;
        // A rare bin would round to an invisible bar, so the height is at least 1.
        svg += rect(x, y1 - h, w, std::max(h, 1.0), "#c0392b",
                    item.label + ": " + std::to_string(item.runs) + " runs");
        svg += text(x + w / 2, y1 - h - 4, std::to_string(item.runs), " text-anchor=\"middle\" class=\"count\"");
        svg += text(x + w / 2, y1 + 16, item.label, " text-anchor=\"middle\"");
        svg += text(x + w / 2, y1 + 30, percentText(item.runs, total), " text-anchor=\"middle\" font-size=\"10\"");
        cumulative += item.runs;
        // Points follow the percentage scale and sit over the middle of each bar. Runs of 6, 3 and
        // 1 give heights of 60, 90 and 100%, drawn at y 100, 40 and 20.
        double cy = y1 - static_cast<double>(cumulative) / static_cast<double>(total) * (y1 - y0);
        if (!points.empty()) points += ' ';
        points += num(x + w / 2);
        points += ',';
        points += num(cy);
        svg += "<circle cx=\"" + num(x + w / 2) + "\" cy=\"" + num(cy) + "\" r=\"3\" fill=\"#34495e\"/>";
    }
    // The line can be written only after the loop has gathered its points. Coming last, it is
    // painted over the bars.
    svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"#34495e\" stroke-width=\"2\"/></svg>";

    std::string table = "<table id=\"" + id +
                        "-table\"><tr><th>bin</th><th>failing runs</th><th>share</th><th>cumulative</th>"
                        "<th>units first failing</th></tr>";
    // The drawing loop left the total in this variable, so it starts again from zero for the
    // table.
    cumulative = 0;
    for (const ParetoItem& item : items) {
        cumulative += item.runs;
        table += "<tr>" + td(item.label) + td(std::to_string(item.runs)) + td(percentText(item.runs, total)) +
                 td(percentText(cumulative, total)) + td(std::to_string(item.firstFailUnits)) + "</tr>";
    }
    return svg + "\n" + table + "</table>";
}

// Decimals a tick label needs at this bucket width.
int tickDecimals(uint64_t widthMs) {
    // A width of 2000 ms gives no decimals, 500 ms one, 20 ms two and 5 ms three.
    if (widthMs % 1000 == 0) return 0;
    if (widthMs % 100 == 0) return 1;
    if (widthMs % 10 == 0) return 2;
    return 3;
}

std::string tickSeconds(uint64_t ms, int decimals) {
    char t[40];
    std::snprintf(t, sizeof t, "%.*f", decimals, static_cast<double>(ms) / 1000.0);
    return t;
}

// Equal buckets of a round width over the test times, from the bucket of
// the shortest to that of p99.5, and the longer ones in one overflow bar
// so that a few slow runs do not squeeze the rest into one bucket; counts
// on the y axis, the median and p95 marked at their values.
std::string histogram(const TimeTally& times, const Summary& s) {
    // The paragraph has the id the chart would have had. Past this point there is at least one
    // timed run, so the tally can be used without further tests.
    if (!s.testTime) return "<p id=\"histogram\">No Test Time lines.</p>";
    const TestTimes& t = *s.testTime;
    // This is 99.5% of the count, rounded up. For 1 to 199 runs it equals the count, so the
    // longest run is the edge and no overflow bar appears. For 200 it is 199, and one slow run can
    // fall outside.
    uint64_t edgeRank = (t.count * 995 + 999) / 1000;
    uint64_t hi = t.maxMs, seen = 0;
    times.forEach([&](uint64_t ms, uint64_t runs) {
        // The tally must visit the times in rising order for this to work. seen holds the runs at
        // shorter times, so the condition is true just once, at the time whose runs reach the
        // rank.
        if (seen < edgeRank && seen + runs >= edgeRank) hi = ms;
        seen += runs;
    });
    // A twentieth of the span, rounded up and then to a round number. From 1230 to 4870 ms that is
    // 183, so the width is 200.
    uint64_t width = niceStep((hi - t.minMs + 1 + 19) / 20);
    // The start is rounded down to a multiple of the width so that bucket edges are round too:
    // 1200 in that example, which gives 19 buckets. Rounding down can add one bucket, so there are
    // at most 21.
    uint64_t lo = t.minMs / width * width;
    size_t buckets = static_cast<size_t>((hi - lo) / width + 1);
    std::vector<uint64_t> counts(buckets);
    uint64_t over = 0;
    times.forEach([&](uint64_t ms, uint64_t runs) {
        if (ms > hi) {
            over += runs;
        } else {
            // No time is below the shortest and lo is not above that, so the subtraction cannot
            // wrap. hi itself falls in the last bucket, so the index stays in range.
            counts[static_cast<size_t>((ms - lo) / width)] += runs;
        }
    });
    // The overflow bar takes part, as it can be the tallest. An eighth more plus one leaves room
    // for the count above the bar: 80 runs ask for 91, which gives an axis up to 100.
    uint64_t tallest = std::max(over, *std::max_element(counts.begin(), counts.end()));
    auto [step, top] = countAxis(tallest + tallest / 8 + 1);
    constexpr double x0 = 60, x1 = 600, y0 = 30, y1 = 210;
    // The overflow bar takes one slot as wide as a bucket, at the right of xEnd, and only when
    // there is something to show in it.
    double bar = (x1 - x0) / static_cast<double>(buckets + (over != 0 ? 1 : 0));
    double xEnd = x0 + bar * static_cast<double>(buckets);  // of the regular buckets
    std::string svg = svgOpen("histogram", 660, 256, "test times");
    for (uint64_t v = 0; v <= top; v += step) {
        double y = y1 - static_cast<double>(v) / static_cast<double>(top) * (y1 - y0);
        svg += line(x0 - 4, y, x1, y, "stroke=\"#ddd\"");
        svg += text(x0 - 8, y + 4, std::to_string(v), " text-anchor=\"end\" class=\"y-tick\"");
    }
    for (size_t i = 0; i < buckets; ++i) {
        // Bars are drawn at least 1 high, so an empty bucket must be skipped or it would look as
        // if it held a run.
        if (counts[i] == 0) continue;
        double h = std::max(1.0, static_cast<double>(counts[i]) / static_cast<double>(top) * (y1 - y0));
        uint64_t from = lo + i * width;
        svg += rect(x0 + bar * static_cast<double>(i) + 1, y1 - h, std::max(bar - 2, 1.0), h, "#2e86c1",
                    std::to_string(counts[i]) + " runs from " + seconds(from) + " s");
        // Narrow bars would make the counts run into each other. The width of 540 gives 27 for 20
        // slots, which are labelled, and about 25.7 for 21, which are not. The tooltip has the
        // count in any case.
        if (bar >= 26) {
            svg += text(x0 + bar * (static_cast<double>(i) + 0.5), y1 - h - 3, std::to_string(counts[i]),
                        " text-anchor=\"middle\" font-size=\"10\" class=\"count\"");
        }
    }
    if (over != 0) {
        double h = std::max(1.0, static_cast<double>(over) / static_cast<double>(top) * (y1 - y0));
        svg += rect(xEnd + 1, y1 - h, std::max(bar - 2, 1.0), h, "#7f8c8d",
                    std::to_string(over) + " runs over " + seconds(hi) + " s");
        svg += text(xEnd + bar / 2, y1 - h - 3, std::to_string(over),
                    " text-anchor=\"middle\" font-size=\"10\" class=\"overflow-count\"");
        // text() does not escape its content, so the greater-than sign is written as an entity
        // here.
        svg += text(x1, y1 + 30, "&gt; " + seconds(hi), " text-anchor=\"end\" class=\"overflow\"");
    }
    svg += line(x0, y0, x0, y1, "stroke=\"#444\"") + line(x0, y1, x1, y1, "stroke=\"#444\"");
    // At most ten ticks, a round number of milliseconds apart.
    size_t every = 1;
    while ((buckets + every - 1) / every > 10 || niceStep(width * every) != width * every) ++every;
    // The tick distance must itself be 1, 2 or 5 times a power of ten. For 19 buckets of 200 ms,
    // 400, 600 and 800 are passed over and a tick stands at every fifth bucket, 1000 ms apart.
    int decimals = tickDecimals(width * every);
    // The loop includes i equal to buckets, so the right edge of the last bucket can have a tick
    // as well.
    for (size_t i = 0; i <= buckets; i += every) {
        double x = x0 + bar * static_cast<double>(i);
        svg += line(x, y1, x, y1 + 5, "stroke=\"#444\"");
        svg += text(x, y1 + 18, tickSeconds(lo + i * width, decimals), " text-anchor=\"middle\" class=\"x-tick\"");
    }
    svg += text(x0, y1 + 42, "test time (s)", "") + text(8, 18, "runs", "");
    double span = static_cast<double>(buckets * width);
    auto mark = [&](uint64_t ms, const char* name, double labelY) {
        // The mark is placed by its time and not by its bucket, so it may stand anywhere inside a
        // bar. The median and p95 are not above the p99.5 edge, so neither lands in the overflow
        // slot, whose scale is different.
        double x = x0 + static_cast<double>(ms - lo) / span * (xEnd - x0);
        return line(x, y0 - 4, x, y1, "stroke=\"#e67e22\" stroke-width=\"2\" stroke-dasharray=\"5,3\"") +
               text(x + 4, labelY, std::string(name) + " " + seconds(ms) + " s", " class=\"mark\"");
    };
    // The two labels are at different heights, 22 and 38, so that they stay legible when the marks
    // are close together.
    svg += mark(t.medianMs, "median", y0 - 14 + 6) + mark(t.p95Ms, "p95", y0 + 8);
    return svg + "</svg>";
}

// The stations' first-pass and final yields as bars side by side, the
// worst first, with the lot's as lines across.
std::string stationsChart(const Report& report, const Summary& all) {
    // Holding each summary beside its name means it is worked out once per station and not again
    // at every comparison of the sort.
    struct Row {
        std::string name;
        Summary s;
    };
    std::vector<Row> rows;
    for (const Report::Station& st : report.stations()) rows.push_back({st.name, report.stationSummary(st)});
    // A station without tested units has no yield and is taken as 0. It is then sorted first and
    // pulls the axis down to 0.
    auto value = [](std::optional<double> f) { return f.value_or(0.0); };
    // A stable sort keeps stations with equal first-pass yields in the report's order.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return value(a.s.firstPassYield()) < value(b.s.firstPassYield());
    });
    // The axis starts a round step below the lowest yield, so that the
    // differences between stations, often tenths of a percent, show.
    double lowest = 1.0;
    for (const Row& r : rows) lowest = std::min({lowest, value(r.s.firstPassYield()), value(r.s.finalYield())});
    // A step of 1, 2 or 5 times a power of ten, from a hundredth of a
    // percent, for about four ticks over the span.
    double target = std::max(1e-4, (1.0 - lowest) * 1.25 / 4.0);
    // 0.25 is both the largest step allowed and the sign that the search has not found a smaller
    // one. With a lowest yield of 0 the axis gets ticks at every 25%.
    double step = 0.25;
    for (double power = 1e-4; power < 1.0 && step == 0.25; power *= 10.0) {
        for (double m : {1.0, 2.0, 5.0}) {
            if (m * power >= target - 1e-12) {
                step = std::min(0.25, m * power);
                break;
            }
        }
    }
    // The small addition offsets rounding in the division, which could otherwise turn an exact 97
    // into 96.
    double lo = std::max(0.0, std::floor(lowest / step + 1e-9) * step);
    // When the lowest yield lies on a tick, its bar would have no length, so the axis starts a
    // step earlier, though not below 0. At 97% with a step of 1% it starts at 96% and has four
    // steps. This also keeps lo below 1, which xOf() needs for its division.
    if (lo >= lowest - 1e-12) lo = std::max(0.0, lo - step);
    int ticks = static_cast<int>(std::lround((1.0 - lo) / step));
    // The decimals follow the step in percent: none from 1% up, one from 0.1% up, two below that.
    int tickDecimalsPct = step * 100.0 >= 1.0 - 1e-9 ? 0 : step * 100.0 >= 0.1 - 1e-9 ? 1 : 2;
    constexpr double x0 = 200, x1 = 580, top = 40, rowHeight = 34;
    auto xOf = [&](double f) { return x0 + (f - lo) / (1.0 - lo) * (x1 - x0); };
    // There is room of 40 above for the legend and 30 below for the tick labels. Three stations
    // make the drawing 172 high.
    int height = static_cast<int>(top + rowHeight * static_cast<double>(rows.size()) + 30);
    std::string svg = svgOpen("stations-chart", 640, height, "stations' yields");
    svg += rect(x0, 6, 10, 10, "#8e44ad") + text(x0 + 14, 15, "first-pass yield", "");
    svg += rect(x0 + 140, 6, 10, 10, "#27ae60") + text(x0 + 154, 15, "final yield", "");
    double bottom = top + rowHeight * static_cast<double>(rows.size());
    for (int i = 0; i <= ticks; ++i) {
        // Adding up steps may end a hair above 1, so the last tick is held at 100%.
        double f = std::min(1.0, lo + step * i);
        char label[32];
        std::snprintf(label, sizeof label, "%.*f%%", tickDecimalsPct, f * 100.0);
        svg += line(xOf(f), top - 4, xOf(f), bottom, "stroke=\"#ddd\"");
        svg += text(xOf(f), bottom + 16, label, " text-anchor=\"middle\" class=\"x-tick\"");
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const Summary& s = rows[i].s;
        double y = top + rowHeight * static_cast<double>(i);
        std::string label = stationLabel(rows[i].name);
        // The name is shortened first and escaped afterwards; the other way round, the cut could
        // fall inside an entity.
        svg += text(x0 - 8, y + 18, html(label), " text-anchor=\"end\" class=\"station\"");
        double fpy = value(s.firstPassYield()), fy = value(s.finalYield());
        svg += rect(x0, y + 2, std::max(0.0, xOf(fpy) - x0), 13, "#8e44ad",
                    "first-pass " + percentText(s.firstPassUnits, s.testedUnits()));
        svg += text(xOf(fpy) + 4, y + 13, percentText(s.firstPassUnits, s.testedUnits()), " font-size=\"10\"");
        svg += rect(x0, y + 16, std::max(0.0, xOf(fy) - x0), 13, "#27ae60",
                    "final " + percentText(s.finalPassUnits, s.testedUnits()));
        svg += text(xOf(fy) + 4, y + 27, percentText(s.finalPassUnits, s.testedUnits()), " font-size=\"10\"");
    }
    // Both yields are shares of the tested units, so if the first has a value the second has one
    // too.
    if (all.firstPassYield()) {
        svg += line(xOf(*all.firstPassYield()), top - 4, xOf(*all.firstPassYield()), bottom,
                    "stroke=\"#8e44ad\" stroke-dasharray=\"4,3\" class=\"overall\"");
        svg += line(xOf(*all.finalYield()), top - 4, xOf(*all.finalYield()), bottom,
                    "stroke=\"#27ae60\" stroke-dasharray=\"4,3\" class=\"overall\"");
        svg += text(x1 - 100, top - 8, "lot: dashed", " font-size=\"10\"");
    }
    return svg + "</svg>";
}

std::string stationsTable(const Report& report) {
    std::string t =
        "<table id=\"stations\"><tr><th>station</th><th>runs</th><th>units</th><th>first-pass yield</th>"
        "<th>final yield</th><th>retests</th><th>retest success</th><th>tester errors</th><th>worst bins</th>"
        "<th>median (s)</th><th>p95 (s)</th></tr>";
    for (const Report::Station& st : report.stations()) {
        // The rows keep the report's order, not the worst-first order of the chart.
        Summary s = report.stationSummary(st);
        t += "<tr>" + td(html(st.name)) + td(std::to_string(s.runs)) + td(std::to_string(s.units)) +
             td(percentText(s.firstPassUnits, s.testedUnits())) + td(percentText(s.finalPassUnits, s.testedUnits())) +
             td(std::to_string(s.retests)) + td(percentText(s.recoveredUnits, s.firstFailedUnits)) +
             td(std::to_string(s.testerErrors)) + td(binList(s.failingBins(report.rules().countErrors), 3)) +
             td(s.testTime ? seconds(s.testTime->medianMs) : "-") + td(s.testTime ? seconds(s.testTime->p95Ms) : "-") +
             "</tr>";
    }
    return t + "</table>";
}

}  // namespace

// Builds the page from top to bottom in one string. Names, messages, notes and options pass
// through html() where they are inserted, and a new piece of free text needs the same, because the
// small helpers above do not escape.
std::string htmlReport(const Report& report, const ReportContext& context) {
    Summary all = report.overall();
    bool countErrors = report.rules().countErrors;
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Lot yield</title><style>"
        "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}"
        "table{border-collapse:collapse;margin:8px 0 20px}"
        "td,th{border:1px solid #999;padding:3px 6px;text-align:right;font-size:14px}"
        "th:first-child,td:first-child{text-align:left}"
        "h1{font-size:22px}h2{font-size:17px;margin-top:22px}h3{font-size:15px}"
        "svg text{fill:#222}.meta{color:#555;font-size:13px}.wide{overflow-x:auto}"
        ".alert{color:#a00;font-weight:bold}"
        "@media (max-width:600px){body{margin:8px}td,th{font-size:12px;padding:2px 3px}}"
        "</style></head><body>\n<h1>Lot yield</h1>\n";
    std::vector<std::string> alerts = reportAlerts(report);
    for (const std::string& a : alerts) page += "<p class=\"alert\">Warning: " + html(a) + "</p>\n";
    page += "<p id=\"inputs\">" + std::to_string(report.inputs().size()) + " input(s), " +
            std::to_string(report.products()) + " product(s), " + std::to_string(report.warningCount()) +
            " warning(s)</p>\n";
    // "none" is written only for an empty list, in which case the loop below adds nothing.
    page += "<p class=\"meta\" id=\"made\">Made " + html(context.made) + "; options: <span id=\"options\">" +
            (context.options.empty() ? std::string("none") : std::string()) ;
    for (size_t i = 0; i < context.options.size(); ++i) {
        if (i != 0) page += ' ';
        page += html(context.options[i]);
    }
    page += "</span></p>\n<details class=\"meta\"><summary>Inputs</summary><ol id=\"input-list\">";
    for (const Report::Input& input : report.inputs()) page += "<li>" + html(input.name) + "</li>";
    page += "</ol></details>\n";

    page += "<h2>Summary</h2>\n<div class=\"wide\"><table id=\"summary\">" + std::string(kSummaryHeader) +
            "<tr><td>all</td>" + cells(all) + "</tr></table></div>\n";
    // The count exists only if the inputs were read in the other order too; otherwise the
    // paragraph is left out rather than showing a zero.
    if (context.orderChecked) {
        page += "<p id=\"order\">Order-dependent units: " + std::to_string(report.orderDependentUnits()) +
                " (inputs by " + (context.order == "mtime" ? "modification time" : "argument order") +
                ", see --order)</p>\n";
    }
    page += "<p id=\"times\">Test time (s): " + html(timeLine(all)) + "</p>\n";
    std::vector<std::string> notes = reportNotes(report, context);
    if (!notes.empty()) {
        page += "<ul id=\"notes\">";
        for (const std::string& n : notes) page += "<li>" + html(n) + "</li>";
        page += "</ul>\n";
    }
    // Without stations the heading, chart and table are all left out.
    if (!report.stations().empty()) {
        page += "<h2>Stations</h2>\n" + stationsChart(report, all) + "\n<div class=\"wide\">" +
                stationsTable(report) + "</div>\n";
    }
    page += "<h2>Failures by bin</h2>\n" + pareto("pareto", all, countErrors) + "\n";
    // The tally and the summary must cover the same runs, because histogram() looks up a rank from
    // the summary's count in the tally.
    page += "<h2>Test times</h2>\n" + histogram(report.overallFigures().testTimes(), all) + "\n";
    page += "<h2>Per script</h2>\n<div class=\"wide\"><table id=\"scripts\">" + std::string(kSummaryHeader);
    for (const Report::Script* script : report.scripts()) {
        page += "<tr><td>" + std::to_string(script->id) + " " + html(script->name) + "</td>" +
                cells(report.scriptSummary(*script)) + "</tr>";
    }
    page += "</table></div>\n";
    // With a single script its chart would repeat that of the whole lot.
    if (report.scripts().size() > 1) {
        for (const Report::Script* script : report.scripts()) {
            page += "<h3>Failures by bin, script " + std::to_string(script->id) + "</h3>\n" +
                    pareto("pareto-" + std::to_string(script->id), report.scriptSummary(*script), countErrors) +
                    "\n";
        }
    }
    page += "<h2>Warnings</h2>\n";
    if (report.warningCount() == 0) {
        page += "<p id=\"warnings\">None.</p>\n";
    } else {
        page += "<ol id=\"warnings\">";
        for (const Warning& w : report.warnings()) {
            // A warning that belongs to no input, such as one about a file given twice, has an
            // index beyond the list and is shown without a place.
            std::string where = w.input < report.inputs().size()
                                    ? html(report.inputs()[w.input].name) + ":" + std::to_string(w.line) + ": "
                                    : std::string();
            page += "<li>" + where + html(w.message) + "</li>";
        }
        page += "</ol>\n";
        // The report may keep fewer warnings than it counts, and the difference is stated below
        // the list.
        if (report.warningCount() > report.warnings().size()) {
            page += "<p id=\"more-warnings\">and " + std::to_string(report.warningCount() - report.warnings().size()) +
                    " more</p>\n";
        }
    }
    return page + "</body></html>\n";
}

}  // namespace zarn::yield
