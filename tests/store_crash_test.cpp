// The store survives a power cut at every point of every operation: each
// operation runs once to count its cut points (every fsync, rename and
// directory sync, and the moment after it returns), then once per point and
// seed in a forked child whose power is cut there (power_cut_layer.h). What
// the child leaves must load as the state before the operation or the state
// after it (after only, once the operation has returned), and the next
// setter must work and sweep the temporary the cut left behind.
//
// ZARN_STORE_CRASH_SEEDS sets the seeds per cut point (16 by default; the
// long run takes thousands).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "power_cut_layer.h"
#include "pal.h"
#include "file_ops.h"
#include "persistent/model/store_tree.h"
#include "test_support.h"

namespace {

using zarn::test::directoryEntries;
using zarn::test::fileExists;
using zarn::test::kPowerCutExitStatus;
using zarn::test::PowerCutLayer;
using zarn::test::readFile;
using zarn::test::TempDir;
using zarn::test::writeFile;

constexpr const char* kStoreName = "PersistentData";
// The exit status of a child whose operation passed fewer cut points than
// counted: the operation is not the same from run to run.
constexpr int kMissedCut = 88;

uint32_t seedsPerPoint() {
    const char* text = getenv("ZARN_STORE_CRASH_SEEDS");
    long seeds = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return seeds > 0 ? static_cast<uint32_t>(seeds) : 16;
}

// The same on every ABI, so that a seed a failure names is the one to rerun.
uint64_t nameHash(const char* name) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 0x100000001B3ull;
    return hash;
}

uint64_t mixSeed(uint64_t a, uint64_t b) {
    uint64_t z = a * 0x9E3779B97F4A7C15ull + b + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9ull;
    return z ^ (z >> 32);
}

std::string keyLines(const std::string& name, const std::string& value) {
    return name + "[" + std::to_string(value.size()) + "]\n" + value + "\n";
}

const std::string kSmallStore = "[sensor]\n" + keyLines("mode", "fast") + keyLines("gain", "12") +
                                "[calibration]\n" + keyLines("blob", "01ABFF");

// The same records as edited by hand: the rewrite drops the comment and the
// blank line and takes the carriage return off.
const std::string kEditedStore = "; edited\n[sensor]\n" + keyLines("mode", "fast") + "\n" + keyLines("gain", "12\r") +
                                 "[calibration]\n" + keyLines("blob", "01ABFF");

// About 330 KB: the getters read it in six 64 KiB pieces, a setter whole.
std::string largeStore() {
    std::string text;
    for (int section = 0; section < 40; ++section) {
        text += "[bank" + std::to_string(section) + "]\n";
        for (int key = 0; key < 8; ++key) {
            char fill = static_cast<char>('a' + (section * 8 + key) % 26);
            text += keyLines("cell" + std::to_string(key), std::string(1000 + section * 7 + key, fill));
        }
    }
    return text;
}

struct Probe {
    std::string section;
    std::string key;
};

struct CrashCase {
    const char* name;
    std::optional<std::string> initial;  // none: no store file
    std::vector<Probe> probes;           // the keys read back through the getters
    std::function<int32_t()> operation;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

int32_t setText(const char* section, const char* key, const std::string& value) {
    return palSetPersistentDataStringValue(section, key, value.c_str(), static_cast<uint32_t>(value.size()));
}

// A tree loaded, changed and saved whole: the save writes in 4 KiB pieces.
int32_t saveChangedTree(const char* section, const char* key, const std::string& value) {
    zarn::PersistentStore root{};
    int32_t status = zarn::loadPersistentData(&root);
    if (status == STATUS_SUCCESS) {
        zarn::PersistentKey* found = zarn::findPersistentKeyForReading(&root, section, key);
        status = found == nullptr ? STATUS_INVALID_PARAMETER : zarn::replacePersistentValue(found, value.c_str());
    }
    if (status == STATUS_SUCCESS) status = zarn::savePersistentData(&root);
    zarn::freePersistentData(&root);
    return status;
}

const std::vector<Probe> kSmallProbes = {
    {"sensor", "mode"}, {"sensor", "gain"}, {"calibration", "blob"}, {"station", "line"}};
const std::vector<Probe> kLargeProbes = {{"bank0", "cell0"}, {"bank17", "cell3"}, {"bank39", "cell7"}};

std::vector<CrashCase> crashCases() {
    static const uint8_t kBytes[] = {0x00, 0x7F, 0x80, 0xFF, 0x10, 0x20};
    return {
        {"StringReplaced", kSmallStore, kSmallProbes,
         [] { return setText("sensor", "mode", "slow-and-steady"); }},
        {"StringInNewSection", kSmallStore, kSmallProbes, [] { return setText("station", "line", "L7"); }},
        {"Integer", kSmallStore, kSmallProbes,
         [] { return palSetPersistentDataLongValue("sensor", "gain", 4000000000u); }},
        {"Bytes", kSmallStore, kSmallProbes,
         [] { return palSetPersistentDataBinaryValue("calibration", "blob", kBytes, sizeof kBytes); }},
        {"Removal", kSmallStore, kSmallProbes, [] { return palRemovePersistentDataValue("sensor", "gain"); }},
        {"RemovalOfMissingKeyInEditedFile", kEditedStore, kSmallProbes,
         [] { return palRemovePersistentDataValue("sensor", "absent"); }},
        {"FirstSetterWithoutFile", std::nullopt, kSmallProbes, [] { return setText("station", "line", "L1"); }},
        {"LargeStringReplaced", largeStore(), kLargeProbes,
         [] { return setText("bank17", "cell3", std::string(3000, 'Q')); }},
        {"LargeTreeSaved", largeStore(), kLargeProbes,
         [] { return saveChangedTree("bank17", "cell3", std::string(333, 'R')); }},
    };
}

// What the getters give for each probe.
std::string probeView(const std::vector<Probe>& probes) {
    std::string view;
    for (const Probe& probe : probes) {
        uint32_t size = 0;
        int32_t status =
            palGetPersistentDataStringValue(probe.section.c_str(), probe.key.c_str(), nullptr, 0, nullptr, &size);
        std::string value = "<absent>";
        if (status != STATUS_SUCCESS) {
            value = "<status " + std::to_string(status) + ">";
        } else if (size > 0) {
            std::string buffer(size, '\0');
            status = palGetPersistentDataStringValue(probe.section.c_str(), probe.key.c_str(), nullptr, 0,
                                                     buffer.data(), &size);
            value = status == STATUS_SUCCESS ? buffer.substr(0, size - 1) : "<status " + std::to_string(status) + ">";
        }
        view += probe.section + "/" + probe.key + "=" + value + "\n";
    }
    return view;
}

std::vector<std::string> temporaries(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : directoryEntries(directory)) {
        if (name.find(".tmp.") != std::string::npos) found.push_back(name);
    }
    return found;
}

std::string childEnd(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status)) return "wait status " + std::to_string(status);
    switch (WEXITSTATUS(status)) {
        case zarn::test::kPowerCutLayerFault: return "the layer met a call it cannot model";
        case kMissedCut: return "the operation passed fewer cut points than when counted";
        default: return "exit status " + std::to_string(WEXITSTATUS(status));
    }
}

enum class Side { Before, After, Neither };

struct CutResult {
    Side side = Side::Neither;
    std::string content;  // the store file the cut left ("" when none)
};

struct Figures {
    uint32_t points = 0;  // cut points of one run, the one after the return included
    uint64_t cuts = 0;
    uint64_t before = 0;
    uint64_t after = 0;
    uint64_t temporariesLeft = 0;  // cuts that left a temporary for the next setter to sweep
};

class StoreCrash : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        path_ = dir_.file(kStoreName);
        zarn::hooks::setPersistentStorePath(path_.c_str());
    }

    // The store as initial has it, with no temporary beside it.
    void layDown(const std::optional<std::string>& initial) {
        for (const std::string& name : temporaries(dir_.path())) unlink(dir_.file(name).c_str());
        unlink(path_.c_str());
        if (initial.has_value()) writeFile(path_, *initial);
    }

    // Runs the operation uncut on the layer: its cut points, and the file
    // and the view after it.
    uint32_t countPoints(const CrashCase& c) {
        layDown(c.initial);
        beforeContent_ = c.initial.value_or("");
        beforeView_ = probeView(c.probes);
        layDown(c.initial);
        uint32_t points = 0;
        {
            PowerCutLayer counting(zarn::test::kStoreSaveCuts, 0, 0);
            EXPECT_EQ(c.operation(), STATUS_SUCCESS) << "the operation fails uncut";
            EXPECT_EQ(counting.fault(), nullptr) << counting.fault();
            EXPECT_GT(counting.renames(), 0u) << "the save's rename went around the layer";
            points = counting.pointsPassed();
        }
        afterContent_ = readFile(path_);
        afterView_ = probeView(c.probes);
        return points + 1;
    }

    // Cuts the power at one point in a child; what it left on disk.
    CutResult cutAt(const CrashCase& c, uint32_t point, uint64_t seed) {
        layDown(c.initial);
        CutResult result;
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            alarm(30);
            PowerCutLayer layer(zarn::test::kStoreSaveCuts, point, seed);
            c.operation();
            if (layer.pointsPassed() + 1 != point) _exit(kMissedCut);
            layer.cutNow();
        }
        EXPECT_GT(child, 0) << "fork";
        if (child <= 0) return result;
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPowerCutExitStatus)
            << "the child ended otherwise than by the cut: " << childEnd(status);
        result.content = fileExists(path_) ? readFile(path_) : "";
        if (result.content == beforeContent_) {
            result.side = Side::Before;
        } else if (result.content == afterContent_) {
            result.side = Side::After;
        }
        return result;
    }

    // Every cut point of the operation, seeds times each.
    void cutEverywhere(const CrashCase& c, uint32_t seeds, Figures& figures) {
        figures.points = countPoints(c);
        for (uint32_t point = 1; point <= figures.points && !HasFailure(); ++point) {
            for (uint32_t s = 0; s < seeds && !HasFailure(); ++s) {
                uint64_t seed = mixSeed(mixSeed(nameHash(c.name), point), s);
                SCOPED_TRACE("cut point " + std::to_string(point) + " of " + std::to_string(figures.points) +
                             ", seed " + std::to_string(seed));
                CutResult cut = cutAt(c, point, seed);
                bool returned = point == figures.points;
                ASSERT_NE(cut.side, Side::Neither)
                    << "neither the state before nor after: " << cut.content.size() << " bytes, beginning \""
                    << cut.content.substr(0, 120) << "\"";
                if (returned) {
                    ASSERT_EQ(cut.side, Side::After) << "the operation had returned, yet the disk holds the old store";
                }
                ASSERT_EQ(probeView(c.probes), cut.side == Side::Before ? beforeView_ : afterView_);
                figures.temporariesLeft += !temporaries(dir_.path()).empty();
                expectNextSetterWorks(c, cut.side);
                ++figures.cuts;
                ++(cut.side == Side::Before ? figures.before : figures.after);
            }
        }
    }

    // The next setter succeeds, changes nothing else and leaves no
    // temporary behind. It runs on the layer, uncut, so that it costs no
    // real sync.
    void expectNextSetterWorks(const CrashCase& c, Side side) {
        PowerCutLayer uncut(zarn::test::kStoreSaveCuts, 0, 0);
        ASSERT_EQ(setText("crash", "next", "ok"), STATUS_SUCCESS);
        EXPECT_EQ(temporaries(dir_.path()), std::vector<std::string>{}) << "left after the next setter";
        EXPECT_EQ(probeView({{"crash", "next"}}), "crash/next=ok\n");
        EXPECT_EQ(probeView(c.probes), side == Side::Before ? beforeView_ : afterView_);
    }

    TempDir dir_;
    std::string path_;
    std::string beforeContent_;
    std::string afterContent_;
    std::string beforeView_;
    std::string afterView_;
};

class StoreCrashEveryCut : public StoreCrash, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(StoreCrashEveryCut, Operation_LoadsBeforeOrAfterAtEveryCut) {
    const CrashCase& c = GetParam();
    Figures figures;
    cutEverywhere(c, seedsPerPoint(), figures);
    ASSERT_FALSE(HasFailure());
    EXPECT_GE(figures.points, 4u) << "a save makes its fsync, rename and directory sync, then returns";
    printf("power cuts, %s: %u points, %llu cuts, %llu before, %llu after, %llu left a temporary\n", c.name,
           figures.points, static_cast<unsigned long long>(figures.cuts),
           static_cast<unsigned long long>(figures.before), static_cast<unsigned long long>(figures.after),
           static_cast<unsigned long long>(figures.temporariesLeft));
    // Each side is reached: before at the temporary's sync, after once the
    // operation has returned.
    EXPECT_GT(figures.before, 0u);
    EXPECT_GT(figures.after, 0u);
    EXPECT_GT(figures.temporariesLeft, 0u) << "no cut left a temporary: the sweep went untested";
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, StoreCrashEveryCut, ::testing::ValuesIn(crashCases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// The layer is no test unless it tells a save that skips its syncs from one
// that makes them: the same write, close and rename without an fsync or a
// directory sync must leave, at some cut, a torn store, and at the cut after
// its return the old one.
TEST_F(StoreCrash, PowerCut_TearsASaveWithoutSyncs) {
    const CrashCase unsynced = {
        "UnsyncedSave", kSmallStore, kSmallProbes, [this] {
            const zarn::FileOps& ops = zarn::fileOps();
            std::string temporary = path_ + ".tmp.unsynced";
            std::string text = kSmallStore + "[station]\n" + keyLines("line", "L9");
            int fd = ops.open(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return STATUS_FILE_OPEN_FAILED;
            bool wrote = ops.write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (ops.close(fd) != 0 || !wrote) return STATUS_FILE_OPEN_FAILED;
            return ops.rename(AT_FDCWD, temporary.c_str(), path_.c_str()) == 0 ? STATUS_SUCCESS
                                                                                : STATUS_FILE_OPEN_FAILED;
        }};
    uint32_t points = countPoints(unsynced);
    ASSERT_EQ(points, 2u) << "the rename, and the return";
    int torn = 0;
    int lostAfterReturn = 0;
    for (uint64_t seed = 0; seed < 64; ++seed) {
        CutResult cut = cutAt(unsynced, points, seed);
        torn += cut.side == Side::Neither;
        lostAfterReturn += cut.side == Side::Before;
    }
    printf("a save without syncs, 64 cuts after its return: %d torn, %d the old store\n", torn, lostAfterReturn);
    EXPECT_GT(torn, 0) << "no cut tore the unsynced file";
    EXPECT_GT(lostAfterReturn, 0) << "no cut undid the unsynced rename";
    EXPECT_EQ(cutAt(unsynced, 1, 0).side, Side::Before) << "a cut before the rename keeps the old store";
}

// A file opened around the layer (by an entry of the table it does not
// wrap) would be written as if every byte were durable at once: the layer
// says so instead of judging a state it did not model.
TEST_F(StoreCrash, PowerCut_FlagsAWriteItDidNotSeeOpened) {
    int fd = open(dir_.file("elsewhere").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    PowerCutLayer layer(zarn::test::kStoreSaveCuts, 0, 0);
    EXPECT_EQ(zarn::fileOps().write(fd, "x", 1), 1);
    EXPECT_NE(layer.fault(), nullptr);
    close(fd);
}

}  // namespace
