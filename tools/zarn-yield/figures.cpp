#include "figures.h"

#include <algorithm>

namespace zarn::yield {

namespace {

std::optional<double> fraction(uint64_t part, uint64_t whole) {
    if (whole == 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

// The smallest value with at least rank runs at or below it.
uint64_t atRank(const std::map<uint64_t, uint64_t>& times, uint64_t rank) {
    uint64_t seen = 0;
    for (const auto& [ms, count] : times) {
        seen += count;
        if (seen >= rank) return ms;
    }
    return times.empty() ? 0 : times.rbegin()->first;
}

// Nearest rank: ceil(p * n), at least 1.
uint64_t rankOf(uint64_t percent, uint64_t n) {
    uint64_t rank = (percent * n + 99) / 100;
    return rank == 0 ? 1 : rank;
}

}  // namespace

std::optional<double> Summary::testReportYield() const { return fraction(passedRuns, runs); }
std::optional<double> Summary::firstPassYield() const { return fraction(firstPassUnits, units); }
std::optional<double> Summary::finalYield() const { return fraction(finalPassUnits, units); }

void Figures::add(const Run& run, uint32_t unitFile) {
    if (!run.complete) {
        ++incompleteRuns_;
        return;
    }
    ++runs_;
    if (run.passed) ++passedRuns_;
    ++bins_[run.bin];
    if (run.testTimeMs) ++times_[*run.testTimeMs];
    UnitState& u = units_[UnitKey{unitFile, run.unit}];
    if (u.runs == 0) u.firstPassed = run.passed;
    u.lastPassed = run.passed;
    ++u.runs;
}

Summary Figures::summary() const {
    Summary s;
    s.runs = runs_;
    s.passedRuns = passedRuns_;
    s.incompleteRuns = incompleteRuns_;
    s.units = units_.size();
    for (const auto& [key, u] : units_) {
        if (u.firstPassed) ++s.firstPassUnits;
        if (u.lastPassed) ++s.finalPassUnits;
        s.retests += u.runs - 1;
    }
    s.bins.assign(bins_.begin(), bins_.end());
    std::stable_sort(s.bins.begin(), s.bins.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!times_.empty()) {
        TestTimes t;
        for (const auto& [ms, count] : times_) t.count += count;
        t.minMs = times_.begin()->first;
        t.maxMs = times_.rbegin()->first;
        t.medianMs = atRank(times_, rankOf(50, t.count));
        t.p95Ms = atRank(times_, rankOf(95, t.count));
        s.testTime = t;
    }
    return s;
}

void Report::add(const Run& run, bool perFile) {
    uint32_t unitFile = perFile ? run.file + 1 : 0;
    overall.add(run, unitFile);
    Script& script = scripts[run.scriptId];
    if (script.name.empty()) script.name = run.scriptName;
    script.figures.add(run, unitFile);
}

}  // namespace zarn::yield
