// The test log survives a power cut at every point of a line's tests: a
// sequence of tests (a replaced log, then runs appended to it, one with an
// engine text larger than the log's buffer) runs once to count its cut
// points (every write, fsync and close of the log, and the moment after each
// test returns), then once per point and seed in a forked child whose power
// is cut there (power_cut_layer.h). What the child leaves must be whole runs,
// every one whose verdict went back to the host among them, and at most one
// run cut short after them; zarn-yield, run over every state left, must count
// each whole run with its verdict and the cut one as incomplete, garbage and
// zeros included, and so again once the next test has appended its run.
//
// ZARN_LOG_CRASH_SEEDS sets the seeds per cut point (24 by default; the
// long run takes thousands).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SnsrTest.h"
#include "internal_hooks.h"
#include "power_cut_layer.h"
#include "process_runner.h"
#include "scripted_engine.h"
#include "test_support.h"

namespace {

using zarn::test::EngineReply;
using zarn::test::fileExists;
using zarn::test::kPowerCutExitStatus;
using zarn::test::PowerCutLayer;
using zarn::test::readFile;
using zarn::test::ScriptedEngine;
using zarn::test::TempDir;
using zarn::test::writeFile;

constexpr int kMissedCut = 88;
constexpr uint32_t kLog = SNSR_TEST_FLAG_WRITE_LOG | SNSR_TEST_FLAG_LOG_TEST_TIME;
constexpr uint32_t kAppend = kLog | SNSR_TEST_FLAG_APPEND_LOG;

uint32_t seedsPerPoint() {
    const char* text = getenv("ZARN_LOG_CRASH_SEEDS");
    long seeds = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return seeds > 0 ? static_cast<uint32_t>(seeds) : 24;
}

uint64_t mixSeed(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9ull;
    return z ^ (z >> 32);
}

struct LineTest {
    uint32_t flags;
    uint32_t unit;
    EngineReply step;
};

// A line's tests: the log replaced, then appended to; one engine text is
// larger than the log's buffer, so that its run makes three writes.
const std::vector<LineTest> kSequence = {
    {kLog, 101, EngineReply{0, BIN_PASS, "frames: 8 of 8\n"}},
    {kAppend, 102, EngineReply{0, 5, "dead pixels: 14\n"}},
    {kAppend, 103, EngineReply{0, BIN_PASS, std::string(6000, 'm') + "\n"}},
    {kAppend & ~SNSR_TEST_FLAG_LOG_TEST_TIME, 102, EngineReply{0, BIN_PASS, "retest: frames 8 of 8\n"}},
};
// What was there before the line started, and the test after the cut.
const LineTest kOldTest = {kLog, 99, EngineReply{0, 7, "old lot\n"}};
const LineTest kNextTest = {kAppend, 104, EngineReply{0, BIN_PASS, "after the cut\n"}};

// Each test's elapsed time is 1.500 s.
uint32_t steppingClock() {
    static uint32_t ticks = 0;
    return ticks += 1500;
}

// A run as zarn-yield's CSV row gives it: unit, bin, verdict, test time.
std::string row(uint64_t unit, const std::string& bin, const std::string& verdict, const std::string& time) {
    return std::to_string(unit) + "," + bin + "," + verdict + "," + time;
}
std::string incompleteRow(uint64_t unit) { return row(unit, "", "INCOMPLETE", ""); }
bool incomplete(const std::string& row) { return row.find(",,INCOMPLETE,") != std::string::npos; }
std::string withoutTime(const std::string& row) { return row.substr(0, row.rfind(',') + 1); }

// One whole run: its text as the runner wrote it, and its row.
struct WholeRun {
    std::string text;
    std::string row;
};

// What a state left by a cut must give: these rows first, then at most one
// row of a cut run (exactly tail, or, after garbage, an incomplete run of any
// unit or tailComplete), then, for a state the next test appended to, its row.
struct Expected {
    std::vector<std::string> rows;
    enum class Tail { None, Exactly, Garbled } tail = Tail::None;
    std::string tailRow;
    std::string tailComplete;
};

enum class State { NoLog, OldLogBack, WholeRunsOnly, CutRunWhole, CleanPrefix, RandomTail, ZeroTail, Torn, Count };
const char* const kStateNames[] = {
    "no log",
    "the old log back",
    "whole runs only",
    "the cut run whole (unsynced, all kept)",
    "a clean prefix of the cut run",
    "a prefix ending in random bytes",
    "a prefix ending in zeros",
    "torn: neither whole runs nor a piece of the next",
};
static_assert(sizeof kStateNames / sizeof kStateNames[0] == static_cast<size_t>(State::Count));

struct Figures {
    uint32_t points = 0;
    uint64_t cuts = 0;
    uint64_t states[static_cast<int>(State::Count)] = {};
    uint64_t incompleteCounted = 0;  // states whose cut run zarn-yield counted as incomplete
    // Once the next test appended its run to a line the cut left open, the
    // cut run was no longer counted, lost its verdict, or lost its time.
    uint64_t tailVanished = 0;
    uint64_t tailVerdictLost = 0;
    uint64_t tailTimeLost = 0;
    uint64_t reportedLost = 0;  // states that lost a verdict the host had seen
};

struct CutState {
    std::string name;  // of the copies for zarn-yield
    uint32_t reported = 0;
    State state = State::NoLog;
    Expected expected;
    std::string nextRow;
};

std::map<std::string, std::vector<std::string>> rowsByFile(const std::string& csv, std::string* error) {
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream in(csv);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            continue;
        }
        std::vector<std::string> fields;
        size_t at = 0;
        for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1) {
            fields.push_back(line.substr(at, comma - at));
        }
        fields.push_back(line.substr(at));
        if (fields.size() != 7) {
            *error = "a CSV row that is not 7 fields: " + line;
            return rows;
        }
        size_t slash = fields[0].rfind('/');
        rows[fields[0].substr(slash + 1)].push_back(fields[3] + "," + fields[4] + "," + fields[5] + "," + fields[6]);
    }
    return rows;
}

class LogCrash : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        logDir_ = dir_.file("log");
        cutsDir_ = dir_.file("cuts");
        ASSERT_EQ(mkdir(logDir_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(cutsDir_.c_str(), 0755), 0);
        path_ = logDir_ + "/ZarSnsrTest.log";
        zarn::hooks::setRunnerClock(steppingClock);
        // The old log and the runs, written once uncut.
        unlink(path_.c_str());
        PowerCutLayer uncut(zarn::test::kLogCuts, 0, 0);
        uint8_t bin = 0;
        ASSERT_EQ(runTest(kOldTest, &bin), STATUS_SUCCESS);
        old_ = {readFile(path_), row(kOldTest.unit, std::to_string(bin), "FAIL", "1.500")};
    }

    int32_t runTest(const LineTest& t, uint8_t* bin) {
        ScriptedEngine engine;
        engine.steps = {t.step};
        SnsrTestRequest r;
        memset(&r, 0, sizeof r);
        r.scriptId = 6012;
        r.flags = t.flags;
        r.unitNumber = t.unit;
        r.requestKind = SNSR_TEST_REQUEST_KIND;
        r.requestFunc = ScriptedEngine::direct;
        r.hostContext = engine.context();
        snprintf(r.logDirectory, sizeof r.logDirectory, "%s/", logDir_.c_str());
        return kdqSnsrTestRunScriptEngine(&r, bin);
    }

    static std::string rowOf(const LineTest& t, uint8_t bin) {
        return row(t.unit, std::to_string(bin), bin == BIN_PASS ? "PASS" : "FAIL",
                   (t.flags & SNSR_TEST_FLAG_LOG_TEST_TIME) != 0 ? "1.500" : "");
    }

    // The sequence uncut on the layer: each run's text and row, and the cut
    // point after each test returned.
    void countPoints(bool dropSyncs) {
        writeFile(path_, old_.text);
        runs_.clear();
        afterPoints_.clear();
        PowerCutLayer counting(zarn::test::kLogCuts, 0, 0, dropSyncs);
        size_t before = 0;
        for (const LineTest& t : kSequence) {
            uint8_t bin = 0;
            ASSERT_EQ(runTest(t, &bin), STATUS_SUCCESS);
            counting.point();
            afterPoints_.push_back(counting.pointsPassed());
            std::string log = readFile(path_);
            if ((t.flags & SNSR_TEST_FLAG_APPEND_LOG) == 0) before = 0;
            ASSERT_GT(log.size(), before);
            runs_.push_back({log.substr(before), rowOf(t, bin)});
            before = log.size();
        }
        EXPECT_EQ(counting.fault(), nullptr) << counting.fault();
        EXPECT_GT(counting.syncs(), 0u) << "the log went unsynced";
    }

    // Cuts the power at one point of the sequence in a child.
    void cutAt(uint32_t point, uint64_t seed, bool dropSyncs) {
        writeFile(path_, old_.text);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            alarm(30);
            PowerCutLayer layer(zarn::test::kLogCuts, point, seed, dropSyncs);
            for (const LineTest& t : kSequence) {
                uint8_t bin = 0;
                runTest(t, &bin);
                layer.point();
            }
            _exit(kMissedCut);
        }
        ASSERT_GT(child, 0) << "fork";
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPowerCutExitStatus)
            << "the child ended otherwise than by the cut: "
            << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                  : "wait status " + std::to_string(status));
    }

    // What the cut run's prefix gives when it is clean.
    static Expected cleanTail(const WholeRun& run, const std::string& kept) {
        Expected e;
        const std::string& t = run.text;
        size_t endLine = t.find("END PART TESTING");
        size_t endStop = t.find('\n', endLine);
        size_t timeStop = t.find('\n', endStop + 1);
        size_t digits = t.find("START PART TESTING, Unit, ") + strlen("START PART TESTING, Unit, ");
        if (kept.size() >= endStop) {
            // A line the power cut short at the end of the file is read as it is.
            e.tail = Expected::Tail::Exactly;
            e.tailRow = run.row;
            if (timeStop != std::string::npos && kept.size() < timeStop) {
                e.tailRow = withoutTime(run.row);
            }
        } else if (kept.size() > digits) {
            size_t stop = kept.find('\n', digits);
            std::string unit = kept.substr(digits, stop == std::string::npos ? std::string::npos : stop - digits);
            e.tail = Expected::Tail::Exactly;
            e.tailRow = incompleteRow(strtoull(unit.c_str(), nullptr, 10));
        }
        return e;
    }

    // Reads what a cut left: which state, what zarn-yield must give.
    CutState judge(uint32_t point, const std::string& name) {
        CutState cut;
        cut.name = name;
        for (uint32_t after : afterPoints_) cut.reported += after <= point;
        if (!fileExists(path_)) {
            cut.state = State::NoLog;
            lostHere_ += cut.reported > 0;
            return cut;
        }
        std::string content = readFile(path_);
        if (content == old_.text) {
            cut.state = State::OldLogBack;
            cut.expected.rows = {old_.row};
            lostHere_ += cut.reported > 0;
            return cut;
        }
        size_t at = 0;
        size_t whole = 0;
        while (whole < runs_.size() && content.size() >= at + runs_[whole].text.size() &&
               content.compare(at, runs_[whole].text.size(), runs_[whole].text) == 0) {
            cut.expected.rows.push_back(runs_[whole].row);
            at += runs_[whole].text.size();
            ++whole;
        }
        lostHere_ += whole < cut.reported;
        std::string rest = content.substr(at);
        if (rest.empty()) {
            cut.state = whole > cut.reported ? State::CutRunWhole : State::WholeRunsOnly;
            return cut;
        }
        if (whole == runs_.size()) {
            cut.state = State::Torn;  // more than every run wrote
            return cut;
        }
        const WholeRun& next = runs_[whole];
        if (rest.size() > next.text.size()) {
            cut.state = State::Torn;
            return cut;
        }
        if (next.text.compare(0, rest.size(), rest) == 0) {
            cut.state = State::CleanPrefix;
            Expected tail = cleanTail(next, rest);
            cut.expected.tail = tail.tail;
            cut.expected.tailRow = tail.tailRow;
            return cut;
        }
        // Garbage is at most the last 512 bytes of what the disk kept.
        size_t clean = rest.size() > 512 ? rest.size() - 512 : 0;
        if (next.text.compare(0, clean, rest, 0, clean) != 0) {
            cut.state = State::Torn;
            return cut;
        }
        size_t firstWrong = clean;
        while (rest[firstWrong] == next.text[firstWrong]) ++firstWrong;
        bool zeros = rest.find_first_not_of('\0', firstWrong) == std::string::npos;
        cut.state = zeros ? State::ZeroTail : State::RandomTail;
        cut.expected.tail = Expected::Tail::Garbled;
        cut.expected.tailComplete = next.row;
        return cut;
    }

    // Rows as expected: the whole runs, at most one cut run, then next.
    static std::string mismatch(const std::vector<std::string>& got, const Expected& e, const std::string& next) {
        std::vector<std::string> rest = got;
        if (!next.empty()) {
            if (rest.empty() || rest.back() != next) return "the next test's run is not counted as " + next;
            rest.pop_back();
        }
        if (rest.size() < e.rows.size()) return "fewer runs than the whole runs on disk";
        for (size_t i = 0; i < e.rows.size(); ++i) {
            if (rest[i] != e.rows[i]) return "whole run " + std::to_string(i + 1) + " counted as " + rest[i];
        }
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(e.rows.size()));
        if (rest.size() > 1) return "more than one run after the whole ones";
        if (rest.empty()) {
            // With the next run glued onto a cut line, the cut run may vanish.
            return e.tail == Expected::Tail::Exactly && next.empty() ? "the cut run is not counted" : "";
        }
        const std::string& tail = rest[0];
        switch (e.tail) {
            case Expected::Tail::None: return "a run counted in what no run wrote: " + tail;
            case Expected::Tail::Exactly:
                if (tail == e.tailRow) return "";
                // The next run glued onto a cut END or Test Time line leaves
                // the cut run incomplete, or without its time.
                if (!next.empty() && (incomplete(tail) || tail == withoutTime(e.tailRow))) return "";
                return "the cut run counted as " + tail + ", not " + e.tailRow;
            case Expected::Tail::Garbled:
                // Garbage may have taken the END line, or only the time.
                if (tail == e.tailComplete || tail == withoutTime(e.tailComplete) || incomplete(tail)) return "";
                return "garbage counted as a run: " + tail;
        }
        return "";
    }

    // zarn-yield over every copy in the cuts directory, checked against
    // what each state must give.
    void checkWithYield(const std::vector<CutState>& cuts, Figures& figures) {
        zarn::test::ProcessResult r = zarn::test::runProcess({ZARN_YIELD_PATH, "--csv", cutsDir_}, 300);
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.signal, 0) << "zarn-yield crashed";
        ASSERT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
        std::string error;
        std::map<std::string, std::vector<std::string>> rows = rowsByFile(r.out, &error);
        ASSERT_EQ(error, "");
        for (const CutState& cut : cuts) {
            const std::vector<std::string>& state = rows[cut.name + ".state.log"];
            const std::vector<std::string>& next = rows[cut.name + ".next.log"];
            std::string what = mismatch(state, cut.expected, "");
            ASSERT_EQ(what, "") << cut.name << " (" << kStateNames[static_cast<int>(cut.state)] << ")";
            what = mismatch(next, cut.expected, cut.nextRow);
            ASSERT_EQ(what, "") << cut.name << ", the next test appended ("
                                << kStateNames[static_cast<int>(cut.state)] << ")";
            figures.incompleteCounted += state.size() > cut.expected.rows.size() &&
                                         incomplete(state.back());
            std::vector<std::string> withoutNext(next.begin(), next.end() - 1);
            if (withoutNext != state) {
                bool vanished = withoutNext.size() < state.size();
                bool verdictLost = !vanished && incomplete(withoutNext.back()) && !incomplete(state.back());
                figures.tailVanished += vanished;
                figures.tailVerdictLost += verdictLost;
                figures.tailTimeLost += !vanished && !verdictLost;
            }
        }
    }

    // Every cut point of the sequence, seeds times each; with keepVerdicts,
    // no state may lose a verdict the host had seen.
    void cutEverywhere(uint32_t seeds, bool dropSyncs, bool keepVerdicts, Figures& figures) {
        countPoints(dropSyncs);
        ASSERT_FALSE(HasFailure());
        figures.points = afterPoints_.back();
        std::vector<CutState> cuts;
        for (uint32_t point = 1; point <= figures.points; ++point) {
            for (uint32_t s = 0; s < seeds; ++s) {
                uint64_t seed = mixSeed(mixSeed(dropSyncs ? 2 : 1, point), s);
                std::string name = "p" + std::to_string(point) + "_s" + std::to_string(seed);
                SCOPED_TRACE("cut point " + std::to_string(point) + " of " + std::to_string(figures.points) +
                             ", seed " + std::to_string(seed));
                cutAt(point, seed, dropSyncs);
                ASSERT_FALSE(HasFailure());
                lostHere_ = 0;
                CutState cut = judge(point, name);
                ASSERT_NE(cut.state, State::Torn)
                    << "not whole runs and a piece of the next: " << readFile(path_).substr(0, 200);
                if (keepVerdicts) {
                    ASSERT_EQ(lostHere_, 0u) << cut.reported << " verdicts were reported, yet the log lost one ("
                                             << kStateNames[static_cast<int>(cut.state)] << ")";
                }
                figures.reportedLost += lostHere_ > 0;
                ++figures.states[static_cast<int>(cut.state)];
                ++figures.cuts;
                if (fileExists(path_)) writeFile(cutsDir_ + "/" + name + ".state.log", readFile(path_));
                // The next test, after the power came back, appends its run.
                {
                    PowerCutLayer uncut(zarn::test::kLogCuts, 0, 0);
                    uint8_t bin = 0;
                    ASSERT_EQ(runTest(kNextTest, &bin), STATUS_SUCCESS);
                    cut.nextRow = rowOf(kNextTest, bin);
                }
                writeFile(cutsDir_ + "/" + name + ".next.log", readFile(path_));
                cuts.push_back(cut);
                if (cuts.size() == kCutsPerYield) checkBatch(cuts, figures);
                ASSERT_FALSE(HasFailure());
            }
        }
        checkBatch(cuts, figures);
    }

    // zarn-yield reads a batch of states at a time, so that a long run
    // keeps few files.
    static constexpr size_t kCutsPerYield = 512;
    void checkBatch(std::vector<CutState>& cuts, Figures& figures) {
        checkWithYield(cuts, figures);
        for (const CutState& cut : cuts) {
            unlink((cutsDir_ + "/" + cut.name + ".state.log").c_str());
            unlink((cutsDir_ + "/" + cut.name + ".next.log").c_str());
        }
        cuts.clear();
    }

    void print(const char* what, const Figures& f) {
        auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        printf("log power cuts, %s: %u points, %llu cuts, %llu lost a reported verdict, %llu cut runs counted "
               "incomplete; once the next test appended, %llu cut runs no longer counted, %llu lost their verdict, "
               "%llu their time\n",
               what, f.points, n(f.cuts), n(f.reportedLost), n(f.incompleteCounted), n(f.tailVanished),
               n(f.tailVerdictLost), n(f.tailTimeLost));
        for (int i = 0; i < static_cast<int>(State::Count); ++i) {
            printf("  %s: %llu\n", kStateNames[i], n(f.states[i]));
        }
    }

    TempDir dir_;
    std::string logDir_;
    std::string cutsDir_;
    std::string path_;
    WholeRun old_;
    std::vector<WholeRun> runs_;
    std::vector<uint32_t> afterPoints_;
    uint32_t lostHere_ = 0;
};

TEST_F(LogCrash, Sequence_WholeRunsAndOneCutRunAtEveryCut) {
    Figures figures;
    cutEverywhere(seedsPerPoint(), false, true, figures);
    ASSERT_FALSE(HasFailure());
    print("synced log", figures);
    // A replaced log: remove, write, fsync, close, the directory's fsync and
    // close, the return; an appended one: write, fsync, close, the return.
    EXPECT_EQ(figures.points, 6u + 4u + 6u + 4u);
    for (State state : {State::OldLogBack, State::WholeRunsOnly, State::CleanPrefix, State::RandomTail,
                        State::ZeroTail}) {
        EXPECT_GT(figures.states[static_cast<int>(state)], 0u) << kStateNames[static_cast<int>(state)] << " never seen";
    }
    EXPECT_GT(figures.incompleteCounted, 0u);
}

// Without its fsyncs the log loses verdicts the host had seen long before:
// the layer tells such a log from the runner's.
TEST_F(LogCrash, Sequence_WithoutSyncsLosesReportedVerdicts) {
    Figures figures;
    cutEverywhere(4, true, false, figures);
    ASSERT_FALSE(HasFailure());
    print("unsynced log", figures);
    EXPECT_GT(figures.reportedLost, figures.cuts / 4);
}

}  // namespace
