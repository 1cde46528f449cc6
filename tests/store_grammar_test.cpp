// The store's one reader on its own: the records and notes it hands a sink,
// with their lines and offsets, the same from memory as from a descriptor,
// and the limits that tie the grammar together.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistent/store_grammar.h"
#include "persistent/store_io.h"
#include "test_support.h"

namespace {

// Every record and note as one line of text, in the order they came.
struct RecordingSink {
    static constexpr bool kWantsNotes = true;
    std::vector<std::string> events;

    bool settled() const { return false; }
    bool onSection(const zarn::SectionRecord& s) {
        events.push_back("section " + std::string(s.name, s.nameLength) + " @" + place(s.at));
        return true;
    }
    bool onKey(const zarn::KeyRecord& k) {
        events.push_back("key " + std::string(k.name, k.nameLength) + "=" + std::string(k.value, k.valueLength()) +
                         " @" + place(k.keyAt) + (k.fromValueLine ? " value @" + place(k.valueAt) : ""));
        return true;
    }
    void onPiece(const zarn::PieceNote&) {}
    void onKeyLost(const zarn::KeyLossNote& l) {
        events.push_back("lost " + std::string(l.name, l.nameLength) + " @" + place(l.key) + " by @" +
                         place(l.cause));
    }
    static std::string place(const zarn::Place& p) {
        return std::to_string(p.line) + ":" + std::to_string(p.offset);
    }
};

std::vector<std::string> readFromMemory(std::string text) {
    RecordingSink sink;
    std::vector<char> name(zarn::kLineBufferSize);
    zarn::MemoryPieces source(text.data(), text.size());
    EXPECT_EQ(zarn::readStore(source, sink, name.data()), STATUS_SUCCESS);
    return sink.events;
}

std::vector<std::string> readFromDescriptor(const std::string& path, size_t readBuffer) {
    const zarn::StoreFileOps& ops = zarn::realStoreFileOps();
    zarn::UniqueFd fd(ops, ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    EXPECT_GE(fd.get(), 0);
    RecordingSink sink;
    std::vector<char> buffer(readBuffer), line(zarn::kLineBufferSize), name(zarn::kLineBufferSize);
    zarn::DescriptorPieces source(ops, fd.get(), buffer.data(), buffer.size(), line.data());
    EXPECT_EQ(zarn::readStore(source, sink, name.data()), STATUS_SUCCESS);
    return sink.events;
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
