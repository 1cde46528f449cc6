/*
 * Turns test runs into yield figures: a state word for each unit, counts by bin, and tallies of
 * test times. Report takes runs one at a time or as pieces filed by script and shard, holds them
 * in batches, and applies a batch on the calling thread or, shard by shard, on worker threads. An
 * input must be begun before its runs are added, and finish() must come before the overall counts
 * are read, since with several scripts the counts are kept by script until then. A unit's runs
 * must be applied in the order they came, because its state remembers the first and the last
 * verdict. So whatever changes the tables' layout or the current tag flushes the waiting runs
 * first.
 */
#include "figures.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zarn::yield {

namespace {

// A unit's state word.
constexpr uint32_t kVerdictMask = 0x3;  // first verdict
// Zero, so that a new state word, which holds just its tag, already reads as untested.
constexpr uint32_t kUntested = 0;
constexpr uint32_t kFirstPassed = 1;
constexpr uint32_t kFirstFailed = 2;
// Rewritten at each run with a verdict, while the first verdict is written once. Together with
// kFirstFailed it means that the unit recovered.
constexpr uint32_t kLastPassed = 1u << 2;
constexpr uint32_t kSpans = 1u << 3;  // runs in more than one input (directory, for numbers)
// Says whether the bin bits below were set, since a unit that has not failed holds 0 there too.
constexpr uint32_t kHasFailed = 1u << 4;
// The bin takes bits 5 to 12, so it must stay within 0 to 255: a larger one would spill into the
// tag.
constexpr int kFailBinShift = 5;  // 8 bits: the bin of the first failing run
constexpr int kTagShift = 13;     // 19 bits: the input tag
constexpr uint32_t kLowMask = (1u << kTagShift) - 1;

uint32_t tagOf(uint32_t state) { return state >> kTagShift; }
// Replaces the tag and keeps verdicts, flags and bin. The shift drops whatever does not fit in 19
// bits, so tags must be kept in range by the caller.
uint32_t withTag(uint32_t state, uint32_t tag) { return (state & kLowMask) | tag << kTagShift; }

// No value, rather than 0, when there is nothing to divide by: a yield of no units is unknown, not
// bad.
std::optional<double> fraction(uint64_t part, uint64_t whole) {
    if (whole == 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

// Nearest rank: ceil(p * n), at least 1.
uint64_t rankOf(uint64_t percent, uint64_t n) {
    // Adding 99 rounds the division up: for 95 percent of 10, (950 + 99) / 100 is 10, and for 50
    // percent of 4, (200 + 99) / 100 is 2.
    uint64_t rank = (percent * n + 99) / 100;
    return rank == 0 ? 1 : rank;
}

std::vector<std::pair<int, uint64_t>> byCount(const std::array<uint64_t, 256>& counts) {
    std::vector<std::pair<int, uint64_t>> out;
    for (int bin = 0; bin < 256; ++bin) {
        if (counts[static_cast<size_t>(bin)] != 0) out.emplace_back(bin, counts[static_cast<size_t>(bin)]);
    }
    // The bins were gathered in rising order and the sort is stable, so bins with equal counts
    // stay in order of their number.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace

// Times below kDenseLimit are counted in a vector indexed by the millisecond, longer ones in a
// map, so that one very long run does not make the vector huge.
void TimeTally::add(uint64_t ms) {
    ++count_;
    if (ms >= kDenseLimit) {
        ++sparse_[ms];
        return;
    }
    // Grows by half at least, so that slowly rising times do not resize at each run: with 100
    // slots, a time of 100 ms gives 150 slots and one of 400 ms gives 401.
    if (ms >= dense_.size()) dense_.resize(std::max<size_t>(ms + 1, dense_.size() * 3 / 2));
    ++dense_[ms];
}

void TimeTally::merge(const TimeTally& other) {
    count_ += other.count_;
    if (other.dense_.size() > dense_.size()) dense_.resize(other.dense_.size());
    for (size_t ms = 0; ms < other.dense_.size(); ++ms) dense_[ms] += other.dense_[ms];
    for (const auto& [ms, runs] : other.sparse_) sparse_[ms] += runs;
}

// Finds minimum, median, 95th percentile and maximum in one pass, which needs forEach to visit the
// times in rising order. With three runs of 10 ms and one of 20 ms the ranks are 2 and 4: the
// first time reaches rank 2, so the median is 10, and the second reaches rank 4, so the percentile
// is 20.
std::optional<TestTimes> TimeTally::summary() const {
    if (count_ == 0) return std::nullopt;
    TestTimes t;
    t.count = count_;
    uint64_t medianRank = rankOf(50, count_);
    uint64_t p95Rank = rankOf(95, count_);
    uint64_t seen = 0;
    bool first = true;
    forEach([&](uint64_t ms, uint64_t runs) {
        if (first) t.minMs = ms;
        first = false;
        // The two conditions hold together for one time alone, the one whose runs cover the rank,
        // so later times do not overwrite the result.
        if (seen < medianRank && seen + runs >= medianRank) t.medianMs = ms;
        if (seen < p95Rank && seen + runs >= p95Rank) t.p95Ms = ms;
        seen += runs;
        t.maxMs = ms;
    });
    return t;
}

std::optional<double> Summary::testReportYield() const { return fraction(passedRuns, verdictRuns()); }
std::optional<double> Summary::firstPassYield() const { return fraction(firstPassUnits, testedUnits()); }
std::optional<double> Summary::finalYield() const { return fraction(finalPassUnits, testedUnits()); }
// Of the units that failed first, those whose last verdict is a pass. No value when none failed
// first.
std::optional<double> Summary::retestSuccess() const { return fraction(recoveredUnits, firstFailedUnits); }
// Units whose last verdict is not a pass, per million tested: 199 of 200 passing at last gives
// 5000.
std::optional<double> Summary::defectsPerMillion() const {
    std::optional<double> f = fraction(testedUnits() - finalPassUnits, testedUnits());
    if (!f) return std::nullopt;
    return *f * 1e6;
}

std::vector<std::pair<int, uint64_t>> Summary::failingBins(bool countErrors) const {
    std::vector<std::pair<int, uint64_t>> out;
    // Taken by value, because the tester errors are subtracted from the copy and the summary must
    // stay as it is.
    for (auto b : bins) {
        if (b.first == BIN_PASS) continue;
        if (!countErrors) {
            for (const auto& e : errorBins) {
                if (e.first == b.first) b.second -= e.second;
            }
        }
        // A bin made up of tester errors alone is left out: 7 runs with 2 errors stay as 5, but 2
        // with 2 vanish.
        if (b.second != 0) out.push_back(b);
    }
    // Sorted again, since the subtraction can change which bin is largest.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

void Figures::setInputTag(uint32_t tag) {
    // Tags in use stay below kTags, so kTags itself matches no input of the new round. The next
    // run of such a unit then sees a foreign tag and marks it as spanning, even if its old tag
    // number has come round again.
    if (tag == 0 && units_.size() != 0) {
        // A new round of tags: every unit so far was met in an earlier input.
        units_.updateStates([](uint32_t s) { return withTag(s, kTags); });
    }
    tag_ = tag;
}

void RunCounts::merge(const RunCounts& other) {
    runs += other.runs;
    passedRuns += other.passedRuns;
    testerErrors += other.testerErrors;
    incompleteRuns += other.incompleteRuns;
    // The early returns skip 256 additions for parts that are empty. They rely on the bins being
    // all zero when runs is, and on the error bins being all zero when testerErrors is.
    if (other.runs == 0) return;
    for (size_t bin = 0; bin < bins.size(); ++bin) bins[bin] += other.bins[bin];
    if (other.testerErrors == 0) return;
    for (size_t bin = 0; bin < errorBins.size(); ++bin) errorBins[bin] += other.errorBins[bin];
}

void Figures::addCounts(const RunRecord& run, const CountingRules& rules) {
    counts_.add(run, rules);
    if (RunCounts::countsTime(run)) times_.add(run.testTimeMs);
}

void Figures::addCounts(const RunCounts& counts, const std::vector<uint32_t>& testTimesMs) {
    counts_.merge(counts);
    for (uint32_t ms : testTimesMs) times_.add(ms);
}

// Replaces the counts instead of adding to them, so a second call does not count twice. The units
// are not touched. This object must not be among the parts, as it is cleared first.
void Figures::sumCounts(const std::vector<const Figures*>& parts) {
    counts_ = RunCounts{};
    times_ = TimeTally{};
    for (const Figures* f : parts) {
        counts_.merge(f->counts_);
        times_.merge(f->times_);
    }
}

// Updates the unit's state by one run, and depends on the order of calls. With tag 0, a failure in
// bin 7 gives 2 + 16 + 224 = 242, and a pass after it adds 4 for 246: failed first, passed last,
// bin 7 kept.
void Figures::addUnit(const RunRecord& run, uint32_t scope, const CountingRules& rules) {
    bool verdict = RunCounts::hasVerdict(run, rules);
    bool inserted = false;
    uint32_t& s = units_.at(scope, run.unit, tag_ << kTagShift, inserted);
    // A known unit under another tag was met in an earlier input. It takes the new tag, so the
    // check costs no more than a compare for the rest of this input.
    if (!inserted && tagOf(s) != tag_) s = withTag(s, tag_) | kSpans;
    // A run without a verdict has still entered the unit in the table, where it counts as untested
    // if no verdict follows.
    if (!verdict) return;
    if ((s & kVerdictMask) == kUntested) s |= run.passed ? kFirstPassed : kFirstFailed;
    if (run.passed) {
        s |= kLastPassed;
    } else {
        s &= ~kLastPassed;
        // Set at the first failing run and then left alone, so the bin is that of the first
        // failure even if the unit passed before it.
        if ((s & kHasFailed) == 0) s |= kHasFailed | static_cast<uint32_t>(run.bin) << kFailBinShift;
    }
}


// Sorts one unit's final state into the totals. An untested unit counts in units, untested and
// perhaps spanning, but in none of the yields.
void UnitTally::add(uint32_t u) {
    ++units;
    spanning += (u & kSpans) != 0;
    uint32_t first = u & kVerdictMask;
    bool last = (u & kLastPassed) != 0;
    if (first == kUntested) {
        ++untested;
        return;
    }
    if (first == kFirstPassed) ++firstPass;
    if (first == kFirstFailed) {
        ++firstFailed;
        if (last) ++recovered;
    }
    if (last) ++finalPass;
    // Units that passed first and failed later count here too, so these bins can add up to more
    // than firstFailed.
    if ((u & kHasFailed) != 0) ++firstFailBins[(u >> kFailBinShift) & 0xff];
}

void UnitTally::merge(const UnitTally& o) {
    units += o.units;
    untested += o.untested;
    firstPass += o.firstPass;
    finalPass += o.finalPass;
    firstFailed += o.firstFailed;
    recovered += o.recovered;
    spanning += o.spanning;
    for (size_t bin = 0; bin < firstFailBins.size(); ++bin) firstFailBins[bin] += o.firstFailBins[bin];
}

// The run counts must already be in the summary, because the retests are derived from them: 12
// runs with a verdict on 10 tested units make 2 retests. The unit fields are set before that line
// for the same reason.
void UnitTally::into(Summary& s) const {
    s.units = units;
    s.untestedUnits = untested;
    s.firstPassUnits = firstPass;
    s.finalPassUnits = finalPass;
    s.firstFailedUnits = firstFailed;
    s.recoveredUnits = recovered;
    s.retests = s.verdictRuns() - s.testedUnits();
    s.firstFailBins = byCount(firstFailBins);
}

Summary Figures::runSummary() const {
    Summary s;
    s.runs = counts_.runs;
    s.passedRuns = counts_.passedRuns;
    s.testerErrors = counts_.testerErrors;
    s.incompleteRuns = counts_.incompleteRuns;
    s.bins = byCount(counts_.bins);
    s.errorBins = byCount(counts_.errorBins);
    s.testTime = times_.summary();
    return s;
}

Summary Figures::summary() const {
    UnitTally t;
    units_.forEachState([&](uint32_t u) { t.add(u); });
    return summaryWith(t);
}

// Takes a unit tally made elsewhere, so that units already counted in shards need not be walked
// again.
Summary Figures::summaryWith(const UnitTally& units) const {
    Summary s = runSummary();
    units.into(s);
    return s;
}

// Files the runs of a piece of one input without touching the Report's tables: counts by script,
// units by shard. Just the last run's file is kept, so the runs must all be of the same input.
void FiledRuns::add(const Run& run) {
    // Once there are too many scripts the piece is incomplete, and nothing more is filed. take()
    // then refuses it as a whole.
    if (tooManyScripts) return;
    if (scripts.empty() || scripts[last_].id != run.scriptId) {
        size_t k = 0;
        while (k < scripts.size() && scripts[k].id != run.scriptId) ++k;
        if (k == scripts.size()) {
            if (k == kMostScripts) {
                tooManyScripts = true;
                return;
            }
            scripts.push_back({run.scriptId, run.scriptName, {}, {}});
        }
        last_ = k;
    }
    RunRecord r = RunRecord::of(run);
    Script& script = scripts[last_];
    script.counts.add(r, rules_);
    if (RunCounts::countsTime(r)) script.testTimesMs.push_back(static_cast<uint32_t>(r.testTimeMs));
    ++runs;
    file = run.file;
    if (!r.complete) {
        ++incomplete;
    } else {
        ++complete;
        if (r.timed) ++timed;
        if (isTesterError(r.bin, r.timed)) ++untimedErrors;
    }
    uint8_t flags = static_cast<uint8_t>((r.complete ? kComplete : 0) | (r.passed ? kPassed : 0) | (r.timed ? kTimed : 0));
    // The script is stored as its place in this piece's own list, which take() maps to the
    // Report's scripts. The shard depends on the unit alone, so a unit's runs land in one list, in
    // their order.
    shards[UnitTable::shardOf(r.unit)].push_back({r.unit, static_cast<uint16_t>(last_), r.bin, flags});
}

// Threads that each run job(index) on a signal and wait for the next.
class Report::Workers {
public:
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i]() { loop(i); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock, so that a thread which has just checked its condition but does
            // not yet sleep cannot miss the signal.
            stop_ = true;
        }
        go_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    unsigned count() const { return static_cast<unsigned>(threads_.size()); }
    // Starts job on every thread; job lives until wait() returns.
    void start(const std::function<void(unsigned)>& job) {
        // The job before must have been waited for: a second start would reset the busy count and
        // replace the pointer while threads still use them. Just the address is kept, not a copy
        // of the function.
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        busy_ = count();
        ++generation_;
        go_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this]() { return busy_ == 0; });
        job_ = nullptr;
    }
    void run(const std::function<void(unsigned)>& job) {
        start(job);
        wait();
    }

private:
    void loop(unsigned index) {
        // The number of the last job this thread took. A thread that finishes early finds the
        // number unchanged and sleeps, instead of running the same job twice.
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(unsigned)>* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                go_.wait(lock, [&]() { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
            }
            (*job)(index);
            std::lock_guard<std::mutex> lock(mutex_);
            // The last thread to finish wakes wait(). Passing through the mutex also makes what
            // the threads wrote visible to the waiting thread.
            if (--busy_ == 0) done_.notify_one();
        }
    }

    // Declared first, yet the threads start in the constructor's body, when the members below are
    // already initialised.
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable go_, done_;
    const std::function<void(unsigned)>* job_ = nullptr;
    uint64_t generation_ = 0;
    unsigned busy_ = 0;
    bool stop_ = false;
};

Report::Report(CountingRules rules, Grouping grouping)
    : rules_(rules),
      grouping_(grouping),
      overall_(rules.scope != UnitScope::Number),
      other_(rules.scope != UnitScope::Number) {}

// The workers' job reads this object's members, so it must end before they are destroyed. Runs
// still pending are not applied.
Report::~Report() { drain(); }

void Report::setJobs(unsigned jobs) {
    flush();
    // Work is shared out by shard, so a thread beyond the number of shards would have nothing to
    // do. With 0 or 1 jobs there are no workers, and the batches are done on the calling thread.
    unsigned threads = std::min<unsigned>(jobs, UnitTable::kShards);
    if (threads > 1) {
        workers_ = std::make_unique<Workers>(threads);
        batch_ = kThreadedBatch;
        pending_.reserve(batch_);
        inFlight_.reserve(batch_);
    } else {
        workers_.reset();
        batch_ = kBatch;
    }
}

void Report::beginInput(const std::string& name, const std::string& directory) {
    // A unit gets the tag that is current when its run is applied, not when it was added, so the
    // earlier input's runs must be applied before the tag changes. The workers also read inputs_,
    // which grows below.
    flush();
    auto [it, added] = directoryIndex_.try_emplace(directory, static_cast<uint32_t>(directories_.size()));
    if (added) {
        directories_.push_back(directory);
        // Past the tags a state holds, numbers are no longer told apart by directory.
        if (directories_.size() > Figures::kTags) trackNumbers_ = false;
        // With a single directory no number can span two, so the table of numbers is filled only
        // from the second one on.
        if (directories_.size() == 2) {
            // Every unit so far was met in the first directory.
            trackNumbers_ = true;
            overall_.units().forEachUnit([&](uint64_t unit, uint32_t) {
                bool inserted = false;
                // State 0 carries tag 0, which is the index of the first directory. A number found
                // in several scopes is entered once, since the scope here is 0 for all.
                numbers_.at(0, unit, 0, inserted);
            });
        }
    }
    inputs_.push_back({name, it->second});
    tallies_.emplace_back();
    // After kTags inputs the tag returns to 0, which makes setInputTag() start a new round.
    overall_.setInputTag(static_cast<uint32_t>((inputs_.size() - 1) % Figures::kTags));
}

void Report::expectBytes(uint64_t bytes) {
    // A run takes some 200 bytes of log at least as the library writes it
    // (a header, its START, END and Test Time lines and a line of text):
    // that many units at most, so a table sized so is seldom bigger than
    // one grown to fit.
    constexpr uint64_t kBytesPerRun = 192;
    constexpr uint64_t kMostUnits = uint64_t{1} << 26;
    // Adds up over the calls, so the tables are sized for all inputs announced so far: 19200 bytes
    // in total make 100 units.
    expectedBytes_ += bytes;
    size_t units = static_cast<size_t>(std::min(expectedBytes_ / kBytesPerRun, kMostUnits));
    if (!workers_) {
        overall_.reserveUnits(units);
        return;
    }
    // Each thread fills its shards' new memory, page faults and all.
    flush();
    unsigned workers = workers_->count();
    std::function<void(unsigned)> job = [&](unsigned index) {
        // Worker 1 of 4 takes shards 1, 5, 9 and so on, so no two threads touch the same shard.
        for (size_t shard = index; shard < UnitTable::kShards; shard += workers) overall_.reserveUnitShard(shard, units);
    };
    workers_->run(job);
}

// Gives the script's index in scripts_, entering it if it is new. The last one found is tried
// first, then the short list, then the map.
uint32_t Report::scriptOf(const Run& run) {
    if (lastScript_ == SIZE_MAX || scripts_[lastScript_].id != run.scriptId) {
        // A merged log switches between a few scripts at every run, in no
        // order a branch could foresee: the few ids are all compared.
        size_t few = scriptIds_.size();
        if (few <= kFewScripts) {
            size_t found = SIZE_MAX;
            // Goes through the whole list without an early exit, so there is no branch to
            // mispredict. The ids differ, so at most one matches.
            for (size_t k = 0; k < few; ++k) found = scriptIds_[k] == run.scriptId ? k : found;
            if (found != SIZE_MAX) {
                lastScript_ = found;
                return static_cast<uint32_t>(found);
            }
        }
        auto [it, added] = scriptIndex_.try_emplace(run.scriptId, scripts_.size());
        if (added) {
            // Runs waiting were added under the old number of scripts, which decides where their
            // counts and units go. The workers must also be idle before scripts_ grows, as that
            // can move its elements.
            flush();
            // With units by script, a script's units are the lot's of its
            // scopes and are not kept twice.
            if (scripts_.size() == 1 && !unitsByScript()) scripts_[0].figures.copyUnits(overall_);
            // Nor its counts.
            if (scripts_.size() == 1) scripts_[0].figures.copyCounts(overall_);
            scripts_.push_back({run.scriptId, run.scriptName, Figures(false)});
            scriptIds_.push_back(run.scriptId);
            // Here a unit's scope is its script's index, so each script owns the scope of its own
            // number.
            if (rules_.scope == UnitScope::Script) scopeOwner_.push_back(static_cast<uint32_t>(scripts_.size() - 1));
        }
        lastScript_ = it->second;
    }
    return static_cast<uint32_t>(lastScript_);
}

uint32_t Report::scopeOf(const Run& run, uint32_t script) {
    uint32_t place = 0;
    switch (rules_.scope) {
        case UnitScope::Number: return 0;
        case UnitScope::Script: return script;
        case UnitScope::Directory: place = inputs_[run.file].directory; break;
        case UnitScope::File: place = run.file; break;
    }
    // Place in the upper half and script in the lower: place 2 and script 3 give 0x200000003.
    // Units with equal numbers under different scripts thus stay apart even in one file.
    uint64_t key = static_cast<uint64_t>(place) << 32 | script;
    if (key != lastScopeKey_) {
        auto [it, added] = scopeIndex_.try_emplace(key, static_cast<uint32_t>(scopeOwner_.size()));
        if (added) scopeOwner_.push_back(script);
        lastScopeKey_ = key;
        lastScope_ = it->second;
    }
    return lastScope_;
}

void Report::add(const Run& run) {
    Pending p;
    p.run = RunRecord::of(run);
    p.script = scriptOf(run);
    p.scope = scopeOf(run, p.script);
    InputTally& tally = tallies_[run.file];
    if (!run.complete) {
        ++tally.incomplete;
    } else {
        ++tally.complete;
        if (run.testTimeMs) ++tally.timed;
        if (isTesterError(run.bin, run.testTimeMs.has_value())) ++tally.untimedErrors;
    }
    if (grouping_ != Grouping::None) {
        uint32_t key = grouping_ == Grouping::Input       ? run.file
                       : grouping_ == Grouping::Directory ? inputs_[run.file].directory
                                                          : p.script;
        auto [it, added] = stationIndex_.try_emplace(key, stations_.size());
        if (added) {
            // As for a new script: the waiting runs belong to the old layout, and stations_ is
            // about to grow.
            flush();
            // Just the units need copying, since a station's counts are kept from its first run
            // on.
            if (stations_.size() == 1) stations_[0].figures.copyUnits(overall_);
            std::string name = grouping_ == Grouping::Input       ? inputs_[run.file].name
                               : grouping_ == Grouping::Directory ? directories_[inputs_[run.file].directory]
                                                                  : std::to_string(run.scriptId) + " " + run.scriptName;
            stations_.push_back({name, Figures(rules_.scope != UnitScope::Number)});
        }
        p.station = static_cast<uint32_t>(it->second);
    }
    // The batch's memory was last read by the workers: its lines are asked
    // for, to be written, well ahead of the writes.
    constexpr size_t kWriteAhead = 32;
    // The test keeps the address within the reserved memory.
    if (pending_.size() + kWriteAhead < pending_.capacity()) __builtin_prefetch(pending_.data() + pending_.size() + kWriteAhead, 1);
    pending_.push_back(p);
    if (pending_.size() >= batch_) flushBatch();
}

// Takes a whole piece over, or returns false before anything is changed, so that the caller still
// holds it. A script, scope or station not yet known is refused, because entering one needs the
// flush and the copies that add() does. On success the piece belongs to the queue, except an empty
// one, which stays with the caller.
bool Report::take(std::unique_ptr<PieceRuns>& runs) {
    // Only this Report's gather() makes them.
    auto* filed = static_cast<FiledRuns*>(runs.get());
    if (!workers_ || filed->tooManyScripts) return false;
    if (filed->runs == 0) return true;
    uint32_t file = filed->file;
    std::vector<Target> targets(filed->scripts.size());
    for (size_t k = 0; k < targets.size(); ++k) {
        auto script = scriptIndex_.find(filed->scripts[k].id);
        if (script == scriptIndex_.end()) return false;
        Target& t = targets[k];
        t.script = static_cast<uint32_t>(script->second);
        uint32_t place = 0;
        switch (rules_.scope) {
            case UnitScope::Number: t.scope = 0; break;
            case UnitScope::Script: t.scope = t.script; break;
            case UnitScope::Directory: place = inputs_[file].directory; break;
            case UnitScope::File: place = file; break;
        }
        if (rules_.scope == UnitScope::Directory || rules_.scope == UnitScope::File) {
            auto scope = scopeIndex_.find(static_cast<uint64_t>(place) << 32 | t.script);
            if (scope == scopeIndex_.end()) return false;
            t.scope = scope->second;
        }
        if (grouping_ != Grouping::None) {
            uint32_t key = grouping_ == Grouping::Input       ? file
                           : grouping_ == Grouping::Directory ? inputs_[file].directory
                                                              : t.script;
            auto station = stationIndex_.find(key);
            if (station == stationIndex_.end()) return false;
            t.station = static_cast<uint32_t>(station->second);
        }
    }
    // The figures worked out earlier do not hold these runs, so they must be made anew.
    overallSummary_.reset();
    tally_.reset();
    InputTally& tally = tallies_[file];
    tally.complete += filed->complete;
    tally.incomplete += filed->incomplete;
    tally.timed += filed->timed;
    tally.untimedErrors += filed->untimedErrors;
    // The runs before these first.
    queuePending();
    Segment segment;
    segment.filed.reset(static_cast<FiledRuns*>(runs.release()));
    segment.targets = std::move(targets);
    segment.file = file;
    queuedRuns_ += segment.filed->runs;
    queued_.push_back(std::move(segment));
    if (queuedRuns_ >= kPiecesBatch) flushBatch();
    return true;
}

void Report::queuePending() {
    if (pending_.empty()) return;
    Segment segment;
    // A full batch is handed over by swapping buffers. A smaller one is copied, so that the large
    // buffer stays here and a few runs do not tie it up.
    if (pending_.size() >= kBatch) {
        // A full batch's buffer goes along; one the workers are done with comes back.
        segment.runs.swap(pending_);
        if (!spareRuns_.empty()) {
            pending_.swap(spareRuns_.back());
            spareRuns_.pop_back();
        }
        pending_.reserve(batch_);
    } else {
        segment.runs.assign(pending_.begin(), pending_.end());
        pending_.clear();
    }
    queuedRuns_ += segment.runs.size();
    queued_.push_back(std::move(segment));
}

void Report::addOtherOrder(const Run& run) {
    uint32_t script = scriptOf(run);
    // Uses the same script and scope numbers as the main order, without which
    // orderDependentUnits() could not match the units.
    other_.add(RunRecord::of(run), scopeOf(run, script), rules_, true);
}

uint64_t Report::orderDependentUnits() const {
    if (!otherOrderRead_) return 0;
    constexpr uint32_t kVerdicts = kVerdictMask | kLastPassed;
    uint64_t n = 0;
    overall_.units().forEachScoped([&](uint32_t scope, uint64_t unit, uint32_t s) {
        const uint32_t* o = other_.units().find(scope, unit);
        // Just the first and last verdicts are compared, not tags or bins. A failure then a pass
        // gives 6 and the reverse gives 1, so the unit counts. Fail, pass, fail reads the same
        // both ways and does not.
        if (o != nullptr && ((s ^ *o) & kVerdicts) != 0) ++n;
    });
    return n;
}

uint64_t Report::undecidedErrors() const {
    uint64_t n = 0;
    for (const InputTally& t : tallies_) {
        // A single timed run in an input is enough to leave its untimed errors out.
        if (t.timed == 0) n += t.untimedErrors;
    }
    return n;
}

std::vector<uint32_t> Report::mostlyIncompleteInputs() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < tallies_.size(); ++i) {
        // More than half must be incomplete: an input with equal numbers, or with no runs, is not
        // listed.
        if (tallies_[i].incomplete > tallies_[i].complete) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
}

void Report::finish() {
    flush();
    if (scripts_.size() > 1) {
        std::vector<const Figures*> parts;
        for (const Script& script : scripts_) parts.push_back(&script.figures);
        overall_.sumCounts(parts);
    }
}

void Report::flush() {
    flushBatch();
    drain();
}

void Report::flushBatch() {
    if (pending_.empty() && queued_.empty()) return;
    overallSummary_.reset();
    tally_.reset();
    bool scriptUnits = scripts_.size() > 1 && !unitsByScript();
    bool stationUnits = stations_.size() > 1;
    // While there is one script its figures are the lot's.
    bool scriptCounts = scripts_.size() > 1;
    // Queued pieces must go to the workers whatever their size, as the loop below handles pending
    // runs alone. A small remainder with nothing queued is done here.
    if (workers_ && (pending_.size() >= kBatch || !queued_.empty())) {
        flushInShards(scriptUnits, stationUnits, scriptCounts);
        return;
    }
    // The runs before these come first, and the tables are this thread's.
    drain();
    // Each run's slots are asked for a few runs ahead of their use, so that
    // the table lookups of a batch overlap.
    constexpr size_t kAhead = 24;
    auto prefetch = [&](const Pending& p) __attribute__((always_inline)) {
        overall_.prefetch(p.run, p.scope, true, !scriptCounts);
        if (scriptCounts || scriptUnits) scripts_[p.script].figures.prefetch(p.run, p.scope, scriptUnits);
        if (p.station != UINT32_MAX) stations_[p.station].figures.prefetch(p.run, p.scope, stationUnits);
    };
    for (size_t i = 0; i < pending_.size() && i < kAhead; ++i) prefetch(pending_[i]);
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (i + kAhead < pending_.size()) prefetch(pending_[i + kAhead]);
        const Pending& p = pending_[i];
        if (scriptCounts) {
            scripts_[p.script].figures.addCounts(p.run, rules_);
        } else {
            overall_.addCounts(p.run, rules_);
        }
        if (p.station != UINT32_MAX) stations_[p.station].figures.addCounts(p.run, rules_);
        addUnits(p, scriptUnits, stationUnits);
        if (trackNumbers_) addNumber(p);
    }
    pending_.clear();
}

void Report::addUnits(const Pending& p, bool scriptUnits, bool stationUnits) {
    overall_.addUnit(p.run, p.scope, rules_);
    if (scriptUnits) scripts_[p.script].figures.addUnit(p.run, p.scope, rules_);
    if (stationUnits && p.station != UINT32_MAX) stations_[p.station].figures.addUnit(p.run, p.scope, rules_);
}

void Report::addNumber(const Pending& p) {
    uint32_t directory = inputs_[p.run.file].directory;
    bool inserted = false;
    uint32_t& s = numbers_.at(0, p.run.unit, withTag(0, directory), inserted);
    // The tag stays that of the first directory, unlike in addUnit(). The mark is not taken back,
    // so one run from elsewhere is enough.
    if (!inserted && tagOf(s) != directory) s |= kSpans;
}

// The queued runs to the workers: each worker takes its shards, and in a
// shard the runs in their order, so that every state ends as it would on
// one thread; one of them takes the counts, which no other touches.
void Report::flushInShards(bool scriptUnits, bool stationUnits, bool scriptCounts) {
    // The last batch is done before this one starts; meanwhile this thread
    // goes on with the next runs.
    drain();
    queuePending();
    // inFlight_ was emptied by drain(), so queued_ is now empty and ready for the next runs. Until
    // the next drain() the workers own inFlight_ and the tables, and this thread must leave both
    // alone.
    inFlight_.swap(queued_);
    queuedRuns_ = 0;
    unsigned workers = workers_->count();
    // Kept in a member, since the workers hold just a pointer to it after this call returns. The
    // switches are captured by value for the same reason.
    job_ = [this, workers, scriptUnits, stationUnits, scriptCounts](unsigned index) {
        // The counts, on the last worker, which has fewest shards.
        if (index + 1 == workers) {
            for (const Segment& segment : inFlight_) {
                if (segment.filed) {
                    for (size_t k = 0; k < segment.targets.size(); ++k) {
                        const FiledRuns::Script& script = segment.filed->scripts[k];
                        const Target& t = segment.targets[k];
                        (scriptCounts ? scripts_[t.script].figures : overall_).addCounts(script.counts, script.testTimesMs);
                        if (t.station != UINT32_MAX) stations_[t.station].figures.addCounts(script.counts, script.testTimesMs);
                    }
                    continue;
                }
                for (const Pending& p : segment.runs) {
                    (scriptCounts ? scripts_[p.script].figures : overall_).addCounts(p.run, rules_);
                    if (p.station != UINT32_MAX) stations_[p.station].figures.addCounts(p.run, rules_);
                }
            }
        }
        constexpr size_t kAhead = 16;
        std::vector<uint32_t> mine;
        for (size_t shard = index; shard < UnitTable::kShards; shard += workers) {
            for (Segment& segment : inFlight_) {
                if (segment.filed) {
                    std::vector<FiledRuns::Unit>& units = segment.filed->shards[shard];
                    // Rebuilds what the unit tables need from a filed run. The test time itself is
                    // not restored, just whether there was one, because the times went in with the
                    // script's counts.
                    auto pending = [&](const FiledRuns::Unit& u) __attribute__((always_inline)) {
                        const Target& t = segment.targets[u.script];
                        Pending p;
                        p.run.unit = u.unit;
                        p.run.file = segment.file;
                        p.run.bin = u.bin;
                        p.run.complete = (u.flags & FiledRuns::kComplete) != 0;
                        p.run.passed = (u.flags & FiledRuns::kPassed) != 0;
                        p.run.timed = (u.flags & FiledRuns::kTimed) != 0;
                        p.scope = t.scope;
                        p.script = t.script;
                        p.station = t.station;
                        return p;
                    };
                    for (size_t k = 0; k < units.size(); ++k) {
                        if (k + kAhead < units.size()) {
                            const FiledRuns::Unit& ahead = units[k + kAhead];
                            overall_.units().prefetch(segment.targets[ahead.script].scope, ahead.unit);
                        }
                        Pending p = pending(units[k]);
                        addUnits(p, scriptUnits, stationUnits);
                        if (trackNumbers_) addNumber(p);
                    }
                    // Freed here, beside the shard's work.
                    std::vector<FiledRuns::Unit>().swap(units);
                    continue;
                }
                const std::vector<Pending>& batch = segment.runs;
                mine.clear();
                for (size_t i = 0; i < batch.size(); ++i) {
                    // Collected in rising order, so the runs of a unit are applied in the order
                    // they were added.
                    if (UnitTable::shardOf(batch[i].run.unit) == shard) mine.push_back(static_cast<uint32_t>(i));
                }
                for (size_t k = 0; k < mine.size(); ++k) {
                    if (k + kAhead < mine.size()) {
                        const Pending& ahead = batch[mine[k + kAhead]];
                        // The unit alone: the counts are another worker's.
                        overall_.units().prefetch(ahead.scope, ahead.run.unit);
                    }
                    addUnits(batch[mine[k]], scriptUnits, stationUnits);
                    if (trackNumbers_) addNumber(batch[mine[k]]);
                }
            }
        }
    };
    workers_->start(job_);
    working_ = true;
}

void Report::drain() {
    if (!working_) return;
    workers_->wait();
    working_ = false;
    // A full batch's buffer is kept for the next; the rest is freed.
    for (Segment& segment : inFlight_) {
        // Keeps two large buffers at most, which queuePending() takes back instead of allocating.
        if (segment.runs.capacity() >= batch_ && spareRuns_.size() < 2) {
            segment.runs.clear();
            spareRuns_.push_back(std::move(segment.runs));
        }
    }
    inFlight_.clear();
}

void Report::warn(uint32_t input, uint64_t line, const std::string& message) {
    ++warningCount_;
    // Messages past the limit are dropped but still counted, so the total stays right.
    if (warnings_.size() < kWarningsKept) warnings_.push_back({input, line, message});
}

uint64_t Report::totalRuns() const { return overall_.allRuns(); }

// Walks all units once and keeps the result until flushBatch() or take() discards it. Each shard
// has its own tally, so the threads need no lock, and the merge comes after.
const Report::Tally& Report::tally() const {
    if (tally_) return *tally_;
    // Tallies by script are made just when the scripts keep no units of their own. Otherwise
    // scriptSummary() walks the script's own table.
    size_t owners = scripts_.size() > 1 && unitsByScript() ? scripts_.size() : 0;
    std::vector<Tally> shards(UnitTable::kShards);
    auto tallyShard = [&](size_t shard) {
        Tally& t = shards[shard];
        t.scripts.resize(owners);
        overall_.units().shard(shard).forEachScoped([&](uint32_t scope, uint64_t, uint32_t state) {
            t.all.add(state);
            // Several scopes can belong to one script, one for each file or directory, and their
            // units are added together here.
            if (owners != 0 && scope < scopeOwner_.size()) t.scripts[scopeOwner_[scope]].add(state);
        });
    };
    if (workers_ && !working_) {
        unsigned workers = workers_->count();
        std::function<void(unsigned)> job = [&](unsigned index) {
            for (size_t shard = index; shard < UnitTable::kShards; shard += workers) tallyShard(shard);
        };
        workers_->run(job);
    } else {
        for (size_t shard = 0; shard < UnitTable::kShards; ++shard) tallyShard(shard);
    }
    Tally all;
    all.scripts.resize(owners);
    for (const Tally& t : shards) {
        all.all.merge(t.all);
        for (size_t k = 0; k < owners; ++k) all.scripts[k].merge(t.scripts[k]);
    }
    tally_ = std::move(all);
    return *tally_;
}

Summary Report::overall() const {
    if (!overallSummary_) overallSummary_ = overall_.summaryWith(tally().all);
    return *overallSummary_;
}

std::vector<const Report::Script*> Report::scripts() const {
    std::vector<const Script*> out;
    for (const Script& s : scripts_) out.push_back(&s);
    // The pointers lead into scripts_ itself and hold until a new script is added.
    std::sort(out.begin(), out.end(), [](const Script* a, const Script* b) { return a->id < b->id; });
    return out;
}

// With one script (one station) every run went to it and to the lot alike.
Summary Report::scriptSummary(const Script& s) const {
    if (scripts_.size() <= 1) return overall();
    if (unitsByScript()) {
        // The index comes from the address, so s must be an element of scripts_, as scripts()
        // hands them out, and not a copy.
        return s.figures.summaryWith(tally().scripts[static_cast<size_t>(&s - scripts_.data())]);
    }
    return s.figures.summary();
}

Summary Report::stationSummary(const Station& s) const {
    return stations_.size() > 1 ? s.figures.summary() : overall();
}

uint64_t Report::unitNumbersInSeveralDirectories() const {
    uint64_t n = 0;
    numbers_.forEachState([&](uint32_t s) { n += (s & kSpans) != 0; });
    return n;
}

}  // namespace zarn::yield
