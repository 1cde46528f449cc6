// The library's nftw and palDirWalk on a warm tree of about 100 000 entries
// (ZARN_BENCH_TREE_ENTRIES to change it), beside the C library's own nftw
// with FTW_PHYS, the peer the goal is set against, and a bare fts loop with
// the options the library's walk once passed to fts, for what a walk that
// stats every entry by its whole path costs.
//
//   walk/{glibc_nftw,fts_loop,nftw,palDirWalk}
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "pal.h"

namespace {

using zarn::bench::ScratchDirectory;

constexpr int kLeavesPerTop = 10;
constexpr int kFilesPerLeaf = 20;

struct Tree {
    std::unique_ptr<ScratchDirectory> dir;
    long entries = 0;  // below the root
    bool ok = false;
};

// Top directories, each with ten leaf directories of twenty files.
const Tree& tree() {
    static Tree made = [] {
        Tree t;
        t.dir = std::make_unique<ScratchDirectory>(zarn::bench::memoryBase());
        if (!t.dir->ok()) return t;
        long wanted = zarn::bench::environmentCount("ZARN_BENCH_TREE_ENTRIES", 100000);
        long perTop = 1 + kLeavesPerTop * (1 + kFilesPerLeaf);
        long tops = wanted / perTop > 0 ? wanted / perTop : 1;
        char path[512];
        for (long i = 0; i < tops; ++i) {
            snprintf(path, sizeof path, "%s/top%04ld", t.dir->path().c_str(), i);
            if (mkdir(path, 0755) != 0) return t;
            for (int j = 0; j < kLeavesPerTop; ++j) {
                snprintf(path, sizeof path, "%s/top%04ld/leaf%02d", t.dir->path().c_str(), i, j);
                if (mkdir(path, 0755) != 0) return t;
                for (int k = 0; k < kFilesPerLeaf; ++k) {
                    snprintf(path, sizeof path, "%s/top%04ld/leaf%02d/file%02d.dat", t.dir->path().c_str(), i, j, k);
                    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0) return t;
                    close(fd);
                }
            }
        }
        t.entries = tops * perTop;
        t.ok = true;
        return t;
    }();
    return made;
}

long gSeen = 0;

int countEntry(const char*, const struct stat*, int, struct FTW*) {
    ++gSeen;
    return 0;
}

void countWalked(uintptr_t, int32_t, const char*) { ++gSeen; }

using NftwFunc = int (*)(const char*, int (*)(const char*, const struct stat*, int, struct FTW*), int, int);

// The C library's nftw, which the library's own definition hides from a
// direct call in this program.
NftwFunc libcNftw() {
    static NftwFunc found = reinterpret_cast<NftwFunc>(dlsym(RTLD_NEXT, "nftw"));
    return found;
}

constexpr int kLibcFtwPhys = 1;  // FTW_PHYS in the C library's numbering

template <typename Walk>
void walkRow(benchmark::State& state, Walk walk, long expected) {
    const Tree& t = tree();
    if (!t.ok) {
        state.SkipWithError("cannot build the tree");
        return;
    }
    gSeen = 0;
    walk(t.dir->path().c_str());
    if (gSeen != expected) {
        state.SkipWithError("the walk saw another number of entries");
        return;
    }
    for (auto _ : state) {
        gSeen = 0;
        walk(t.dir->path().c_str());
        benchmark::DoNotOptimize(gSeen);
    }
    state.counters["entries"] = static_cast<double>(t.entries);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * t.entries);
}

void BM_GlibcNftw(benchmark::State& state) {
    if (libcNftw() == nullptr) {
        state.SkipWithError("the C library has no nftw");
        return;
    }
    walkRow(state, [](const char* root) { libcNftw()(root, countEntry, 64, kLibcFtwPhys); }, tree().entries + 1);
}

void BM_FtsLoop(benchmark::State& state) {
    walkRow(
        state,
        [](const char* root) {
            char* roots[2] = {const_cast<char*>(root), nullptr};
            FTS* fts = fts_open(roots, FTS_COMFOLLOW | FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
            if (fts == nullptr) return;
            while (FTSENT* ent = fts_read(fts)) {
                if (ent->fts_info != FTS_DP) ++gSeen;
            }
            fts_close(fts);
        },
        tree().entries + 1);
}

void BM_Nftw(benchmark::State& state) {
    walkRow(state, [](const char* root) { nftw(root, countEntry, 64, PAL_FTW_PHYS); }, tree().entries + 1);
}

// The empty filter passes every file.
void BM_PalDirWalk(benchmark::State& state) {
    const Tree& t = tree();
    long files = t.entries / (1 + kLeavesPerTop * (1 + kFilesPerLeaf)) * kLeavesPerTop * kFilesPerLeaf;
    walkRow(state, [](const char* root) { palDirWalk(root, "", 0, countWalked, 0); }, files);
}

// A walk takes about a tenth of a second, and other work on the machine
// comes and goes over seconds: each repetition is one short run, so that
// the random interleaving spreads every row over the same stretch of time,
// and there are enough of them for a steady median.
constexpr double kWalkMinTime = 0.05;
constexpr int kWalkRepetitions = 21;

BENCHMARK(BM_GlibcNftw)->Name("walk/glibc_nftw")->Unit(benchmark::kMillisecond)->MinTime(kWalkMinTime)->Repetitions(kWalkRepetitions);
BENCHMARK(BM_FtsLoop)->Name("walk/fts_loop")->Unit(benchmark::kMillisecond)->MinTime(kWalkMinTime)->Repetitions(kWalkRepetitions);
BENCHMARK(BM_Nftw)->Name("walk/nftw")->Unit(benchmark::kMillisecond)->MinTime(kWalkMinTime)->Repetitions(kWalkRepetitions);
BENCHMARK(BM_PalDirWalk)->Name("walk/palDirWalk")->Unit(benchmark::kMillisecond)->MinTime(kWalkMinTime)->Repetitions(kWalkRepetitions);

}  // namespace
