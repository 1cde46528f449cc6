// The figures of a lot, gathered run by run. Memory grows with the number of
// distinct units, bins and test-time values, never with the number of runs.
#ifndef ZARN_YIELD_FIGURES_H
#define ZARN_YIELD_FIGURES_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "split.h"

namespace zarn::yield {

struct TestTimes {
    uint64_t count = 0;
    uint64_t minMs = 0;
    uint64_t medianMs = 0;  // nearest rank
    uint64_t p95Ms = 0;     // nearest rank
    uint64_t maxMs = 0;
};

struct Summary {
    uint64_t runs = 0;  // complete runs
    uint64_t passedRuns = 0;
    uint64_t units = 0;
    uint64_t firstPassUnits = 0;
    uint64_t finalPassUnits = 0;
    uint64_t retests = 0;
    uint64_t incompleteRuns = 0;
    std::vector<std::pair<int, uint64_t>> bins;  // by count, most first; then by bin
    std::optional<TestTimes> testTime;

    std::optional<double> testReportYield() const;
    std::optional<double> firstPassYield() const;
    std::optional<double> finalYield() const;
};

class Figures {
public:
    // unitFile: the file a unit number belongs to, or 0 when unit numbers
    // are one namespace across files.
    void add(const Run& run, uint32_t unitFile);
    Summary summary() const;
    // Test times in milliseconds and how many runs took each.
    const std::map<uint64_t, uint64_t>& testTimes() const { return times_; }

private:
    struct UnitKey {
        uint32_t file;
        uint64_t unit;
        bool operator==(const UnitKey&) const = default;
    };
    struct UnitKeyHash {
        size_t operator()(const UnitKey& k) const {
            return std::hash<uint64_t>()(k.unit * 0x9e3779b97f4a7c15ull ^ k.file);
        }
    };
    struct UnitState {
        uint32_t runs = 0;
        bool firstPassed = false;
        bool lastPassed = false;
    };

    uint64_t runs_ = 0;
    uint64_t passedRuns_ = 0;
    uint64_t incompleteRuns_ = 0;
    std::map<int, uint64_t> bins_;
    std::map<uint64_t, uint64_t> times_;
    std::unordered_map<UnitKey, UnitState, UnitKeyHash> units_;
};

// The whole report: every figure overall and per script id.
struct Report {
    std::vector<std::string> inputs;
    uint64_t warnings = 0;
    Figures overall;
    struct Script {
        std::string name;
        Figures figures;
    };
    std::map<int64_t, Script> scripts;

    void add(const Run& run, bool perFile);
};

}  // namespace zarn::yield

#endif
