// The store's one reader on its own: the records and notes it hands a sink,
// with their lines and offsets, the same from memory as from a descriptor,
// and the limits that tie the grammar together.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistent/store_grammar.h"
#include "file_ops.h"
#include "test_support.h"

namespace {

// Every record, and with notes every lost key, as one line of text, in the
// order they came; with notes each with its place. A sink without notes is
// read the way the library's getters and setters are.
template <bool kNotes>
struct RecordingSink {
    static constexpr bool kWantsNotes = kNotes;
    std::vector<std::string> events;

    bool settled() const { return false; }
    bool onSection(const zarn::SectionRecord& s) {
        events.push_back("section " + std::string(s.name, s.nameLength) + place(s.at));
        return true;
    }
    bool onKey(const zarn::KeyRecord& k) {
        events.push_back("key " + std::string(k.name, k.nameLength) + "=" + std::string(k.value, k.valueLength()) +
                         place(k.keyAt) + (k.fromValueLine ? " value" + place(k.valueAt) : ""));
        return true;
    }
    void onPiece(const zarn::PieceNote&) {}
    void onKeyLost(const zarn::KeyLossNote& l) {
        events.push_back("lost " + std::string(l.name, l.nameLength) + place(l.key) + " by" + place(l.cause));
    }
    static std::string place(const zarn::Place& p) {
        return kNotes ? " @" + std::to_string(p.line) + ":" + std::to_string(p.offset) : "";
    }
};

template <bool kNotes = true>
std::vector<std::string> readFromMemory(std::string text) {
    RecordingSink<kNotes> sink;
    std::vector<char> name(zarn::kLineBufferSize);
    zarn::MemoryPieces source(text.data(), text.size());
    EXPECT_EQ(zarn::readStore(source, sink, name.data()), STATUS_SUCCESS);
    return sink.events;
}

template <bool kNotes = true>
std::vector<std::string> readFromDescriptor(const std::string& path, size_t readBuffer) {
    const zarn::FileOps& ops = zarn::realFileOps();
    zarn::UniqueFd fd(ops, ops.open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    EXPECT_GE(fd.get(), 0);
    RecordingSink<kNotes> sink;
    std::vector<char> buffer(readBuffer), line(zarn::kLineBufferSize), name(zarn::kLineBufferSize);
    zarn::DescriptorPieces source(ops, fd.get(), buffer.data(), buffer.size(), line.data());
    EXPECT_EQ(zarn::readStore(source, sink, name.data()), STATUS_SUCCESS);
    return sink.events;
}

// The records alone of what a sink with notes heard.
std::vector<std::string> recordsOf(const std::vector<std::string>& events) {
    std::vector<std::string> records;
    for (const std::string& e : events) {
        if (e.rfind("lost ", 0) == 0) continue;
        std::string record = e.substr(0, e.find(" @"));
        if (e.find(" value @") != std::string::npos) record += " value";
        records.push_back(record);
    }
    return records;
}

TEST(StoreReader, RecordsCarryTheirLinesAndOffsets) {
    // A section line read as the value of the key before it: the key is
    // lost at the next key line, the section with it, and x moves into a.
    EXPECT_EQ(readFromMemory("[a]\nk[1]\n[b]\nx[1]\ny\n"),
              (std::vector<std::string>{"section a @1:0", "lost k @2:4 by @3:9", "lost  @3:9 by @3:9",
                                        "key x=y @4:13 value @5:18"}));
    EXPECT_EQ(readFromMemory("[s]\nk[5]\n\nv\nj[3]\n"),
              (std::vector<std::string>{"section s @1:0", "key k=v @2:4 value @4:10", "lost j @5:12 by @6:17"}));
}

// The check reads from memory, the library from a descriptor: whatever the
// sizes of the reads, both give the same records.
TEST(StoreReader, MemoryAndDescriptorAgree) {
    zarn::test::TempDir dir;
    const std::string path = dir.file("store");
    const std::string files[] = {
        "[a]\nk[1]\n[b]\nx[1]\ny\n",
        "[s]\r\nk[3]\r\nab \r\n\n  40\nj[2]\nabcd\n",
        "[s]\n" + std::string(1500, 'k') + "[1]\nv\n[" + std::string(1100, 'S') + "]\nx[1]\ny\n",
        "[s]\nk[9215]\n" + std::string(9300, 'v') + "\nn[0]\n",
        std::string("[s]\nk[3]\na\0c\n[t\0]\n", 19),
    };
    for (const std::string& file : files) {
        zarn::test::writeFile(path, file);
        for (size_t readBuffer : {size_t{1}, size_t{7}, size_t{4096}}) {
            EXPECT_EQ(readFromDescriptor(path, readBuffer), readFromMemory(file)) << readBuffer;
        }
    }
}

// Without notes the reader takes the keys a save wrote a record at a time,
// and falls back on the pieces at any byte that would make them read
// otherwise: each file here has such a byte beside records that are taken
// whole, and the records must be those of a piece by piece read, from memory
// and through reads that end anywhere.
TEST(StoreReader, KeysTakenWholeAreThoseOfThePieces) {
    zarn::test::TempDir dir;
    const std::string path = dir.file("store");
    const std::string files[] = {
        "[s]\nk[3]\nabc\nj[0]\n\nm[2]\nxy\n[t]\nk[1]\nv\n",
        "[s]\nk[4]\na[b]\nz[1]\nq\n",                    // a bracket in a value
        std::string("[s]\nk[3]\na\0c\nz[1]\nq\n", 17),   // a byte 0 in a value
        "[s]\nk[3]\n ab\nz[1]\nq\n",                     // a value that begins with a blank
        "[s]\nk[3]\nab \nz[3]\nab\t\n",                 // values that end with blanks
        "[s]\nk[5]\nab\nz[1]\nq\n",                      // shorter than announced
        "[s]\nk[2]\nabcd\nz[1]\nq\n",                    // longer than announced
        "[s]\nk[03]\nabc\nl[00003]\nabc\nm[]\nn[3]x\nabc\no[3]\r\nabc\n",
        "[s]\nk[9215]\n" + std::string(9215, 'v') + "\nl[9216]\n" + std::string(9216, 'w') + "\nm[1]\nq\n",
        "[s]\nk]x[3]\nabc\n[[3]\nabc\n",                 // brackets in names
        "[s]\n" + std::string(1016, 'K') + "[3]\nabc\n" + std::string(1017, 'L') + "[3]\nabc\n" +
            std::string(1030, 'M') + "[3]\nabc\nz[1]\nq\n",
        "k[1]\nv\n[s]\nj[1]\nw\n",                         // a key before any section
        "[s]\nk[3]\nabc\nj[3]\nabc",                       // no line feed at the end
        "[" + std::string(1100, 'S') + "]\nk[1]\nv\n[s]\nj[1]\nw\n",
        "[s]\nk[1]\n[t]\nj[1]\nw\nk[1]\n\n",
    };
    for (const std::string& file : files) {
        std::vector<std::string> pieces = recordsOf(readFromMemory(file));
        EXPECT_EQ(readFromMemory<false>(file), pieces) << file;
        zarn::test::writeFile(path, file);
        for (size_t readBuffer : {size_t{1}, size_t{5}, size_t{13}, size_t{64}, size_t{65536}}) {
            EXPECT_EQ(readFromDescriptor<false>(path, readBuffer), pieces) << readBuffer << " " << file;
        }
    }
}

TEST(StoreGrammar, WhatTheSettersAccept) {
    EXPECT_TRUE(zarn::grammarCarries("s", "k", "v"));
    EXPECT_TRUE(zarn::grammarCarries(std::string(zarn::kLongestSectionName, 'S').c_str(), "k", ""));
    EXPECT_FALSE(zarn::grammarCarries(std::string(zarn::kLongestSectionName + 1, 'S').c_str(), "k", ""));
    // name "[" digits "]": 1016 bytes of name leave room for four digits.
    EXPECT_TRUE(zarn::grammarCarries("s", std::string(1016, 'K').c_str(), std::string(9215, 'v').c_str()));
    EXPECT_FALSE(zarn::grammarCarries("s", std::string(1017, 'K').c_str(), std::string(1000, 'v').c_str()));
    EXPECT_TRUE(zarn::grammarCarries("s", std::string(1017, 'K').c_str(), std::string(999, 'v').c_str()));
    EXPECT_FALSE(zarn::grammarCarries("s", "", "v"));
    EXPECT_FALSE(zarn::grammarCarries("s", "k", std::string(zarn::kLongestValue + 1, 'v').c_str()));
}

}  // namespace
