#include "report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "byte_text.h"

namespace zarn::yield {

namespace {

using Json = nlohmann::ordered_json;

std::string percent(std::optional<double> f) {
    if (!f) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", *f * 100.0);
    return text;
}

std::string seconds(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

std::string binList(const Summary& s) {
    std::string out;
    for (const auto& [bin, count] : s.bins) {
        out += (out.empty() ? "" : ", ") + std::to_string(bin) + ": " + std::to_string(count);
    }
    return out.empty() ? "none" : out;
}

std::string timeLine(const Summary& s) {
    if (!s.testTime) return "no Test Time lines";
    const TestTimes& t = *s.testTime;
    return "min " + seconds(t.minMs) + ", median " + seconds(t.medianMs) + ", p95 " + seconds(t.p95Ms) +
           ", max " + seconds(t.maxMs) + " over " + std::to_string(t.count) + " runs";
}

void tableRow(std::FILE* out, const std::string& label, const Summary& s) {
    std::fprintf(out, "%-32s %9llu %9llu %8s %9llu %10s %8s %8llu %10llu\n", label.c_str(),
                 static_cast<unsigned long long>(s.runs), static_cast<unsigned long long>(s.passedRuns),
                 percent(s.testReportYield()).c_str(), static_cast<unsigned long long>(s.units),
                 percent(s.firstPassYield()).c_str(), percent(s.finalYield()).c_str(),
                 static_cast<unsigned long long>(s.retests),
                 static_cast<unsigned long long>(s.incompleteRuns));
}

std::string scriptLabel(int64_t id, const std::string& name) {
    std::string label = std::to_string(id) + " " + name;
    return label.size() > 32 ? label.substr(0, 31) + "~" : label;
}

Json yieldValue(std::optional<double> f) { return f ? Json(*f) : Json(nullptr); }

void addFigures(Json& j, const Summary& s) {
    j["runs"] = s.runs;
    j["passedRuns"] = s.passedRuns;
    j["testReportYield"] = yieldValue(s.testReportYield());
    j["units"] = s.units;
    j["firstPassYield"] = yieldValue(s.firstPassYield());
    j["finalYield"] = yieldValue(s.finalYield());
    j["retests"] = s.retests;
    j["incompleteRuns"] = s.incompleteRuns;
    j["bins"] = Json::array();
    for (const auto& [bin, count] : s.bins) j["bins"].push_back({{"bin", bin}, {"count", count}});
    if (s.testTime) {
        const TestTimes& t = *s.testTime;
        j["testTime"] = {{"runs", t.count},
                         {"min", static_cast<double>(t.minMs) / 1000.0},
                         {"median", static_cast<double>(t.medianMs) / 1000.0},
                         {"p95", static_cast<double>(t.p95Ms) / 1000.0},
                         {"max", static_cast<double>(t.maxMs) / 1000.0}};
    } else {
        j["testTime"] = nullptr;
    }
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
    return bytesAsUtf8(out);
}

std::string cells(const Summary& s) {
    auto td = [](const std::string& v) { return "<td>" + v + "</td>"; };
    return td(std::to_string(s.runs)) + td(std::to_string(s.passedRuns)) + td(percent(s.testReportYield())) +
           td(std::to_string(s.units)) + td(percent(s.firstPassYield())) + td(percent(s.finalYield())) +
           td(std::to_string(s.retests)) + td(std::to_string(s.incompleteRuns));
}

// Horizontal bars, one per failing bin, most frequent on top.
std::string paretoSvg(const Summary& s) {
    std::vector<std::pair<int, uint64_t>> failures;
    for (const auto& b : s.bins) {
        if (b.first != 1) failures.push_back(b);
    }
    if (failures.empty()) return "<p>No failing runs.</p>";
    uint64_t top = failures.front().second;
    constexpr int kRow = 24;
    constexpr int kWidth = 480;
    int height = static_cast<int>(failures.size()) * kRow + 10;
    std::string svg = "<svg id=\"pareto\" xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"" +
                      std::to_string(height) + "\" role=\"img\" aria-label=\"failure Pareto\">";
    int y = 5;
    for (const auto& [bin, count] : failures) {
        int w = static_cast<int>(static_cast<double>(count) / static_cast<double>(top) * kWidth);
        if (w < 1) w = 1;
        svg += "<text x=\"0\" y=\"" + std::to_string(y + 16) + "\">bin " + std::to_string(bin) + "</text>";
        svg += "<rect x=\"70\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(w) +
               "\" height=\"18\" fill=\"#c0392b\"/>";
        svg += "<text x=\"" + std::to_string(76 + w) + "\" y=\"" + std::to_string(y + 15) + "\">" +
               std::to_string(count) + "</text>";
        y += kRow;
    }
    return svg + "</svg>";
}

// Twenty equal buckets from the shortest to the longest test time.
std::string histogramSvg(const std::map<uint64_t, uint64_t>& times) {
    if (times.empty()) return "<p>No Test Time lines.</p>";
    constexpr int kBuckets = 20;
    uint64_t lo = times.begin()->first;
    uint64_t hi = times.rbegin()->first;
    uint64_t span = hi - lo + 1;
    uint64_t counts[kBuckets] = {};
    for (const auto& [ms, count] : times) {
        counts[static_cast<size_t>((ms - lo) * kBuckets / span)] += count;
    }
    uint64_t top = *std::max_element(std::begin(counts), std::end(counts));
    constexpr int kHeight = 160;
    constexpr int kBar = 28;
    std::string svg = "<svg id=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"" +
                      std::to_string(kHeight + 40) + "\" role=\"img\" aria-label=\"test times\">";
    for (int i = 0; i < kBuckets; ++i) {
        int h = static_cast<int>(static_cast<double>(counts[i]) / static_cast<double>(top) * kHeight);
        if (counts[i] != 0 && h < 1) h = 1;
        svg += "<rect x=\"" + std::to_string(20 + i * (kBar + 2)) + "\" y=\"" + std::to_string(kHeight - h + 10) +
               "\" width=\"" + std::to_string(kBar) + "\" height=\"" + std::to_string(h) +
               "\" fill=\"#2e86c1\"><title>" + std::to_string(counts[i]) + " runs</title></rect>";
    }
    svg += "<text x=\"20\" y=\"" + std::to_string(kHeight + 32) + "\">" + seconds(lo) + " s</text>";
    svg += "<text x=\"560\" y=\"" + std::to_string(kHeight + 32) + "\">" + seconds(hi) + " s</text>";
    return svg + "</svg>";
}

}  // namespace

std::string bytesAsUtf8(std::string_view bytes) { return zarn::tools::bytesAsCodePoints(bytes); }

void writeText(std::FILE* out, const Report& report) {
    Summary all = report.overall.summary();
    std::fprintf(out, "inputs: %zu, warnings: %llu\n", report.inputs.size(),
                 static_cast<unsigned long long>(report.warnings));
    std::fprintf(out, "%-32s %9s %9s %8s %9s %10s %8s %8s %10s\n", "script", "runs", "passed", "yield",
                 "units", "first-pass", "final", "retests", "incomplete");
    tableRow(out, "all", all);
    for (const auto& [id, script] : report.scripts) {
        tableRow(out, scriptLabel(id, script.name), script.figures.summary());
    }
    std::fprintf(out, "bins (runs, most first): %s\n", binList(all).c_str());
    std::fprintf(out, "test time (s): %s\n", timeLine(all).c_str());
    if (report.scripts.size() > 1) {
        for (const auto& [id, script] : report.scripts) {
            Summary s = script.figures.summary();
            std::fprintf(out, "script %lld: bins %s; test time %s\n", static_cast<long long>(id),
                         binList(s).c_str(), timeLine(s).c_str());
        }
    }
}

std::string jsonReport(const Report& report) {
    Json j;
    j["inputs"] = Json::array();
    for (const std::string& input : report.inputs) j["inputs"].push_back(bytesAsUtf8(input));
    j["warnings"] = report.warnings;
    addFigures(j, report.overall.summary());
    j["scripts"] = Json::array();
    for (const auto& [id, script] : report.scripts) {
        Json s;
        s["scriptId"] = id;
        s["scriptName"] = bytesAsUtf8(script.name);
        addFigures(s, script.figures.summary());
        j["scripts"].push_back(std::move(s));
    }
    return j.dump(-1, ' ', true);
}

std::string htmlReport(const Report& report) {
    Summary all = report.overall.summary();
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Lot yield</title><style>"
        "body{font-family:sans-serif;margin:24px;color:#222;background:#fff}"
        "table{border-collapse:collapse;margin:8px 0 20px}"
        "td,th{border:1px solid #999;padding:4px 10px;text-align:right}"
        "th:first-child,td:first-child{text-align:left}"
        "h1{font-size:22px}h2{font-size:17px;margin-top:22px}"
        "</style></head><body>\n<h1>Lot yield</h1>\n";
    page += "<p id=\"inputs\">" + std::to_string(report.inputs.size()) + " input(s), " +
            std::to_string(report.warnings) + " warning(s)</p>\n";
    std::string header =
        "<tr><th>script</th><th>runs</th><th>passed</th><th>test report yield</th><th>units</th>"
        "<th>first-pass yield</th><th>final yield</th><th>retests</th><th>incomplete</th></tr>";
    page += "<h2>Summary</h2>\n<table id=\"summary\">" + header + "<tr><td>all</td>" + cells(all) +
            "</tr></table>\n";
    page += "<p id=\"times\">Test time (s): " + html(timeLine(all)) + "</p>\n";
    page += "<h2>Failures by bin</h2>\n" + paretoSvg(all) + "\n";
    page += "<h2>Test times</h2>\n" + histogramSvg(report.overall.testTimes()) + "\n";
    page += "<h2>Per script</h2>\n<table id=\"scripts\">" + header;
    for (const auto& [id, script] : report.scripts) {
        page += "<tr><td>" + std::to_string(id) + " " + html(script.name) + "</td>" +
                cells(script.figures.summary()) + "</tr>";
    }
    page += "</table>\n</body></html>\n";
    return page;
}

}  // namespace zarn::yield
