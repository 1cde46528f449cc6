// zarn-store run as a process on store files in temporary directories: the
// value commands through the library's getter, setter and removal, list and
// dump of the loaded tree, check's findings against what the loader and the
// save really do, failure statuses by name, usage errors, and the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pal.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::fileExists;
using zarn::test::ProcessResult;
using zarn::test::readFile;
using zarn::test::runProcess;
using zarn::test::TempDir;
using zarn::test::writeFile;

constexpr int kTimeoutSeconds = 60;

using zarn::test::contains;

class StoreToolTest : public zarn::test::SeamsTest {
protected:
    TempDir dir;
    std::string store = dir.file("store");

    // The tool on this test's store file; "--file PATH" leads every command.
    ProcessResult tool(std::vector<std::string> args, const std::string& file = "") {
        std::vector<std::string> argv = {ZARN_STORE_TOOL_PATH, "--file", file.empty() ? store : file};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, kTimeoutSeconds);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The tool with exactly these arguments.
    ProcessResult bare(std::vector<std::string> args) {
        args.insert(args.begin(), ZARN_STORE_TOOL_PATH);
        return runProcess(args, kTimeoutSeconds);
    }

    // check's findings as "line:kind:severity", in its order. The exit
    // status is 1 exactly when a finding is of data; --strict makes every
    // finding count.
    std::vector<std::string> findings() {
        ProcessResult r = tool({"check", "--json"});
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        std::vector<std::string> out;
        if (j.is_discarded()) return out;
        bool data = false;
        for (const auto& f : j["findings"]) {
            for (const char* field : {"kind", "severity", "section", "key", "text"}) EXPECT_TRUE(f[field].is_string()) << f;
            EXPECT_TRUE(f["offset"].is_number_unsigned()) << f;
            data = data || f["severity"] == "data";
            out.push_back(std::to_string(f["line"].get<int>()) + ":" + f["kind"].get<std::string>() + ":" +
                          f["severity"].get<std::string>());
        }
        EXPECT_EQ(r.exitCode, data ? 1 : 0) << r.out << r.err;
        EXPECT_EQ(tool({"check", "--strict"}).exitCode, out.empty() ? 0 : 1);
        return out;
    }
};

// ---- get, set, rm -------------------------------------------------------------

TEST_F(StoreToolTest, GetSet_ValuesRoundTrip) {
    const std::pair<std::string, std::string> values[] = {
        {"mode", "fast"}, {"gain", "-12"}, {"empty", ""}, {"inner blanks", "a \tb\rc"}, {"latin", "caf\xe9"}};
    for (const auto& [key, value] : values) {
        ProcessResult r = tool({"set", "--", "sensor", key, value});
        EXPECT_EQ(r.exitCode, 0) << key << r.err;
    }
    for (const auto& [key, value] : values) {
        ProcessResult r = tool({"get", "sensor", key});
        EXPECT_EQ(r.exitCode, 0) << key << r.err;
        EXPECT_EQ(r.out, value + "\n") << key;
    }
    // A second set replaces the value in place.
    EXPECT_EQ(tool({"set", "sensor", "mode", "slow"}).exitCode, 0);
    EXPECT_EQ(tool({"list", "sensor"}).out, "mode\ngain\nempty\ninner blanks\nlatin\n");
    EXPECT_EQ(tool({"get", "sensor", "mode"}).out, "slow\n");
}

TEST_F(StoreToolTest, Get_NoKeyIsExitOne) {
    writeFile(store, "[sensor]\nmode[4]\nfast\n");
    for (const auto& [section, key] : {std::pair{"sensor", "gain"}, {"other", "mode"}}) {
        ProcessResult r = tool({"get", section, key});
        EXPECT_EQ(r.exitCode, 1) << section << " " << key;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "no key")) << r.err;
    }
}

// The library's getter decides: an exact name first, then the loose match
// (section by prefix, key ignoring case) that older stores rely on.
TEST_F(StoreToolTest, Get_ExactThenLooseMatch) {
    writeFile(store, "[sensor2]\nMode[5]\nloose\nkey[1]\nx\n[sensor]\nkey[5]\nexact\n");
    EXPECT_EQ(tool({"get", "sensor", "mode"}).out, "loose\n");
    EXPECT_EQ(tool({"get", "sensor", "key"}).out, "exact\n");
}

TEST_F(StoreToolTest, Set_RefusesWhatTheFileCannotCarry) {
    const std::string before = "[s]\nk[1]\nv\n";
    writeFile(store, before);
    const std::vector<std::vector<std::string>> refused = {
        {"s", "k", "a[b"}, {"s", "k", " lead"}, {"s", "k", "trail\t"}, {"s", "", "v"},
        {"s", "a[b", "v"}, {"a]b", "k", "v"}, {"s", "k", std::string(9216, 'v')},
    };
    for (const auto& args : refused) {
        ProcessResult r = tool({"set", "--", args[0], args[1], args[2]});
        EXPECT_EQ(r.exitCode, 2) << args[0] << "/" << args[1] << "/" << args[2].substr(0, 10);
        EXPECT_TRUE(contains(r.err, "STATUS_INVALID_PARAMETER")) << r.err;
    }
    EXPECT_EQ(readFile(store), before);
}

TEST_F(StoreToolTest, Rm_RemovesExactKeyAndRewrites) {
    writeFile(store, "[sensor]\nmode[4]\nfast\nmodem[1]\nx\nhand edit\n[empty]\n");
    ProcessResult r = tool({"rm", "sensor", "mode"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(store), "[sensor]\nmodem[1]\nx\n[empty]\n");
    // Nothing to remove is no failure; the file is rewritten as it was.
    EXPECT_EQ(tool({"rm", "sensor", "mode"}).exitCode, 0);
    EXPECT_EQ(readFile(store), "[sensor]\nmodem[1]\nx\n[empty]\n");
}

// The library's removal takes the first of two keys of the same names; the
// tool says that the older one now answers.
TEST_F(StoreToolTest, Rm_NamesTheDuplicateItUncovers) {
    writeFile(store, "[s]\nk[3]\nnew\n[t]\n[s]\nk[3]\nold\n");
    ProcessResult r = tool({"rm", "s", "k"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "another key \"k\" in section \"s\" now answers")) << r.err;
    EXPECT_EQ(readFile(store), "[s]\n[t]\n[s]\nk[3]\nold\n");
    r = tool({"rm", "s", "k"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(StoreToolTest, Rmsection_RemovesEverySectionOfThatName) {
    writeFile(store, "[s]\nk[1]\nv\n[sensor]\nm[1]\nw\n[s]\nj[1]\nx\n");
    EXPECT_EQ(tool({"rmsection", "s"}).exitCode, 0);
    EXPECT_EQ(readFile(store), "[sensor]\nm[1]\nw\n");
    ProcessResult r = tool({"rmsection", "s"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "no section \"s\"")) << r.err;
    EXPECT_EQ(readFile(store), "[sensor]\nm[1]\nw\n");
}

// One lock, one read and one save for the whole batch; a line the store
// cannot carry refuses all of it.
TEST_F(StoreToolTest, SetBatch_AppliesEveryLineInOneRewrite) {
    writeFile(store, "[s]\nk[3]\nold\n");
    const std::string batch = dir.file("batch");
    writeFile(batch, "s k new value\r\n\n{\"section\":\"t\",\"key\":\"j\",\"value\":\"caf\\u00e9\"}\ns empty \n");
    ProcessResult r = tool({"set", "--batch", batch});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(store), "[s]\nk[9]\nnew value\nempty[0]\n\n[t]\nj[4]\ncaf\xe9\n");

    const std::string before = readFile(store);
    for (const std::string& bad : {std::string("s k ok\ns k a[b\n"), std::string("no-value\n"),
                                   std::string("{\"section\":\"s\",\"key\":1,\"value\":\"v\"}\n")}) {
        writeFile(batch, bad);
        r = tool({"set", "--batch", batch});
        EXPECT_EQ(r.exitCode, 64) << bad;
        EXPECT_TRUE(contains(r.err, "line ")) << r.err;
        EXPECT_EQ(readFile(store), before);
    }
    // "-" is standard input.
    writeFile(batch, "u k from stdin\n");
    ProcessResult piped = runProcess({"sh", "-c", std::string(ZARN_STORE_TOOL_PATH) + " --file '" + store +
                                                      "' set --batch - < '" + batch + "'"},
                                     kTimeoutSeconds);
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(tool({"get", "u", "k"}).out, "from stdin\n");
    EXPECT_EQ(tool({"set", "--batch", batch, "s", "k", "v"}).exitCode, 64);
    EXPECT_EQ(tool({"set", "--batch", dir.file("absent")}).exitCode, 66);
}

TEST_F(StoreToolTest, GetExact_MatchesNamesExactly) {
    writeFile(store, "[sensor2]\nMode[5]\nloose\n[sensor]\nmode[5]\nexact\n");
    EXPECT_EQ(tool({"get", "sensor", "MODE"}).out, "loose\n");
    ProcessResult r = tool({"get", "--exact", "sensor", "MODE"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "no key")) << r.err;
    EXPECT_EQ(tool({"get", "--exact", "sensor", "mode"}).out, "exact\n");
    EXPECT_EQ(tool({"get", "--exact", "sensor2", "Mode"}).out, "loose\n");
}

// Read commands never create the store; the failure names its path and why.
TEST_F(StoreToolTest, ReadCommands_NeverCreateTheStore) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"get", "s", "k"}, {"get", "--exact", "s", "k"}, {"list"}, {"dump"}, {"check"}}) {
        ProcessResult r = tool(command);
        EXPECT_EQ(r.exitCode, 2) << command[0];
        EXPECT_TRUE(contains(r.err, store + ": No such file or directory")) << r.err;
        EXPECT_FALSE(fileExists(store)) << command[0];
    }
    // A writer still creates it, as the library does.
    EXPECT_EQ(tool({"set", "s", "k", "v"}).exitCode, 0);
    EXPECT_EQ(readFile(store), "[s]\nk[1]\nv\n");
}

// ---- list, dump -----------------------------------------------------------

TEST_F(StoreToolTest, ListDump_FileOrder) {
    writeFile(store, "[b]\nz[1]\n1\na[1]\n2\n[a]\n[b]\ny[3]\n3\r \n");
    EXPECT_EQ(tool({"list"}).out, "b\na\nb\n");
    // The keys of every section of that exact name.
    EXPECT_EQ(tool({"list", "b"}).out, "z\na\ny\n");
    ProcessResult missing = tool({"list", "c"});
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_EQ(missing.out, "");
    // The text dump is what the next rewrite writes.
    ProcessResult dump = tool({"dump"});
    EXPECT_EQ(dump.exitCode, 0);
    EXPECT_EQ(dump.out, "[b]\nz[1]\n1\na[1]\n2\n[a]\n[b]\ny[1]\n3\n");
    EXPECT_EQ(tool({"rm", "b", "absent"}).exitCode, 0);
    EXPECT_EQ(readFile(store), dump.out);
}

TEST_F(StoreToolTest, Dump_JsonIsValidForAnyByte) {
    writeFile(store, std::string("[caf\xe9]\nk\"\\[4]\n\x01\x7f\xff\xc3\n[e]\n"));
    ProcessResult r = tool({"dump", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    // Each byte is the code point of its number.
    const nlohmann::json expected = nlohmann::json::parse(
        R"({"sections":[{"name":"caf\u00e9","keys":[{"name":"k\"\\","value":"\u0001\u007f\u00ff\u00c3"}]},)"
        R"({"name":"e","keys":[]}]})");
    EXPECT_EQ(j, expected) << r.out;
    EXPECT_TRUE(r.out.rfind("{\"sections\":[{\"name\":", 0) == 0) << r.out;
}

// ---- failures and usage ---------------------------------------------------------

TEST_F(StoreToolTest, Failure_StatusPrintedByName) {
    const std::string nowhere = dir.file("missing/store");
    const std::vector<std::vector<std::string>> commands = {
        {"get", "s", "k"}, {"set", "s", "k", "v"}, {"rm", "s", "k"}, {"list"}, {"dump"}, {"check"}};
    for (const auto& command : commands) {
        ProcessResult r = tool(command, nowhere);
        EXPECT_EQ(r.exitCode, 2) << command[0];
        EXPECT_TRUE(contains(r.err, "STATUS_FILE_OPEN_FAILED")) << command[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << command[0];
    }
    // check never creates the file that the library's load would.
    ProcessResult r = tool({"check"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "STATUS_FILE_OPEN_FAILED")) << r.err;
    EXPECT_FALSE(fileExists(store));
}

TEST_F(StoreToolTest, Usage_BadCommandLinesAreExit64) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--file"},
        {"--file=", "list"},
        // Longer than any path the system opens: refused, never cut to an
        // empty path that would mean some other store.
        {"--file", std::string(PATH_MAX + 40, 'x'), "set", "s", "k", "v"},
        {"frobnicate"},
        {"get"},
        {"set", "s", "k"},
        {"get", "s", "k", "extra"},
        {"list", "a", "b"},
        {"--nope", "list"},
        {"get", "s", "k", "--json"},
    };
    for (const auto& args : bad) {
        ProcessResult r = bare(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.exitCode, 64) << shown << r.err;
        EXPECT_TRUE(contains(r.err, "zarn-store: ") && contains(r.err, "(try --help)")) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
    EXPECT_FALSE(fileExists(store));
}

TEST_F(StoreToolTest, Usage_VersionAndUnknownCommand) {
    ProcessResult version = bare({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.rfind("zarn-store ", 0) == 0) << version.out;
    ProcessResult unknown = bare({"--file", store, "frobnicate", "x"});
    EXPECT_EQ(unknown.exitCode, 64);
    EXPECT_TRUE(contains(unknown.err, "unknown command \"frobnicate\"")) << unknown.err;
    EXPECT_EQ(bare({"-h"}).exitCode, 0);
    EXPECT_EQ(bare({"check", "-h"}).exitCode, 0);
}

TEST_F(StoreToolTest, Usage_HelpAndOptionSpellings) {
    ProcessResult help = bare({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"get", "set", "rm", "list", "dump", "check", "--file", "Exit status"}) {
        EXPECT_TRUE(contains(help.out, word)) << word << "\n" << help.out;
    }
    ProcessResult sub = bare({"check", "--help"});
    EXPECT_EQ(sub.exitCode, 0);
    EXPECT_TRUE(contains(sub.out, "--json")) << sub.out;

    EXPECT_EQ(bare({"--file=" + store, "set", "s", "k", "v"}).exitCode, 0);
    EXPECT_EQ(bare({"--file", store, "get", "s", "k"}).out, "v\n");
    // The option may also follow the command.
    EXPECT_EQ(bare({"get", "s", "k", "--file", store}).out, "v\n");
}

// ---- check ---------------------------------------------------------------------

struct CheckCase {
    const char* what;
    std::string file;
    std::vector<std::string> findings;  // "line:kind:severity"
};

TEST_F(StoreToolTest, Check_ReportsEveryKind) {
    const CheckCase cases[] = {
        {"garbage", "[s]\ngarbage\n", {"2:text-dropped:data"}},
        {"indented text", "[s]\n  note\n", {"2:text-dropped:data"}},
        {"blank line", "[s]\n\nk[1]\nv\n", {"2:blank-line:format"}},
        {"carriage returns", "[s]\r\nk[1]\r\nv\r\n",
         {"1:carriage-return:format", "2:carriage-return:format", "3:carriage-return:format"}},
        {"value's trailing blanks", "[s]\nk[3]\nab \n", {"3:value-changed:data"}},
        {"text after a section", "[s] note\n", {"1:text-dropped:data"}},
        {"blanks after a section", "[s] \t\n", {"1:trailing-blanks:format"}},
        {"text after a length", "[s]\nk[1]x\nv\n", {"2:text-dropped:data"}},
        {"length too long", "[s]\nk[5]\nabc\n", {"2:length-rewritten:format"}},
        {"length too short", "[s]\nk[2]\nabcd\n", {"3:value-changed:data"}},
        {"length spelt oddly", "[s]\nk[03]\nabc\n", {"2:length-rewritten:format"}},
        {"length -1 and no value line", "[s]\nk[-1]\n", {"2:length-rewritten:format"}},
        {"length -1 over a value line", "[s]\nk[-1]\nv\n", {"2:value-changed:data"}},
        {"length not closed", "[s]\nk[3\n", {"2:length-rewritten:format"}},
        {"key before any section", "k[1]\nv\n[s]\n", {"1:key-dropped:data"}},
        {"value line at the end missing", "[s]\nk[1]\n", {"2:key-dropped:data"}},
        {"value line before a key missing", "[s]\nk[9]\nj[1]\nv\n", {"2:key-dropped:data"}},
        // The line after a key line is read for the value whatever it holds.
        {"short length over a key line", "[s]\nk[1]\nj[1]\nv\n",
         {"3:value-changed:data", "3:key-dropped:data", "3:section-made:data"}},
        {"value after a section line", "[s]\nk[3]\n[t]\nabc\n", {"2:key-moved:data", "4:value-changed:data"}},
        {"empty value without its line", "[s]\nk[0]\n", {"2:length-rewritten:format"}},
        {"value beginning with a blank", "[s]\nk[9]\n abc\n", {"2:key-dropped:data"}},
        {"value holding [", "[s]\nk[3]\na[b\n", {"2:key-dropped:data", "3:length-rewritten:format"}},
        {"value too long", "[s]\nk[9300]\n" + std::string(9300, 'v') + "\n", {"3:value-changed:data"}},
        {"section without ]", "[s]\n[abc\n", {"2:key-dropped:data"}},
        {"section too long for a line", "[s]\nk[1100]\n[" + std::string(1030, 'S') + "]\nv\n",
         {"2:key-dropped:data", "3:section-dropped:data", "4:text-dropped:data"}},
        {"duplicate section: nothing changes", "[s]\n[s]\n", {}},
        {"duplicate key", "[s]\nk[1]\na\n[t]\n[s]\nk[1]\nb\n", {"6:duplicate-key:data"}},
        {"value from the middle of a line", "[s]\nk[3]\n abc\n", {"3:value-changed:data"}},
        {"byte of 0", std::string("[s]\nk[3]\na\0c\n", 12), {"3:value-changed:data"}},
        {"no last line feed", "[s]\nk[1]\nv", {"3:missing-line-feed:format"}},
        // A section line read as the value of the key before it: the section
        // is lost and the keys under it move into the section before.
        {"section line in a value's place", "[a]\nk[1]\n[b]\nx[1]\ny\n",
         {"2:key-dropped:data", "3:section-dropped:data", "4:key-moved:data"}},
        // A section line longer than a piece: its keys move the same way.
        {"section name over a piece", "[a]\nk[1]\nv\n[" + std::string(1100, 'S') + "]\nx[1]\ny\n",
         {"4:section-dropped:data", "5:key-moved:data"}},
        // An indented value is passed over, and its key with it: no blank line.
        {"indented value", "[s]\nk[4]\n  40\n", {"2:key-dropped:data"}},
        {"indented value shorter than announced", "[s]\nk[2]\n  40\n", {"3:value-changed:data"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(store, c.file);
        EXPECT_EQ(findings(), c.findings);
        EXPECT_EQ(readFile(store), c.file) << "check wrote the file";
    }
}

// The findings name what the load and the save do, in the section and key
// they happen to.
TEST_F(StoreToolTest, Check_NamesTheChange) {
    writeFile(store, "[a]\nk[1]\n[b]\nx[1]\ny\n");
    ProcessResult r = tool({"check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out, "line 3: data: section-dropped: section \"b\" is lost")) << r.out;
    EXPECT_TRUE(contains(r.out, "line 4: data: key-moved: key \"x\" moves from section \"b\" to section \"a\""))
        << r.out;
    nlohmann::json j = nlohmann::json::parse(tool({"check", "--json"}).out);
    const nlohmann::json& moved = j["findings"][2];
    EXPECT_EQ(moved["offset"], 13u);
    EXPECT_EQ(moved["section"], "a");
    EXPECT_EQ(moved["key"], "x");
    EXPECT_EQ(j["keys"], nlohmann::json::parse(R"([{"line":4,"section":"a","key":"x","value":"y","fate":"changed"}])"));
    EXPECT_EQ(tool({"get", "b", "x"}).exitCode, 1);
    EXPECT_EQ(tool({"get", "a", "x"}).out, "y\n");
}

TEST_F(StoreToolTest, Check_TextNamesLineKindAndBytes) {
    writeFile(store, "[s]\nk[1]\nv\nstray\x01 text\n");
    ProcessResult r = tool({"check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "line 4: data: text-dropped: \"stray\\x01 text\" is no section, key or value line: the load "
                     "passes over it\n");
    writeFile(store, "[s]\n\n");
    r = tool({"check"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "line 2: format: blank-line: the rewrite leaves the blank line out\n");
}

// What the library's own save writes has nothing to report, whatever the
// names and values hold within what the setters accept.
TEST_F(StoreToolTest, Check_SavedFileHasNoFindings) {
    zarn::hooks::setPersistentStorePath(store.c_str());
    const std::vector<std::vector<std::string>> records = {
        {"s", "k", "v"},
        {"", "k", "empty section name"},
        {"s", " key with blanks ", "a \t\rb"},
        {"s", "empty", ""},
        {"a[b", "k]", "]] x"},
        {"8-bit \xe9", "\xff", "\x01\x7f\x80"},
        {"long", std::string(1010, 'K'), std::string(9215, 'v')},
        {std::string(1021, 'S'), "k", "1"},
    };
    for (const auto& r : records) {
        ASSERT_EQ(palSetPersistentDataStringValue(r[0].c_str(), r[1].c_str(), r[2].c_str(),
                                                  static_cast<uint32_t>(r[2].size())),
                  STATUS_SUCCESS)
            << r[0].substr(0, 10) << "/" << r[1].substr(0, 10);
    }
    EXPECT_EQ(findings(), std::vector<std::string>{});
    EXPECT_EQ(tool({"dump"}).out, readFile(store));
}

TEST_F(StoreToolTest, Check_NoFindingsAfterARewrite) {
    writeFile(store, "early[1]\nx\n[s]\r\nk[5]\nabc  \n\ngarbage\nn[-1]\nlost[2]\n[t] note\n"
                     "m[3]\n abc\nz[2]\nabcd\n[abc\nend[3]\nend");
    EXPECT_GT(findings().size(), 8u);
    ProcessResult r = tool({"set", "t", "new", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(findings(), std::vector<std::string>{});
    EXPECT_EQ(tool({"dump"}).out, readFile(store));
}

// Whether the seeds' directory can be listed here. A 32-bit program under
// emulation on a 64-bit kernel cannot list a directory of ext4, whose
// 64-bit cookies do not fit its readdir (EOVERFLOW): that is the emulation,
// not the tool, and the generated files below still run.
bool seedsListable(const std::string& directory) {
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) return true;  // the listing's own check reports it
    errno = 0;
    while (readdir(d) != nullptr) {
    }
    bool overflowed = errno == EOVERFLOW;
    closedir(d);
    if (overflowed) std::printf("the seeds cannot be listed by a 32-bit program here (EOVERFLOW)\n");
    return !overflowed;
}

// check and the loader agree: a file has nothing to report but duplicates
// exactly when the rewrite (the dump) gives back the same bytes, and the
// dump is what the library's own rewrite writes. The files
// are the loader's fuzzing seeds and files put together from fragments that
// stress the loader's rules; set ZARN_STORE_TOOL_CASES for a longer run.
TEST_F(StoreToolTest, Check_AgreesWithTheLoader) {
    auto expectAgreement = [&](const std::string& file) {
        writeFile(store, file);
        std::vector<std::string> found;
        for (const std::string& f : findings()) {
            if (!contains(f, ":duplicate-")) found.push_back(f);
        }
        const std::string dumpedText = tool({"dump"}).out;
        bool unchanged = dumpedText == file;
        EXPECT_EQ(found.empty(), unchanged) << "file: " << testing::PrintToString(file);
        // The tool reads the file from memory; the library's own rewrite,
        // which reads it from its descriptor, writes what the dump shows.
        const std::string copy = dir.file("rewritten");
        writeFile(copy, file);
        zarn::hooks::setPersistentStorePath(copy.c_str());
        EXPECT_EQ(palRemovePersistentDataValue("\x01", "\x01"), STATUS_SUCCESS);
        EXPECT_EQ(readFile(copy), dumpedText) << "file: " << testing::PrintToString(file);
        // The keys check reports a load keeps are those the dump shows, in order.
        nlohmann::json checked = nlohmann::json::parse(tool({"check", "--json"}).out);
        nlohmann::json dumped = nlohmann::json::parse(tool({"dump", "--json"}).out);
        std::vector<std::vector<std::string>> fromCheck, fromDump;
        for (const auto& k : checked["keys"]) fromCheck.push_back({k["section"], k["key"], k["value"]});
        for (const auto& sec : dumped["sections"]) {
            for (const auto& k : sec["keys"]) fromDump.push_back({sec["name"], k["name"], k["value"]});
        }
        EXPECT_EQ(fromCheck, fromDump) << "file: " << testing::PrintToString(file);
    };
    const std::string seeds = std::string(ZARN_SOURCE_DIR) + "/fuzz/corpus/store_load";
    if (seedsListable(seeds)) {
        const std::vector<std::string> seedFiles = zarn::test::directoryEntries(seeds);
        EXPECT_FALSE(seedFiles.empty()) << seeds;
        for (const std::string& name : seedFiles) expectAgreement(readFile(seeds + "/" + name));
    }

    const std::vector<std::string> fragments = {
        "[s]\n", "[t]\n", "[s]", "k[3]\n", "k[0]\n", "j[2]\n", "abc\n", "ab\n", "\n", "\r\n", " ", "\t",
        "[", "]", "x", std::string(1, '\0'), "k[-1]\n", "k[\n", "[k\n", "k[99999]\n", std::string(1100, 'v'),
        "k[1100]\n", std::string(1030, 'q') + "\n", "k[03]\n", " k[3]\n", "\xe9", "k[5]\nab\rcd\n",
        "[a]b]\n", "a b[2]\nxy\n", "k[2]x\n", "k[3]\nabc", "k[2]\n\n\nab\n"};
    const char* scale = std::getenv("ZARN_STORE_TOOL_CASES");
    const int count = scale != nullptr ? std::atoi(scale) : 120;
    std::mt19937 random(20261224);
    for (int i = 0; i < count; ++i) {
        std::string file;
        for (int n = static_cast<int>(random() % 10); n > 0; --n) file += fragments[random() % fragments.size()];
        expectAgreement(file);
    }
}

// ---- the lock -----------------------------------------------------------------

// Holds the store's lock as a writer does: both bytes of its lock file
// exclusively. Record locks belong to this process, so the tool, another
// process, must wait for them.
class StoreWriterLock {
public:
    explicit StoreWriterLock(const std::string& store)
        : fd_(open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        EXPECT_GE(fd_, 0);
        struct flock range{};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_len = 2;
        EXPECT_EQ(fcntl(fd_, F_SETLK, &range), 0);
    }
    StoreWriterLock(const StoreWriterLock&) = delete;
    StoreWriterLock& operator=(const StoreWriterLock&) = delete;
    ~StoreWriterLock() { release(); }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(StoreToolTest, Set_WaitsForTheLock) {
    writeFile(store, "[s]\nk[1]\nv\n");
    StoreWriterLock lock(store);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        lock.release();
    });
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = tool({"set", "s", "k", "w"});
    double waited = secondsSince(start);
    releaser.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(waited, 0.35);
    EXPECT_EQ(readFile(store), "[s]\nk[1]\nw\n");
}

TEST_F(StoreToolTest, Set_GivesUpAfterTheBoundedWait) {
    writeFile(store, "[s]\nk[1]\nv\n");
    StoreWriterLock lock(store);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = tool({"set", "s", "k", "w"});
    double waited = secondsSince(start);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "STATUS_FILE_OPEN_FAILED")) << r.err;
    EXPECT_GE(waited, 2.9);
    EXPECT_EQ(readFile(store), "[s]\nk[1]\nv\n");
}

}  // namespace
