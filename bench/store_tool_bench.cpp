// How long zarn-store's batch takes, beside GKeyFile doing the same work in
// the same run: 10 000 and 100 000 "section key value" lines, all in one
// section, applied to a store that does not exist yet (new) and to one that
// already holds every key (replace). The tool is started as a process and
// its wall time, from the start to the exit, is the row's time; the peer
// reads the same batch, splits its lines, sets each with
// g_key_file_set_string and saves with g_key_file_save_to_file, in this
// process. Both write into a memory file system.
//
//   batch/{zarn-store,gkeyfile}/{10000,100000}/{new,replace}
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if ZARN_BENCH_HAVE_GLIB
#include <glib.h>
#endif

#include "bench_support.h"

extern char** environ;

namespace {

using zarn::bench::ScratchDirectory;

enum class Start { New, Replace };

const ScratchDirectory& scratch() {
    static const ScratchDirectory directory(zarn::bench::memoryBase());
    return directory;
}

// The batch of that many lines, written once.
const std::string& batchFile(int lines) {
    static std::string paths[2];
    std::string& path = paths[lines > 10000 ? 1 : 0];
    if (!path.empty()) return path;
    std::string candidate = scratch().file("batch-" + std::to_string(lines));
    std::FILE* out = std::fopen(candidate.c_str(), "wb");
    if (out == nullptr) return path;
    for (int i = 0; i < lines; ++i) std::fprintf(out, "sensor key%06d calibration value %d\n", i, i * 7);
    if (std::fclose(out) == 0) path = candidate;
    return path;
}

bool runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ToolBatch(benchmark::State& state, Start start) {
    const int lines = static_cast<int>(state.range(0));
    const std::string& batch = batchFile(lines);
    const std::string store = scratch().file("store-" + std::to_string(lines));
    if (batch.empty()) {
        state.SkipWithError("cannot write the batch");
        return;
    }
    const std::vector<std::string> args = {ZARN_STORE_PATH, "--file", store, "set", "--batch", batch};
    std::remove(store.c_str());
    if (start == Start::Replace && !runTool(args)) {
        state.SkipWithError("zarn-store set --batch failed");
        return;
    }
    for (auto _ : state) {
        if (start == Start::New) {
            state.PauseTiming();
            std::remove(store.c_str());
            state.ResumeTiming();
        }
        if (!runTool(args)) {
            state.SkipWithError("zarn-store set --batch failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
}

#if ZARN_BENCH_HAVE_GLIB
// The batch read and split as the tool does, each line set on the key file.
bool keyFileBatch(const std::string& batch, const std::string& path, bool load) {
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(batch.c_str(), &text, &length, nullptr)) return false;
    GKeyFile* file = g_key_file_new();
    bool ok = !load || g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) != 0;
    std::string section, key;
    for (gsize at = 0; ok && at < length;) {
        const char* line = text + at;
        const char* feed = static_cast<const char*>(memchr(line, '\n', length - at));
        gsize end = feed != nullptr ? static_cast<gsize>(feed - text) : length;
        const char* first = static_cast<const char*>(memchr(line, ' ', end - at));
        const char* second = first ? static_cast<const char*>(memchr(first + 1, ' ', text + end - first - 1)) : nullptr;
        if (second == nullptr) break;
        section.assign(line, first);
        key.assign(first + 1, second);
        std::string value(second + 1, static_cast<size_t>(text + end - second - 1));
        g_key_file_set_string(file, section.c_str(), key.c_str(), value.c_str());
        at = end + 1;
    }
    ok = ok && g_key_file_save_to_file(file, path.c_str(), nullptr) != 0;
    g_key_file_free(file);
    g_free(text);
    return ok;
}

void BM_KeyFileBatch(benchmark::State& state, Start start) {
    const int lines = static_cast<int>(state.range(0));
    const std::string& batch = batchFile(lines);
    const std::string path = scratch().file("store-" + std::to_string(lines) + ".ini");
    std::remove(path.c_str());
    if (batch.empty() || (start == Start::Replace && !keyFileBatch(batch, path, false))) {
        state.SkipWithError("cannot write the key file");
        return;
    }
    for (auto _ : state) {
        if (start == Start::New) {
            state.PauseTiming();
            std::remove(path.c_str());
            state.ResumeTiming();
        }
        if (!keyFileBatch(batch, path, start == Start::Replace)) {
            state.SkipWithError("the key file's batch failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
}
#endif

#define ZARN_BATCH_ROWS(function, impl)                                                                          \
    BENCHMARK_CAPTURE(function, new, Start::New)->Name("batch/" impl "/new")->Arg(10000)->Arg(100000)            \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);                                           \
    BENCHMARK_CAPTURE(function, replace, Start::Replace)->Name("batch/" impl "/replace")->Arg(10000)->Arg(100000) \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)

ZARN_BATCH_ROWS(BM_ToolBatch, "zarn-store");
#if ZARN_BENCH_HAVE_GLIB
ZARN_BATCH_ROWS(BM_KeyFileBatch, "gkeyfile");
#endif

}  // namespace
