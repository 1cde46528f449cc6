// The store's value operations, on real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file_faults.h"
#include "guarded_page.h"
#include "pal.h"
#include "persistent/model/store_tree.h"
#include "test_support.h"

namespace {

using zarn::test::fileExists;
using zarn::test::FileCall;
using zarn::test::FileFaults;
using zarn::test::readFile;
using zarn::test::TempDir;
using zarn::test::writeFile;

// Runs the store's string, integer and byte-data operations against real files and compares the
// returned status, the out parameters and the exact bytes left on disk. Each test starts with the
// store path pointing into its own temporary directory and with no store file there; it either
// writes a fixture first or lets an operation create the file. Most checks are tables of cases run
// in a loop, and prefilled sentinels such as '#', 0xEE or 999 show whether an out parameter was
// touched. Later tests inject failing file calls and allocations and require the old file to
// survive whole.
class StoreTest : public zarn::test::SeamsTest {
protected:
    void SetUp() override {
        SeamsTest::SetUp();
        path_ = dir_.file("PersistentData");
        zarn::hooks::setPersistentStorePath(path_.c_str());
    }

    // Directory entries besides the store file and its lock file: leftovers
    // of a save.
    std::vector<std::string> strayFiles() const {
        // Names are compared whole, so a temporary such as PersistentData.tmp.123.aB3xYz still
        // counts as stray although it begins with the store file's name. An empty result therefore
        // means that the save cleaned up after itself.
        std::vector<std::string> stray;
        for (const std::string& name : zarn::test::directoryEntries(dir_.path())) {
            if (name != "PersistentData" && name != "PersistentData.lock") stray.push_back(name);
        }
        return stray;
    }

    TempDir dir_;
    // Filled in by SetUp and not changed when a test points the store elsewhere, so the tests of
    // an unopenable store keep their own path string. As a member it also keeps the characters
    // behind c_str() valid for the whole test.
    std::string path_;
};

// The length passed is strlen, without the terminator, and it is the number that appears in the
// file: "new" is stored under k[3]. A null value would already fail in strlen, so the
// null-argument tests call the pal function directly.
int32_t setString(const char* section, const char* key, const char* value) {
    return palSetPersistentDataStringValue(section, key, value, static_cast<uint32_t>(strlen(value)));
}

struct Got {
    int32_t status;
    // The in/out size after the call: the value's or default's size where the getter reports one,
    // otherwise still the capacity that went in.
    uint32_t size;
    std::string text;
};

// The string getter with a buffer of `capacity` bytes, prefilled with '#'.
Got getString(const char* section, const char* key, const char* defaultValue = "-",
              uint32_t capacity = 10000) {
    // One byte more than the getter is told about, holding a terminator. If nothing is delivered,
    // the text still ends there: with capacity 4 an untouched buffer reads as "####" instead of
    // running past the vector.
    std::vector<char> buffer(capacity + 1, '#');
    buffer[capacity] = '\0';
    uint32_t size = capacity;
    // The default's size counts its terminator, so "dflt" is passed as 5. A null default goes with
    // size 0, which the getter treats as no default at all.
    uint32_t defaultSize = defaultValue == nullptr ? 0 : static_cast<uint32_t>(strlen(defaultValue) + 1);
    int32_t status = palGetPersistentDataStringValue(section, key, defaultValue, defaultSize,
                                                     buffer.data(), &size);
    // The text stops at the first terminator, so '#' bytes behind a delivered value don't show up
    // in it.
    return {status, size, std::string(buffer.data())};
}

// Two uppercase digits for each byte, the form in which the byte-data setter stores its values, so
// a test can compare the stored text without going through the byte-data getter.
std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two digits and the terminator that snprintf adds.
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

// ---- String getter ------------------------------------------------------

TEST_F(StoreTest, StringGetter_NoFileDeliversDefaultAndCreatesNothing) {
    char buffer[8] = "#######";
    uint32_t size = sizeof buffer;
    EXPECT_EQ(palGetPersistentDataStringValue("s", "k", "x", 2, buffer, &size), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "x");
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(zarn::test::directoryEntries(dir_.path()).empty());
}

TEST_F(StoreTest, StringGetter_BufferCases) {
    // "abc" is stored: valueSize 4.
    const std::string fixture = "[s]\nk[3]\nabc\n";
    // Inputs first, then what is expected. The size is 4 when "abc" is found, counting its
    // terminator, and a size query for an absent key gives the default's size, 5. When a buffer is
    // given and the value isn't delivered, the size stays at the capacity. A value that doesn't
    // fit falls back to the default: with capacity 3, "dd" is copied but the status still says the
    // buffer was too small, and without a default the status becomes STATUS_INVALID_PARAMETER.
    struct Case {
        const char* what;
        const char* key;
        bool withBuffer;
        uint32_t capacity;
        const char* defaultValue;
        uint32_t defaultSize;
        int32_t status;
        uint32_t size;
        // Null for size queries, which have no buffer to look at.
        const char* text;
    };
    const Case cases[] = {
        {"found, size query", "k", false, 0, "dflt", 5, STATUS_SUCCESS, 4, nullptr},
        {"missing, size query", "z", false, 0, "dflt", 5, STATUS_SUCCESS, 5, nullptr},
        {"found, exact fit", "k", true, 4, "dflt", 5, STATUS_SUCCESS, 4, "abc"},
        {"found, roomy buffer", "k", true, 64, "dflt", 5, STATUS_SUCCESS, 4, "abc"},
        {"found, one byte short, default fits", "k", true, 3, "dd", 3, STATUS_BUFFER_TOO_SMALL, 3, "dd"},
        {"found, one byte short, no default", "k", true, 3, nullptr, 0, STATUS_INVALID_PARAMETER, 3, "###"},
        {"found, one byte short, default too big", "k", true, 3, "dflt", 5, STATUS_BUFFER_TOO_SMALL, 3, "###"},
        {"missing, default delivered", "z", true, 8, "dflt", 5, STATUS_SUCCESS, 8, "dflt"},
        {"missing, default beyond buffer", "z", true, 4, "dflt", 5, STATUS_BUFFER_TOO_SMALL, 4, "####"},
        {"missing, no default", "z", true, 8, nullptr, 0, STATUS_INVALID_PARAMETER, 8, "########"},
        {"missing, default longer than its size", "z", true, 8, "dflt", 3, STATUS_SUCCESS, 8, "########"},
    };
    writeFile(path_, fixture);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra terminator lies outside the capacity given to the getter, so the comparison
        // below stops there even if the getter wrote nothing.
        std::vector<char> buffer(c.capacity + 1, '#');
        buffer[c.capacity] = '\0';
        uint32_t size = c.capacity;
        int32_t status = palGetPersistentDataStringValue("s", c.key, c.defaultValue, c.defaultSize,
                                                         c.withBuffer ? buffer.data() : nullptr, &size);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(size, c.size);
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer.data(), c.text);
        }
    }
    // Checked once after all the cases, because none of them, failed or not, may change the file.
    EXPECT_EQ(readFile(path_), fixture);
}

// A default of defaultSize bytes with no terminator among them is not
// copied, and nothing past those bytes is read: they end against a page that
// faults when touched.
TEST_F(StoreTest, StringGetter_DefaultIsReadWithinItsSize) {
    zarn::test::GuardedPage page;
    char* unterminated = page.tail(2);
    memcpy(unterminated, "ab", 2);
    char buffer[8] = "#######";
    uint32_t size = sizeof buffer;
    EXPECT_EQ(palGetPersistentDataStringValue("s", "k", unterminated, 2, buffer, &size), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "#######");
    EXPECT_EQ(size, 8u);
}

TEST_F(StoreTest, StringGetter_NullArguments) {
    char buffer[8] = "#######";
    uint32_t size = sizeof buffer;
    EXPECT_EQ(palGetPersistentDataStringValue("s", "k", "x", 2, buffer, nullptr),
              STATUS_INVALID_PARAMETER);
    // A null name still delivers the default, with 112 saying why.
    EXPECT_EQ(palGetPersistentDataStringValue(nullptr, "k", "x", 2, buffer, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(buffer, "x");
    // With no buffer this is a size query, and the 7 passed as default size comes back even though
    // the default pointer is null: the size is reported without looking at the default itself.
    EXPECT_EQ(palGetPersistentDataStringValue("s", nullptr, nullptr, 7, nullptr, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, 7u);
    // A getter that reached the store would have created the file, so null arguments are turned
    // away before it is opened.
    EXPECT_FALSE(fileExists(path_));
}

TEST_F(StoreTest, Getters_UnopenableStoreDeliverDefaults) {
    // The parent directory doesn't exist, so the store file can be neither opened nor created.
    std::string missingDir = dir_.file("absent/PersistentData");
    zarn::hooks::setPersistentStorePath(missingDir.c_str());
    // The getter does two things at once here: it reports the open failure and still delivers the
    // default, so a caller that ignores the status gets a usable string.
    Got got = getString("s", "k", "dflt", 8);
    EXPECT_EQ(got.status, STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(got.text, "dflt");
    int32_t result = 0;
    EXPECT_EQ(palGetPersistentDataLongValue("s", "k", -5, &result), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(result, -5);
    EXPECT_EQ(setString("s", "k", "v"), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(palRemovePersistentDataValue("s", "k"), STATUS_FILE_OPEN_FAILED);
    // No operation may create the parent directory to make the open succeed.
    EXPECT_FALSE(fileExists(dir_.file("absent")));
}

TEST_F(StoreTest, Getters_NeverRewriteTheFile) {
    // Hand-edited text outside the grammar survives every getter.
    const std::string fixture = "[s]\r\n\nk[2]\r\n42  \r\nnoise\n[t]\nb[4]\nABCD\n";
    writeFile(path_, fixture);
    // The trailing blanks and the carriage return after 42 are not part of the value, in line with
    // the declared length of 2.
    EXPECT_EQ(getString("s", "k").text, "42");
    int32_t result = 0;
    EXPECT_EQ(palGetPersistentDataLongValue("s", "k", 0, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 42);
    uint8_t bytes[4] = {};
    uint32_t size = sizeof bytes;
    // The default pointer has to be non-null even when its length is 0, so the buffer itself is
    // passed. The four digits ABCD decode to two bytes.
    EXPECT_EQ(palGetPersistentDataBinaryValue("t", "b", bytes, 0, bytes, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(readFile(path_), fixture);
}

// Exact names are found first; loose names only when there is no exact one.
TEST_F(StoreTest, StringGetter_ExactMatchBeforeLooseMatch) {
    // The order matters: sensor2 comes before sensor, so a loose search for "sensor" meets sensor2
    // first, and Mode comes before mode, so a search that ignored case from the start would return
    // "second" for sensor/mode.
    writeFile(path_,
              "[sensor2]\nmode[5]\nfirst\n"
              "[sensor]\nMode[6]\nsecond\nmode[5]\nthird\ngain[2]\n12\n");
    // The last text is what the getter should deliver. For sensor/MODE there is no exact name, so
    // sections are tried in file order; sensor2 begins with "sensor" and its mode equals MODE
    // without case, giving "first". For sensor/GAIN sensor2 passes too but holds no such key, so
    // the search goes on to sensor and finds "12".
    struct Case {
        const char* section;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"sensor", "mode", "third"},    // exact, though a loose match comes first
        {"sensor", "Mode", "second"},   // exact, case counts
        {"sensor2", "mode", "first"},   // exact
        {"sensor", "MODE", "first"},    // loose: first section beginning with "sensor"
        {"sens", "mode", "first"},      // loose: section prefix
        {"", "MoDe", "first"},          // loose: an empty section matches every one
        {"sensor2", "Mode", "first"},   // loose: key ignoring case
        {"sensor", "GAIN", "12"},       // loose: a passing section without it does not end the search
        {"sensor3", "mode", "-"},       // no match: default
        {"sensor", "mod", "-"},         // keys never match by prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        Got got = getString(c.section, c.key);
        EXPECT_EQ(got.status, STATUS_SUCCESS);
        // The helper's default is "-", which no stored value equals, so it marks a search without
        // a match.
        EXPECT_EQ(got.text, c.text);
    }
}

TEST_F(StoreTest, StringSetter_ValueJustSetIsReadBack) {
    // Loose matches of the new names sit earlier in the file.
    writeFile(path_, "[sensor2]\nMODE[3]\nold\ntimeout[2]\n30\n");
    const char* pairs[][3] = {
        {"sensor", "mode", "alpha"},
        {"sensor2", "mode", "beta"},
        {"sensor2", "time", "5"},
        {"sensor", "MODE", "gamma"},
    };
    // All four are stored before any is read. If a setter matched loosely, setting sensor/mode
    // would overwrite MODE in sensor2, and a later set could replace an earlier one; reading back
    // right after each set would hide that.
    for (auto& p : pairs) ASSERT_EQ(setString(p[0], p[1], p[2]), STATUS_SUCCESS);
    for (auto& p : pairs) {
        SCOPED_TRACE(std::string(p[0]) + "/" + p[1]);
        EXPECT_EQ(getString(p[0], p[1]).text, p[2]);
    }
    // The entries that were there first keep their values: mode and time were added beside MODE
    // and timeout, not written over them.
    EXPECT_EQ(getString("sensor2", "MODE").text, "old");
    EXPECT_EQ(getString("sensor2", "timeout").text, "30");
}

// ---- Setters and removal on fixture files ---------------------------------

struct Rewrite {
    // Shown by SCOPED_TRACE when a case fails, since all the cases share the same assertions.
    const char* what;
    // The whole file before the operation. An empty string gives an existing but empty file, not
    // an absent one.
    std::string before;
    // Held as a function so that one table can mix the three setters and the removal; it returns
    // the operation's status.
    std::function<int32_t()> op;
    // The whole file afterwards, byte for byte, including the length in brackets after each key.
    std::string after;
};

TEST_F(StoreTest, Setters_RewriteFilesExactly) {
    // Both sections hold a k1, so a setter that picked the key without regard to its section would
    // show in the result.
    const std::string two = "[a]\nk1[1]\nx\nk2[1]\ny\n[b]\nk1[1]\nz\n";
    const Rewrite cases[] = {
        {"set in place keeps position", two, [] { return setString("a", "k1", "new"); },
         "[a]\nk1[3]\nnew\nk2[1]\ny\n[b]\nk1[1]\nz\n"},
        {"new key at its section's end", two, [] { return setString("a", "k3", "v"); },
         "[a]\nk1[1]\nx\nk2[1]\ny\nk3[1]\nv\n[b]\nk1[1]\nz\n"},
        {"new section at the file's end", two, [] { return setString("c", "k", "v"); },
         two + "[c]\nk[1]\nv\n"},
        {"first store", "", [] { return setString("s", "k", "v"); }, "[s]\nk[1]\nv\n"},
        {"empty value", "", [] { return setString("s", "k", ""); }, "[s]\nk[0]\n\n"},
        {"time beside timeout", "[s]\ntimeout[2]\n30\n", [] { return setString("s", "time", "5"); },
         "[s]\ntimeout[2]\n30\ntime[1]\n5\n"},
        {"key case is kept apart", "[s]\nMode[1]\na\n", [] { return setString("s", "mode", "b"); },
         "[s]\nMode[1]\na\nmode[1]\nb\n"},
        {"section prefix is not the section", "[sensor2]\nmode[1]\na\n",
         [] { return setString("sensor", "mode", "b"); }, "[sensor2]\nmode[1]\na\n[sensor]\nmode[1]\nb\n"},
        {"duplicates kept, first one set", "[s]\nk[1]\na\n[s]\nk[1]\nb\n",
         [] { return setString("s", "k", "c"); }, "[s]\nk[1]\nc\n[s]\nk[1]\nb\n"},
        {"key found in a later duplicate section", "[s]\nj[1]\na\n[s]\nk[1]\nb\n",
         [] { return setString("s", "k", "c"); }, "[s]\nj[1]\na\n[s]\nk[1]\nc\n"},
        {"hand edits dropped, order kept", "\n[s]\r\nk[1]\r\nv \r\n junk\n[t]\n",
         [] { return setString("t", "n", "1"); }, "[s]\nk[1]\nv\n[t]\nn[1]\n1\n"},
        {"integer", "", [] { return palSetPersistentDataLongValue("s", "n", 42); }, "[s]\nn[2]\n42\n"},
        {"integer -1 as unsigned", "", [] { return palSetPersistentDataLongValue("s", "n", UINT32_MAX); },
         "[s]\nn[10]\n4294967295\n"},
        {"bytes", "",
         [] {
             // Three bytes become six digits, so the key line reads b[6].
             const uint8_t data[] = {0x01, 0xAB, 0xFF};
             return palSetPersistentDataBinaryValue("s", "b", data, 3);
         },
         "[s]\nb[6]\n01ABFF\n"},
        {"no bytes", "[s]\nb[2]\n00\n",
         [] {
             // A C++ array can't be empty and the setter refuses a null pointer even for length 0,
             // so one byte is supplied and then not counted. The stored value is empty: b[0]
             // followed by a blank line.
             const uint8_t data[] = {0};
             return palSetPersistentDataBinaryValue("s", "b", data, 0);
         },
         "[s]\nb[0]\n\n"},
        {"removal of the only key keeps the section", "[a]\nk[1]\nx\n[b]\nk[1]\ny\n",
         [] { return palRemovePersistentDataValue("a", "k"); }, "[a]\n[b]\nk[1]\ny\n"},
        {"removal of a missing key still rewrites", "[a]\n\nk[1]\nx\n",
         [] { return palRemovePersistentDataValue("a", "q"); }, "[a]\nk[1]\nx\n"},
        {"removal takes the first of duplicates", "[a]\nk[1]\nx\nk[1]\ny\n",
         [] { return palRemovePersistentDataValue("a", "k"); }, "[a]\nk[1]\ny\n"},
        {"removal: sensor2/mode1 never takes sensor/mode", "[sensor]\nmode[1]\na\n[sensor2]\nmode1[1]\nb\n",
         [] { return palRemovePersistentDataValue("sensor2", "mode1"); }, "[sensor]\nmode[1]\na\n[sensor2]\n"},
        {"removal: no exact name, nothing taken", "[sensor]\nmode[1]\na\nMode1[1]\nc\n",
         [] { return palRemovePersistentDataValue("sensor", "mode1"); },
         "[sensor]\nmode[1]\na\nMode1[1]\nc\n"},
    };
    for (const Rewrite& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from its own file, so the cases don't depend on their order.
        writeFile(path_, c.before);
        EXPECT_EQ(c.op(), STATUS_SUCCESS);
        // Every operation here writes the file anew from what was loaded. That is why lines
        // outside the grammar disappear and line ends become plain newlines, even when the key to
        // remove doesn't exist.
        EXPECT_EQ(readFile(path_), c.after);
        EXPECT_TRUE(strayFiles().empty());
    }
}

TEST_F(StoreTest, Setters_RefuseWhatTheFileCannotCarry) {
    // The longest section name accepted: with its two brackets the line is 1023 bytes. One more
    // character is refused.
    const std::string fill1021(1021, 's');
    // The longest value accepted. It also takes part in the key limit, because its length is
    // written as four digits: a key of 1016 bytes plus "[9215]" is 1022 and passes, one of 1017
    // makes 1023 and doesn't.
    const std::string fill9215(9215, 'v');
    // A key line of 1022 bytes: name + "[" + "1" + "]" with a one-byte value.
    const std::string key1019(1019, 'k');
    struct Case {
        std::string section, key, value;
    };
    const Case refused[] = {
        {"a]b", "k", "v"},
        {"a\nb", "k", "v"},
        {fill1021 + "s", "k", "v"},
        {"s", "", "v"},
        {"s", "a[b", "v"},
        {"s", "[k", "v"},
        {"s", "a\nb", "v"},
        {"s", key1019 + "k", "v"},          // key line of 1023 bytes
        {"s", std::string(1017, 'k'), fill9215},  // 1017 + "[9215]" = 1023
        {"s", "k", "a[b"},
        {"s", "k", "a\nb"},
        {"s", "k", " v"},
        {"s", "k", "\tv"},
        {"s", "k", "\rv"},
        {"s", "k", "\nv"},
        {"s", "k", "v "},
        {"s", "k", "v\t"},
        {"s", "k", "v\r"},
        {"s", "k", "v\n"},
        {"s", "k", " "},
        {"s", "k", fill9215 + "v"},
    };
    // No file is written in between, so a single file created by any refused call would make the
    // check fail from then on. The names and values are cut to eight characters to keep the trace
    // readable.
    for (const Case& c : refused) {
        SCOPED_TRACE("section " + c.section.substr(0, 8) + " key " + c.key.substr(0, 8) + " value " +
                     c.value.substr(0, 8));
        EXPECT_EQ(setString(c.section.c_str(), c.key.c_str(), c.value.c_str()), STATUS_INVALID_PARAMETER);
        EXPECT_FALSE(fileExists(path_)) << "a refused setter must not even load";
    }
    EXPECT_EQ(palSetPersistentDataLongValue("a]", "k", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataLongValue("s", "", 1), STATUS_INVALID_PARAMETER);
    // Two digits a byte make 9216 characters, one above the longest value of 9215. With 4607 bytes
    // it is 9214, which fits and is stored further down.
    std::vector<uint8_t> tooMany(4608, 0x5A);
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", "b", tooMany.data(), 4608), STATUS_INVALID_PARAMETER);
    // Lengths whose 2 x length + 1 would wrap to a tiny block.
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", "b", tooMany.data(), 0x80000000u),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", "b", tooMany.data(), UINT32_MAX),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", "k[", tooMany.data(), 1), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(fileExists(path_));

    // The limits themselves are stored and come back unchanged.
    const Case accepted[] = {
        {fill1021, "k", "v"},
        {"", "k", "v"},
        {"s", key1019, "v"},
        {"s", std::string(1016, 'k'), fill9215},
        {"s", " lead and inner blanks ", "a ] b\t\rc"},
        {"[s", "k]", "v"},
    };
    // These pile up in one file, each set loading what the earlier ones saved. They show that an
    // empty section name is allowed where an empty key isn't, that names may begin and end with
    // blanks where values may not, and that '[' is allowed in a section name and ']' in a key.
    for (const Case& c : accepted) {
        SCOPED_TRACE("section " + c.section.substr(0, 8) + " key " + c.key.substr(0, 8));
        ASSERT_EQ(setString(c.section.c_str(), c.key.c_str(), c.value.c_str()), STATUS_SUCCESS);
        // The helper's buffer of 10000 bytes is larger than the longest value with its terminator,
        // 9216, so even that one comes back whole.
        EXPECT_EQ(getString(c.section.c_str(), c.key.c_str()).text, c.value);
    }
    std::vector<uint8_t> most(4607);
    // Since 7 is odd, the low byte runs through all 256 values before it repeats, so lost, swapped
    // or shifted bytes show up in the comparison.
    for (size_t i = 0; i < most.size(); ++i) most[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(palSetPersistentDataBinaryValue("s", "b", most.data(), 4607), STATUS_SUCCESS);
    std::vector<uint8_t> back(4607);
    uint32_t size = 4607;
    // Default length 0 means no default, so what comes back can only be the stored value; the
    // pointer is there because null is refused.
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "b", most.data(), 0, back.data(), &size), STATUS_SUCCESS);
    EXPECT_EQ(back, most);
    // Everything accepted loads back as written: a rewrite changes nothing.
    std::string written = readFile(path_);
    // Removing a name that doesn't exist changes no entry but still loads and saves the file.
    // Equal bytes afterwards show that everything accepted above, up to the limits, is read the
    // way it was written.
    ASSERT_EQ(palRemovePersistentDataValue("none", "none"), STATUS_SUCCESS);
    EXPECT_EQ(readFile(path_), written);
}

TEST_F(StoreTest, Operations_NullArgumentsTouchNothing) {
    const uint8_t data[1] = {1};
    uint8_t bytes[4];
    uint32_t size = 4;
    // Neither a default nor a value used here, so it shows whether the integer getter wrote
    // anything.
    int32_t result = 77;
    EXPECT_EQ(palSetPersistentDataStringValue(nullptr, "k", "v", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataStringValue("s", nullptr, "v", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataStringValue("s", "k", nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataLongValue(nullptr, "k", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palSetPersistentDataLongValue("s", nullptr, 1), STATUS_INVALID_PARAMETER);
    // The byte-data setter answers null pointers with a status of its own, STATUS_NULL_ARGUMENT,
    // while the other operations use STATUS_INVALID_PARAMETER. Callers can tell the two apart, so
    // they mustn't be merged.
    EXPECT_EQ(palSetPersistentDataBinaryValue(nullptr, "k", data, 1), STATUS_NULL_ARGUMENT);
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", nullptr, data, 1), STATUS_NULL_ARGUMENT);
    // A length of 0 doesn't excuse a null data pointer.
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", "k", nullptr, 0), STATUS_NULL_ARGUMENT);
    EXPECT_EQ(palRemovePersistentDataValue(nullptr, "k"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palRemovePersistentDataValue("s", nullptr), STATUS_INVALID_PARAMETER);
    // Unlike the string getter, which delivers its default when a name is null, this one leaves
    // the result alone: it stays 77 and doesn't become 1.
    EXPECT_EQ(palGetPersistentDataLongValue(nullptr, "k", 1, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palGetPersistentDataLongValue("s", "k", 1, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(palGetPersistentDataBinaryValue(nullptr, "k", data, 1, bytes, &size), STATUS_INVALID_PARAMETER);
    // A null default is refused even with length 0; callers without a default pass some non-null
    // pointer and length 0.
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "k", nullptr, 0, bytes, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "k", data, 1, bytes, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, 4u);
    // Getters create the file when they open the store, so this also shows that none of the calls
    // got that far.
    EXPECT_FALSE(fileExists(path_));
}

// ---- Integer and byte-data values -----------------------------------------

TEST_F(StoreTest, IntegerGetter_Cases) {
    // The value of long is 300 nines, too many for the integer getter, though the file itself
    // carries it without trouble.
    writeFile(path_, "[s]\nn[2]\n42\nneg[3]\n-17\nword[3]\nabc\nlong[300]\n" +
                         std::string(300, '9') + "\nlead[4]\n12ab\n");
    // The default applies when the key is absent or its text is too long. A value that is found
    // but isn't a number doesn't bring it back: word gives 0, not 5, and lead gives the 12 in
    // front of its letters.
    struct Case {
        const char* key;
        int32_t defaultValue;
        int32_t status;
        int32_t result;
    };
    const Case cases[] = {
        {"n", -1, STATUS_SUCCESS, 42},
        {"neg", 0, STATUS_SUCCESS, -17},
        {"missing", -123, STATUS_SUCCESS, -123},
        {"word", 5, STATUS_SUCCESS, 0},
        {"lead", 5, STATUS_SUCCESS, 12},
        {"long", 8, STATUS_BUFFER_TOO_SMALL, 8},  // more than 259 digits: the default
        {"N", 0, STATUS_SUCCESS, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // No case expects 999, so a getter that left the result unset would be caught.
        int32_t result = 999;
        EXPECT_EQ(palGetPersistentDataLongValue("s", c.key, c.defaultValue, &result), c.status);
        EXPECT_EQ(result, c.result);
    }
}

// The low 32 bits, as a signed number, of what a 64-bit strtol gives: the
// same on 32-bit and 64-bit targets.
TEST_F(StoreTest, IntegerGetter_SameOnEveryAbi) {
    struct Case {
        const char* text;
        // Worked examples: 4294967298 is 2^32 + 2, so its low 32 bits are 2. 2147483648 is 2^31,
        // whose bit pattern read as signed is INT32_MIN. -2147483649 has the low bits 0x7FFFFFFF,
        // which is INT32_MAX. Text such as 0x10 stops at the x and gives 0, as the number is read
        // in base 10.
        int32_t result;
    };
    const Case cases[] = {
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967298", 2},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MAX},
        {"-1", -1},
        {"9223372036854775807", -1},
        {"99999999999999999999", -1},  // saturates at the 64-bit maximum
        {"-99999999999999999999", 0},  // and minimum, whose low bits are 0
        {"+12", 12},
        {"0x10", 0},
        {"junk", 0},
        {"-", 0},
        {"12ab", 12},
    };
    std::string file = "[s]\n";
    // The keys are n0, n1 and so on, each with its text's real length in brackets. That n1 is also
    // the beginning of n10 does no harm, because keys never match by prefix.
    for (size_t i = 0; i < std::size(cases); ++i) {
        file += "n" + std::to_string(i) + "[" + std::to_string(strlen(cases[i].text)) + "]\n" +
                cases[i].text + "\n";
    }
    writeFile(path_, file);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        int32_t result = 999;
        // The default 7 and the initial 999 are not among the expected results, so neither can
        // pass for a parsed value.
        EXPECT_EQ(palGetPersistentDataLongValue("s", ("n" + std::to_string(i)).c_str(), 7, &result),
                  STATUS_SUCCESS);
        EXPECT_EQ(result, cases[i].result);
    }
    // The setter takes an unsigned number and writes 4294967295; the getter returns the same 32
    // bits as signed, -1. A caller that stores -1 therefore reads -1 back, although the text in
    // the file looks different.
    ASSERT_EQ(palSetPersistentDataLongValue("s", "all", 0xFFFFFFFFu), STATUS_SUCCESS);
    int32_t result = 0;
    EXPECT_EQ(palGetPersistentDataLongValue("s", "all", 0, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(getString("s", "all").text, "4294967295");
}

TEST_F(StoreTest, IntegerSetter_RoundTrips) {
    for (uint32_t v : {0u, 42u, 2147483647u}) {
        ASSERT_EQ(palSetPersistentDataLongValue("s", "n", v), STATUS_SUCCESS);
        // Both the initial result and the default are -1, which isn't among the values stored, so
        // a failed lookup can't look like a round trip.
        int32_t result = -1;
        EXPECT_EQ(palGetPersistentDataLongValue("s", "n", -1, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, static_cast<int32_t>(v));
    }
    // Each set replaced the value of the same key, so only the last one is left.
    EXPECT_EQ(readFile(path_), "[s]\nn[10]\n2147483647\n");
}

TEST_F(StoreTest, BinaryGetter_Cases) {
    // Decoding goes pair by pair. In odd, ABC gives AB and then the lone C as 0x0C. In bad, ZZ
    // isn't hexadecimal, so the byte before it is repeated: AB AB 01. In badfirst there is no byte
    // before, and 0 is used.
    writeFile(path_, "[s]\nb[6]\n01ABFF\nodd[3]\nABC\nbad[6]\nABZZ01\nbadfirst[4]\nZZ01\nempty[0]\n\n");
    const uint8_t dflt[2] = {0xDE, 0xAD};
    // The size is in bytes of decoded data. An empty value is found, so it gives size 0 and not
    // the default. With a value too large for the buffer nothing is copied, even when the default
    // would fit, which differs from the string getter.
    struct Case {
        const char* what;
        const char* key;
        uint32_t defaultLength;
        bool withBuffer;
        uint32_t capacity;
        int32_t status;
        uint32_t size;
        std::vector<uint8_t> bytes;  // the buffer afterwards (prefilled with 0xEE)
    };
    const Case cases[] = {
        {"size query", "b", 0, false, 0, STATUS_SUCCESS, 3, {}},
        {"exact fit", "b", 0, true, 3, STATUS_SUCCESS, 3, {0x01, 0xAB, 0xFF}},
        {"roomy buffer", "b", 2, true, 16, STATUS_SUCCESS, 3, {0x01, 0xAB, 0xFF, 0xEE}},
        {"too small, with default", "b", 2, true, 2, STATUS_BUFFER_TOO_SMALL, 2, {0xEE, 0xEE}},
        {"too small, no default", "b", 0, true, 2, STATUS_INVALID_PARAMETER, 2, {0xEE, 0xEE}},
        {"odd length", "odd", 0, true, 4, STATUS_SUCCESS, 2, {0xAB, 0x0C, 0xEE}},
        {"odd length size query", "odd", 0, false, 0, STATUS_SUCCESS, 2, {}},
        {"bad pair repeats the byte before", "bad", 0, true, 3, STATUS_SUCCESS, 3, {0xAB, 0xAB, 0x01}},
        {"bad first pair gives 0", "badfirst", 0, true, 2, STATUS_SUCCESS, 2, {0x00, 0x01}},
        {"empty value", "empty", 2, true, 4, STATUS_SUCCESS, 0, {0xEE}},
        {"missing, default delivered", "nope", 2, true, 16, STATUS_SUCCESS, 2, {0xDE, 0xAD, 0xEE}},
        {"missing, size query", "nope", 2, false, 0, STATUS_SUCCESS, 2, {}},
        {"missing, default too big", "nope", 2, true, 1, STATUS_BUFFER_TOO_SMALL, 1, {0xEE}},
        {"missing, no default", "nope", 0, true, 4, STATUS_INVALID_PARAMETER, 4, {0xEE}},
        // A capacity whose 2 x C + 1 would wrap to 1 still takes the value.
        {"capacity 2^31", "b", 0, true, 0x80000000u, STATUS_SUCCESS, 3, {0x01, 0xAB, 0xFF, 0xEE}},
        {"capacity 2^32 - 1", "b", 0, true, UINT32_MAX, STATUS_SUCCESS, 3, {0x01, 0xAB, 0xFF, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Always 16 real bytes, whatever capacity the case claims. With the capacities near 2^32
        // the getter must therefore write only the three bytes of the value and not clear or fill
        // the rest.
        std::vector<uint8_t> buffer(16, 0xEE);
        uint32_t size = c.capacity;
        int32_t status = palGetPersistentDataBinaryValue("s", c.key, dflt, c.defaultLength,
                                                         c.withBuffer ? buffer.data() : nullptr, &size);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(size, c.size);
        // Only as many bytes as the case lists are compared. A trailing 0xEE in a list checks that
        // the byte just behind the value was left alone.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes);
    }
}

TEST_F(StoreTest, BinaryGetter_UnopenableStore) {
    std::string missingDir = dir_.file("absent/PersistentData");
    zarn::hooks::setPersistentStorePath(missingDir.c_str());
    const uint8_t dflt[2] = {0xDE, 0xAD};
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t size = 0;
    // The size query still answers with the default's length, together with the open failure.
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "k", dflt, 2, nullptr, &size), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(size, 2u);
    size = 4;
    // With a buffer the default is not copied when the store can't be opened, unlike for an absent
    // key: the size stays 4 and the buffer keeps its 0xEE.
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "k", dflt, 2, buffer, &size), STATUS_FILE_OPEN_FAILED);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 0xEE);
    // Having no default, or one that doesn't fit as in the call below, takes precedence over the
    // open failure in the status.
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "k", dflt, 0, buffer, &size), STATUS_INVALID_PARAMETER);
    size = 1;
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "k", dflt, 2, buffer, &size), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(StoreTest, BinarySetter_RoundTripsEveryByte) {
    std::vector<uint8_t> all(256);
    // Every byte value once, from 255 down to 0, so all digit pairs are written and read.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
    ASSERT_EQ(palSetPersistentDataBinaryValue("s", "b", all.data(), 256), STATUS_SUCCESS);
    // Checks the stored text on its own. If setter and getter shared the same mistake, the round
    // trip below would still pass.
    EXPECT_EQ(getString("s", "b").text, hexBytes(all));
    std::vector<uint8_t> back(256);
    uint32_t size = 256;
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "b", all.data(), 0, back.data(), &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(back, all);
}

// ---- Failures: saves, allocations -----------------------------------------

TEST_F(StoreTest, Setters_FailedSaveLeavesFileIntact) {
    const std::string fixture = "[s]\nk[3]\nold\n[t]\nj[1]\nx\n";
    const uint8_t data[2] = {1, 2};
    const std::function<int32_t()> ops[] = {
        [] { return setString("s", "k", "new"); },
        [] { return setString("u", "k", "new"); },
        [] { return palSetPersistentDataLongValue("s", "k", 7); },
        [&] { return palSetPersistentDataBinaryValue("t", "j", data, 2); },
        [] { return palRemovePersistentDataValue("s", "k"); },
        [] { return palRemovePersistentDataValue("none", "none"); },
    };
    struct Step {
        const char* what;
        FileCall call;
        uint32_t nth;  // counted from the operation's start
    };
    // The load's open comes before the temporary's creation; the lock opens
    // its own file.
    const Step steps[] = {
        {"create", FileCall::Open, 2},         {"write", FileCall::Write, 1},
        {"sync", FileCall::Fsync, 1},          {"rename", FileCall::Rename, 1},
        {"directory open", FileCall::OpenDirectory, 1},
    };
    for (const Step& step : steps) {
        for (size_t i = 0; i < std::size(ops); ++i) {
            SCOPED_TRACE(std::string(step.what) + " op " + std::to_string(i));
            writeFile(path_, fixture);
            {
                FileFaults faults;
                faults.failNth(step.call, step.nth, EIO);
                EXPECT_EQ(ops[i](), STATUS_FILE_OPEN_FAILED);
                EXPECT_TRUE(faults.fired());
            }
            EXPECT_EQ(readFile(path_), fixture);
            EXPECT_TRUE(strayFiles().empty());
            EXPECT_EQ(getString("s", "k").text, "old");
        }
    }
}

// Every call to the file system that a writer makes fails in turn: the
// operation fails with the old file whole, or succeeds with the new one
// where the failure came too late to matter (the directory's sync or a
// close after the rename, a close after the load); never a part of either.
TEST_F(StoreTest, Writers_EveryFailingFileCallKeepsOneWholeFile) {
    const std::string fixture = "[s]\nk[3]\nold\n[t]\nj[1]\nx\n";
    const std::string changed = "[s]\nk[3]\nnew\n[t]\nj[1]\nx\n";
    // Calls whose failure no longer matters (the lock's last range call lets
    // go, which its close does anyway), or only means the new file is made
    // without what it would have taken from the old (its bits) or done on the
    // way (the sweep of stale temporaries).
    // A failed check that the lock file is still the one locked only
    // starts the lock again.
    const std::set<FileCall> mayPass = {FileCall::SyncDirectory, FileCall::Close,    FileCall::LockRange,
                                         FileCall::Fstat,
                                         FileCall::FstatAt,       FileCall::Opendir,  FileCall::Readdir,
                                         FileCall::Closedir,      FileCall::Unlinkat};
    int32_t status = 0;
    std::vector<uint32_t> calls = zarn::test::sweepFileCallFailures(
        [&] {
            writeFile(path_, fixture);
            status = setString("s", "k", "new");
        },
        [&](FileCall call, uint32_t nth, bool fired) {
            SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth));
            EXPECT_TRUE(strayFiles().empty());
            if (!fired) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(readFile(path_), changed);
            } else if (status == STATUS_SUCCESS && mayPass.count(call) != 0) {
                EXPECT_EQ(readFile(path_), changed);
            } else {
                EXPECT_EQ(status, STATUS_FILE_OPEN_FAILED);
                EXPECT_EQ(readFile(path_), fixture);
            }
        });
    // Every call of the operation goes through the table: the name's
    // stat, the sweep's listing and the new file's bits.
    for (FileCall call : {FileCall::FstatAt, FileCall::Opendir, FileCall::Readdir, FileCall::Closedir,
                           FileCall::Fchmod, FileCall::Rename}) {
        EXPECT_GT(calls[static_cast<size_t>(call)], 0u) << static_cast<int>(call);
    }
}

// A failed save removes its temporary through the table, and a stale
// temporary is swept through it too.
TEST_F(StoreTest, Writers_RemoveTemporariesThroughTheTable) {
    writeFile(path_, "[s]\nk[3]\nold\n");
    {
        FileFaults faults;
        faults.failNth(FileCall::Rename, 1);
        EXPECT_EQ(setString("s", "k", "new"), STATUS_FILE_OPEN_FAILED);
        EXPECT_EQ(faults.calls(FileCall::Unlinkat), 1u);
    }
    EXPECT_TRUE(strayFiles().empty());
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    writeFile(path_ + ".tmp." + std::to_string(dead) + ".aB3xYz", "[half");
    FileFaults faults;
    EXPECT_EQ(setString("s", "k", "new"), STATUS_SUCCESS);
    EXPECT_EQ(faults.calls(FileCall::Unlinkat), 1u);
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(StoreTest, Operations_AllocationFailures) {
    zarn::test::AllocationFailureGuard guard;
    const std::string fixture = "[s]\nk[3]\nold\n[t]\nj[1]\nx\n";
    const uint8_t data[3] = {1, 2, 3};
    struct Case {
        const char* what;
        std::function<int32_t()> op;
    };
    const Case writers[] = {
        {"replace", [] { return setString("s", "k", "new"); }},
        {"new key", [] { return setString("s", "k2", "new"); }},
        {"new section", [] { return setString("u", "k", "new"); }},
        {"integer", [] { return palSetPersistentDataLongValue("t", "n", 9); }},
        {"bytes", [&] { return palSetPersistentDataBinaryValue("t", "j", data, 3); }},
        {"removal", [] { return palRemovePersistentDataValue("s", "k"); }},
    };
    for (const Case& c : writers) {
        SCOPED_TRACE(c.what);
        // Written once for each operation and not for each round: a round with a failed allocation
        // must leave the fixture as it was, which the check below confirms before the next round
        // starts.
        writeFile(path_, fixture);
        int32_t status = 0;
        uint32_t allocations = zarn::test::sweepAllocationFailures(
            [&] { status = c.op(); },
            [&](uint32_t n) {
                EXPECT_EQ(status, STATUS_OUT_OF_MEMORY) << "allocation " << n;
                EXPECT_EQ(readFile(path_), fixture) << "allocation " << n;
                EXPECT_TRUE(strayFiles().empty());
            });
        // An operation that made no allocation under the sweep would pass the loop without a
        // single check.
        EXPECT_GT(allocations, 0u);
        // The sweep ends with a round in which no allocation fails, so the status left over is
        // that of a complete run, and the file has changed.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_NE(readFile(path_), fixture);
    }

    writeFile(path_, fixture);
    Got got{};
    // When memory runs out the string getter still delivers its default next to the error status;
    // the final round then returns the stored "old".
    zarn::test::sweepAllocationFailures([&] { got = getString("s", "k", "dflt"); },
                                        [&](uint32_t) {
                                            EXPECT_EQ(got.status, STATUS_OUT_OF_MEMORY);
                                            EXPECT_EQ(got.text, "dflt");
                                        });
    EXPECT_EQ(got.text, "old");
    int32_t result = 0;
    int32_t status = 0;
    zarn::test::sweepAllocationFailures(
        [&] { status = palGetPersistentDataLongValue("t", "missing", 31, &result); },
        [&](uint32_t) {
            EXPECT_EQ(status, STATUS_OUT_OF_MEMORY);
            EXPECT_EQ(result, 31);
        });
    uint8_t bytes[2] = {0xEE, 0xEE};
    uint32_t size = 0;
    zarn::test::sweepAllocationFailures(
        [&] {
            // Reset in each round because the getter writes to it. The byte-data getter doesn't
            // deliver its default when memory runs out: size and buffer stay as they were, unlike
            // in the two getters above.
            size = 2;
            status = palGetPersistentDataBinaryValue("t", "j", data, 2, bytes, &size);
        },
        [&](uint32_t) {
            EXPECT_EQ(status, STATUS_OUT_OF_MEMORY);
            EXPECT_EQ(size, 2u);
            EXPECT_EQ(bytes[0], 0xEE);
        });
    EXPECT_EQ(readFile(path_), fixture);
}

TEST_F(StoreTest, Operations_LeaveNoDescriptorOpen) {
    zarn::test::DescriptorLeakCheck leaks;
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t size = 4;
    int32_t result = 0;
    EXPECT_EQ(setString("s", "k", "v"), STATUS_SUCCESS);
    EXPECT_EQ(palSetPersistentDataLongValue("s", "n", 3), STATUS_SUCCESS);
    EXPECT_EQ(palSetPersistentDataBinaryValue("s", "b", bytes, 2), STATUS_SUCCESS);
    EXPECT_EQ(getString("s", "k").status, STATUS_SUCCESS);
    EXPECT_EQ(palGetPersistentDataLongValue("s", "n", 0, &result), STATUS_SUCCESS);
    EXPECT_EQ(palGetPersistentDataBinaryValue("s", "b", bytes, 0, bytes, &size), STATUS_SUCCESS);
    EXPECT_EQ(palRemovePersistentDataValue("s", "k"), STATUS_SUCCESS);
    {
        FileFaults faults;
        faults.failNth(FileCall::Write, 1);
        EXPECT_EQ(setString("s", "k", "v"), STATUS_FILE_OPEN_FAILED);
    }
}

// ---- Unsupported operations -----------------------------------------------

TEST_F(StoreTest, UnsupportedOperations_Return113AndTouchNothing) {
    char buffer[4] = "abc";
    uint32_t size = 4;
    // Like "abc" and 4 above, a recognisable value that the calls must leave as it is.
    uint32_t count = 9;
    EXPECT_EQ(palGetPersistentQueryInfo("s", &count), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palGetPersistentEnumValue("s", 0, buffer, &size), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palGetPersistentEnumKey("s", 0, buffer, &size), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palCreatePersistentKey("s", "k"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palDeletePersistentKey("s", "k"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyPersistentKeyExistence("s", "k"), STATUS_NOT_SUPPORTED);
    // The same status as with valid arguments, so these operations don't report bad parameters and
    // don't read through the null pointers.
    EXPECT_EQ(palGetPersistentQueryInfo(nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palGetPersistentEnumValue(nullptr, 7, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palGetPersistentEnumKey(nullptr, 7, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palCreatePersistentKey(nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palDeletePersistentKey(nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyPersistentKeyExistence(nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(count, 9u);
    EXPECT_FALSE(fileExists(path_));
    // Now with a file and a key that really exist: the delete doesn't remove the key, and the
    // create adds nothing.
    writeFile(path_, "[s]\nk[1]\nv\n");
    EXPECT_EQ(palDeletePersistentKey("s", "k"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palCreatePersistentKey("s", "n"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(readFile(path_), "[s]\nk[1]\nv\n");
}

}  // namespace
