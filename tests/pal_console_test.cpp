// Console members on a real pseudo-terminal (and on pipes and /dev/null) as
// descriptor 0 of a child process: what they return, what the terminal
// echoes, the mode in force during the call, and that the terminal settings
// and the descriptor's status flags come back unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "forked_child.h"
#include "pal.h"

namespace {

using zarn::test::currentSettings;
using zarn::test::describeSettings;
using zarn::test::ForkedChild;
using zarn::test::hex;
using zarn::test::monotonicMs;
using zarn::test::PseudoTerminal;
using zarn::test::Report;

// Runs member in the child and adds to its report the terminal settings and
// status flags of descriptor 0 before and after, and the stream's indicators.
std::string observed(const std::function<std::string()>& member) {
    // The settings are read inside the child, on its own descriptor 0, so that before and after
    // frame nothing but the member's call.
    std::string settingsBefore = currentSettings(0);
    int flagsBefore = fcntl(0, F_GETFL);
    // Everything the member does falls between the two samples. getsMember, for one, makes a
    // second read there, so the restored settings cover both of its calls.
    std::string out = member();
    // The member's text carries no line end of its own, so each added key starts with one.
    out += "\nsettingsBefore=" + settingsBefore + "\nsettingsAfter=" + currentSettings(0);
    out += "\nflagsBefore=" + std::to_string(flagsBefore) +
           "\nflagsAfter=" + std::to_string(fcntl(0, F_GETFL));
    out += "\nstdinError=" + std::to_string(ferror(stdin) != 0) + "\n";
    return out;
}

// Compares the two samples that observed took. For a descriptor that is no terminal both settings
// read "none", and only the status flags are really tested.
void expectRestored(const Report& r) {
    EXPECT_EQ(r.at("settingsAfter"), r.at("settingsBefore"));
    EXPECT_EQ(r.at("flagsAfter"), r.at("flagsBefore"));
}

// Calls palFileGets on a buffer filled with '#', so that the bytes it wrote can be told from those
// it left alone. The size must not exceed the 64 bytes of the buffer, or the length of the rest
// would wrap around.
std::string getsMember(int32_t size) {
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    char* result = palFileGets(buffer, size, stdin);
    // Splits the buffer at the given size: 10 gives 10 bytes shown in hex and 54 that must still
    // be '#'. A size of 0 or -5 gives 0 and 64, so then no byte at all may have changed.
    size_t filled = size > 0 ? static_cast<size_t>(size) : 0;
    std::string out = "null=" + std::to_string(result == nullptr) +
                      "\nreturnedBuffer=" + std::to_string(result == buffer) +
                      "\nbuffer=" + hex(buffer, filled) +
                      "\nbeyond=" + std::to_string(std::string(buffer + filled, sizeof buffer - filled) ==
                                                    std::string(sizeof buffer - filled, '#'));
    // What the call left unread comes next, byte by byte.
    out += "\nnext=" + std::to_string(palFileGetc(stdin));
    return out;
}

// The hex form of s padded with zero bytes to size, to compare with getsMember's "buffer":
// bytes("abc\n", 10) is those four bytes and six zeros. A longer s would be cut to size.
std::string bytes(const std::string& s, size_t size) {
    std::string padded = s;
    padded.resize(size, '\0');
    return hex(padded.data(), padded.size());
}

// ICANON is set on a terminal at its defaults, so neither mode matches until a member has changed
// the settings. With ECHOCTL off, a control byte is echoed as itself and not as a caret and a
// letter.
bool echoingMode(tcflag_t l) { return !(l & ICANON) && (l & ECHO) && !(l & ECHOCTL); }
bool silentMode(tcflag_t l) { return !(l & ICANON) && !(l & ECHO); }

// The settings during the call differ from those before only in the local
// flags: control characters, VMIN and VTIME stay as they were.
void expectOnlyLocalFlagsChanged(int slave, const termios& before) {
    // Must run while the child is blocked in its read, that is after waitForLocalMode has seen the
    // mode and before anything is typed. Later the settings may already be restored, and the
    // comparison would prove nothing.
    termios during{};
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    // Putting the old local flags into the copy takes them out of the comparison, so any
    // difference left is in another field.
    during.c_lflag = before.c_lflag;
    EXPECT_EQ(describeSettings(during), describeSettings(before));
}

struct GetsCase {
    const char* name;
    std::string typed;
    int32_t size;
    std::string expected;  // the whole buffer, zero bytes included
    int next;              // what palFileGetc reads after the call: the rest stays unread
};

TEST(PalFileGets_StdinTerminal, ReadsByteByByteWithEchoAndRestoresSettings) {
    // In these cases a line end is stored and stops the read, and without one the read stops at
    // size - 2 bytes: with size 10, "abcdefghij" fills eight bytes, two stay zero, and 'i' is the
    // next byte read.
    const GetsCase cases[] = {
        {"line", "abc\nz", 10, bytes("abc\n", 10), 'z'},
        {"no line end", "abcdefghij", 10, bytes("abcdefgh", 10), 'i'},
        {"control byte", "\x01\nq", 10, bytes("\x01\n", 10), 'q'},
    };
    for (const GetsCase& c : cases) {
        SCOPED_TRACE(c.name);
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        termios start{};
        ASSERT_EQ(tcgetattr(pty.slave, &start), 0);
        ForkedChild child([&] { pty.becomeStdin(); },
                          [&] { return observed([&] { return getsMember(c.size); }); });
        ASSERT_TRUE(child.started());
        // The terminal echoes a byte when it arrives, under the settings then in force. Typing
        // before the mode applies would echo byte 0x01 in caret form and fail the check below.
        ASSERT_TRUE(pty.waitForLocalMode(echoingMode)) << "echoing non-canonical mode never applied";
        expectOnlyLocalFlagsChanged(pty.slave, start);
        pty.type(c.typed);
        Report r;
        ASSERT_TRUE(child.wait(&r)) << "console read hung";
        EXPECT_EQ(r["null"], "0");
        EXPECT_EQ(r["returnedBuffer"], "1");
        EXPECT_EQ(r["buffer"], c.expected);
        EXPECT_EQ(r["beyond"], "1") << "wrote past the given size";
        EXPECT_EQ(r["next"], std::to_string(c.next));
        expectRestored(r);
        // The same check from the parent's side of the fork, through its own descriptor, after the
        // child has ended its report.
        EXPECT_EQ(currentSettings(pty.slave), describeSettings(start));
        std::string echo = pty.drainOutput();
        // Without a line end find gives npos and substr keeps the whole text, so the echo must
        // hold all ten letters, the unread ones too. The line end is left out because a terminal
        // may put it out as carriage return and line feed.
        std::string typedPart = c.typed.substr(0, c.typed.find('\n'));
        EXPECT_NE(echo.find(typedPart), std::string::npos) << "echo: " << echo;
        EXPECT_EQ(echo.find('^'), std::string::npos) << "control byte echoed in caret form";
    }
}

// Sizes below 1 are refused before anything is touched.
TEST(PalFileGets_StdinTerminal, SizeTwoOrLessReadsNothing) {
    // Sizes 1 and 2 leave no room under the size - 2 limit. They still expect their one or two
    // bytes to be zeroed, though the result is null; -5 and 0 expect an untouched buffer.
    for (int32_t size : {-5, 0, 1, 2}) {
        SCOPED_TRACE(size);
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        pty.type("ab\n");  // a whole line waits, and must stay unread
        ForkedChild child([&] { pty.becomeStdin(); },
                          [&] { return observed([&] { return getsMember(size); }); });
        Report r;
        ASSERT_TRUE(child.wait(&r)) << "console read hung";
        EXPECT_EQ(r["null"], "1");
        EXPECT_EQ(r["buffer"], bytes("", size > 0 ? static_cast<size_t>(size) : 0));
        EXPECT_EQ(r["beyond"], "1") << "wrote past the given size";
        // Had the refused call taken even one byte, the following read would give 'b' or the line
        // end instead of 'a'.
        EXPECT_EQ(r["next"], std::to_string('a'));
        expectRestored(r);
    }
}

TEST(PalFileGetc_StdinTerminal, ReturnsTheByteAsUnsigned) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    ForkedChild child([&] { pty.becomeStdin(); }, [&] {
        return observed([] { return "byte=" + std::to_string(palFileGetc(stdin)); });
    });
    ASSERT_TRUE(pty.waitForLocalMode(echoingMode));
    // Byte 0xFF is the one that, sign-extended, would become -1, the value the members return at
    // end of input. It has to come back as 255.
    pty.type("\xff");
    Report r;
    ASSERT_TRUE(child.wait(&r)) << "console read hung";
    EXPECT_EQ(r["byte"], "255");
    expectRestored(r);
    EXPECT_NE(pty.drainOutput().find('\xff'), std::string::npos) << "typed byte not echoed";
}

TEST(PalGetch_Terminal, ReturnsTheKeyAtOnceWithoutEcho) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    termios start{};
    ASSERT_EQ(tcgetattr(pty.slave, &start), 0);
    ForkedChild child([&] { pty.becomeStdin(); },
                      [&] { return observed([] { return "key=" + std::to_string(palGetch()); }); });
    // Waiting for the mode matters for the echo check too: a key typed while the terminal still
    // echoes would show up in the output whatever palGetch does.
    ASSERT_TRUE(pty.waitForLocalMode(silentMode)) << "silent non-canonical mode never applied";
    expectOnlyLocalFlagsChanged(pty.slave, start);
    pty.type("k");  // no Enter
    Report r;
    ASSERT_TRUE(child.wait(&r)) << "palGetch waited for more than one key";
    EXPECT_EQ(r["key"], std::to_string('k'));
    expectRestored(r);
    EXPECT_EQ(pty.drainOutput(), "") << "key was echoed";
}

TEST(PalKbhit_Terminal, NoKeyReturnsZeroAtOnceAndLeavesNoTrace) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    ForkedChild child([&] { pty.becomeStdin(); }, [] {
        return observed([] {
            // The clock runs in the child around the call alone, so the time to fork and to
            // collect the report does not count.
            long start = monotonicMs();
            int32_t hit = palKbhit();
            return "hit=" + std::to_string(hit) +
                   "\nelapsedMs=" + std::to_string(monotonicMs() - start);
        });
    });
    Report r;
    ASSERT_TRUE(child.wait(&r)) << "palKbhit waited";
    EXPECT_EQ(r["hit"], "0");
    EXPECT_LT(std::stol(r["elapsedMs"]), 1000);
    expectRestored(r);
    // A read that finds nothing on a non-blocking descriptor sets a stdio stream's error
    // indicator, which then stays set until cleared.
    EXPECT_EQ(r["stdinError"], "0") << "finding no key left the stream's error indicator set";
}

TEST(PalKbhit_Terminal, KeyWaitingReturnsOneAndTheNextGetchHasIt) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    // No line end follows the key, so a read in canonical mode would not get it yet. The key is
    // typed under the starting settings, which echo it; draining that echo first lets the last
    // check see only what the child's calls add.
    pty.type("z");
    // The echo shows that the terminal holds the key before the child looks.
    ASSERT_EQ(pty.drainOutput(), "z");
    ForkedChild child([&] { pty.becomeStdin(); }, [] {
        return observed([] {
            int32_t hit = palKbhit();
            // palGetch runs after palKbhit and must get the same key, so a palKbhit that consumed
            // it would leave palGetch waiting and the child would hang.
            return "hit=" + std::to_string(hit) + "\nkey=" + std::to_string(palGetch());
        });
    });
    Report r;
    ASSERT_TRUE(child.wait(&r)) << "console read hung";
    EXPECT_EQ(r["hit"], "1");
    EXPECT_EQ(r["key"], std::to_string('z'));
    expectRestored(r);
    EXPECT_EQ(pty.drainOutput(), "") << "key was echoed";
}

// Each member from settings that are not the terminal's defaults: echo and
// caret echo off, carriage returns kept, another erase character.
TEST(ConsoleMembers_CustomSettings, AppliedFromAndRestoredToTheSettingsInForce) {
    struct MemberCase {
        const char* name;
        std::function<std::string()> member;
        bool (*mode)(tcflag_t);
        bool echoes;
    } members[] = {
        {"palFileGets", [] { return getsMember(6); }, echoingMode, true},
        {"palFileGetc", [] { return "byte=" + std::to_string(palFileGetc(stdin)); }, echoingMode,
         true},
        {"palGetch", [] { return "key=" + std::to_string(palGetch()); }, silentMode, false},
    };
    for (const MemberCase& m : members) {
        SCOPED_TRACE(m.name);
        PseudoTerminal pty;
        ASSERT_TRUE(pty.ok());
        termios custom{};
        ASSERT_EQ(tcgetattr(pty.slave, &custom), 0);
        // With echo off at the start, the members that echo must switch it on themselves and off
        // again afterwards. ICANON stays on, so silentMode does not match before palGetch has
        // acted.
        custom.c_lflag &= ~(ECHO | ECHOCTL);
        // With ICRNL on, the terminal would turn the typed carriage return into a line feed, and
        // the buffer would hold "x\n".
        custom.c_iflag &= ~ICRNL;
        custom.c_cc[VERASE] = 0x08;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &custom), 0);
        // tcsetattr reports success even if it made only some of the changes, so the settings are
        // read back and the comparisons use what is really in force.
        ASSERT_EQ(tcgetattr(pty.slave, &custom), 0);
        ForkedChild child([&] { pty.becomeStdin(); }, [&] { return observed(m.member); });
        ASSERT_TRUE(pty.waitForLocalMode(m.mode));
        expectOnlyLocalFlagsChanged(pty.slave, custom);
        pty.type("x\rz");
        Report r;
        ASSERT_TRUE(child.wait(&r)) << "console read hung";
        expectRestored(r);
        EXPECT_EQ(currentSettings(pty.slave), describeSettings(custom));
        EXPECT_EQ(pty.drainOutput().find('x') != std::string::npos, m.echoes);
        // Only getsMember reports a buffer; the other two members take the 'x' and leave the rest
        // unread.
        if (r.count("buffer")) {
            EXPECT_EQ(r["buffer"], bytes("x\r", 6)) << "a kept carriage return ends the line";
            EXPECT_EQ(r["next"], std::to_string('z'));
        }
    }
}

// Descriptor 0 that is not a terminal: the mode requests fail without
// effect and the reads proceed; the status flags still come back.
TEST(ConsoleMembers_NotATerminal, ReadAsUsualFromPipesAndEndOfInput) {
    struct StdinCase {
        const char* name;
        const char* content;  // nullptr: /dev/null
        bool keepWriterOpen;
        std::function<std::string()> member;
        std::string expected;  // "key=value" lines the report must hold
    } cases[] = {
        {"gets line", "hi\nrest", false, [] { return getsMember(10); },
         "null=0\nbuffer=" + bytes("hi\n", 10) + "\nnext=" + std::to_string('r')},
        {"gets end of input", nullptr, false, [] { return getsMember(10); },
         "null=1\nbuffer=" + bytes("", 10) + "\nnext=-1"},
        {"getc byte", "\xff", false, [] { return "r=" + std::to_string(palFileGetc(stdin)); },
         "r=255"},
        {"getc end of input", nullptr, false,
         [] { return "r=" + std::to_string(palFileGetc(stdin)); }, "r=-1"},
        {"getch byte", "g", false, [] { return "r=" + std::to_string(palGetch()); },
         "r=" + std::to_string('g')},
        {"getch end of input", nullptr, false, [] { return "r=" + std::to_string(palGetch()); },
         "r=-1"},
        {"kbhit waiting", "w", true,
         [] {
             int32_t hit = palKbhit();
             return "r=" + std::to_string(hit) + "\nkey=" + std::to_string(palGetch());
         },
         "r=1\nkey=" + std::to_string('w') + "\nstdinError=0"},
        {"kbhit nothing waiting", "", true, [] { return "r=" + std::to_string(palKbhit()); },
         "r=0\nstdinError=0"},
        {"kbhit end of input", nullptr, false, [] { return "r=" + std::to_string(palKbhit()); },
         "r=0"},
    };
    for (const StdinCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        if (c.content != nullptr) {
            ASSERT_EQ(pipe(fds), 0);
            // The content is in the pipe before the child starts, so "waiting" cases need no
            // synchronising.
            zarn::test::writeAll(fds[1], c.content);
            if (!c.keepWriterOpen) {
                // The write end is closed before the fork. A copy inherited by the child would
                // keep the pipe open, and the reader would never see its end.
                close(fds[1]);
                // Marks the end as closed, so that the loop at the bottom does not close the
                // number a second time.
                fds[1] = -1;
            }
        }
        ForkedChild child(
            [&] {
                int in = c.content != nullptr ? fds[0] : open("/dev/null", O_RDONLY);
                dup2(in, 0);
            },
            [&] { return observed(c.member); });
        Report r;
        ASSERT_TRUE(child.wait(&r)) << "read hung";
        // Only the keys named in the case are compared, so a case can leave out what it does not
        // fix, such as stdinError at end of input.
        for (const auto& [key, value] : zarn::test::parseReport(c.expected)) {
            EXPECT_EQ(r[key], value) << key;
        }
        expectRestored(r);
        EXPECT_EQ(r["settingsBefore"], "none");
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
}

TEST(PalAsciiFileGets_StdinTerminal, KeepsCanonicalLineEditing) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    termios start{};
    ASSERT_EQ(tcgetattr(pty.slave, &start), 0);
    // The test means something only if the terminal edits lines to begin with, so this is checked
    // first.
    ASSERT_TRUE(start.c_lflag & ICANON);
    // The erase character is taken from the terminal's own settings, not assumed. Typing a, b, x,
    // erase, c and the line end must give "abc\n", four bytes.
    std::string erase(1, static_cast<char>(start.c_cc[VERASE]));
    pty.type("abx" + erase + "c\n");
    ForkedChild child([&] { pty.becomeStdin(); }, [] {
        return observed([] {
            char buffer[32];
            char* result = palAsciiFileGets(buffer, sizeof buffer, stdin);
            return "line=" + (result == buffer ? hex(buffer, strlen(buffer)) : std::string("null"));
        });
    });
    Report r;
    ASSERT_TRUE(child.wait(&r)) << "line read hung";
    EXPECT_EQ(r["line"], hex("abc\n", 4)) << "the erase character was not applied";
    expectRestored(r);
    EXPECT_EQ(currentSettings(pty.slave), describeSettings(start));
}

}  // namespace
