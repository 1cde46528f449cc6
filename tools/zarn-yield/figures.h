// The figures of a lot, gathered run by run. Memory grows with the number of
// distinct units and test-time values, never with the number of runs.
//
// Counting rules:
//  - A unit is a product's unit: by default the script id with the unit
//    number (two products number their units alike); the scope can narrow
//    that to a directory or a file, or widen it to the number alone.
//  - The runner writes no log at all when it finds no script, so an END
//    line with bin 4 is the engine's verdict, a failure. Bin 2 followed by
//    a Test Time line is the engine's too (the run itself succeeded), a
//    failure. Bin 2 without one is a tester error (the test was not carried
//    out): counted apart and no verdict on the unit, unless errors are
//    counted as failures. In an input where no run has a Test Time line
//    the two cannot be told apart; bin 2 stays a tester error there, and
//    the report says so.
//  - A unit is tested once it has a run with a verdict; its first and last
//    such run give its first-pass and final result. A unit whose runs were
//    all incomplete or tester errors is untested. Yields are over tested
//    units.
//  - Retests are the runs with a verdict beyond each unit's first.
#ifndef ZARN_YIELD_FIGURES_H
#define ZARN_YIELD_FIGURES_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SnsrTest.h"
#include "split.h"
#include "unit_table.h"

namespace zarn::yield {

enum class UnitScope { Script, Directory, File, Number };
enum class Grouping { None, Input, Directory, Script };

struct CountingRules {
    UnitScope scope = UnitScope::Script;
    bool countErrors = false;
};

// What the figures take of a run.
struct RunRecord {
    uint64_t unit = 0;
    uint64_t testTimeMs = 0;
    uint32_t file = 0;
    uint8_t bin = 0;
    bool complete = false;
    bool passed = false;
    bool timed = false;

    static RunRecord of(const Run& run) {
        return {run.unit,         run.testTimeMs.value_or(0), run.file, static_cast<uint8_t>(run.bin),
                run.complete,     run.passed,                 run.testTimeMs.has_value()};
    }
};

// A run the runner could not carry out (see the counting rules).
constexpr bool isTesterError(int bin, bool timed) { return bin == BIN_ERROR && !timed; }

struct TestTimes {
    uint64_t count = 0;
    uint64_t minMs = 0;
    uint64_t medianMs = 0;  // nearest rank
    uint64_t p95Ms = 0;     // nearest rank
    uint64_t maxMs = 0;
};

// How many runs took each test time, in milliseconds: a flat array for the
// usual times, a map for the rare long ones.
class TimeTally {
public:
    void add(uint64_t ms);
    void merge(const TimeTally& other);
    [[gnu::always_inline]] void prefetch(uint64_t ms) const {
        if (ms < dense_.size()) __builtin_prefetch(&dense_[ms], 1);
    }
    uint64_t count() const { return count_; }
    std::optional<TestTimes> summary() const;
    // f(ms, runs) in ascending order of ms.
    template <class F>
    void forEach(F f) const {
        for (size_t ms = 0; ms < dense_.size(); ++ms) {
            if (dense_[ms] != 0) f(static_cast<uint64_t>(ms), dense_[ms]);
        }
        for (const auto& [ms, runs] : sparse_) f(ms, runs);
    }

private:
    static constexpr uint64_t kDenseLimit = 1u << 20;  // about 17 minutes
    std::vector<uint64_t> dense_;
    std::map<uint64_t, uint64_t> sparse_;
    uint64_t count_ = 0;
};

struct Summary {
    uint64_t runs = 0;  // complete runs, tester errors included
    uint64_t passedRuns = 0;
    uint64_t testerErrors = 0;
    uint64_t incompleteRuns = 0;
    uint64_t units = 0;  // tested and untested
    uint64_t untestedUnits = 0;
    uint64_t firstPassUnits = 0;
    uint64_t finalPassUnits = 0;
    uint64_t firstFailedUnits = 0;
    uint64_t recoveredUnits = 0;  // failed first, passed last
    uint64_t retests = 0;
    std::vector<std::pair<int, uint64_t>> bins;           // runs; by count, most first, then by bin
    std::vector<std::pair<int, uint64_t>> firstFailBins;  // units by the bin of their first failing run
    std::vector<std::pair<int, uint64_t>> errorBins;      // tester errors by bin
    std::optional<TestTimes> testTime;

    uint64_t testedUnits() const { return units - untestedUnits; }
    // Runs with a verdict: complete runs less tester errors.
    uint64_t verdictRuns() const { return runs - testerErrors; }
    std::optional<double> testReportYield() const;
    std::optional<double> firstPassYield() const;
    std::optional<double> finalYield() const;
    std::optional<double> retestSuccess() const;
    std::optional<double> defectsPerMillion() const;
    // The failing runs' bins, tester errors left out unless counted.
    std::vector<std::pair<int, uint64_t>> failingBins(bool countErrors) const;
};

// The counts of runs, without their units or test times: what two
// stretches of runs add up to whatever their order.
struct RunCounts {
    uint64_t runs = 0;
    uint64_t passedRuns = 0;
    uint64_t testerErrors = 0;
    uint64_t incompleteRuns = 0;
    std::array<uint64_t, 256> bins{};
    std::array<uint64_t, 256> errorBins{};

    // The run's verdict counts for its unit.
    static bool hasVerdict(const RunRecord& run, const CountingRules& rules) {
        return run.complete && (rules.countErrors || !isTesterError(run.bin, run.timed));
    }
    // Whether its test time counts.
    static bool countsTime(const RunRecord& run) {
        return run.complete && run.timed && run.testTimeMs < kImpossibleTestTimeMs;
    }
    void add(const RunRecord& run, const CountingRules& rules) {
        if (!run.complete) {
            ++incompleteRuns;
            return;
        }
        ++runs;
        ++bins[run.bin];
        if (run.passed) ++passedRuns;
        if (!hasVerdict(run, rules)) {
            ++testerErrors;
            ++errorBins[run.bin];
        }
    }
    void merge(const RunCounts& other);
};

// What the units' states add up to in a summary.
struct UnitTally {
    uint64_t units = 0;
    uint64_t untested = 0;
    uint64_t firstPass = 0;
    uint64_t finalPass = 0;
    uint64_t firstFailed = 0;
    uint64_t recovered = 0;
    uint64_t spanning = 0;  // with runs in more than one input
    std::array<uint64_t, 256> firstFailBins{};

    void add(uint32_t state);
    void merge(const UnitTally& other);
    // Into a summary that has its runs' figures already.
    void into(Summary& s) const;
};

class Figures {
public:
    explicit Figures(bool scoped = false) : units_(scoped) {}

    // withUnits false: the run's unit is kept by another Figures that
    // shares this one's units (see Report).
    void add(const RunRecord& run, uint32_t scope, const CountingRules& rules, bool withUnits) {
        addCounts(run, rules);
        if (withUnits) addUnit(run, scope, rules);
    }
    // The two halves of add: the run's counts, and its unit's state, which
    // touches only the unit's shard of the table.
    void addCounts(const RunRecord& run, const CountingRules& rules);
    void addUnit(const RunRecord& run, uint32_t scope, const CountingRules& rules);
    [[gnu::always_inline]] void prefetch(const RunRecord& run, uint32_t scope, bool withUnits,
                                         bool withCounts = true) const {
        if (withUnits) units_.prefetch(scope, run.unit);
        if (withCounts && run.timed) times_.prefetch(run.testTimeMs);
    }
    Summary summary() const;
    // This one's runs with units counted elsewhere.
    Summary summaryWith(const UnitTally& units) const;
    const TimeTally& testTimes() const { return times_; }

    // Takes the units, or the counts and test times, of another; see Report.
    void copyUnits(const Figures& from) { units_ = from.units_; }
    void copyCounts(const Figures& from) {
        counts_ = from.counts_;
        times_ = from.times_;
    }
    // Counts and test times as the sum of others'.
    void sumCounts(const std::vector<const Figures*>& parts);

    // Span tracking (the overall figures only): which input the unit was
    // last seen in, as a tag that starts over every kTags inputs.
    static constexpr uint32_t kTags = (1u << 19) - 1;
    void setInputTag(uint32_t tag);
    uint64_t unitsAcrossInputs() const;
    const UnitTable& units() const { return units_; }
    void reserveUnits(size_t units) { units_.reserve(units); }
    void reserveUnitShard(size_t shard, size_t units) { units_.reserveShard(shard, units); }
    uint64_t allRuns() const { return counts_.runs + counts_.incompleteRuns; }
    // Counts and test times of runs counted elsewhere.
    void addCounts(const RunCounts& counts, const std::vector<uint32_t>& testTimesMs);

private:
    // The figures of the runs, without the units'.
    Summary runSummary() const;

    RunCounts counts_;
    TimeTally times_;
    UnitTable units_;
    uint32_t tag_ = 0;
};

struct Warning {
    uint32_t input = 0;
    uint64_t line = 0;
    std::string message;
};

// A piece's runs as its own thread files them for a Report (a PieceTaker):
// counted by script, and their units by the shard of the unit tables, each
// shard's in input order.
class FiledRuns : public PieceRuns {
public:
    explicit FiledRuns(const CountingRules& rules) : rules_(rules) {}
    void add(const Run& run) override;

    // A script is its id; the name is its first run's in the piece.
    struct Script {
        int64_t id = 0;
        std::string name;
        RunCounts counts;
        std::vector<uint32_t> testTimesMs;
    };
    // A run's unit with what its state takes of the run.
    struct Unit {
        uint64_t unit = 0;
        uint16_t script = 0;  // index into scripts
        uint8_t bin = 0;
        uint8_t flags = 0;
    };
    static constexpr uint8_t kComplete = 1, kPassed = 2, kTimed = 4;
    // Past this many scripts in a piece, its runs are taken one by one.
    static constexpr size_t kMostScripts = 64;

    std::vector<Script> scripts;
    std::array<std::vector<Unit>, UnitTable::kShards> shards;
    uint64_t runs = 0;
    uint64_t complete = 0, incomplete = 0, timed = 0, untimedErrors = 0;
    uint32_t file = 0;
    bool tooManyScripts = false;

private:
    CountingRules rules_;
    size_t last_ = 0;
};

// The whole report: every figure overall, per script id and per station.
class Report : public PieceTaker {
public:
    struct Script {
        int64_t id = 0;
        std::string name;
        Figures figures;
    };
    struct Station {
        std::string name;
        Figures figures;
    };
    struct Input {
        std::string name;
        uint32_t directory = 0;  // index into directories()
    };
    // The first warnings are kept with their input and line; the rest are counted.
    static constexpr size_t kWarningsKept = 100;

    Report(CountingRules rules, Grouping grouping);
    ~Report() override;
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // With more than one, the units' states of a batch of runs are updated
    // by that many threads, a shard of the tables each.
    void setJobs(unsigned jobs);

    // Inputs arrive in the order they are read; runs belong to the last.
    // Runs are taken in small batches, their units' slots fetched ahead;
    // finish() takes the last batch, before any figure is read.
    void beginInput(const std::string& name, const std::string& directory);
    // The size of the input about to be read: the lot's unit table is made
    // big enough ahead for as many units as it could hold runs.
    void expectBytes(uint64_t bytes);
    void add(const Run& run);
    // A piece's runs whole (see PieceTaker), with more than one job: taken
    // when every script, scope and station of theirs is known already (a
    // new one is met run by run).
    std::unique_ptr<PieceRuns> gather() const override { return std::make_unique<FiledRuns>(rules_); }
    bool take(std::unique_ptr<PieceRuns>& runs) override;
    void finish();
    void warn(uint32_t input, uint64_t line, const std::string& message);

    const CountingRules& rules() const { return rules_; }
    Grouping grouping() const { return grouping_; }
    const std::vector<Input>& inputs() const { return inputs_; }
    const std::vector<std::string>& directories() const { return directories_; }
    uint64_t warningCount() const { return warningCount_; }
    const std::vector<Warning>& warnings() const { return warnings_; }
    uint64_t totalRuns() const;  // complete and incomplete

    // Each summary reads every unit's state: the lot's is made once.
    Summary overall() const;
    const Figures& overallFigures() const { return overall_; }
    // Scripts by id, stations in the order they were met.
    std::vector<const Script*> scripts() const;
    Summary scriptSummary(const Script& s) const;
    const std::vector<Station>& stations() const { return stations_; }
    Summary stationSummary(const Station& s) const;

    uint64_t unitsAcrossInputs() const { return tally().all.spanning; }
    size_t products() const { return scripts_.size(); }
    // Tester errors in inputs where no run has a Test Time line: bin 2
    // there may have been the engine's verdict.
    uint64_t undecidedErrors() const;
    // Inputs most of whose runs are incomplete.
    std::vector<uint32_t> mostlyIncompleteInputs() const;

    // The same inputs read again in the other order (run.file still the
    // index in the first): the units whose first-pass or final verdict
    // differ between the two.
    void addOtherOrder(const Run& run);
    void setOtherOrderRead() { otherOrderRead_ = true; }
    uint64_t orderDependentUnits() const;
    // Unit numbers met in more than one directory.
    uint64_t unitNumbersInSeveralDirectories() const;

private:
    uint32_t scopeOf(const Run& run, uint32_t script);
    uint32_t scriptOf(const Run& run);
    bool unitsByScript() const { return rules_.scope != UnitScope::Number; }
    // Takes the pending runs (flushBatch may leave their units to the
    // workers); flush also waits for the workers, before anything reads
    // or reshapes the tables.
    void flush();
    void flushBatch();
    void drain();

    struct Pending {
        RunRecord run;
        uint32_t scope = 0;
        uint32_t script = 0;
        uint32_t station = UINT32_MAX;
    };
    static constexpr size_t kBatch = 256;
    // With threads: enough runs that each thread's share outweighs waking it.
    static constexpr size_t kThreadedBatch = 8192;
    // Pieces taken whole wait for this many runs before the workers get them.
    static constexpr size_t kPiecesBatch = 32768;
    std::vector<Pending> pending_;
    size_t batch_ = kBatch;
    class Workers;
    std::unique_ptr<Workers> workers_;
    // What the workers take in order: a batch of runs, or a piece's runs
    // filed with where each of its scripts goes.
    struct Target {
        uint32_t script = 0;
        uint32_t scope = 0;
        uint32_t station = UINT32_MAX;
    };
    struct Segment {
        std::vector<Pending> runs;
        std::unique_ptr<FiledRuns> filed;
        std::vector<Target> targets;  // by the piece's script
        uint32_t file = 0;
    };
    std::vector<Segment> queued_;
    size_t queuedRuns_ = 0;
    std::vector<Segment> inFlight_;  // the segments the workers are on
    std::vector<std::vector<Pending>> spareRuns_;
    void queuePending();
    std::function<void(unsigned)> job_;
    bool working_ = false;
    // A pending run's unit into the tables it belongs to.
    void addUnits(const Pending& p, bool scriptUnits, bool stationUnits);
    void addNumber(const Pending& p);
    // The pending runs join the queue, which goes to the workers.
    void flushInShards(bool scriptUnits, bool stationUnits, bool scriptCounts);

    CountingRules rules_;
    Grouping grouping_;
    std::vector<Input> inputs_;
    std::vector<std::string> directories_;
    std::unordered_map<std::string, uint32_t> directoryIndex_;
    uint64_t warningCount_ = 0;
    std::vector<Warning> warnings_;

    Figures overall_;
    uint64_t expectedBytes_ = 0;
    mutable std::optional<Summary> overallSummary_;
    // The lot's units and, with units by script and more than one script,
    // each script's, in one pass over the lot's table (by the workers
    // side by side, a shard each, when there are workers).
    struct Tally {
        UnitTally all;
        std::vector<UnitTally> scripts;
    };
    mutable std::optional<Tally> tally_;
    const Tally& tally() const;
    // While only one script (station) has been met, its units are the
    // overall units and are not kept twice, nor a script's counts; the
    // second one to appear gets a copy of them first. From then on a run is
    // counted for its script alone, and the lot's counts are their sum.
    std::vector<Script> scripts_;
    std::unordered_map<int64_t, size_t> scriptIndex_;
    // The scripts' ids side by side, for the few-scripts search.
    static constexpr size_t kFewScripts = 8;
    std::vector<int64_t> scriptIds_;
    size_t lastScript_ = SIZE_MAX;
    std::vector<Station> stations_;
    std::unordered_map<uint32_t, size_t> stationIndex_;
    // Unit numbers and the directory each was first met in, kept from the
    // second directory on.
    UnitTable numbers_;
    bool trackNumbers_ = false;

    // Scopes of (input or directory, script) and the script each is of.
    std::unordered_map<uint64_t, uint32_t> scopeIndex_;
    std::vector<uint32_t> scopeOwner_;
    uint64_t lastScopeKey_ = UINT64_MAX;
    uint32_t lastScope_ = 0;

    struct InputTally {
        uint64_t complete = 0;
        uint64_t incomplete = 0;
        uint64_t timed = 0;
        uint64_t untimedErrors = 0;
    };
    std::vector<InputTally> tallies_;

    Figures other_;
    bool otherOrderRead_ = false;
};

}  // namespace zarn::yield

#endif
