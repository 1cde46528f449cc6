// The store file and its tree: the loader's rules on real files, what it
// refuses to read, byte-exact round trips, the atomic save under every
// failing step, permission bits, and allocation failures during a load.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "file_faults.h"
#include "internal_hooks.h"
#include "pal.h"
#include "persistent/model/store_tree.h"
#include "persistent/store_operation.h"
#include "test_support.h"

namespace {

using zarn::PersistentKey;
using zarn::PersistentLink;
using zarn::PersistentSection;
using zarn::PersistentStore;
using zarn::test::fileExists;
using zarn::test::FileCall;
using zarn::test::FileFaults;
using zarn::test::readFile;
using zarn::test::TempDir;
using zarn::test::writeFile;

// The lookup and the rewrite, each through an operation of its own, as the
// exported calls make them.
int32_t findValue(const char* section, const char* key, zarn::PersistentValue* found) {
    zarn::StoreOperation operation(zarn::StoreOperation::Kind::Read);
    if (operation.status() != STATUS_SUCCESS) return operation.status();
    return zarn::findPersistentValue(operation, section, key, found);
}
int32_t rewriteValue(const char* section, const char* key, const char* value) {
    zarn::StoreOperation operation(zarn::StoreOperation::Kind::Write);
    if (operation.status() != STATUS_SUCCESS) return operation.status();
    return zarn::rewritePersistentValue(operation, section, key, value);
}

// A tree as text, "section{key=value,key=value}section{}", after checking the
// sizes every record must carry and that the links run both ways.
std::string describe(PersistentStore* root) {
    std::string out;
    PersistentLink* sections = &root->sections;
    for (PersistentLink* s = sections->next; s != sections; s = s->next) {
        EXPECT_EQ(s->next->prev, s);
        PersistentSection* section = zarn::sectionOf(s);
        EXPECT_EQ(section->nameSize, strlen(section->name) + 1);
        out += section->name;
        out += "{";
        for (PersistentLink* k = section->keys.next; k != &section->keys; k = k->next) {
            EXPECT_EQ(k->next->prev, k);
            PersistentKey* key = zarn::keyOf(k);
            EXPECT_EQ(key->nameSize, strlen(key->name) + 1);
            EXPECT_NE(key->value, nullptr);
            if (key->value == nullptr) continue;
            EXPECT_EQ(key->valueSize, strlen(key->value) + 1);
            if (k != section->keys.next) out += ",";
            out += std::string(key->name) + "=" + key->value;
        }
        out += "}";
    }
    return out;
}

// Names of the entries of a directory, for spotting a stray temporary file.
std::set<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names = zarn::test::directoryEntries(path);
    return {names.begin(), names.end()};
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class StoreFile : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        zarn::hooks::setPersistentStorePath(store_.c_str());
    }

    // Loads the store file; the tree's text, or "status N" when the load fails.
    std::string load() {
        PersistentStore root{};
        int32_t status = zarn::loadPersistentData(&root);
        std::string tree = status == STATUS_SUCCESS ? describe(&root) : "status " + std::to_string(status);
        zarn::freePersistentData(&root);
        return tree;
    }

    // Loads the store file and saves it back: the save's status.
    int32_t loadAndSave() {
        PersistentStore root{};
        int32_t status = zarn::loadPersistentData(&root);
        if (status == STATUS_SUCCESS) status = zarn::savePersistentData(&root);
        zarn::freePersistentData(&root);
        return status;
    }

    TempDir dir_;
    std::string store_ = dir_.file("store");
};

TEST_F(StoreFile, LoadPersistentData_NoFileIsAnEmptyTreeAndCreatesNothing) {
    ASSERT_FALSE(fileExists(store_));
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(entriesOf(dir_.path()).empty());
}

TEST_F(StoreFile, LoadPersistentData_MissingDirectoryFailsAndCreatesNothing) {
    std::string missing = dir_.file("absent");
    std::string path = missing + "/store";
    zarn::hooks::setPersistentStorePath(path.c_str());
    PersistentStore root{};
    int64_t before = zarn::hooks::liveAllocations();
    EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(root.sections.next, nullptr) << "root must stay as the caller filled it";
    EXPECT_EQ(zarn::hooks::liveAllocations(), before);
    EXPECT_EQ(zarn::freePersistentData(&root), STATUS_SUCCESS);
    EXPECT_FALSE(fileExists(missing));
}

TEST(PersistentStorePath, FixedUnlessRedirected) {
    EXPECT_STREQ(zarn::persistentStorePath(), "/data/halvorin/HalvorinPersistentData");
    std::string path = "/tmp/elsewhere";
    zarn::hooks::setPersistentStorePath(path.c_str());
    path.assign("changed");  // the hook keeps its own copy
    EXPECT_STREQ(zarn::persistentStorePath(), "/tmp/elsewhere");
    zarn::hooks::setPersistentStorePath(nullptr);
    EXPECT_STREQ(zarn::persistentStorePath(), "/data/halvorin/HalvorinPersistentData");
}

// Files in the grammar come back byte for byte through a load and a save.
TEST_F(StoreFile, SavePersistentData_RoundTripIsByteExact) {
    const std::string fixtures[] = {
        "",
        "[empty]\n",
        "[s]\nk[0]\n\n",
        "[sensor]\nmode[4]\nfast\ngain[2]\n12\n[other]\n[sensor]\nmode[4]\nslow\nmode[1]\nx\n",
        "[ s p a c e d ]\n key [5]\na b c\n",
        "[" + std::string(1021, 'S') + "]\n" + std::string(1018, 'K') + "[1]\nv\n",
        "[big]\nv[9215]\n" + std::string(9215, 'x') + "\nafter[1]\ny\n",
        "[pct]\n%s%d[2]\n%n\n",
    };
    for (const std::string& text : fixtures) {
        writeFile(store_, text);
        EXPECT_EQ(loadAndSave(), STATUS_SUCCESS);
        EXPECT_EQ(readFile(store_), text) << "from: " << text.substr(0, 80);
    }
}

struct LoadCase {
    const char* what;
    std::string file;
    std::string tree;
};

TEST_F(StoreFile, LoadPersistentData_RulesTable) {
    const LoadCase cases[] = {
        {"CR LF line ends", "[s]\r\nk[1]\r\nv\r\nw[3]\r\nabc\r\n", "s{k=v,w=abc}"},
        {"trailing blanks go", "[s]\nk[5]\nv \t\r\n", "s{k=v}"},
        {"leading blank drops the key", "[s]\nk[2]\n v\n[t]\n", "s{}t{}"},
        {"leading blank: a later piece is the value", "[s]\nk[2]\n v\nw\n", "s{k=w}"},
        {"[ in a value is a key line", "[s]\nk[3]\na[b\n", "s{a=}"},
        {"[..] value is a section line", "[s]\nk[3]\n[x]\n", "s{}x{}"},
        {"length longer than the line", "[s]\nk[50]\nabc\nn[1]\nm\n", "s{k=abc,n=m}"},
        {"length shorter than the line", "[s]\nk[2]\nabcd\n", "s{k=ab}"},
        {"length -1", "[s]\nk[-1]\nv\n", "s{k=}"},
        {"no ]", "[s]\nk[\nv\n", "s{k=}"},
        {"key before any section", "k[1]\nv\n[s]\n", "s{}"},
        {"text after ]", "[s]junk\nk[1]trail\nv\n", "s{k=v}"},
        {"duplicates kept in order", "[s]\na[1]\n1\na[1]\n2\n[s]\na[1]\n3\n", "s{a=1,a=2}s{a=3}"},
        {"empty-name key reads as a section", "[s]\n[1]\nv\n", "s{}1{}"},
        {"empty value", "[s]\nk[0]\n\nn[1]\nm\n", "s{k=,n=m}"},
        {"pending key stays over a section line", "[s]\nk[5]\n\n[t]\nv\n", "s{}t{k=v}"},
        {"pending key dropped at the end", "[s]\nk[3]\n", "s{}"},
        {"later key line drops the pending key", "[s]\nk[9]\nn[1]\nm\n", "s{n=m}"},
        {"blank lines and stray text", "\n\n[s]\n\nstray\n  \nk[1]\nv\n", "s{k=v}"},
        {"line of more than 1023 bytes", "[s]\n" + std::string(1500, 'k') + "[1]\nv\n",
         "s{" + std::string(1500 - 1023, 'k') + "=v}"},
        {"section line of more than 1023 bytes", "[s]\n[" + std::string(1100, 'a') + "]\n",
         "s{}"},
        {"length -5", "[s]\nk[-5]\nv\n", "s{k=}"},
        {"length 99999 takes the whole line", "[s]\nk[99999]\nvalue\n", "s{k=value}"},
        {"length 4294967296", "[s]\nk[4294967296]\nvalue\n", "s{k=value}"},
        {"length of 2000 digits in a key line", "[s]\nk[" + std::string(2000, '9') + "]\nv\n",
         "s{k=}"},
        {"length of 2000 digits in a value-sized read",
         "[s]\nk[9215]\nx[" + std::string(2000, '9') + "]\nv\n", "s{x=v}"},
        {"length of -2000 digits in a value-sized read",
         "[s]\nk[9215]\nx[-" + std::string(2000, '9') + "]\nv\n", "s{x=}"},
        {"byte 0 hides the [ after it", std::string("[s]\nk\0x[1]\nv\nn[1]\nm\n", 20), "s{n=m}"},
        {"byte 0 ends a value", std::string("[s]\nk[3]\na\0c\n", 13), "s{k=a}"},
        {"byte 0 hides a section's ]", std::string("[a\0b]\nk[1]\nv\n[s]\n", 17), "s{}"},
        {"no line feed at the end", "[s]\nk[1]\nv", "s{k=v}"},
        {"exact length, no line feed at the end", "[s]\nk[3]\nabc", "s{k=abc}"},
        {"value line longer than 9215 bytes keeps 9215",
         "[s]\nk[20000]\n" + std::string(20000, 'v') + "\nn[1]\nm\n",
         "s{k=" + std::string(9215, 'v') + ",n=m}"},
    };
    // Reads cut short anywhere must not change what a line is.
    for (size_t readLimit : {0, 1, 7, 1000}) {
        FileFaults reads;
        reads.limitTransfers(readLimit);
        for (const LoadCase& c : cases) {
            writeFile(store_, c.file);
            EXPECT_EQ(load(), c.tree) << c.what << ", reads of at most " << readLimit;
            EXPECT_EQ(readFile(store_), c.file) << "a load never writes: " << c.what;
        }
    }
}

// Whatever file was loaded, a save writes nothing that the next load reads as
// something else: a record the save could not write back faithfully is
// passed over at the load, so that the getters never see it either.
TEST_F(StoreFile, LoadPersistentData_PassesOverWhatASaveCannotWriteBack) {
    // A key line read within a piece sized for a 9215-byte value.
    auto afterLongValueKey = [](const std::string& text) { return "[s]\nk[9215]\n" + text; };
    const LoadCase cases[] = {
        {"lone [ is a key with no name", "[sensor]\n[\nmode[4]\nfast\n", "sensor{mode=fast}"},
        {"[ and text with no ]", "[s]\n[abc\nk[1]\nv\n", "s{k=v}"},
        {"key name that fits with its length",
         afterLongValueKey(std::string(1016, 'K') + "[1000]\n" + std::string(1000, 'v') + "\n"),
         "s{" + std::string(1016, 'K') + "=" + std::string(1000, 'v') + "}"},
        {"key name one byte too long for its length",
         afterLongValueKey(std::string(1017, 'K') + "[1000]\n" + std::string(1000, 'v') + "\nn[1]\nm\n"),
         "s{n=m}"},
        {"key name too long for an empty value",
         afterLongValueKey(std::string(1020, 'K') + "[-1]\nn[1]\nm\n"), "s{n=m}"},
        {"key name that just fits an empty value", afterLongValueKey(std::string(1019, 'K') + "[-1]\n"),
         "s{" + std::string(1019, 'K') + "=}"},
        {"section name that fits", afterLongValueKey("[" + std::string(1021, 'S') + "]\nk[1]\nv\n"),
         "s{}" + std::string(1021, 'S') + "{k=v}"},
        {"section name too long: its keys go with it",
         afterLongValueKey("[" + std::string(1022, 'S') + "]\nk[1]\nv\n[t]\nw[1]\nx\n"), "s{}t{w=x}"},
        {"key announced before a section passed over",
         afterLongValueKey("[" + std::string(2000, 'S') + "]\nv\n"), "s{}"},
    };
    for (const LoadCase& c : cases) {
        writeFile(store_, c.file);
        EXPECT_EQ(load(), c.tree) << c.what;
        ASSERT_EQ(loadAndSave(), STATUS_SUCCESS) << c.what;
        const std::string saved = readFile(store_);
        EXPECT_EQ(load(), c.tree) << "after a save: " << c.what;
        ASSERT_EQ(loadAndSave(), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(readFile(store_), saved) << "a second save differs: " << c.what;
    }
    // A setter on the section after the lone "[" keeps every key in it.
    writeFile(store_, "[sensor]\n[\nmode[4]\nfast\n");
    ASSERT_EQ(palSetPersistentDataStringValue("sensor", "gain", "12", 2), STATUS_SUCCESS);
    EXPECT_EQ(load(), "sensor{mode=fast,gain=12}");
    EXPECT_EQ(readFile(store_), "[sensor]\nmode[4]\nfast\ngain[2]\n12\n");
}

TEST_F(StoreFile, LoadPersistentData_ReadErrorFailsTheLoad) {
    std::string text = "[s]\n";
    for (int i = 0; i < 300; ++i) text += "key" + std::to_string(i) + "[5]\nvalue\n";
    writeFile(store_, text);
    for (uint32_t nth : {1u, 2u}) {
        FileFaults faults;
        faults.failNth(FileCall::Read, nth, EIO);
        PersistentStore root{};
        int64_t before = zarn::hooks::liveAllocations();
        EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_FILE_OPEN_FAILED) << "read " << nth;
        EXPECT_TRUE(faults.fired());
        EXPECT_EQ(root.sections.next, nullptr) << "root must stay as the caller filled it";
        EXPECT_EQ(zarn::hooks::liveAllocations(), before);
        // A read cut short by a signal is no error.
        faults.failNth(FileCall::Read, nth, EINTR);
        EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
        zarn::freePersistentData(&root);
    }
    // A setter on a store whose read fails saves nothing.
    FileFaults faults;
    faults.failNth(FileCall::Read, 2, EIO);
    EXPECT_EQ(palSetPersistentDataStringValue("s", "new", "v", 1), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(readFile(store_), text);
    EXPECT_EQ(entriesOf(dir_.path()), (std::set<std::string>{"store", "store.lock"}));
}

// Only a regular file is read: a FIFO would block every caller in its open,
// a device would never end, a directory is no store. Nothing is created
// through a link that leads nowhere.
TEST_F(StoreFile, LoadPersistentData_RefusesWhatIsNotARegularFile) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        const char* linkTo;  // the store is a link to this, or else a directory
    };
    const Case cases[] = {
        {"a FIFO", "fifo"},
        {"/dev/zero", "/dev/zero"},
        {"/dev/urandom", "/dev/urandom"},
        {"a link that leads nowhere", "nowhere"},
        {"a directory", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.linkTo != nullptr) {
            ASSERT_EQ(symlink(c.linkTo, store_.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(store_.c_str(), 0755), 0);
        }
        const std::set<std::string> entries = entriesOf(dir_.path());
        PersistentStore root{};
        int64_t before = zarn::hooks::liveAllocations();
        EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(zarn::hooks::liveAllocations(), before);
        char buffer[8] = "";
        uint32_t size = sizeof buffer;
        EXPECT_EQ(palGetPersistentDataStringValue("s", "k", "dflt", 5, buffer, &size), STATUS_FILE_OPEN_FAILED);
        EXPECT_STREQ(buffer, "dflt");
        EXPECT_EQ(palSetPersistentDataStringValue("s", "k", "v", 1), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(palRemovePersistentDataValue("s", "k"), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(entriesOf(dir_.path()), entries);
        struct stat st{};
        ASSERT_EQ(lstat(store_.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.linkTo != nullptr);
        if (c.linkTo != nullptr) {
            ASSERT_EQ(unlink(store_.c_str()), 0);
        } else {
            EXPECT_EQ(zarn::test::directoryEntries(store_), std::vector<std::string>{});
            ASSERT_EQ(rmdir(store_.c_str()), 0);
        }
    }
    // A link to a regular file is read, and the save replaces the link.
    writeFile(dir_.file("real"), "[s]\nk[1]\nv\n");
    ASSERT_EQ(symlink("real", store_.c_str()), 0);
    EXPECT_EQ(load(), "s{k=v}");
}

TEST_F(StoreFile, SavePersistentData_DropsWhatTheGrammarDoesNotHold) {
    writeFile(store_, "\n[s]junk\r\n\nk[9]\nv  \r\nstray\n");
    EXPECT_EQ(loadAndSave(), STATUS_SUCCESS);
    EXPECT_EQ(readFile(store_), "[s]\nk[1]\nv\n");
}

TEST_F(StoreFile, TreeEdits_AreSavedInFileOrder) {
    writeFile(store_, "[a]\nx[1]\n1\ny[1]\n2\n");
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    PersistentSection* a = zarn::sectionOf(root.sections.next);
    PersistentKey* x = zarn::keyOf(a->keys.next);
    PersistentKey* y = zarn::keyOf(x->link.next);

    ASSERT_EQ(zarn::replacePersistentValue(x, "longer"), STATUS_SUCCESS);
    EXPECT_EQ(x->valueSize, 7u);
    PersistentKey* z = zarn::appendPersistentKey(a, "z", "");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->valueSize, 1u);
    PersistentSection* b = zarn::appendPersistentSection(&root, "b");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(zarn::appendPersistentKey(b, "w", "3"), nullptr);
    zarn::removePersistentKey(y);
    EXPECT_EQ(describe(&root), "a{x=longer,z=}b{w=3}");
    // The key line carries the value's present length, not its recorded size.
    zarn::keyOf(b->keys.next)->value[0] = '\0';
    EXPECT_EQ(zarn::savePersistentData(&root), STATUS_SUCCESS);
    EXPECT_EQ(zarn::freePersistentData(&root), STATUS_SUCCESS);
    EXPECT_EQ(root.sections.next, &root.sections) << "freed root is an empty list";
    EXPECT_EQ(readFile(store_), "[a]\nx[6]\nlonger\nz[0]\n\n[b]\nw[0]\n\n");
}

TEST_F(StoreFile, TreeEdits_AllocationFailureLeavesTreeUnchanged) {
    zarn::test::AllocationFailureGuard guard;
    writeFile(store_, "[a]\nx[1]\n1\n");
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    PersistentSection* a = zarn::sectionOf(root.sections.next);
    PersistentKey* x = zarn::keyOf(a->keys.next);
    const std::string before = describe(&root);
    zarn::test::sweepAllocationFailures(
        [&] {
            if (PersistentKey* k = zarn::appendPersistentKey(a, "n", "v")) zarn::removePersistentKey(k);
        },
        [&](uint32_t) { EXPECT_EQ(describe(&root), before); });
    zarn::test::sweepAllocationFailures(
        [&] {
            if (PersistentSection* s = zarn::appendPersistentSection(&root, "n")) {
                s->link.prev->next = s->link.next;
                s->link.next->prev = s->link.prev;
                palRealFree(s->name);
                palRealFree(s);
            }
        },
        [&](uint32_t) { EXPECT_EQ(describe(&root), before); });
    zarn::hooks::failNthAllocation(1);
    EXPECT_EQ(zarn::replacePersistentValue(x, "other"), STATUS_OUT_OF_MEMORY);
    zarn::hooks::failNthAllocation(0);
    EXPECT_EQ(describe(&root), before);
    zarn::freePersistentData(&root);
}

// A tree large enough for several writes, the last of them the flush of
// what the save's buffer still holds.
void addBigKeys(PersistentStore* root) {
    PersistentSection* s = zarn::appendPersistentSection(root, "new");
    ASSERT_NE(s, nullptr);
    std::string big(5000, 'b');
    for (int i = 0; i < 2; ++i) ASSERT_NE(zarn::appendPersistentKey(s, "big", big.c_str()), nullptr);
}

TEST_F(StoreFile, SavePersistentData_EveryFailingStepKeepsTheOldFile) {
    const std::string old = "[keep]\nk[3]\nold\n";
    struct Step {
        const char* what;
        FileCall call;
        uint32_t nth;  // counted from the save's start
        int32_t status;
    };
    const Step steps[] = {
        // The save's first open is the store's, under the lock.
        {"create the temporary", FileCall::Open, 2, STATUS_FILE_OPEN_FAILED},
        {"first write", FileCall::Write, 1, STATUS_FILE_OPEN_FAILED},
        {"the flush: the last write", FileCall::Write, 3, STATUS_FILE_OPEN_FAILED},
        {"sync", FileCall::Fsync, 1, STATUS_FILE_OPEN_FAILED},
        {"close of the temporary", FileCall::Close, 2, STATUS_FILE_OPEN_FAILED},
        {"directory open", FileCall::OpenDirectory, 1, STATUS_FILE_OPEN_FAILED},
        {"rename", FileCall::Rename, 1, STATUS_FILE_OPEN_FAILED},
        // Every reader sees the new file once it is renamed.
        {"directory sync after the rename", FileCall::SyncDirectory, 1, STATUS_SUCCESS},
        {"the lock's close after the rename", FileCall::Close, 3, STATUS_SUCCESS},
        {"directory close after the rename", FileCall::Close, 4, STATUS_SUCCESS},
    };
    writeFile(store_ + ".lock", "");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        writeFile(store_, old);
        PersistentStore root{};
        ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
        addBigKeys(&root);
        FileFaults faults;
        faults.failNth(step.call, step.nth, ENOSPC);
        {
            zarn::test::DescriptorLeakCheck leaks;
            EXPECT_EQ(zarn::savePersistentData(&root), step.status);
        }
        EXPECT_TRUE(faults.fired());
        if (step.status == STATUS_SUCCESS) {
            EXPECT_EQ(faults.calls(FileCall::Write), 3u) << "the tree takes three writes";
            EXPECT_NE(readFile(store_), old);
            EXPECT_EQ(load(), describe(&root));
        } else {
            EXPECT_EQ(readFile(store_), old);
        }
        zarn::freePersistentData(&root);
        EXPECT_EQ(entriesOf(dir_.path()), (std::set<std::string>{"store", "store.lock"}));
    }
}

// Writes the file system takes only in part are carried on where they stop.
TEST_F(StoreFile, SavePersistentData_ShortWritesGoOn) {
    writeFile(store_, "[keep]\nk[3]\nold\n");
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    addBigKeys(&root);
    const std::string tree = describe(&root);
    {
        FileFaults faults;
        faults.limitTransfers(333);
        EXPECT_EQ(zarn::savePersistentData(&root), STATUS_SUCCESS);
        EXPECT_GT(faults.calls(FileCall::Write), 30u);
    }
    zarn::freePersistentData(&root);
    EXPECT_EQ(readFile(store_), "[keep]\nk[3]\nold\n[new]\nbig[5000]\n" + std::string(5000, 'b') +
                                    "\nbig[5000]\n" + std::string(5000, 'b') + "\n");
    EXPECT_EQ(load(), tree);
}

// A real short write: the file size limit stops the temporary file part-way.
TEST_F(StoreFile, SavePersistentData_FileSizeLimitKeepsTheOldFile) {
    const std::string old = "[keep]\nk[3]\nold\n";
    writeFile(store_, old);
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    PersistentSection* s = zarn::sectionOf(root.sections.next);
    std::string big(9000, 'b');
    for (int i = 0; i < 4; ++i) ASSERT_NE(zarn::appendPersistentKey(s, "big", big.c_str()), nullptr);

    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int32_t status = zarn::savePersistentData(&root);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    zarn::freePersistentData(&root);

    EXPECT_EQ(status, STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(readFile(store_), old);
    EXPECT_EQ(entriesOf(dir_.path()), (std::set<std::string>{"store", "store.lock"}));
}

TEST_F(StoreFile, SavePersistentData_MissingDirectoryFails) {
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    std::string missing = dir_.file("absent") + "/store";
    zarn::hooks::setPersistentStorePath(missing.c_str());
    EXPECT_EQ(zarn::savePersistentData(&root), STATUS_FILE_OPEN_FAILED);
    zarn::freePersistentData(&root);
    EXPECT_FALSE(fileExists(dir_.file("absent")));
}

TEST_F(StoreFile, SavePersistentData_RealRenameFailureLeavesNoTemporary) {
    // The store became a directory with an entry after the load: no file can
    // be renamed over it.
    writeFile(store_, "[s]\n");
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    ASSERT_EQ(unlink(store_.c_str()), 0);
    ASSERT_EQ(mkdir(store_.c_str(), 0755), 0);
    writeFile(store_ + "/inside", "x");
    EXPECT_EQ(zarn::savePersistentData(&root), STATUS_FILE_OPEN_FAILED);
    zarn::freePersistentData(&root);
    EXPECT_EQ(entriesOf(dir_.path()), std::set<std::string>{"store"});
}

TEST_F(StoreFile, SavePersistentData_NeverLoadedTreeWritesNothing) {
    writeFile(store_, "[keep]\n");
    PersistentStore root{};
    EXPECT_EQ(zarn::savePersistentData(&root), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(readFile(store_), "[keep]\n");
}

TEST_F(StoreFile, SavePersistentData_PermissionBits) {
    mode_t previous = umask(027);
    // A new store file gets what a fresh fopen would give it.
    PersistentStore root{};
    ASSERT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
    EXPECT_EQ(zarn::savePersistentData(&root), STATUS_SUCCESS);
    EXPECT_EQ(modeOf(store_), 0640u);
    // An existing one keeps its own, whatever the umask.
    ASSERT_EQ(chmod(store_.c_str(), 0604), 0);
    umask(077);
    EXPECT_EQ(zarn::savePersistentData(&root), STATUS_SUCCESS);
    EXPECT_EQ(modeOf(store_), 0604u);
    umask(previous);
    zarn::freePersistentData(&root);
}

TEST_F(StoreFile, SavePersistentData_KeepsTheOwnerWhenAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    writeFile(store_, "[s]\n");
    ASSERT_EQ(chown(store_.c_str(), 4321, 4322), 0);
    EXPECT_EQ(loadAndSave(), STATUS_SUCCESS);
    struct stat st{};
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(StoreFile, LoadAndSave_LeaveNoDescriptorOpen) {
    writeFile(store_, "[s]\nk[1]\nv\n");
    zarn::test::DescriptorLeakCheck leaks;
    EXPECT_EQ(loadAndSave(), STATUS_SUCCESS);
    FileFaults faults;
    faults.failNth(FileCall::OpenDirectory, 1);
    EXPECT_EQ(loadAndSave(), STATUS_FILE_OPEN_FAILED);
    faults.failNth(FileCall::Write, 1);
    EXPECT_EQ(loadAndSave(), STATUS_FILE_OPEN_FAILED);
    faults.failNth(FileCall::Fstat, 1);
    EXPECT_EQ(loadAndSave(), STATUS_FILE_OPEN_FAILED);
    faults.failNth(FileCall::Read, 1);
    EXPECT_EQ(loadAndSave(), STATUS_FILE_OPEN_FAILED);
}

TEST_F(StoreFile, LoadPersistentData_AllocationFailuresReleaseEverything) {
    zarn::test::AllocationFailureGuard guard;
    const std::string text = "[a]\nx[1]\n1\ny[-1]\n[b]\nz[0]\n\nk[3]\n";
    writeFile(store_, text);
    uint32_t allocations = zarn::test::sweepAllocationFailures(
        [&] {
            PersistentStore root{};
            int32_t status = zarn::loadPersistentData(&root);
            if (zarn::hooks::allocationFailureFired()) {
                EXPECT_EQ(status, STATUS_OUT_OF_MEMORY);
                EXPECT_EQ(root.sections.next, nullptr);
                EXPECT_EQ(root.sections.prev, nullptr);
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
            }
            zarn::freePersistentData(&root);
        },
        [&](uint32_t n) { EXPECT_EQ(readFile(store_), text) << "allocation " << n; });
    // The line buffer, two sections and three keys; the key still pending at
    // the end never became a record, so it took nothing.
    EXPECT_EQ(allocations, 1u + 2 * 2 + 3 * 3);
    EXPECT_EQ(load(), "a{x=1,y=}b{z=}");
}

TEST_F(StoreFile, LoadPersistentData_FileThatCannotBeReadIsNeverCut) {
    // A store this process may write but not read: "r" fails, and the file
    // must come out of the load as it went in.
    const std::string text = "[s]\nk[1]\nv\n";
    writeFile(store_, text);
    ASSERT_EQ(chmod(store_.c_str(), 0200), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root reads everything: drop to an unprivileged user first.
        if (geteuid() == 0 && (!zarn::test::handTreeToUnprivileged(dir_.path()).empty() ||
                               !zarn::test::becomeUnprivileged().empty())) {
            _exit(100);
        }
        PersistentStore root{};
        int32_t status = zarn::loadPersistentData(&root);
        zarn::freePersistentData(&root);
        _exit(status == STATUS_FILE_OPEN_FAILED ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    ASSERT_NE(WEXITSTATUS(wstatus), 100) << "could not drop privileges";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the load did not fail with 603";
    ASSERT_EQ(chmod(store_.c_str(), 0600), 0);
    EXPECT_EQ(readFile(store_), text);
}

// Under the writers' lock no writer of the store is saving: every temporary
// of the store is stale, whatever its pid (pids start again after a reboot,
// so a power cut's leftover may carry a live process's), and is swept.
TEST_F(StoreFile, SavePersistentData_RemovesEveryTemporaryOfTheStore) {
    auto temporary = [](const std::string& base, long pid) {
        return base + ".tmp." + std::to_string(pid) + ".aB3xYz";
    };
    const std::string swept[] = {
        temporary("store", 1),         // a live process's pid
        temporary("store", getpid()),  // this process's own
        temporary("store", 99999999),  // no process's
    };
    const std::set<std::string> kept = {
        temporary("other", 1),             // not the store's
        "store.tmp.x.aB3xYz",              // not a temporary's name
        "store.tmp.1",                     // nor this
        "store.tmp.1.aB3xYzz",             // nor this
    };
    for (const auto& name : swept) writeFile(dir_.file(name), "[half");
    for (const auto& name : kept) writeFile(dir_.file(name), "x");
    writeFile(store_, "[s]\n");

    EXPECT_EQ(loadAndSave(), STATUS_SUCCESS);
    std::set<std::string> expected = kept;
    expected.insert("store");
    expected.insert("store.lock");
    EXPECT_EQ(entriesOf(dir_.path()), expected);
    EXPECT_EQ(readFile(store_), "[s]\n");
}

}  // namespace

// The getters read their answer from the file and the writers stream it to
// its replacement, both without a tree: on files the loader reads in its odd
// ways, each must come out as the tree would have it.
class StoreWithoutTree : public StoreFile {
protected:
    // The getters' answer from the tree, "-" when it finds none.
    std::string treeAnswer(const char* section, const char* key) {
        PersistentStore root{};
        EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
        PersistentKey* found = zarn::findPersistentKeyForReading(&root, section, key);
        std::string answer = found != nullptr ? found->value : "-";
        zarn::freePersistentData(&root);
        return answer;
    }
    std::string fileAnswer(const char* section, const char* key) {
        zarn::PersistentValue found;
        EXPECT_EQ(findValue(section, key, &found), STATUS_SUCCESS);
        if (found.value == nullptr) return "-";
        EXPECT_EQ(found.valueSize, strlen(found.value) + 1);
        return found.value;
    }
    // A set (value) or a removal (null) on the tree, saved: the file's text.
    std::string treeRewrite(const char* section, const char* key, const char* value) {
        PersistentStore root{};
        EXPECT_EQ(zarn::loadPersistentData(&root), STATUS_SUCCESS);
        EXPECT_EQ(zarn::changePersistentTree(&root, section, key, value), STATUS_SUCCESS);
        EXPECT_EQ(zarn::savePersistentData(&root), STATUS_SUCCESS);
        zarn::freePersistentData(&root);
        return readFile(store_);
    }
};

TEST_F(StoreWithoutTree, FindAndRewrite_AgreeWithTheTree) {
    const std::string files[] = {
        "[s]\nk[1]\nv\n",
        // The first exact key has an empty value, a second one follows.
        "[s]\nk[1\nk[1]\nx\n",
        // A key announced in one section gets its value in the next.
        "[a]\nk[1]\n[s]\nv\n[s]\nk[1]\nw\n",
        // Loose matches before the exact one, and a key of another case.
        "[sensor2]\nMODE[1]\na\n[sensor]\nmode[1]\nb\n[s]\nK[2]\nup\n",
        // Keys before any section, in a section passed over, and a value
        // longer than announced, whose rest is a line of its own.
        "k[1]\nx\n[" + std::string(1100, 'S') + "]\nk[1]\ny\n[s]\nk[2]\nabk[1]\nz\n",
        // Duplicate sections: the key is only in the second; blanks, CRs
        // and bytes of 0.
        std::string("[s]\nj[1]\n1\n\n[t]\n[s]\nk[3]\nab \r\n[s]\nk[1]\nq\0r\n", 40),
        // Records as a save writes them, copied as they stand, beside ones
        // it writes otherwise: a length with a leading zero, a blank line,
        // text after a section's or a length's bracket, a trailing blank.
        "[s]\nk[01]\nv\nj[2]\nab\n\n[t]\nk[1]\nw\n[s]\nm[3]\nxyz\n",
        "[s] \nj[1]\nv\nk[1]\nu\n[t]x\nk[3]\nab \nj[1]]\nq\n[s]\nk[1]\nw\n",
        "",
    };
    const char* const names[][2] = {{"s", "k"}, {"s", "K"}, {"sen", "mode"}, {"sensor", "mode"},
                                    {"a", "k"},  {"t", "k"}, {"s", "j"},      {"none", "k"}};
    for (const std::string& file : files) {
        for (const auto& name : names) {
            SCOPED_TRACE(testing::PrintToString(file) + " " + name[0] + "/" + name[1]);
            writeFile(store_, file);
            EXPECT_EQ(fileAnswer(name[0], name[1]), treeAnswer(name[0], name[1]));
            for (const char* value : {"new", static_cast<const char*>(nullptr)}) {
                writeFile(store_, file);
                const std::string expected = treeRewrite(name[0], name[1], value);
                writeFile(store_, file);
                ASSERT_EQ(rewriteValue(name[0], name[1], value), STATUS_SUCCESS);
                EXPECT_EQ(readFile(store_), expected) << (value != nullptr ? "set" : "removal");
            }
        }
    }
}

// A read error anywhere fails the answer, as it fails the load, even after
// the key was found; the setter then leaves the file as it was.
TEST_F(StoreWithoutTree, FindAndRewrite_ReadErrorAfterTheKeyFails) {
    std::string text = "[s]\nk[1]\nv\n";
    for (int i = 0; i < 400; ++i) text += "key" + std::to_string(i) + "[5]\nvalue\n";
    for (uint32_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        writeFile(store_, text);
        FileFaults faults;
        faults.failNth(FileCall::Read, nth, EIO);
        zarn::PersistentValue found;
        EXPECT_EQ(findValue("s", "k", &found), STATUS_FILE_OPEN_FAILED);
        faults.failNth(FileCall::Read, nth, EIO);
        EXPECT_EQ(rewriteValue("s", "k", "w"), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(readFile(store_), text);
        EXPECT_EQ(entriesOf(dir_.path()), (std::set<std::string>{"store", "store.lock"}));
    }
}
