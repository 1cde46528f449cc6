// zarn-store as scripts use it, run as a process on store files in
// temporary directories: the --format shapes (the sh one eval'd by the
// system's /bin/sh), get SECTION, set --existing, merge, the batch's
// refusals, --file -, what a command leaves behind on a store that is not
// there, and the reasons a failure to open gives.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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

// A shell word for sh -c.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class StoreScriptTest : public zarn::test::SeamsTest {
protected:
    TempDir dir;
    std::string store = dir.file("store");
    const std::string tool_ = ZARN_STORE_TOOL_PATH;

    ProcessResult tool(std::vector<std::string> args, const std::string& file = "") {
        std::vector<std::string> argv = {tool_, "--file", file.empty() ? store : file};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, kTimeoutSeconds);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // A command line of /bin/sh, with TOOL standing for the tool on this
    // test's store.
    ProcessResult shell(const std::string& script, bool onStore = true) {
        std::string line = "TOOL() { " + shellWord(tool_) + (onStore ? " --file " + shellWord(store) : "") +
                           " \"$@\"; }; " + script;
        // In the test's directory, so that a relative name ("-") stays there.
        return runProcess({"/bin/sh", "-c", line}, kTimeoutSeconds, dir.path());
    }

    // The tool with its standard input from a file; args that begin with
    // --file name the store themselves.
    ProcessResult toolWithInput(std::vector<std::string> args, const std::string& input) {
        std::string from = dir.file("input");
        writeFile(from, input);
        std::string script = "TOOL";
        for (const std::string& a : args) script += " " + shellWord(a);
        return shell(script + " < " + shellWord(from), args.empty() || args[0] != "--file");
    }
};

// Values with every byte a shell treats specially, and 8-bit text.
const std::vector<std::pair<std::string, std::string>> kHardValues = {
    {"quote", "it's 'quoted'"},
    {"dquote", "say \"hi\""},
    {"blanks", "a  b\tc"},
    {"dollar", "$HOME ${PATH} $(id)"},
    {"backtick", "`id` x"},
    {"backslash", "a\\b\\\\n\\'"},
    {"empty", ""},
    {"ops", "a;b|c&d>e<f#g=h*i?"},
    {"latin", "caf\xe9 \xff"},
};

std::string hardStore() {
    std::string text = "[s]\n";
    for (const auto& [key, value] : kHardValues) text += key + "[" + std::to_string(value.size()) + "]\n" + value + "\n";
    return text + "[other]\nx[1]\n1\n";
}

// ---- --format ----------------------------------------------------------------------

// What eval of the sh shape gives back is every value exactly.
TEST_F(StoreScriptTest, Sh_EvalGivesEveryValueBack) {
    writeFile(store, hardStore());
    std::string names;
    std::string expected;
    for (const auto& [key, value] : kHardValues) {
        names += " \"$" + key + "\"";
        expected += "<" + value + ">\n";
    }
    ProcessResult r = shell("eval \"$(TOOL get --format sh s)\" && printf '<%s>\\n'" + names);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // One key, and the whole store with the section's name before the key's.
    r = shell("eval \"$(TOOL get --format sh s backslash)\" && printf '%s' \"$backslash\"");
    EXPECT_EQ(r.out, kHardValues[5].second) << r.err;
    r = shell("eval \"$(TOOL dump --format sh)\" && printf '%s|%s' \"$s_quote\" \"$other_x\"");
    EXPECT_EQ(r.out, "it's 'quoted'|1") << r.err;
    // Section names as words for set --.
    r = shell("eval \"set -- $(TOOL list --format sh)\" && printf '%s;' \"$@\"");
    EXPECT_EQ(r.out, "s;other;") << r.err;
}

struct FormatCase {
    const char* what;
    std::string file;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;  // a part of standard error
};

TEST_F(StoreScriptTest, Formats_Table) {
    const std::string two = "[s]\nk[4]\nit's\nj[0]\n\n[t]\nk[1]\n1\n";
    // A second key of the same names answers for nothing.
    const std::string shadowed = "[s]\nk[3]\nnew\n[u]\n[s]\nk[3]\nold\nm[1]\nx\n";
    const FormatCase cases[] = {
        {"get, bare value", two, {"get", "s", "k"}, 0, "it's\n", ""},
        {"get sh", two, {"get", "--format", "sh", "s", "k"}, 0, "k='it'\\''s'\n", ""},
        {"get ini", two, {"get", "--format", "ini", "s", "k"}, 0, "[s]\nk = it's\n", ""},
        {"get lines", two, {"get", "--format", "lines", "s", "k"}, 0, "[ s ] k = it's\n", ""},
        {"get json", two, {"get", "--format=json", "s", "k"}, 0,
         "{\"sections\":[{\"name\":\"s\",\"keys\":[{\"name\":\"k\",\"value\":\"it's\"}]}]}\n", ""},
        {"get SECTION is an INI text", two, {"get", "s"}, 0, "[s]\nk = it's\nj = \n", ""},
        {"get SECTION sh", two, {"get", "--format", "sh", "s"}, 0, "k='it'\\''s'\nj=''\n", ""},
        {"get SECTION: the first key of a name", shadowed, {"get", "--format", "lines", "s"}, 0,
         "[ s ] k = new\n[ s ] m = x\n", ""},
        {"get SECTION that is not there", two, {"get", "x"}, 1, "", "no section \"x\""},
        {"list ini", two, {"list", "--format", "ini"}, 0, "[s]\n[t]\n", ""},
        {"list lines", two, {"list", "--format", "lines", "s"}, 0, "[ s ] k\n[ s ] j\n", ""},
        {"list json", two, {"list", "--format", "json"}, 0, "[\"s\",\"t\"]\n", ""},
        {"dump ini", two, {"dump", "--format", "ini"}, 0, "[s]\nk = it's\nj = \n\n[t]\nk = 1\n", ""},
        {"dump lines", two, {"dump", "--format", "lines"}, 0, "[ s ] k = it's\n[ s ] j = \n[ t ] k = 1\n", ""},
        {"dump sh", two, {"dump", "--format", "sh"}, 0, "s_k='it'\\''s'\ns_j=''\nt_k='1'\n", ""},
        {"dump sh: a shadowed key is not assigned", shadowed, {"dump", "--format", "sh"}, 0,
         "s_k='new'\ns_m='x'\n", ""},
        {"dump --json is --format json", "[e]\n", {"dump", "--json"}, 0, "{\"sections\":[{\"name\":\"e\",\"keys\":[]}]}\n",
         ""},
        // Names sh cannot assign are refused whole, with nothing printed.
        {"sh refuses a key that is no shell name", "[s]\na[1]\n1\nbad-name[1]\n2\n", {"get", "--format", "sh", "s"}, 1,
         "", "variable \"bad-name\" is not a shell name"},
        {"sh refuses a name beginning with a digit", "[s]\n9k[1]\n1\n", {"get", "--format", "sh", "s", "9k"}, 1, "",
         "not a shell name"},
        {"sh refuses a section that makes no shell name", "[a b]\nk[1]\n1\n", {"dump", "--format", "sh"}, 1, "",
         "variable \"a b_k\""},
        {"ini refuses a key holding =", "[s]\na=b[1]\n1\n", {"dump", "--format", "ini"}, 1, "",
         "key \"a=b\" would not read back"},
        {"ini refuses a key beginning with ;", "[s]\n;k[1]\n1\n", {"get", "--format", "ini", "s"}, 1, "",
         "would not read back"},
        {"an unknown format", two, {"dump", "--format", "xml"}, 64, "", "--format"},
        {"--json with another format", two, {"dump", "--json", "--format", "sh"}, 64, "", "--json"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(store, c.file);
        ProcessResult r = tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_EQ(readFile(store), c.file);
    }
}

// dump --format ini read back by merge gives the same store, for names an
// INI text carries.
TEST_F(StoreScriptTest, Ini_ReadsBackThroughMerge) {
    std::string text = hardStore() + "[ blanks ]\nkey with blanks[1]\nv\n[s]\nlater[5]\nx]]=y\n[empty]\n";
    writeFile(store, text);
    ProcessResult ini = tool({"dump", "--format", "ini"});
    ASSERT_EQ(ini.exitCode, 0) << ini.err;
    const std::string copy = dir.file("copy");
    ProcessResult merged = runProcess({"/bin/sh", "-c", shellWord(tool_) + " --file " + shellWord(store) +
                                                            " dump --format ini | " + shellWord(tool_) + " --file " +
                                                            shellWord(copy) + " merge -"},
                                      kTimeoutSeconds);
    ASSERT_EQ(merged.exitCode, 0) << merged.err;
    // The second [s] of the text joins the first, as a setter adds to it.
    std::string expected = "[s]\n";
    for (const auto& [key, value] : kHardValues) expected += key + " = " + value + "\n";
    expected += "later = x]]=y\n\n[other]\nx = 1\n\n[ blanks ]\nkey with blanks = v\n\n[empty]\n";
    EXPECT_EQ(tool({"dump", "--format", "ini"}, copy).out, expected);
    EXPECT_EQ(tool({"get", "s", "later"}, copy).out, "x]]=y\n");
}

// ---- set --existing, merge ------------------------------------------------------

struct ChangeCase {
    const char* what;
    std::string before;
    std::vector<std::string> args;
    std::string input;  // standard input, for "-"
    int exitCode;
    std::string after;  // the store file afterwards
    std::string err;
};

TEST_F(StoreScriptTest, ExistingAndMerge_Table) {
    // A hand-edited file: only a rewrite drops its comment.
    const std::string hand = "[s]\nk[1]\nv\n# note\n";
    const ChangeCase cases[] = {
        {"--existing changes a key that is there", hand, {"set", "--existing", "s", "k", "w"}, "", 0,
         "[s]\nk[1]\nw\n", ""},
        {"--existing refuses one that is not", hand, {"set", "--existing", "s", "j", "w"}, "", 1, hand,
         "no key \"j\" in section \"s\": nothing changed"},
        {"--existing matches names exactly", hand, {"set", "--existing", "S", "k", "w"}, "", 1, hand, "no key"},
        {"--existing still refuses what the file cannot carry", hand, {"set", "--existing", "s", "k", "a[b"}, "", 2,
         hand, "STATUS_INVALID_PARAMETER"},
        {"a batch with --existing refuses whole", hand, {"set", "--existing", "--batch", "-"}, "s k 1\ns j 2\n", 1,
         hand, "standard input line 2: no key \"j\""},
        {"merge", hand, {"merge", "-"},
         "; settings\n[s]\nk = new value \nj=2\n\n# more\n[t] ; a section\nm = a = b\n[e]\n", 0,
         "[s]\nk[9]\nnew value\nj[1]\n2\n[t]\nm[5]\na = b\n[e]\n", ""},
        {"merge CR LF", "", {"merge", "-"}, "[s]\r\nk = v\r\n", 0, "[s]\nk[1]\nv\n", ""},
        {"merge --existing", hand, {"merge", "--existing", "-"}, "[s]\nk = 1\n[new]\n", 0, "[s]\nk[1]\n1\n", ""},
        {"merge --existing refuses a missing key", hand, {"merge", "--existing", "-"}, "[s]\nk = 1\nj = 2\n", 1, hand,
         "line 3: no key \"j\""},
        {"merge: an indented line", hand, {"merge", "-"}, "[s]\nk = 1\n  more\n", 64, hand, "line 3: an indented line"},
        {"merge: a key before any section", hand, {"merge", "-"}, "k = 1\n", 64, hand, "line 1: a key before any section"},
        {"merge: no =", hand, {"merge", "-"}, "[s]\nk 1\n", 64, hand, "line 2: neither"},
        {"merge: a section without ]", hand, {"merge", "-"}, "[s\n", 64, hand, "line 1: a section line without"},
        {"merge: text after ]", hand, {"merge", "-"}, "[s] x\n", 64, hand, "line 1: text after"},
        {"merge: a value the file cannot carry", hand, {"merge", "-"}, "[s]\nj = 1\nk = a[b\n", 64, hand,
         "line 3: the store's file cannot carry"},
        {"merge: a byte 0", hand, {"merge", "-"}, std::string("[s]\nk = a\0b\n", 11), 64, hand, "line 2: a byte 0"},
        {"merge: nothing to change", hand, {"merge", "-"}, "; only a comment\n\n", 0, hand, ""},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before.empty()) {
            unlink(store.c_str());
        } else {
            writeFile(store, c.before);
        }
        ProcessResult r = toolWithInput(c.args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_EQ(readFile(store), c.after);
    }
}

// ---- the batch's refusals -----------------------------------------------------------

TEST_F(StoreScriptTest, Batch_RefusesWhatItCannotCarry) {
    const std::string hand = "[s]\nk[1]\nv\n# hand-written\n";
    const std::string batch = dir.file("batch");
    struct BatchFault {
        const char* what;
        std::string text;
        int exitCode;
        std::string err;
    };
    const BatchFault faults[] = {
        {"a byte 0 in a value", std::string("s k ok\ns j a\0b\n", 14), 64, "line 2: a byte 0"},
        {"a byte 0 in a key", std::string("s a\0b v\n", 8), 64, "line 1: a byte 0"},
        {"a JSON byte 0 in a section", "{\"section\":\"s\\u0000x\",\"key\":\"k\",\"value\":\"v\"}\n", 64,
         "line 1: a byte 0"},
        {"a JSON byte 0 in a value", "{\"section\":\"s\",\"key\":\"k\",\"value\":\"a\\u0000\"}\n", 64, "line 1: a byte 0"},
        {"a value the file cannot carry", "s k a[b\n", 64, "line 1: the store's file cannot carry"},
    };
    for (const BatchFault& f : faults) {
        SCOPED_TRACE(f.what);
        writeFile(store, hand);
        writeFile(batch, f.text);
        ProcessResult r = tool({"set", "--batch", batch});
        EXPECT_EQ(r.exitCode, f.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, f.err)) << r.err;
        EXPECT_EQ(readFile(store), hand);
    }
    // An input that cannot be read is refused with the reason, and the
    // store is not rewritten.
    writeFile(store, hand);
    ProcessResult r = tool({"set", "--batch", dir.path()});
    EXPECT_EQ(r.exitCode, 66) << r.err;
    EXPECT_TRUE(contains(r.err, dir.path() + " is a directory")) << r.err;
    EXPECT_EQ(readFile(store), hand);
    r = tool({"set", "--batch", dir.file("absent")});
    EXPECT_EQ(r.exitCode, 66) << r.err;
    EXPECT_TRUE(contains(r.err, "No such file or directory")) << r.err;
    // An empty batch changes nothing: the file is not rewritten, and a store
    // that is not there is not made.
    for (const std::string& empty : {std::string(""), std::string("\n\r\n")}) {
        writeFile(batch, empty);
        EXPECT_EQ(tool({"set", "--batch", batch}).exitCode, 0);
        EXPECT_EQ(readFile(store), hand);
        const std::string absent = dir.file("no-store");
        EXPECT_EQ(tool({"set", "--batch", batch}, absent).exitCode, 0);
        EXPECT_FALSE(fileExists(absent));
        EXPECT_FALSE(fileExists(absent + ".lock"));
    }
}

// A standard input that another process left non-blocking: the batch waits
// for the rest of it instead of taking the first EAGAIN for its end.
TEST_F(StoreScriptTest, Batch_WaitsForANonBlockingInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[1]);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        execl(tool_.c_str(), tool_.c_str(), "--file", store.c_str(), "set", "--batch", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    // A tool that stopped reading early must fail the test, not end it.
    struct sigaction ignore{};
    struct sigaction before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    EXPECT_EQ(write(fds[1], "s a 1\n", 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(write(fds[1], "s b 2\ns c 3\n", 12), 12);
    close(fds[1]);
    sigaction(SIGPIPE, &before, nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(store), "[s]\na[1]\n1\nb[1]\n2\nc[1]\n3\n");
}

// The batch is applied in one pass by the setter's rule: the first key of
// its names in the first section of that name, a new key at the end of that
// section, a new section at the end.
TEST_F(StoreScriptTest, Batch_FollowsTheSettersRule) {
    const std::string before = "[s]\n[t]\nk[1]\n1\n[t]\nk[1]\n2\nj[1]\n3\n[s]\nk[1]\n4\n";
    const std::string lines = "t k a\nt j b\ns k c\ns n d\nu k e\nt n f\nu k g\n";
    writeFile(store, before);
    writeFile(dir.file("batch"), lines);
    ASSERT_EQ(tool({"set", "--batch", dir.file("batch")}).exitCode, 0);
    const std::string byBatch = readFile(store);
    // The same changes through the library's own setter, one at a time.
    writeFile(store, before);
    zarn::hooks::setPersistentStorePath(store.c_str());
    const char* changes[][3] = {{"t", "k", "a"}, {"t", "j", "b"}, {"s", "k", "c"}, {"s", "n", "d"},
                                {"u", "k", "e"}, {"t", "n", "f"}, {"u", "k", "g"}};
    for (const auto& c : changes) {
        ASSERT_EQ(palSetPersistentDataStringValue(c[0], c[1], c[2], 1), STATUS_SUCCESS);
    }
    EXPECT_EQ(byBatch, readFile(store));
    EXPECT_EQ(byBatch, "[s]\nn[1]\nd\n[t]\nk[1]\na\nn[1]\nf\n[t]\nk[1]\n2\nj[1]\nb\n[s]\nk[1]\nc\n[u]\nk[1]\ng\n");
}

// ---- --file -, the missing store, the lock ----------------------------------------

TEST_F(StoreScriptTest, FileDash_ReadsTheStoreFromStandardInput) {
    const std::string text = "[s]\nk[1]\nv\nnote\n";
    EXPECT_EQ(toolWithInput({"--file", "-", "get", "s", "k"}, text).out, "v\n");
    EXPECT_EQ(toolWithInput({"--file", "-", "list"}, text).out, "s\n");
    EXPECT_EQ(toolWithInput({"--file", "-", "dump", "--format", "lines"}, text).out, "[ s ] k = v\n");
    ProcessResult check = toolWithInput({"--file", "-", "check"}, text);
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_TRUE(contains(check.out, "line 4: data: text-dropped")) << check.out;
    for (const std::vector<std::string>& change : {std::vector<std::string>{"set", "s", "k", "w"},
                                                   {"rm", "s", "k"}, {"rmsection", "s"}, {"merge", "/dev/null"}}) {
        std::vector<std::string> argv = {tool_, "--file", "-"};
        argv.insert(argv.end(), change.begin(), change.end());
        ProcessResult r = runProcess(argv, kTimeoutSeconds, dir.path());
        EXPECT_EQ(r.exitCode, 64) << change[0] << r.err;
        EXPECT_TRUE(contains(r.err, "--file -")) << r.err;
        EXPECT_FALSE(fileExists(dir.file("-"))) << change[0];
    }
}

// Only set, merge and a batch with changes make a store that is not there;
// every other command leaves nothing behind, not even a lock file, and says
// that the store is not there.
TEST_F(StoreScriptTest, MissingStore_NothingIsCreated) {
    const std::vector<std::vector<std::string>> commands = {
        {"get", "s", "k"}, {"get", "s"}, {"list"}, {"dump", "--format", "ini"}, {"check"},
        {"rm", "s", "k"},  {"rmsection", "s"}, {"set", "--existing", "s", "k", "v"}, {"merge", "--existing", "-"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        ProcessResult r = toolWithInput(command, "[s]\nk = v\n");
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "STATUS_FILE_OPEN_FAILED (603): " + store + ": No such file or directory"))
            << r.err;
        EXPECT_FALSE(fileExists(store));
        EXPECT_FALSE(fileExists(store + ".lock"));
    }
    EXPECT_EQ(toolWithInput({"merge", "-"}, "[s]\nk = v\n").exitCode, 0);
    EXPECT_EQ(readFile(store), "[s]\nk[1]\nv\n");
}

// A store that exists but has no lock file yet: the read commands read it
// and leave no lock file beside it.
TEST_F(StoreScriptTest, ReadCommands_TakeNoLock) {
    writeFile(store, "[s]\nk[1]\nv\n");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"get", "s", "k"}, {"get", "--exact", "s", "k"}, {"list"}, {"dump"}, {"check"}}) {
        EXPECT_EQ(tool(command).exitCode, 0) << command[0];
        EXPECT_FALSE(fileExists(store + ".lock")) << command[0];
    }
    // Nor do they wait for a writer that holds it.
    int fd = open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    struct flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 2;
    ASSERT_EQ(fcntl(fd, F_SETLK, &range), 0);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = tool({"get", "s", "k"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.out, "v\n") << r.err;
    EXPECT_LT(waited, 2.5);
    // A writer gives up, and says who holds the lock.
    r = tool({"set", "s", "k", "w"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "another process (pid " + std::to_string(getpid()) + ") holds the store's lock"))
        << r.err;
    close(fd);
}

// The reason of a 603 in words, naming what refused.
TEST_F(StoreScriptTest, OpenFailures_NameTheReason) {
    const std::string directory = dir.file("a-directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"set", "s", "k", "v"}, {"set", "--existing", "s", "k", "v"}, {"rm", "s", "k"},
          {"get", "s", "k"}, {"check"}}) {
        ProcessResult r = tool(command, directory);
        EXPECT_EQ(r.exitCode, 2) << command[0];
        EXPECT_TRUE(contains(r.err, directory + " is a directory")) << command[0] << ": " << r.err;
    }
    ProcessResult r = tool({"set", "s", "k", "v"}, dir.file("missing/store"));
    EXPECT_TRUE(contains(r.err, "the directory " + dir.file("missing") + ": No such file or directory")) << r.err;
}

// As another user, a directory that refuses to be written is named.
TEST_F(StoreScriptTest, OpenFailures_NameTheDirectoryThatRefuses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as user 65534";
    const std::string readOnly = dir.file("read-only");
    ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string target = readOnly + "/store";
    writeFile(target, "[s]\nk[1]\nv\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ProcessResult r = runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool_, "--file",
                                  target, "set", "s", "k", "w"},
                                 kTimeoutSeconds);
    if (r.exitCode == 127 || contains(r.err, "setpriv:")) GTEST_SKIP() << "no setpriv here: " << r.err;
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "the directory " + readOnly + " refuses to be written: Permission denied")) << r.err;
    EXPECT_EQ(readFile(target), "[s]\nk[1]\nv\n");
    // Reading needs no write permission anywhere.
    r = runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool_, "--file", target, "get", "s",
                    "k"},
                   kTimeoutSeconds);
    EXPECT_EQ(r.out, "v\n") << r.err;
}

}  // namespace
