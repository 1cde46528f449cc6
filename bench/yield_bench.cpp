// How fast zarn-yield reads a lot: a log of a million runs (about 190 MB,
// ZARN_YIELD_BENCH_RUNS changes the count) split into runs and counted,
// beside the bare cost of reading the same file and finding its line feeds.
// The peak resident size shows that memory follows the units, not the log.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"
#include "split.h"

namespace {

struct LotLog {
    std::string path;
    uint64_t runs = 0;
    uint64_t bytes = 0;

    LotLog() {
        const char* scale = std::getenv("ZARN_YIELD_BENCH_RUNS");
        runs = scale != nullptr ? std::strtoull(scale, nullptr, 10) : 1000000;
        char templ[] = "/tmp/zarn-yield-bench-XXXXXX";
        int fd = mkstemp(templ);
        if (fd < 0) return;
        close(fd);
        path = templ;
        std::FILE* out = std::fopen(templ, "wb");
        if (out == nullptr) return;
        // One unit in ten is retested; one run in eight fails.
        uint32_t state = 12345;
        uint64_t unit = 1000;
        char line[512];
        for (uint64_t i = 0; i < runs; ++i) {
            state = state * 1664525u + 1013904223u;
            if ((state >> 8) % 10 != 0) ++unit;
            int bin = (state >> 12) % 8 == 0 ? 5 + static_cast<int>((state >> 16) % 4) : 1;
            unsigned ms = 800 + (state >> 20) % 900;
            int n = std::snprintf(line, sizeof line,
                                  "Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\nSTART PART TESTING, Unit, %llu\n"
                                  "step 1: all sensor checks passed\nEND PART TESTING, Unit %llu, Bin, %d%s\n"
                                  "Test Time, Unit, %llu, Time, %u.%03u, seconds\n",
                                  static_cast<unsigned long long>(unit), static_cast<unsigned long long>(unit), bin,
                                  bin == 1 ? " ,  PASS  " : ", **FAIL**", static_cast<unsigned long long>(unit),
                                  ms / 1000, ms % 1000);
            std::fwrite(line, 1, static_cast<size_t>(n), out);
            bytes += static_cast<uint64_t>(n);
        }
        std::fclose(out);
    }
    ~LotLog() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

const LotLog& lotLog() {
    static const LotLog log;
    return log;
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_YieldOfLot(benchmark::State& state) {
    const LotLog& log = lotLog();
    for (auto _ : state) {
        zarn::yield::Report report({}, zarn::yield::Grouping::None);
        report.beginInput(log.path, "/tmp");
        zarn::yield::RunSplitter splitter([&](const zarn::yield::Run& run) { report.add(run); }, nullptr);
        std::FILE* in = std::fopen(log.path.c_str(), "rb");
        if (in == nullptr) {
            state.SkipWithError("cannot open the generated log");
            return;
        }
        zarn::yield::splitStream(in, 0, splitter);
        std::fclose(in);
        zarn::yield::Summary s = report.overall();
        if (s.runs != log.runs) state.SkipWithError("runs lost");
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log.runs));
    state.counters["peakRSS_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}
BENCHMARK(BM_YieldOfLot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same reads and the same search for line feeds, nothing else.
void BM_ReadLinesOnly(benchmark::State& state) {
    const LotLog& log = lotLog();
    std::vector<char> block(1 << 20);
    for (auto _ : state) {
        std::FILE* in = std::fopen(log.path.c_str(), "rb");
        if (in == nullptr) {
            state.SkipWithError("cannot open the generated log");
            return;
        }
        uint64_t lines = 0;
        size_t n = 0;
        while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
            for (const char* p = block.data(); (p = static_cast<const char*>(
                                                    std::memchr(p, '\n', block.data() + n - p))) != nullptr;
                 ++p) {
                ++lines;
            }
        }
        std::fclose(in);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log.runs));
}
BENCHMARK(BM_ReadLinesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
