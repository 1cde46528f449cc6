/*
 * Tests a lot of consecutively numbered units through the loaded library, each at most twice, and
 * adds up every run in one Lot, which is then reported as JSON or text. Each run gets a fresh
 * Simulator, while the random generators and the optional simulated clock last for the whole lot.
 * Descriptor and heap use are sampled once the first unit is done and again after the last, so a
 * difference shows what the runs in between kept. The log is read back after the closing samples,
 * and the exit status is chosen after the report is printed, so a failed lot still has its report.
 */
#include "lot.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "json_text.h"
#include "log_file.h"
#include "simulated_clock.h"
#include "simulator.h"
#include "status_names.h"

namespace zarn::fpsim {

namespace {

using zarn::tools::statusName;

// Gives -1 when the directory cannot be opened, so a negative count means "not measured". With
// four descriptors open the loop sees seven entries and the result is 4.
int countOpenDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int count = 0;
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// Bytes the process's allocator has handed out and not had back.
uint64_t heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().uordblks;
#else
    // The older call counts in an int. Going through unsigned keeps a heap between 2 and 4 GiB
    // from being sign-extended into a huge 64-bit number: 3 GiB arrives as -1073741824 and comes
    // out as 3221225472.
    return static_cast<uint64_t>(static_cast<unsigned>(mallinfo().uordblks));
#endif
}

// Monotonic, so setting the system's date cannot stall or flood the progress line that is timed
// with it.
long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// The tally of a lot. At its end runs equals units plus retests, and unitsPassedFinally includes
// the units counted in unitsPassedFirst.
struct Lot {
    uint64_t runs = 0;
    uint64_t retests = 0;
    uint64_t passedRuns = 0;
    uint64_t unitsPassedFirst = 0;
    uint64_t unitsPassedFinally = 0;
    // Status counts in a fixed table, so that a status first seen late in a
    // lot allocates nothing and the heap measurement stays exact.
    static constexpr size_t kStatuses = 16;
    std::pair<int32_t, uint64_t> statuses[kStatuses] = {};
    size_t statusKinds = 0;
    uint64_t otherStatuses = 0;
    bool contextFault = false;
    // The runs the log holds after the lot: the lot's and, appended to,
    // the ones it held before.
    std::optional<uint64_t> logRuns;
    int descriptorsBefore = 0, descriptorsAfter = 0;
    uint64_t heapBefore = 0, heapAfter = 0;

    // Entries keep the order in which statuses first appeared: success, success, not supported,
    // success leaves two entries, counting 3 and 1. Once all 16 places are taken, a new status
    // adds to otherStatuses, while those already listed go on counting.
    void countStatus(int32_t status) {
        for (size_t i = 0; i < statusKinds; ++i) {
            if (statuses[i].first == status) {
                ++statuses[i].second;
                return;
            }
        }
        if (statusKinds == kStatuses) {
            ++otherStatuses;
            return;
        }
        statuses[statusKinds++] = {status, 1};
    }
    bool anyStatusError() const {
        for (size_t i = 0; i < statusKinds; ++i) {
            if (statuses[i].first != STATUS_SUCCESS) return true;
        }
        return otherStatuses != 0;
    }
};

// Needs o.units to hold a value. The last unit is inclusive: 50 units from 100 end at 149.
void printLot(const Options& o, const Lot& lot) {
    uint32_t units = *o.units;
    uint32_t last = o.unit + units - 1;
    bool wroteLog = (o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0;
    if (o.json) {
        Json j;
        // Goes through text() because the JSON library throws on dumping a string that is not
        // valid UTF-8, and a path may hold any bytes.
        j["library"] = text(o.library);
        j["units"] = units;
        j["firstUnit"] = o.unit;
        j["lastUnit"] = last;
        j["seed"] = o.seed;
        j["runs"] = lot.runs;
        j["retests"] = lot.retests;
        j["passedRuns"] = lot.passedRuns;
        j["failedRuns"] = lot.runs - lot.passedRuns;
        j["unitsPassedFirst"] = lot.unitsPassedFirst;
        j["unitsPassedFinally"] = lot.unitsPassedFinally;
        j["statuses"] = Json::array();
        for (size_t i = 0; i < lot.statusKinds; ++i) {
            j["statuses"].push_back({{"status", lot.statuses[i].first},
                                     {"name", statusName(lot.statuses[i].first)},
                                     {"runs", lot.statuses[i].second}});
        }
        j["otherStatusRuns"] = lot.otherStatuses;
        j["log"] = wroteLog ? text(logPath(o)) : Json(nullptr);
        // Null both when no log was written and when it could not be read back; the "log" value
        // above tells the two apart.
        j["logRuns"] = lot.logRuns ? Json(*lot.logRuns) : Json(nullptr);
        j["resources"] = {{"descriptorsBefore", lot.descriptorsBefore},
                          {"descriptorsAfter", lot.descriptorsAfter},
                          {"heapBefore", lot.heapBefore},
                          {"heapAfter", lot.heapAfter}};
        std::printf("%s\n", j.dump(-1, ' ', true).c_str());
        return;
    }
    std::printf("library: %s\n", o.library.c_str());
    std::printf("lot: %u units, %u to %u, requested script %u, flags %s, seed %llu\n", units, o.unit, last,
                o.scriptId, hex(o.flags).c_str(), static_cast<unsigned long long>(o.seed));
    std::printf("runs: %llu (%llu retests), passed %llu, failed %llu\n",
                static_cast<unsigned long long>(lot.runs), static_cast<unsigned long long>(lot.retests),
                static_cast<unsigned long long>(lot.passedRuns),
                static_cast<unsigned long long>(lot.runs - lot.passedRuns));
    std::printf("units: passed first time %llu, passed finally %llu\n",
                static_cast<unsigned long long>(lot.unitsPassedFirst),
                static_cast<unsigned long long>(lot.unitsPassedFinally));
    std::printf("statuses:");
    for (size_t i = 0; i < lot.statusKinds; ++i) {
        std::printf("%s %d (%s) %llu", i == 0 ? "" : ",", lot.statuses[i].first, statusName(lot.statuses[i].first),
                    static_cast<unsigned long long>(lot.statuses[i].second));
    }
    if (lot.otherStatuses != 0) std::printf(", others %llu", static_cast<unsigned long long>(lot.otherStatuses));
    std::printf("\n");
    if (!wroteLog) {
        std::printf("log: none written\n");
    } else if (lot.logRuns) {
        std::printf("log: %s, holding %llu runs\n", logPath(o).c_str(), static_cast<unsigned long long>(*lot.logRuns));
    } else {
        std::printf("log: %s, which cannot be read back\n", logPath(o).c_str());
    }
    std::printf("resources: open descriptors %d after the first run, %d after the last; heap bytes in use "
                "%llu and %llu\n",
                lot.descriptorsBefore, lot.descriptorsAfter, static_cast<unsigned long long>(lot.heapBefore),
                static_cast<unsigned long long>(lot.heapAfter));
}

// The runs a log holds: one START line each.
std::optional<uint64_t> runsInLog(const std::string& path) {
    std::optional<std::string> log = readWholeFile(path);
    if (!log) return std::nullopt;
    constexpr std::string_view kStart = "START PART TESTING, Unit";
    uint64_t runs = 0;
    // Each pass starts at the beginning of a line, so the marker counts just there and not in the
    // middle of a line. A last line without a newline is still checked before the loop ends, and
    // an empty log gives 0, unlike an unreadable one, which gives nullopt.
    for (size_t at = 0; at < log->size();) {
        if (log->compare(at, kStart.size(), kStart) == 0) ++runs;
        size_t end = log->find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return runs;
}

}  // namespace

int runLot(const Options& o, const Library& lib) {
    // Both generators live outside the loop and carry on from run to run; seeding them for each
    // unit would give every unit the same draws.
    std::mt19937_64 random(o.seed);
    std::mt19937_64 stepTimes(stepTimeSeed(o));
    const bool writesLog = (o.flags & SNSR_TEST_FLAG_WRITE_LOG) != 0;
    // The lot's first run prepares the log as the flags say; every later one
    // appends, so that the log holds the whole lot, as a line's log does.
    Options appending = o;
    if (writesLog) appending.flags |= SNSR_TEST_FLAG_APPEND_LOG;
    struct stat st {};
    // Has to look before the first run, since that run may create the file itself.
    if (writesLog && (o.flags & SNSR_TEST_FLAG_APPEND_LOG) == 0 && ::stat(logPath(o).c_str(), &st) == 0) {
        std::fprintf(stderr, "%s: warning: %s exists and the lot's first run replaces it (--append keeps its runs)\n",
                     kProgram, logPath(o).c_str());
    }
    // Step times go to the simulated clock unless they are to be waited out.
    std::optional<SimulatedClock> clock;
    const bool simulated = (o.stepTimeMs != 0 || o.stepJitterMs != 0) && !o.realTime;
    if (simulated) clock.emplace();
    bool terminal = ::isatty(2) == 1;
    long nextProgress = 0;
    Lot lot;
    uint32_t units = *o.units;
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t unit = o.unit + i;
        bool retested = false;
        for (;;) {
            Simulator sim;
            sim.random = &random;
            sim.stepTimes = &stepTimes;
            // The choice goes by runs, not by unit: when the first unit is retested, runs is
            // already 1, so the retest appends and does not replace the log of the failed try.
            int32_t status = testUnit(lib, lot.runs == 0 ? o : appending, unit, sim);
            // A success status alone is not a pass, as the library can succeed in reporting a
            // failed unit; the bin must be BIN_PASS too.
            bool passed = status == STATUS_SUCCESS && trackedBin(sim, status) == BIN_PASS;
            lot.contextFault = lot.contextFault || sim.contextFault;
            ++lot.runs;
            if (passed) ++lot.passedRuns;
            lot.countStatus(status);
            if (!retested && passed) ++lot.unitsPassedFirst;
            // A unit ends on a pass, after its one retest, or at once when retests are off.
            // Failing and then passing adds 2 runs, 1 retest, 1 passed run and 1 to
            // unitsPassedFinally, but nothing to unitsPassedFirst.
            if (passed || retested || !o.retestFailed) {
                if (passed) ++lot.unitsPassedFinally;
                break;
            }
            retested = true;
            ++lot.retests;
        }
        // The first run settles what the process keeps for good (stdio,
        // the loader's own); every later run must give back all it took.
        if (i == 0) {
            // Taken after the first unit's retest, if it had one, and with its Simulator already
            // destroyed, so that object's memory is not in the baseline. In a lot of one unit no
            // run lies between the two samples.
            lot.descriptorsBefore = countOpenDescriptors();
            lot.heapBefore = heapInUse();
        }
        if (terminal) {
            long now = monotonicMs();
            // Redraws at most once in 200 ms so that quick units do not swamp the terminal; the
            // last unit is shown regardless, so the line ends on the final counts.
            if (now >= nextProgress || i + 1 == units) {
                nextProgress = now + 200;
                std::fprintf(stderr, "\r%s: unit %u of %u, %llu runs, %llu failed", kProgram, i + 1, units,
                             static_cast<unsigned long long>(lot.runs),
                             static_cast<unsigned long long>(lot.runs - lot.passedRuns));
                if (i + 1 == units) std::fprintf(stderr, "\n");
            }
        }
    }
    lot.descriptorsAfter = countOpenDescriptors();
    lot.heapAfter = heapInUse();
    const bool timed = writesLog && (o.flags & SNSR_TEST_FLAG_LOG_TEST_TIME) != 0;
    if (simulated && timed && SimulatedClock::reads() == 0) {
        std::fprintf(stderr,
                     "%s: warning: %s does not read the simulated clock: its Test Time lines leave the step "
                     "times out (--real-time waits them out)\n",
                     kProgram, o.library.c_str());
    }
    clock.reset();
    if (writesLog) lot.logRuns = runsInLog(logPath(o));
    printLot(o, lot);
    // The gravest finding wins: a changed context, then a failure status, then failed units. A
    // failure status counts even if the retest passed, so such a lot ends in kExitStatusError with
    // all its units passed, whereas a bad bin made good by a retest still allows kExitPass.
    if (lot.contextFault) {
        std::fprintf(stderr, "%s: the host context came back changed\n", kProgram);
        return kExitInterfaceFault;
    }
    if (lot.anyStatusError()) return kExitStatusError;
    return lot.unitsPassedFinally == units ? kExitPass : kExitUnitFailed;
}
}  // namespace zarn::fpsim
