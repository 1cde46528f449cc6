// How fast zarn-yield reads a lot, and in how much memory, beside
// `grep -c 'END PART TESTING'` and `wc -l` over the same file in the same
// run: the real tool and the two commands are started as processes, their
// wall time is the row's time, and the tool's peak resident size comes from
// the kernel's account of the child.
//
// The tool runs twice a row: with --jobs 1 (one thread) and with its
// default, every processor available. Goals, as same-run ratios of wall
// time to grep -c on a million runs: every core ≤ 1.5× in order, in random
// order and with three scripts merged; --jobs 1 ≤ 3×; peak resident memory
// ≤ 48 MB with --jobs 1 for a million units of any number of scripts.
//
// Three logs of a million runs each (ZARN_YIELD_BENCH_RUNS changes the
// count), written once into the temporary directory:
//   ordered  units in order, one in ten retested, one run in eight failing;
//   random   a million distinct units in random order;
//   merged   three scripts, random units (about one in three retested),
//            random bins and test times, and a few incomplete runs, as a
//            merge of many stations' logs is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

enum class Shape { Ordered, Random, Merged };

struct LotLog {
    std::string path;
    uint64_t runs = 0;
    uint64_t bytes = 0;

    explicit LotLog(Shape shape) {
        const char* scale = std::getenv("ZARN_YIELD_BENCH_RUNS");
        runs = scale != nullptr ? std::strtoull(scale, nullptr, 10) : 1000000;
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zarn-yield-bench-XXXXXX";
        int fd = mkstemp(templ.data());
        if (fd < 0) return;
        close(fd);
        path = templ;
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) return;
        std::mt19937_64 random(12345);
        std::vector<uint64_t> order;
        if (shape == Shape::Random) {
            order.resize(runs);
            for (uint64_t i = 0; i < runs; ++i) order[i] = 100000000 + i;
            std::shuffle(order.begin(), order.end(), random);
        }
        static const char* const kScripts[] = {"6015 , Pex7D4_4816_fdetscr_noStim", "6011 , Pex7D4_4816_calib",
                                               "8011 , Pex7D4_537_fdetscr_Stim"};
        uint64_t unit = 1000;
        char text[640];
        for (uint64_t i = 0; i < runs; ++i) {
            uint64_t r = random();
            const char* script = kScripts[0];
            int bin = (r >> 8) % 8 == 0 ? 5 + static_cast<int>((r >> 16) % 4) : 1;
            unsigned ms = 800 + static_cast<unsigned>((r >> 20) % 900);
            bool incomplete = false;
            switch (shape) {
                case Shape::Ordered:
                    if ((r >> 40) % 10 != 0) ++unit;
                    break;
                case Shape::Random: unit = order[i]; break;
                case Shape::Merged:
                    unit = 200000000 + (r >> 24) % (runs * 2 / 3 + 1);
                    script = kScripts[(r >> 4) % 3];
                    bin = (r >> 8) % 6 == 0 ? 2 + static_cast<int>((r >> 12) % 40) : 1;
                    ms = 500 + static_cast<unsigned>((r >> 28) % 29500);
                    incomplete = (r >> 50) % 500 == 0;
                    break;
            }
            int n = std::snprintf(text, sizeof text,
                                  "Script Type, %s\nSTART PART TESTING, Unit, %llu\n"
                                  "step 1: all sensor checks passed\n",
                                  script, static_cast<unsigned long long>(unit));
            if (!incomplete) {
                n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                                   "END PART TESTING, Unit %llu, Bin, %d%s\n"
                                   "Test Time, Unit, %llu, Time, %u.%03u, seconds\n",
                                   static_cast<unsigned long long>(unit), bin, bin == 1 ? " ,  PASS  " : ", **FAIL**",
                                   static_cast<unsigned long long>(unit), ms / 1000, ms % 1000);
            }
            std::fwrite(text, 1, static_cast<size_t>(n), out);
            bytes += static_cast<uint64_t>(n);
        }
        if (std::fclose(out) != 0) path.clear();
    }
    ~LotLog() {
        if (path.empty()) return;
        std::remove(path.c_str());
        std::remove((path + ".out").c_str());
    }
};

const LotLog& lotLog(Shape shape) {
    static const LotLog ordered(Shape::Ordered);
    static const LotLog random(Shape::Random);
    static const LotLog merged(Shape::Merged);
    return shape == Shape::Ordered ? ordered : shape == Shape::Random ? random : merged;
}

struct ChildResult {
    bool ok = false;
    long peakKiB = 0;
};

// Runs a command with its output to a scratch file (GNU grep stops at the
// first match when its output is /dev/null), and waits for it.
ChildResult runChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    static const std::string scratch = lotLog(Shape::Ordered).path + ".out";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ChildResult result;
    if (rc != 0) return result;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    // grep -c exits 1 when it counts nothing; every log here has runs.
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.peakKiB = usage.ru_maxrss;
    return result;
}

void runRows(benchmark::State& state, Shape shape, const std::vector<std::string>& command, bool memory) {
    const LotLog& log = lotLog(shape);
    if (log.path.empty()) {
        state.SkipWithError("cannot write the generated log");
        return;
    }
    std::vector<std::string> args = command;
    args.push_back(log.path);
    long peak = 0;
    for (auto _ : state) {
        ChildResult r = runChild(args);
        if (!r.ok) {
            state.SkipWithError(("failed: " + command[0]).c_str());
            return;
        }
        peak = std::max(peak, r.peakKiB);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log.runs));
    state.counters["runs"] = static_cast<double>(log.runs);
    if (memory) state.counters["peakRSS_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_Yield(benchmark::State& state, Shape shape) { runRows(state, shape, {ZARN_YIELD_PATH, "--json"}, true); }
void BM_YieldOneThread(benchmark::State& state, Shape shape) {
    runRows(state, shape, {ZARN_YIELD_PATH, "--json", "--jobs", "1"}, true);
}
void BM_GrepCount(benchmark::State& state, Shape shape) {
    runRows(state, shape, {"grep", "-c", "END PART TESTING"}, false);
}
void BM_WcLines(benchmark::State& state, Shape shape) { runRows(state, shape, {"wc", "-l"}, false); }

#define ZARN_YIELD_ROWS(shape, name)                                                                         \
    BENCHMARK_CAPTURE(BM_Yield, name, Shape::shape)->Name("yield/zarn-yield/" #name)                          \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);                                        \
    BENCHMARK_CAPTURE(BM_YieldOneThread, name, Shape::shape)->Name("yield/zarn-yield-j1/" #name)              \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);                                        \
    BENCHMARK_CAPTURE(BM_GrepCount, name, Shape::shape)->Name("yield/grep-c/" #name)                         \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);                                        \
    BENCHMARK_CAPTURE(BM_WcLines, name, Shape::shape)->Name("yield/wc-l/" #name)                             \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

ZARN_YIELD_ROWS(Ordered, ordered);
ZARN_YIELD_ROWS(Random, random);
ZARN_YIELD_ROWS(Merged, merged);

}  // namespace
