// File members on real files in a temporary directory, and the routing of
// formatted input and output in child processes with their own descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "forked_child.h"
#include "pal.h"
#include "test_support.h"
#include "unique_block.h"

namespace {

using zarn::UniqueFile;
using zarn::test::ForkedChild;
using zarn::test::readFile;
using zarn::test::Report;
using zarn::test::TempDir;
using zarn::test::writeFile;

// The writer stores three 4-byte elements and one stray byte, 13 bytes in all. A request for four
// elements then counts only the three complete ones, since 13 / 4 rounds down to 3, and running
// short sets the end-of-file flag.
TEST(PalFileReadWrite_Elements, CountWholeElementsOnly) {
    TempDir dir;
    std::string path = dir.file("blocks");
    {
        // The writer lives in its own scope so that it is closed, and its buffered bytes are in
        // the file, before the reader opens the same path.
        UniqueFile out(palFileOpen(path.c_str(), "wb"));
        ASSERT_TRUE(out.get());
        const uint32_t words[3] = {1, 2, 3};
        EXPECT_EQ(palFileWrite(words, sizeof words[0], 3, out.get()), 3u);
        EXPECT_EQ(palFileWrite("x", 1, 1, out.get()), 1u);  // a partial fourth element
    }
    UniqueFile in(palFileOpen(path.c_str(), "rb"));
    ASSERT_TRUE(in.get());
    uint32_t back[4] = {};
    EXPECT_EQ(palFileRead(back, sizeof back[0], 4, in.get()), 3u);
    EXPECT_EQ(back[2], 3u);
    EXPECT_TRUE(feof(in.get()));
    // Asking for single bytes still yields 0: the stray thirteenth byte was already consumed by
    // the short read above, although it was not counted.
    EXPECT_EQ(palFileRead(back, 1, 4, in.get()), 0u);
    // Writing to a stream opened for reading fails as fwrite does.
    EXPECT_EQ(palFileWrite(back, 1, 4, in.get()), 0u);
}

TEST(PalFileSeek_Origins, MoveFromStartCurrentAndEnd) {
    TempDir dir;
    std::string path = dir.file("ten");
    writeFile(path, "0123456789");
    UniqueFile f(palFileOpen(path.c_str(), "rb"));
    ASSERT_TRUE(f.get());
    // The rows depend on their order, because all of them run on one stream and origin 1 counts
    // from where the previous row stopped: 4, then 4 + 2 = 6, then 6 - 3 = 3. Origin 2 counts from
    // the end of the ten bytes, so -1 gives 9, and 5 gives 15, as a position past the end is
    // accepted. The last row comes back to the start.
    struct Case {
        int32_t offset;
        int32_t origin;
        int32_t position;
    } cases[] = {{4, 0, 4}, {2, 1, 6}, {-3, 1, 3}, {-1, 2, 9}, {0, 2, 10}, {5, 2, 15}, {0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(palFileSeek(f.get(), c.offset, c.origin), 0) << c.offset << "/" << c.origin;
        EXPECT_EQ(palFileTell(f.get()), c.position) << c.offset << "/" << c.origin;
    }
    palFileSeek(f.get(), 7, 0);
    // Reading one byte moves the position from 7 to 8, the value that must survive both refused
    // seeks below.
    EXPECT_EQ(palFileGetc(f.get()), '7');
    errno = 0;
    EXPECT_EQ(palFileSeek(f.get(), -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(palFileSeek(f.get(), 0, 3), -1) << "unknown origin";
    EXPECT_EQ(palFileTell(f.get()), 8) << "a refused seek moved the position";
}

// A sparse file past 2 GiB: positions that do not fit the 32-bit result are
// refused the same way on every device. palFileOpen opens it on every ABI
// (on 32-bit glibc the library asks for the large-file calls itself).
TEST(PalFileTell_Past2GiB, RefusesWithEoverflow) {
    TempDir dir;
    std::string path = dir.file("sparse");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_LARGEFILE, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate64(fd, 3LL << 30) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse file of 3 GiB here: " << strerror(errno);
    }
    close(fd);
    UniqueFile f(palFileOpen(path.c_str(), "rb"));
    ASSERT_TRUE(f.get());
    ASSERT_EQ(palFileSeek(f.get(), INT32_MAX, 0), 0);
    EXPECT_EQ(palFileTell(f.get()), INT32_MAX);
    ASSERT_EQ(palFileSeek(f.get(), 1, 1), 0);
    errno = 0;
    EXPECT_EQ(palFileTell(f.get()), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    ASSERT_EQ(palFileSeek(f.get(), 0, 2), 0);
    errno = 0;
    EXPECT_EQ(palFileTell(f.get()), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    // Back in range, the position is reported again.
    ASSERT_EQ(palFileSeek(f.get(), 12, 0), 0);
    EXPECT_EQ(palFileTell(f.get()), 12);
}

TEST(PalFileRename_Paths, MovesOrReportsTheFailure) {
    TempDir dir;
    std::string from = dir.file("from");
    std::string to = dir.file("to");
    writeFile(from, "content");
    writeFile(to, "old");
    // The target already exists with other content, so success here also means that it is
    // replaced.
    EXPECT_EQ(palFileRename(from.c_str(), to.c_str()), 0);
    EXPECT_FALSE(zarn::test::fileExists(from));
    EXPECT_EQ(readFile(to), "content");
    errno = 0;
    // The source is gone after the first rename, so repeating the call must fail and leave the
    // target's content untouched.
    EXPECT_EQ(palFileRename(from.c_str(), to.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readFile(to), "content");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(palFileRename(to.c_str(), dir.file("sub").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST(PalFileAccess_Modes, AnswerAsAccessDoes) {
    TempDir dir;
    std::string plain = dir.file("plain");
    std::string tool = dir.file("tool");
    writeFile(plain, "x");
    writeFile(tool, "x");
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
    // Modes are the access bits: 4 read, 2 write, 1 execute, and 0 for mere existence. The 0600
    // file has no execute bit for anybody, so mode 1 is refused even to root, while for a
    // directory the same bit means permission to search it.
    struct Case {
        std::string path;
        int32_t mode;
        int32_t result;
        int error;
    } cases[] = {
        {plain, 0, 0, 0},          {plain, 4, 0, 0},        {plain, 2 | 4, 0, 0},
        {plain, 1, -1, EACCES},    {tool, 1 | 2 | 4, 0, 0}, {dir.path(), 1, 0, 0},
        {dir.file("none"), 0, -1, ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(palFileAccess(c.path.c_str(), c.mode), c.result) << c.path << " " << c.mode;
        // errno is compared only for failures, since a successful call promises nothing about its
        // value.
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error) << c.path << " " << c.mode;
        }
    }
}

// fgets exactly, for the persistent store's line reads and for palAsciiFileGets.
TEST(PalFileGets_FileStream, BehavesAsFgets) {
    TempDir dir;
    std::string path = dir.file("lines");
    writeFile(path, "abcdefgh\nxy\nlast");
    // Each function gets a freshly opened stream, so both start at the first byte and must produce
    // the same pieces.
    for (auto gets : {palFileGets, palAsciiFileGets}) {
        UniqueFile f(palFileOpen(path.c_str(), "r"));
        ASSERT_TRUE(f.get());
        // Five bytes hold four characters and the terminator. The line "abcdefgh\n" therefore
        // arrives as "abcd", "efgh" and a lone newline, while "xy\n" fits in one call. "last"
        // fills the buffer exactly, so the end of the file is met only by the following call,
        // which returns null.
        char buffer[5];
        const char* pieces[] = {"abcd", "efgh", "\n", "xy\n", "last"};
        for (const char* piece : pieces) {
            ASSERT_EQ(gets(buffer, sizeof buffer, f.get()), buffer);
            EXPECT_STREQ(buffer, piece);
        }
        EXPECT_EQ(gets(buffer, sizeof buffer, f.get()), nullptr);
        EXPECT_TRUE(feof(f.get()));
    }
    UniqueFile f(palFileOpen(path.c_str(), "r"));
    // The '#' makes it visible that the terminator was really written.
    char one[1] = {'#'};
    EXPECT_EQ(palFileGets(one, 1, f.get()), one);
    EXPECT_EQ(one[0], '\0') << "size 1 gives an empty text";
    EXPECT_EQ(palFileGetc(f.get()), 'a') << "size 1 consumed input";
}

TEST(PalFileGetc_FileStream, ReturnsBytesUnsignedThenMinusOne) {
    TempDir dir;
    std::string path = dir.file("bytes");
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // string at once. The byte 0xff must come back as 255, or it could not be told from the -1 at
    // the end.
    writeFile(path, std::string("\x00\x7f\xff", 3));
    UniqueFile f(palFileOpen(path.c_str(), "rb"));
    ASSERT_TRUE(f.get());
    EXPECT_EQ(palFileGetc(f.get()), 0);
    EXPECT_EQ(palFileGetc(f.get()), 0x7f);
    EXPECT_EQ(palFileGetc(f.get()), 0xff);
    EXPECT_EQ(palFileGetc(f.get()), -1);
}

TEST(PalFscanf_Streams, FileStreamAndEndOfInput) {
    TempDir dir;
    std::string path = dir.file("numbers");
    writeFile(path, "42 name 7\nx");
    UniqueFile f(palFileOpen(path.c_str(), "r"));
    ASSERT_TRUE(f.get());
    int a = 0;
    int b = 0;
    char word[8] = {};
    // The width 7 leaves room for the terminator in the 8-byte word.
    EXPECT_EQ(palFscanf(f.get(), "%d %7s %d", &a, word, &b), 3);
    EXPECT_EQ(a, 42);
    EXPECT_STREQ(word, "name");
    EXPECT_EQ(b, 7);
    // %d skips the newline and stops at "x" without consuming it, which is why the next call can
    // still read it as a word. After that no input is left, and the result changes from 0 to -1.
    EXPECT_EQ(palFscanf(f.get(), "%d", &a), 0) << "a matching failure assigns nothing";
    EXPECT_EQ(palFscanf(f.get(), "%7s", word), 1);
    EXPECT_EQ(palFscanf(f.get(), "%d", &a), -1);
}

// Standard input of a child process is a file; both the null stream and the
// standard input stream read it.
TEST(PalFscanf_NullStream, ReadsStandardInput) {
    TempDir dir;
    std::string input = dir.file("input");
    writeFile(input, "17 ok\n99");
    // The first callable redirects the descriptors, the second makes the calls and returns
    // key=value lines, which the parent looks up by key in the Report.
    ForkedChild child(
        [&] {
            int fd = open(input.c_str(), O_RDONLY);
            dup2(fd, 0);
        },
        [] {
            int n = 0;
            int m = 0;
            char word[8] = {};
            int first = palFscanf(nullptr, "%d %7s", &n, word);
            // The calls alternate between null and stdin to show that they share one position and
            // buffer: the first takes "17 ok", stdin continues at 99, and null then finds the end.
            int second = palFscanf(stdin, "%d", &m);
            int third = palFscanf(nullptr, "%d", &m);
            return "first=" + std::to_string(first) + "\nn=" + std::to_string(n) + "\nword=" + word +
                   "\nsecond=" + std::to_string(second) + "\nm=" + std::to_string(m) +
                   "\nthird=" + std::to_string(third) + "\n";
        });
    Report r;
    ASSERT_TRUE(child.wait(&r));
    EXPECT_EQ(r["first"], "2");
    EXPECT_EQ(r["n"], "17");
    EXPECT_EQ(r["word"], "ok");
    EXPECT_EQ(r["second"], "1");
    EXPECT_EQ(r["m"], "99");
    EXPECT_EQ(r["third"], "-1");
}

// Descriptors 1 and 2 of a child process go to two files: text addressed to
// standard error arrives there, a null stream writes to standard output.
TEST(PalAsciiFprintf_Routing, StderrToStderrNullToStdout) {
    TempDir dir;
    std::string out = dir.file("out");
    std::string err = dir.file("err");
    std::string other = dir.file("other");
    ForkedChild child(
        [&] {
            int o = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            int e = open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
        },
        [&] {
            // The counts travel back in the returned text, because descriptors 1 and 2 now lead to
            // the files under test.
            std::string report;
            report += "null=" + std::to_string(palAsciiFprintf(nullptr, "null %d;", 1));
            report += "\nstderr=" + std::to_string(palAsciiFprintf(stderr, "stderr %s;", "two"));
            report += "\nstdout=" + std::to_string(palAsciiFprintf(stdout, "stdout;"));
            FILE* f = palFileOpen(other.c_str(), "w");
            report += "\nfile=" + std::to_string(palAsciiFprintf(f, "file %c", 'x'));
            palFileClose(f);
            // Its twin sends standard error's text to standard output.
            palFprintf(stderr, "twin;");
            return report + "\n";
        });
    Report r;
    ASSERT_TRUE(child.wait(&r));
    // Each count is the length of the formatted text: "null 1;" has 7 characters and "stderr two;"
    // has 11.
    EXPECT_EQ(r["null"], "7");
    EXPECT_EQ(r["stderr"], "11");
    EXPECT_EQ(r["stdout"], "7");
    EXPECT_EQ(r["file"], "6");
    // The files are read only after the child has been waited for, when its output is complete.
    // The exact text also fixes the order in which the null stream, stdout and the twin wrote.
    EXPECT_EQ(readFile(out), "null 1;stdout;twin;");
    EXPECT_EQ(readFile(err), "stderr two;");
    EXPECT_EQ(readFile(other), "file x");
}

TEST(PalAsciiFprintf_Failure, ReportsANegativeCount) {
    TempDir dir;
    std::string path = dir.file("readonly");
    writeFile(path, "");
    UniqueFile f(palFileOpen(path.c_str(), "r"));
    ASSERT_TRUE(f.get());
    // Only the sign is checked: the stream was opened for reading, so the write fails and no
    // character count applies.
    EXPECT_LT(palAsciiFprintf(f.get(), "%s", "text"), 0);
}

}  // namespace
